// The application's fixed configuration: its identity, the one window "main", the page's content
// security policy and the page set it shows. Nothing of it is read from a file.
#pragma once

#include <span>
#include <string_view>

#include "platform/desktop_shell.hpp"
#include "shell/page_set.hpp"

namespace korvanet::shell {

inline constexpr std::string_view kProductName = "Korvanet";
inline constexpr std::string_view kIdentifier = "app.sablecrest.desktop";
inline constexpr std::string_view kPackageName = "sablecrest-desktop";
inline constexpr std::string_view kPackageDescription = "Korvanet desktop companion";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kStartPage = "/index.html";
// The page's one channel to the program: window.webkit.messageHandlers.invoke.
inline constexpr std::string_view kMessageHandler = "invoke";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: "
    "https:; font-src 'self' data:; connect-src 'self' app: http: https: ws: wss:; object-src 'none'; base-uri "
    "'none'; frame-src 'none'; form-action 'none'";

// The program's version (a semantic version).
std::string_view app_version();

// The window's icon, an SVG document.
std::string_view app_icon_svg();
// The icon's mark alone on a transparent ground, an SVG document (the page's clean logo).
std::string_view app_logo_clean_svg();
// The default window icon: the icon drawn at 32 x 32, RGBA rows top to bottom (not premultiplied),
// made from app_icon_svg() when the program is built.
inline constexpr int kWindowIconSize = 32;
std::span<const unsigned char, 4 * kWindowIconSize * kWindowIconSize> app_icon_rgba_32();

// The shell's own command that answers the program's version to the page (a JSON text).
inline constexpr std::string_view kAppVersionCommand = "app_version";

// The whole configuration, its page lookups served from `pages`. `automation`: the web view may be
// driven by WebDriver.
platform::ShellConfig build_app_context(const PageSet& pages, bool automation);

}  // namespace korvanet::shell

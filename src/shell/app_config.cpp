#include "shell/app_config.hpp"

#include <string>

namespace korvanet::shell {

std::string_view app_version() { return KORVANET_APP_VERSION; }

platform::ShellConfig build_app_context(const PageSet& pages, bool automation) {
  platform::ShellConfig config;
  config.identifier = kIdentifier;
  config.product_name = kProductName;
  config.version = app_version();
  config.scheme = kPageScheme;
  config.host = kPageHost;
  config.content_security_policy = kContentSecurityPolicy;
  config.message_handler = kMessageHandler;
  config.window = {std::string(kMainWindow),    std::string(kProductName), std::string(kStartPage), 1180, 820, 900, 640,
                   std::string(app_icon_svg()), app_icon_rgba_32(),        kWindowIconSize};
  config.pages = [&pages](std::string_view path) -> std::optional<platform::ShellPage> {
    const PageFile* file = pages.find(path);
    if (!file) return std::nullopt;
    auto bytes = decompress_page(*file);
    if (!bytes) return std::nullopt;
    return platform::ShellPage{std::string(file->content_type), std::move(*bytes)};
  };
  config.automation = automation;
  return config;
}

}  // namespace korvanet::shell

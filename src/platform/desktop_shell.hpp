// The desktop's web-view application shell: one process-wide instance per identifier, windows
// showing pages served from the program's own address scheme, and one message channel from the
// page with a reply. The shell calls its hooks on its main thread (the caller of
// run_desktop_shell), which it owns until it returns.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace korvanet::platform {

// One page file as served: its bytes and media type.
struct ShellPage {
  std::string content_type;
  std::string bytes;
};
// The file at `path` ("/index.html"), or none. Called on the main thread for every request.
using PageLookup = std::function<std::optional<ShellPage>(std::string_view path)>;

struct ShellWindow {
  std::string label;
  std::string title;
  std::string start_path;  // served from `scheme://host`
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // An SVG document, drawn at each size the window system may show the icon at; none when empty.
  std::string icon_svg = {};
  // The default icon of every window: icon_size x icon_size RGBA pixels (not premultiplied), rows
  // top to bottom; none when empty.
  std::span<const unsigned char> icon_rgba = {};
  int icon_size = 0;
};

struct ShellConfig {
  std::string identifier;  // the single-instance identity
  std::string product_name;
  std::string version;
  std::string scheme;  // pages are served at scheme://host/path
  std::string host;
  std::string content_security_policy;  // sent with every page file
  std::string message_handler;          // the page's channel: window.webkit.messageHandlers.<name>
  ShellWindow window;
  PageLookup pages;
  // The web view may be driven by WebDriver (the driver starts the program with "--automation").
  bool automation = false;
};

enum class ShellEvent { exit_requested, exit };
enum class WindowAction { center, unminimize, show, focus };

// The answer to one page message: the JSON text of the value, or the error text. Callable from
// any thread, once; the shell delivers it on its main thread.
using MessageReply = std::function<void(Result<std::string>)>;

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Main thread only.
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status window_action(std::string_view label, WindowAction action) = 0;
  // Any thread: runs `step` once on the main thread, later; the error once the event loop has ended.
  virtual Status run_on_main_thread(std::function<void()> step) = 0;
  // Any thread: closes the windows (with the exit events), and once the loop has ended starts the
  // program again with the same arguments.
  virtual void request_restart() = 0;
};

struct ShellHooks {
  // Once, right after the window exists; no other event is handled until it returns.
  std::function<void(DesktopShell&)> setup;
  // A second launch's arguments and working directory, on the running instance.
  std::function<void(DesktopShell&, const std::vector<std::string>&, const std::string&)> second_instance;
  // The exit request (a window closed) and the final exit; both may come more than once.
  std::function<void(DesktopShell&, ShellEvent)> run_event;
  // One message of the page (its text as sent) with its reply.
  std::function<void(std::string message, MessageReply reply)> message;
  // Once, after the loop has ended and before a restart starts the program again: what the new
  // process needs let go first (its listeners, its files).
  std::function<void()> before_restart;
};

// Runs the shell on the calling thread until its last window has closed; the exit code (0 for a
// normal close, and 0 for a second launch, which hands its arguments to the running instance
// without calling `setup`). The error when the shell cannot be built (no display, for one).
Result<int> run_desktop_shell(const std::vector<std::string>& args, ShellConfig config, ShellHooks hooks);

}  // namespace korvanet::platform

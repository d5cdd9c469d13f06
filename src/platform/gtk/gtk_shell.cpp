// The desktop shell on GTK 3 and WebKitGTK: a GtkApplication (its identifier on the session bus is
// the single instance), one window with a web view, the page set served from the program's own
// address scheme with the content security policy as a response header, and the page's message
// channel as a script message handler with a reply.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/desktop_shell.hpp"

namespace korvanet::platform {

namespace {

// Composites only what a frame changed. Left off, each small change (the figures once a second, a
// countdown) composites the whole window again, which a software GL renderer does at several per
// cent of a core. A WebKit without the feature keeps its default.
void composite_only_damage(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "UseDamagingInformationForCompositing") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
#else
  (void)settings;
#endif
}

constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether GL here is drawn by the processor: Mesa is told to, or there is no GPU render node (Mesa
// then draws with llvmpipe).
bool gl_is_software() {
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    for (const char* yes : {"1", "true", "y", "yes"}) {
      if (g_ascii_strcasecmp(forced, yes) == 0) return true;
    }
  }
  GDir* dri = g_dir_open("/dev/dri", 0, nullptr);
  if (!dri) return true;
  bool render_node = false;
  while (const gchar* name = g_dir_read_name(dri)) render_node = render_node || g_str_has_prefix(name, "renderD");
  g_dir_close(dri);
  return !render_node;
}

// Where GL is software, WebKit's processor renderer shows the page's first picture in a fraction of
// the time its GL renderer takes there. The web processes inherit the choice from the environment;
// a setting of the user's own stays as it is.
void prefer_cpu_rendering_where_gl_is_software() {
  if (std::getenv(kCpuRenderingVariable) || !gl_is_software()) return;
  setenv(kCpuRenderingVariable, "1", 0);
}

// Runs `step` once on the main loop; from any thread. A step that never runs is destroyed unrun.
// GLib hands the source over under a futex lock of its own that ThreadSanitizer does not see: the
// release here and the acquire on the main loop tell it the step was handed over, not raced.
void post_to_main_loop(std::function<void()> step) {
  auto* posted = new std::function<void()>(std::move(step));
#if defined(__SANITIZE_THREAD__)
  __tsan_release(posted);
#endif
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(data);
#endif
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      posted,
      [](gpointer data) {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(data);
#endif
        delete static_cast<std::function<void()>*>(data);
      });
}

// One pending reply of the page. The WebKit objects are touched on the main thread only; a reply
// dropped unanswered (a restart) releases them there too.
class ReplySlot {
 public:
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() {
    if (!reply_) return;
    post_to_main_loop([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // Main thread.
  void deliver(const Result<std::string>& answer) {
    if (!reply_) return;
    if (answer) {
      JSCValue* value = jsc_value_new_string(context_, answer->c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

  bool claim() { return !answered_.exchange(true); }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

MessageReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto slot = std::make_shared<ReplySlot>(reply, context);
  return [slot](Result<std::string> answer) {
    if (!slot->claim()) return;
    post_to_main_loop([slot, answer = std::move(answer)] { slot->deliver(answer); });
  };
}

class GtkShell final : public DesktopShell {
 public:
  GtkShell(ShellConfig config, ShellHooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {}

  bool has_window(std::string_view label) const override { return window_ && label == config_.window.label; }

  Status window_action(std::string_view label, WindowAction action) override {
    if (!has_window(label)) return fail("no window \"" + std::string(label) + "\"");
    GtkWindow* window = GTK_WINDOW(window_);
    switch (action) {
      case WindowAction::center:
        center(window);
        break;
      case WindowAction::unminimize:
        gtk_window_deiconify(window);
        break;
      case WindowAction::show:
        gtk_widget_show_all(window_);
        break;
      case WindowAction::focus:
        gtk_window_present(window);
        break;
    }
    return {};
  }

  Status run_on_main_thread(std::function<void()> step) override {
    if (!loop_alive_->load()) return fail("the event loop has ended");
    post_to_main_loop(std::move(step));
    return {};
  }

  void request_restart() override {
    (void)run_on_main_thread([this] {
      restart_ = true;
      if (window_) {
        gtk_window_close(GTK_WINDOW(window_));
      } else {
        g_application_quit(G_APPLICATION(app_));
      }
    });
  }

  Result<int> run(const std::vector<std::string>& args) {
    app_ = gtk_application_new(config_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    if (!app_) return fail("invalid application identifier \"" + config_.identifier + "\"");
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // A signal to end the program ends it as closing its window does: the exit clean-up runs and
    // the exit code is 0.
    std::vector<guint> signal_sources;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
      signal_sources.push_back(g_unix_signal_add(signal, on_stop_signal, this));
    loop_alive_->store(true);
    const int code = g_application_run(G_APPLICATION(app_), static_cast<int>(args.size()), argv.data());
    loop_alive_->store(false);
    for (const guint source : signal_sources) g_source_remove(source);
    if (window_created_ && hooks_.run_event) hooks_.run_event(*this, ShellEvent::exit);
    if (restart_) {
      if (hooks_.before_restart) hooks_.before_restart();
      start_again(args);
    }
    g_object_unref(app_);
    return code;
  }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (g_application_command_line_get_is_remote(command_line)) {
      int argc = 0;
      gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
      std::vector<std::string> args(argv, argv + argc);
      g_strfreev(argv);
      const gchar* cwd = g_application_command_line_get_cwd(command_line);
      if (shell->hooks_.second_instance) shell->hooks_.second_instance(*shell, args, cwd ? cwd : "");
      return 0;
    }
    if (!shell->window_created_) {
      shell->create_window();
      if (shell->hooks_.setup) shell->hooks_.setup(*shell);
    }
    return 0;
  }

  void create_window() {
    window_created_ = true;
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), on_page_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());
    if (config_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string signal = "script-message-with-reply-received::" + config_.message_handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, config_.message_handler.c_str(),
                                                                           nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                         "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    composite_only_damage(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    window_ = gtk_application_window_new(app_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config_.window.title.c_str());
    set_icon(window);
    gtk_window_set_default_size(window, config_.window.width, config_.window.height);
    gtk_window_set_resizable(window, TRUE);
    // The minimum is the web view's, so it is the inner size whatever the decorations.
    gtk_widget_set_size_request(GTK_WIDGET(view_), config_.window.min_width, config_.window.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    webkit_web_view_load_uri(view_, page_uri(config_.window.start_path).c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(window);
  }

  // The default icon is the compiled 32 x 32 picture; the window's own list adds the SVG drawn at
  // the other sizes window managers and task bars pick from. A drawing that fails leaves those
  // out, with one line on standard error.
  void set_icon(GtkWindow* window) {
    GList* icons = nullptr;
    GdkPixbuf* compiled = nullptr;
    const auto& rgba = config_.window.icon_rgba;
    const int compiled_size = config_.window.icon_size;
    if (compiled_size > 0 && rgba.size() == static_cast<std::size_t>(4 * compiled_size * compiled_size)) {
      GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
      compiled = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, compiled_size, compiled_size,
                                           4 * compiled_size);
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(compiled);
    }
    bool drawing = !config_.window.icon_svg.empty();
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
      if (compiled && size == compiled_size) {
        icons = g_list_append(icons, g_object_ref(compiled));
        continue;
      }
      if (!drawing) continue;
      if (GdkPixbuf* drawn = draw_icon(size)) {
        icons = g_list_append(icons, drawn);
      } else {
        drawing = false;
      }
    }
    if (icons) gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
    if (compiled) g_object_unref(compiled);
  }

  // The SVG icon drawn at size x size (a new reference), or null after one line on standard error.
  GdkPixbuf* draw_icon(int size) const {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) {
      std::fprintf(stderr, "[korvanet] no SVG loader for the window icon\n");
      return nullptr;
    }
    gdk_pixbuf_loader_set_size(loader, size, size);
    GError* error = nullptr;
    const auto* data = reinterpret_cast<const guchar*>(config_.window.icon_svg.data());
    GdkPixbuf* drawn = nullptr;
    if (gdk_pixbuf_loader_write(loader, data, config_.window.icon_svg.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) drawn = GDK_PIXBUF(g_object_ref(pixbuf));
    } else {
      std::fprintf(stderr, "[korvanet] could not draw the window icon: %s\n", error ? error->message : "unknown error");
      if (error) g_error_free(error);
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return drawn;
  }

  std::string origin() const { return config_.scheme + "://" + config_.host; }
  std::string page_uri(std::string_view path) const { return origin() + std::string(path); }

  // The path of one of our own page addresses ("/index.html"), or none for any other address.
  std::optional<std::string> own_path(std::string_view uri) const {
    const std::string prefix = origin() + "/";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view path = uri.substr(prefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(path);
  }

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const auto path = shell->own_path(webkit_uri_scheme_request_get_uri(request));
    std::optional<ShellPage> page;
    if (path && shell->config_.pages) page = shell->config_.pages(*path);
    GBytes* bytes = page ? g_bytes_new(page->bytes.data(), page->bytes.size()) : g_bytes_new(nullptr, 0);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const char* content_type = page ? page->content_type.c_str() : "text/plain";
    if (page) {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_response_set_content_type(response, content_type);
    // Once headers are given they are the response's headers: the media type goes there too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "Content-Security-Policy", shell->config_.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    MessageReply answer = make_reply(reply, jsc_value_get_context(value));
    // Only our own pages reach the program; a page from elsewhere never gets a command run.
    const gchar* uri = shell->view_ ? webkit_web_view_get_uri(shell->view_) : nullptr;
    if (!uri || !shell->own_path(uri)) {
      answer(fail("UI commands are only available to the desktop page"));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      answer(fail("a UI command message must be a JSON text"));
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (shell->hooks_.message) {
      shell->hooks_.message(std::move(message), std::move(answer));
    } else {
      answer(fail("the desktop is not ready for UI commands"));
    }
    return TRUE;
  }

  // The window shows the page set: navigations of the main frame elsewhere and new windows are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (uri && (shell->own_path(uri) || std::string_view(uri) == "about:blank")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page's web process has gone (a crash of its renderer, a kill, an end asked for): the window
  // would keep its last picture and answer nothing, so the page loads again in a new web process, at
  // the address it had (its screen is part of it), or at the start address when that is not ours.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // WebKit's reason: a process ended by a signal, a kill among them, is "crashed" to it.
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                      : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API     ? "terminated by API"
                                                                           : "unknown";
    std::fprintf(stderr, "[korvanet] the page's web process ended (WebKit's reason: %s); loading the page again\n",
                 why);
    const gchar* shown = webkit_web_view_get_uri(view);
    const std::string again =
        shown && shell->own_path(shown) ? std::string(shown) : shell->page_uri(shell->config_.window.start_path);
    webkit_web_view_load_uri(view, again.c_str());
  }

  static gboolean on_stop_signal(gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->window_) {
      gtk_window_close(GTK_WINDOW(shell->window_));  // as the window's close button does
    } else {
      g_application_quit(G_APPLICATION(shell->app_));
    }
    return G_SOURCE_CONTINUE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->window_) gtk_window_close(GTK_WINDOW(shell->window_));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->hooks_.run_event) shell->hooks_.run_event(*shell, ShellEvent::exit_requested);
    return FALSE;  // the exit is never prevented
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    shell->window_ = nullptr;
    shell->view_ = nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->config_.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(shell->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro) == 3) {
      webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                          static_cast<guint64>(micro));
    }
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
  }

  // The session drives the main window's web view; the program opens no other.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    return shell->view_;
  }

  void center(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }

  // A restart: the bus name is given up first, so the new process becomes the running instance.
  void start_again(const std::vector<std::string>& args) {
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    std::vector<std::string> command = args;
    if (command.empty()) command.emplace_back();
    // The program's own file, whatever it was started as.
    if (gchar* self = g_file_read_link("/proc/self/exe", nullptr)) {
      command[0] = self;
      g_free(self);
    }
    std::vector<char*> argv;
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // The descriptors of this process (listeners among them) are not inherited.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "[korvanet] could not restart: %s\n", error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  }

  ShellConfig config_;
  ShellHooks hooks_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool window_created_ = false;
  bool restart_ = false;
  std::shared_ptr<std::atomic<bool>> loop_alive_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

static Result<int> run_gtk_shell(const std::vector<std::string>& args, ShellConfig config, ShellHooks hooks) {
  // GTK takes its own options out of a copy; the program's arguments stay as given.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(copy.size());
  char** argv_data = argv.data();
  // Before GTK starts: no other thread reads the environment yet.
  prefer_cpu_rendering_where_gl_is_software();
  if (!gtk_init_check(&argc, &argv_data)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open display") + (display && *display ? std::string(" ") + display : ""));
  }
  // Lives until the process ends: replies and steps queued on the main context may still name it.
  static GtkShell* shell = nullptr;
  if (shell) return fail("the desktop shell runs already");
  shell = new GtkShell(std::move(config), std::move(hooks));
  return shell->run(args);
}

}  // namespace korvanet::platform

// The module's one entry, looked up by name when the desktop application starts (headless mode
// never loads GTK or WebKit). Both sides are built together, so C++ types cross as they are.
extern "C" __attribute__((visibility("default"))) void korvanet_run_desktop_shell(
    const std::vector<std::string>* args, korvanet::platform::ShellConfig* config,
    korvanet::platform::ShellHooks* hooks, korvanet::Result<int>* result) {
  *result = korvanet::platform::run_gtk_shell(*args, std::move(*config), std::move(*hooks));
}

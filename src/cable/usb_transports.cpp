#include "cable/usb_transports.hpp"

#include "async/runtime.hpp"
#include "cable/status.hpp"
#include "common/diagnostics.hpp"

namespace korvanet::cable {

namespace {

void start_usb_threads(const server::AppState& state, UsbTransportOptions options) {
  auto ios = std::make_shared<IosUsbThread>();
  if (auto started = ios->start(server::clone_app_state(state), std::move(options.ios)); started) {
    state.subsystems->own(ios);
  } else {
    log_line("[korvanet-usb] iOS USB thread not started: " + started.error());
  }

  server::Runtime* runtime = server::Runtime::current_or_null();
  if (!runtime) return;  // a start that races the runtime's end starts nothing more
  auto android = std::make_shared<AndroidUsbThread>();
  if (auto started =
          android->start(server::clone_app_state(state), runtime->io().get_executor(), std::move(options.android));
      started) {
    state.subsystems->own(android);
  } else {
    // Without this the Android path would stay off with nothing to say why.
    const std::string reason = "Android USB watcher not started: " + started.error();
    log_line("[korvanet-usb] " + reason);
    if (auto board = state.subsystems->find<UsbStatusBoard>()) board->set_android_last_error(reason);
  }
}

}  // namespace

void start_usb_transports(const server::AppState& state, UsbTransportOptions options) {
  // A server start that races the shutdown starts no thread that the stop would not join.
  state.subsystems->start_unless_stopped([&] { start_usb_threads(state, std::move(options)); });
}

}  // namespace korvanet::cable

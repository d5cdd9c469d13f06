#include "computers/start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/diagnostics.hpp"
#include "computers/links/handles.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/link_session.hpp"
#include "computers/links/received_input.hpp"
#include "computers/sharing/cursor_capture.hpp"
#include "computers/sharing/input_workers.hpp"
#include "input/input_subsystem.hpp"
#include "media/media_services.hpp"
#include "security/paired_devices.hpp"

namespace korvanet::computers {

namespace {

// The performer of received input over this desktop's workers. The pointer worker is owned with
// the other workers, so it is stopped and joined with them.
std::shared_ptr<ComputerInput> make_computer_input(const server::AppState& app,
                                                   std::shared_ptr<InputTopologyCache> topology) {
  auto pointer = std::make_shared<ComputerPointerWorker>(platform::mouse());
  app.subsystems->own(pointer);
  ComputerInputServices services;
  services.position_pointer = [topology = std::move(topology)](double x, double y) -> Status {
    auto local = current_input_topology(*topology);
    if (!local) return fail(local.error());
    return position_windows_pointer(*local, platform::mouse(), x, y);
  };
  services.queue_pointer_event = [pointer](nlohmann::json event) { return pointer->offer(std::move(event)); };
  services.queue_media_command = [media = media::media_services(app).remote](const std::string& command) {
    return media->submit(command);
  };
  services.keyboard = [keyboard = input::input_handles(app).keyboard](const nlohmann::json& event) {
    return input::handle_remote_keyboard_event(keyboard, event);
  };
  return std::make_shared<ComputerInput>(std::move(services));
}

}  // namespace

void start_computer_links(server::CompanionState& state, bridge::StateRegistry& states, boost::asio::io_context& io) {
  ComputerLinkStore links = load_computer_links();
  ComputerLayoutStore layout = load_computer_layout();
  ComputerLinkRuntime runtime = new_computer_link_runtime(links, layout, state.app.desktop_id);
  runtime.executor = io.get_executor();
  runtime.input = make_computer_input(state.app, runtime.input_topology);
  {
    // The computers paired with this desktop before its start, whose ids only their hellos tell.
    const auto tokens = security::computer_device_tokens(state.app.state->lock_or_fatal()->paired_devices);
    *runtime.start_pairings->lock_or_fatal() = {tokens.begin(), tokens.end()};
  }
  if (auto installed = install_computer_control(state.app, runtime); !installed) fatal(installed.error());
  // The sessions only start connecting once the context runs.
  connect_all_linked_computers(runtime);
  CursorCaptureContext capture = new_cursor_capture_context(layout, runtime);
  auto fallback = subscribe_capture_fallback(runtime);
  if (!fallback) fatal(fallback.error());
  boost::asio::co_spawn(boost::asio::make_strand(io), capture_fallback_task(capture, std::move(*fallback)),
                        boost::asio::detached);
  states.manage("capture", std::make_shared<CursorCaptureContext>(capture));
  boost::asio::co_spawn(boost::asio::make_strand(io), cursor_sharing_task(runtime, capture), boost::asio::detached);
  states.manage("connections", std::make_shared<ComputerLinkRuntime>(std::move(runtime)));
  states.manage("links", std::make_shared<ComputerLinkStore>(std::move(links)));
  states.manage("layout", std::make_shared<ComputerLayoutStore>(std::move(layout)));
}

void stop_computer_links_capture(const bridge::StateRegistry& states) {
  if (auto capture = states.find<CursorCaptureContext>("capture")) stop_cursor_capture(*capture);
}

}  // namespace korvanet::computers

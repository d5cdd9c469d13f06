#include "computers/start.hpp"

#include "common/diagnostics.hpp"
#include "computers/handles.hpp"
#include "computers/link_runtime.hpp"
#include "computers/link_session.hpp"

namespace korvanet::computers {

void start_computer_links(server::CompanionState& state, bridge::StateRegistry& states, boost::asio::io_context& io) {
  ComputerLinkStore links = load_computer_links();
  ComputerLayoutStore layout = load_computer_layout();
  ComputerLinkRuntime runtime = new_computer_link_runtime(links, layout);
  runtime.executor = io.get_executor();
  if (auto installed = install_computer_control(state.app, runtime); !installed) fatal(installed.error());
  // The sessions only start connecting once the context runs.
  connect_all_linked_computers(runtime);
  CursorCaptureContext capture = new_cursor_capture_context(layout, runtime);
  states.manage("capture", std::make_shared<CursorCaptureContext>(std::move(capture)));
  states.manage("connections", std::make_shared<ComputerLinkRuntime>(std::move(runtime)));
  states.manage("links", std::make_shared<ComputerLinkStore>(std::move(links)));
  states.manage("layout", std::make_shared<ComputerLayoutStore>(std::move(layout)));
}

}  // namespace korvanet::computers

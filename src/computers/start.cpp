#include "computers/start.hpp"

#include "computers/handles.hpp"

namespace korvanet::computers {

void start_computer_links(server::CompanionState&, bridge::StateRegistry& states, boost::asio::io_context&) {
  ComputerLinkStore links = load_computer_links();
  ComputerLayoutStore layout = load_computer_layout();
  ComputerLinkRuntime runtime = new_computer_link_runtime(links, layout);
  CursorCaptureContext capture = new_cursor_capture_context(layout, runtime);
  states.manage("capture", std::make_shared<CursorCaptureContext>(std::move(capture)));
  states.manage("connections", std::make_shared<ComputerLinkRuntime>(std::move(runtime)));
  states.manage("links", std::make_shared<ComputerLinkStore>(std::move(links)));
  states.manage("layout", std::make_shared<ComputerLayoutStore>(std::move(layout)));
}

}  // namespace korvanet::computers

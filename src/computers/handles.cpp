#include "computers/handles.hpp"

namespace korvanet::computers {

ComputerLinkRuntime new_computer_link_runtime(ComputerLinkStore links, ComputerLayoutStore layout) {
  ComputerLinkRuntime runtime;
  runtime.links = std::move(links);
  runtime.layout = std::move(layout);
  runtime.fallback = std::make_shared<Guarded<std::optional<BroadcastSender<CaptureFallbackItem>>>>(
      "computer fallback", BroadcastSender<CaptureFallbackItem>(kCaptureFallbackCapacity));
  return runtime;
}

CursorCaptureContext new_cursor_capture_context(ComputerLayoutStore layout, ComputerLinkRuntime runtime) {
  CursorCaptureContext context;
  context.layout = std::move(layout);
  context.runtime = std::move(runtime);
  return context;
}

}  // namespace korvanet::computers

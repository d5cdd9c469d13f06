#include "computers/sharing/sharing_engine.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "computers/links/link_runtime.hpp"
#include "computers/links/relay.hpp"
#include "computers/links/remote_input.hpp"
#include "computers/sharing/cursor_capture.hpp"
#include "computers/sharing/edge_geometry.hpp"
#include "computers/sharing/input_workers.hpp"

namespace korvanet::computers {

namespace {

using platform::HookAnswer;
using CursorGuard = Guarded<std::optional<ActiveCursorCapture>>::Guard;

// What the hook procedures of one thread learnt under a lock, each with the stamp it was learnt
// under: the context in the slot, that no linked computer has control, that no capture is on, and
// this desktop's topology. While a stamp holds, its answer is the lock's; otherwise the lock is
// taken again. Idle events thus take no lock but the pointer's.
struct HookThreadCache {
  GuardedStamp slot;
  std::shared_ptr<const CursorCaptureContext> context;
  GuardedStamp no_controller;
  GuardedStamp no_capture;
  InputTopologySnapshot topology;
};
thread_local HookThreadCache hook_thread_cache;

// False when a linked computer may have control (or its lock is poisoned): take-back must run.
bool known_without_controller(HookThreadCache& cache, const ComputerLinkRuntime& runtime) {
  if (runtime.control->stamp() == cache.no_controller) return true;
  auto none = runtime.control->read([&](const ComputerControlState& control) {
    if (control.controller) return false;
    cache.no_controller = runtime.control->stamp();
    return true;
  });
  return none && *none;
}

// False when a capture may be on (or its lock is poisoned): the event goes through the cursor's lock.
bool known_without_capture(HookThreadCache& cache, const CursorCaptureContext& context) {
  if (context.cursor_slot->stamp() == cache.no_capture) return true;
  auto none = context.cursor_slot->read([&](const std::optional<ActiveCursorCapture>& capture) {
    if (capture) return false;
    cache.no_capture = context.cursor_slot->stamp();
    return true;
  });
  return none && *none;
}

// The virtual screen as the hooks measure it; a side under 2 counts as 1.
struct VirtualScreen {
  double x = 0, y = 0, width = 1, height = 1;
  double edge_width() const { return std::max(width - 1, 1.0); }
  double edge_height() const { return std::max(height - 1, 1.0); }
};

VirtualScreen read_virtual_screen(platform::Mouse& mouse) {
  const auto rect = mouse.virtual_screen();
  VirtualScreen screen;
  screen.x = rect.left;
  screen.y = rect.top;
  screen.width = rect.width < 2 ? 1.0 : rect.width;
  screen.height = rect.height < 2 ? 1.0 : rect.height;
  return screen;
}

struct TargetSize {
  double width = 1, height = 1;
};

TargetSize size_of(const std::optional<DisplayTopology>& topology, const VirtualScreen& screen) {
  if (topology) return {topology->width, topology->height};
  return {screen.width, screen.height};
}

// Places this desktop's pointer at a screen-normalised point, marked.
Status place_local_pointer(const CursorCaptureContext& context, double x, double y) {
  auto local = current_input_topology(*context.runtime.input_topology);
  if (!local) return fail(local.error());
  return position_windows_pointer(*local, *context.mouse, x, y);
}

// Holds this desktop's pointer at the anchor pixel. The move aims at the pixel's centre: a desktop
// that maps the absolute scale onto pixels by truncation then lands on the anchor itself, and
// not one pixel short of it, which every captured move would read as a pixel to the left or up.
Status place_at_anchor(const CursorCaptureContext& context, const VirtualScreen& screen, double ax, double ay) {
  return place_local_pointer(context, (ax + 0.5 - screen.x) / screen.width, (ay + 0.5 - screen.y) / screen.height);
}

nlohmann::json pointer_message(double x, double y) { return {{"type", "computer.pointer"}, {"x", x}, {"y", y}}; }

bool end_and_pass(const CursorCaptureContext& context) {
  end_cursor_capture(context, std::nullopt);
  return false;
}

// The exit of a move on one computer's displays, the layout read in place (no copy).
std::optional<EdgeTarget> layout_exit(const CursorCaptureContext& context, std::optional<std::string_view> source,
                                      const DisplayTopology* topology, double x, double y, double dx, double dy) {
  std::optional<EdgeTarget> exit;
  (void)context.layout.layout->with(
      [&](const Placements& placements) { exit = resolve_edge_exit(placements, source, topology, x, y, dx, dy); });
  return exit;
}

// Holds the local pointer at the anchor again; the capture ends when that fails.
bool recentre(const CursorCaptureContext& context, CursorGuard& cursor) {
  const double ax = (*cursor)->anchor_x, ay = (*cursor)->anchor_y;
  { auto released = std::move(cursor); }
  const auto screen = read_virtual_screen(*context.mouse);
  if (place_at_anchor(context, screen, ax, ay)) return true;
  return end_and_pass(context);
}

// A move from the last pointer position to (px, py) on the virtual screen's 0..1 scale.
struct NormalisedMove {
  double nx, ny, dx, dy;
};
NormalisedMove normalised_move(const VirtualScreen& screen, const WindowsPointerState& last, double px, double py) {
  return {(last.last_x - screen.x) / screen.edge_width(), (last.last_y - screen.y) / screen.edge_height(),
          (px - last.last_x) / screen.edge_width(), (py - last.last_y) / screen.edge_height()};
}

// The part of an idle move that needs no capture state: while crossing waits for re-arming, the
// pointer 24 px inside a monitor re-arms it; otherwise most moves stay well inside a monitor, which
// the topology alone tells, and no layout is read. True when the move may cross an edge.
bool idle_move_may_cross(const CursorCaptureContext& context, const DisplayTopology& topology,
                         const NormalisedMove& move) {
  if (context.rearm_pending->load()) {
    const double tx = move.nx * topology.width, ty = move.ny * topology.height;
    for (const auto& m : topology.monitors) {
      if (tx >= m.x + kCaptureEdgeMargin && tx <= m.x + m.width - 1 - kCaptureEdgeMargin &&
          ty >= m.y + kCaptureEdgeMargin && ty <= m.y + m.height - 1 - kCaptureEdgeMargin) {
        context.rearm_pending->store(false);
        break;
      }
    }
    return false;
  }
  return !move_stays_on_monitors(topology, move.nx, move.ny, move.dx, move.dy);
}

// An idle move that may cross, with the cursor's lock held.
bool idle_move(const CursorCaptureContext& context, HookThreadCache& cache, CursorGuard cursor,
               const VirtualScreen& screen, const WindowsPointerState& last, double px, double py) {
  const NormalisedMove move = normalised_move(screen, last, px, py);
  {
    auto local = cache.topology.current(*context.runtime.input_topology);
    if (!local || !idle_move_may_cross(context, **local, move)) return false;
  }
  // Read in place, the layout's lock before the topology cache's; both are let go before routing.
  std::optional<EdgeTarget> exit;
  NormalisedPoint anchor;
  (void)context.layout.layout->with([&](const Placements& placements) {
    auto local = lock_input_topology(*context.runtime.input_topology);
    if (!local) return;
    const DisplayTopology& topology = *(**local).topology;
    exit = resolve_edge_exit(placements, std::nullopt, &topology, move.nx, move.ny, move.dx, move.dy);
    if (!exit) return;
    // The anchor: 24 units back inside across the crossed edge, kept on the local displays.
    double ax = px, ay = py;
    switch (exit->edge) {
      case ExitEdge::left:
        ax += kCaptureEdgeMargin;
        break;
      case ExitEdge::right:
        ax -= kCaptureEdgeMargin;
        break;
      case ExitEdge::top:
        ay += kCaptureEdgeMargin;
        break;
      case ExitEdge::bottom:
        ay -= kCaptureEdgeMargin;
        break;
    }
    anchor = clamp_to_topology(topology, (ax - screen.x) / screen.width, (ay - screen.y) / screen.height,
                               kCaptureEdgeMargin);
  });
  if (!exit || !is_computer_reachable(context.runtime, exit->id)) return false;
  const auto target = size_of(linked_computer_topology(context.runtime, exit->id), screen);
  const auto entry =
      edge_entry_point(exit->edge, exit->along, exit->depth, screen.width, screen.height, target.width, target.height);
  if (!route_computer_event(context.runtime, exit->id, pointer_message(entry.x, entry.y))) return false;
  const double anchor_x = anchor.x * screen.width + screen.x, anchor_y = anchor.y * screen.height + screen.y;
  *cursor = new_active_capture(exit->id, entry.x, entry.y, anchor_x, anchor_y, context.clock());
  { auto released = std::move(cursor); }
  if (place_at_anchor(context, screen, anchor_x, anchor_y)) return true;
  return end_and_pass(context);
}

bool captured_move(const CursorCaptureContext& context, CursorGuard cursor, const VirtualScreen& screen, double px,
                   double py) {
  auto& capture = **cursor;
  const auto target_topology = linked_computer_topology(context.runtime, capture.target_id);
  const auto target = size_of(target_topology, screen);
  const double dx = (px - capture.anchor_x) / target.width, dy = (py - capture.anchor_y) / target.height;
  const auto exit = layout_exit(context, capture.target_id, target_topology ? &*target_topology : nullptr, capture.x,
                                capture.y, dx, dy);
  if (!exit) {
    capture.x = std::clamp(capture.x + dx, kCapturedPointerLow, kCapturedPointerHigh);
    capture.y = std::clamp(capture.y + dy, kCapturedPointerLow, kCapturedPointerHigh);
    if (target_topology) {
      const auto onto = clamp_to_topology(*target_topology, capture.x, capture.y, 0);
      capture.x = onto.x;
      capture.y = onto.y;
    }
    const auto now = context.clock();
    if (now - capture.last_pointer_sent >= kPointerMessagePacing) {
      if (!route_computer_event(context.runtime, capture.target_id, pointer_message(capture.x, capture.y))) {
        { auto released = std::move(cursor); }
        return end_and_pass(context);
      }
      capture.last_pointer_sent = now;
    }
    return recentre(context, cursor);
  }
  if (exit->id == "local") {
    const auto entry = edge_entry_point(exit->edge, exit->along, exit->depth, target.width, target.height, screen.width,
                                        screen.height);
    send_capture_release(context, capture);
    *cursor = std::nullopt;
    { auto released = std::move(cursor); }
    (void)place_local_pointer(context, entry.x, entry.y);
    (void)context.windows_pointer->with([](WindowsPointerState& pointer) { pointer.has_last = false; });
    return true;
  }
  if (is_computer_reachable(context.runtime, exit->id)) {
    const auto next = size_of(linked_computer_topology(context.runtime, exit->id), screen);
    const auto entry =
        edge_entry_point(exit->edge, exit->along, exit->depth, target.width, target.height, next.width, next.height);
    if (route_computer_event(context.runtime, exit->id, pointer_message(entry.x, entry.y))) {
      send_capture_release(context, capture);
      const double ax = capture.anchor_x, ay = capture.anchor_y;
      *cursor = new_active_capture(exit->id, entry.x, entry.y, ax, ay, context.clock());
    }
  }
  return recentre(context, cursor);
}

bool captured_button_or_wheel(const CursorCaptureContext& context, CursorGuard cursor, std::uint32_t message,
                              const platform::MouseHookEvent& event) {
  auto& capture = **cursor;
  nlohmann::json sent;
  bool* held = nullptr;
  bool down = false;
  switch (message) {
    case platform::kMessageLeftButtonDown:
    case platform::kMessageLeftButtonUp:
    case platform::kMessageRightButtonDown:
    case platform::kMessageRightButtonUp: {
      const bool left = message == platform::kMessageLeftButtonDown || message == platform::kMessageLeftButtonUp;
      down = message == platform::kMessageLeftButtonDown || message == platform::kMessageRightButtonDown;
      held = left ? &capture.left_held : &capture.right_held;
      // A release whose press went to the local desktop stays local, so nothing stays down here.
      if (!down && !*held) return false;
      sent = {{"type", "computer.button"}, {"button", left ? "left" : "right"}, {"down", down}};
      break;
    }
    default:
      sent = wheel_scroll_message(message == platform::kMessageMouseHorizontalWheel,
                                  static_cast<std::int16_t>(event.mouse_data >> 16));
  }
  const bool routed = route_computer_event(context.runtime, capture.target_id, pointer_message(capture.x, capture.y)) &&
                      route_computer_event(context.runtime, capture.target_id, sent);
  if (!routed) {
    { auto released = std::move(cursor); }
    return end_and_pass(context);
  }
  if (held) *held = down;
  return true;
}

}  // namespace

nlohmann::json wheel_scroll_message(bool horizontal, std::int16_t delta) {
  const double units = static_cast<double>(delta) * kScrollUnitsPerStep / 120.0;
  return {{"type", "computer.scroll"}, {"dx", horizontal ? units : 0.0}, {"dy", horizontal ? 0.0 : -units}};
}

bool handle_hooked_mouse_event(const CursorCaptureContext& context, std::uint32_t message,
                               platform::MouseHookEvent event) {
  if (!context.enabled->load()) return false;
  auto& cache = hook_thread_cache;
  if (!known_without_controller(cache, context.runtime)) {
    if (auto taken = take_back_local_control(context.runtime, context.clock); taken && *taken) {
      return end_and_pass(context);
    }
  }
  const auto screen = read_virtual_screen(*context.mouse);
  const double px = event.x, py = event.y;
  WindowsPointerState last;
  if (message == platform::kMessageMouseMove) {
    auto swapped = context.windows_pointer->with([&](WindowsPointerState& pointer) {
      last = pointer;
      pointer = {true, event.x, event.y};
    });
    if (!swapped) return false;
  }
  // With no capture on, an event passes unless it is a move that may cross an edge; only such a
  // move takes the cursor's lock, and is looked at again under it.
  if (known_without_capture(cache, context)) {
    if (message != platform::kMessageMouseMove || !last.has_last) return false;
    auto local = cache.topology.current(*context.runtime.input_topology);
    if (!local || !idle_move_may_cross(context, **local, normalised_move(screen, last, px, py))) return false;
  }
  auto cursor = context.cursor_slot->lock();
  if (!cursor) return false;
  if (!**cursor) {
    if (message != platform::kMessageMouseMove || !last.has_last) return false;
    return idle_move(context, cache, std::move(*cursor), screen, last, px, py);
  }
  if (!is_computer_reachable(context.runtime, (**cursor)->target_id)) {
    { auto released = std::move(*cursor); }
    return end_and_pass(context);
  }
  switch (message) {
    case platform::kMessageMouseMove:
      return captured_move(context, std::move(*cursor), screen, px, py);
    case platform::kMessageLeftButtonDown:
    case platform::kMessageLeftButtonUp:
    case platform::kMessageRightButtonDown:
    case platform::kMessageRightButtonUp:
    case platform::kMessageMouseWheel:
    case platform::kMessageMouseHorizontalWheel:
      return captured_button_or_wheel(context, std::move(*cursor), message, event);
    default:
      // Double clicks, the middle and extra buttons act on this desktop.
      return false;
  }
}

bool handle_hooked_key_event(const CursorCaptureContext& context, std::uint32_t message,
                             const platform::KeyHookEvent& event) {
  if (!context.enabled->load()) return false;
  auto& cache = hook_thread_cache;
  if (!known_without_controller(cache, context.runtime)) {
    if (auto taken = take_back_local_control(context.runtime, context.clock); taken && *taken) {
      return end_and_pass(context);
    }
  }
  bool press = false;
  switch (message) {
    case platform::kMessageKeyDown:
    case platform::kMessageSystemKeyDown:
      press = true;
      break;
    case platform::kMessageKeyUp:
    case platform::kMessageSystemKeyUp:
      break;
    default:
      return false;
  }
  const auto name = key_name(event.vk_code);
  if (!name || known_without_capture(cache, context)) return false;
  auto cursor = context.cursor_slot->lock();
  if (!cursor || !**cursor) return false;
  auto& capture = ***cursor;
  const auto code = static_cast<std::uint16_t>(event.vk_code & 0xFFFF);
  // A release whose press went to the local desktop stays local, so nothing stays down here.
  if (!press && !capture.held_keys.contains(code)) return false;
  const nlohmann::json key = {{"type", "computer.key"},
                              {"keycode", event.vk_code},
                              {"key", std::string(*name)},
                              {"keycodePlatform", "windows"},
                              {"flags", 0},
                              {"down", press}};
  if (!route_computer_event(context.runtime, capture.target_id, key)) {
    { auto released = std::move(*cursor); }
    return end_and_pass(context);
  }
  if (press) {
    capture.held_keys.insert_or_assign(code, 0);
  } else {
    capture.held_keys.erase(code);
  }
  return true;
}

namespace {

// The context the hook thread left in the slot, kept by this thread while the slot is unchanged;
// none passes the event. The kept copy holds the context alive for as long as it is used.
const CursorCaptureContext* hooked_context(HookContextSlot& slot) {
  auto& cache = hook_thread_cache;
  if (slot.stamp() != cache.slot) {
    std::shared_ptr<const CursorCaptureContext> context;
    GuardedStamp stamp;
    if (!slot.read([&](const std::shared_ptr<const CursorCaptureContext>& held) {
          context = held;
          stamp = slot.stamp();
        })) {
      return nullptr;
    }
    cache.context = std::move(context);
    cache.slot = stamp;
  }
  return cache.context.get();
}

}  // namespace

HookAnswer mouse_hook_proc(HookContextSlot& slot, int code, std::uint32_t message,
                           const platform::MouseHookEvent& event) {
  if (code < 0) return HookAnswer::pass;
  if ((event.flags & platform::kMouseHookInjected) != 0 || event.extra_info == kKvcompMarker) return HookAnswer::pass;
  const auto* context = hooked_context(slot);
  if (context == nullptr) return HookAnswer::pass;
  return handle_hooked_mouse_event(*context, message, event) ? HookAnswer::swallow : HookAnswer::pass;
}

HookAnswer keyboard_hook_proc(HookContextSlot& slot, int code, std::uint32_t message,
                              const platform::KeyHookEvent& event) {
  if (code < 0) return HookAnswer::pass;
  if ((event.flags & platform::kKeyHookInjected) != 0 || event.extra_info == kKvcompMarker) return HookAnswer::pass;
  const auto* context = hooked_context(slot);
  if (context == nullptr) return HookAnswer::pass;
  return handle_hooked_key_event(*context, message, event) ? HookAnswer::swallow : HookAnswer::pass;
}

}  // namespace korvanet::computers

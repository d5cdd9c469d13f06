#include "computers/sharing/input_workers.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "common/diagnostics.hpp"
#include "computers/links/remote_input.hpp"
#include "computers/sharing/edge_geometry.hpp"

namespace korvanet::computers {

namespace {

// The whole steps of a remainder, toward zero and saturated to 32 bits; NaN gives 0.
std::int64_t whole_wheel_steps(double remainder) {
  if (std::isnan(remainder)) return 0;
  const double truncated = std::trunc(remainder);
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(truncated);
}

std::int32_t saturated_wheel_data(std::int64_t steps, std::int64_t per_step) {
  const std::int64_t data = steps * per_step;
  if (data > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (data < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(data);
}

// One record through the facility; a refusal is logged and answered false.
bool inject_pointer_worker_record(platform::Mouse& mouse, const platform::MouseRecord& record) {
  const platform::MouseRecord records[] = {record};
  const auto injection = mouse.inject_mouse(records);
  if (injection.inserted == 1) return true;
  log_line("[korvanet] computer pointer injection failed: " + injection.os_error);
  return false;
}

}  // namespace

std::int32_t absolute_pointer_coordinate(double c) {
  if (std::isnan(c)) return 0;
  if (c > 1) return 65535;
  return static_cast<std::int32_t>(std::round(std::max(c, 0.0) * 65535.0));
}

Status position_windows_pointer(const DisplayTopology& topology, platform::Mouse& mouse, double x, double y) {
  const auto point = clamp_to_topology(topology, x, y, 0);
  platform::MouseRecord record;
  record.dx = absolute_pointer_coordinate(point.x);
  record.dy = absolute_pointer_coordinate(point.y);
  record.flags = kAbsoluteVirtualMove;
  record.extra_info = kKvcompMarker;
  const platform::MouseRecord records[] = {record};
  const auto injection = mouse.inject_mouse(records);
  if (injection.inserted == 1) return {};
  return fail("Could not position Windows pointer: " + injection.os_error);
}

void perform_pointer_worker_event(platform::Mouse& mouse, const nlohmann::json& event, ScrollRemainder& remainder) {
  auto input = input_from_value(event);
  if (!input) return;
  if (const auto* button = std::get_if<remote_input::Button>(&*input)) {
    platform::MouseRecord record;
    const bool left = button->button == "left";
    if (left) {
      record.flags = button->down ? platform::kMouseLeftDown : platform::kMouseLeftUp;
    } else {
      record.flags = button->down ? platform::kMouseRightDown : platform::kMouseRightUp;
    }
    (void)inject_pointer_worker_record(mouse, record);
    return;
  }
  const auto* scroll = std::get_if<remote_input::Scroll>(&*input);
  if (scroll == nullptr) return;
  remainder.horizontal += scroll->dx / kScrollUnitsPerStep;
  remainder.vertical += scroll->dy / kScrollUnitsPerStep;
  const std::int64_t v = whole_wheel_steps(remainder.vertical);
  const std::int64_t h = whole_wheel_steps(remainder.horizontal);
  // Positive "dy" turns the wheel toward the user; positive "dx" scrolls right.
  platform::MouseRecord vertical;
  vertical.flags = platform::kMouseWheel;
  vertical.mouse_data = saturated_wheel_data(v, -120);
  const bool vertical_taken = inject_pointer_worker_record(mouse, vertical);
  remainder.horizontal -= static_cast<double>(h);
  remainder.vertical -= static_cast<double>(v);
  if (!vertical_taken) return;
  platform::MouseRecord horizontal;
  horizontal.flags = platform::kMouseHorizontalWheel;
  horizontal.mouse_data = saturated_wheel_data(h, 120);
  (void)inject_pointer_worker_record(mouse, horizontal);
}

ComputerPointerWorker::ComputerPointerWorker(platform::Mouse& mouse, std::size_t capacity)
    : mouse_(mouse), capacity_(capacity) {}

ComputerPointerWorker::~ComputerPointerWorker() {
  stop();
  join();
}

Status ComputerPointerWorker::offer(nlohmann::json event) {
  std::lock_guard lock(mutex_);
  if (stopped_) return fail("Computer pointer is busy");
  if (!sender_) {
    auto [sender, receiver] = make_queue<nlohmann::json>(capacity_);
    auto started = thread_.start(
        "korvanet-computer-pointer",
        [receiver = std::move(receiver), &mouse = mouse_]() mutable {
          ScrollRemainder remainder;
          while (auto next = receiver.recv()) perform_pointer_worker_event(mouse, *next, remainder);
        },
        [sender] { sender.close(); });
    if (!started) return fail("could not start computer pointer worker: " + started.error());
    sender_ = std::move(sender);
  }
  // A button's release, once its press was queued, passes the bound: a release is never lost.
  bool* held = nullptr;
  bool down = false;
  if (const auto type = event.find("type"); type != event.end() && *type == "computer.button") {
    const auto button = event.find("button");
    const auto pressed = event.find("down");
    if (button != event.end() && (*button == "left" || *button == "right"))
      held = *button == "left" ? &left_down_ : &right_down_;
    down = pressed != event.end() && pressed->is_boolean() && pressed->get<bool>();
  }
  const bool release = held != nullptr && !down && *held;
  const auto outcome = release ? sender_->send_past_bound(std::move(event)) : sender_->try_send(std::move(event));
  if (outcome != SendOutcome::sent) return fail("Computer pointer is busy");
  if (held != nullptr) *held = down;
  return {};
}

bool ComputerPointerWorker::started() const { return thread_.started(); }

void ComputerPointerWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  thread_.stop();
}

void ComputerPointerWorker::join() { thread_.join(); }

}  // namespace korvanet::computers

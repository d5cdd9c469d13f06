// Injection of input received from linked computers: absolute pointer moves on the caller's
// thread, marked so that cursor sharing's hooks let them pass, and buttons and wheel steps on the
// pointer worker "korvanet-computer-pointer", started by the first event queued to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/queue.hpp"
#include "common/result.hpp"
#include "computers/stores/records.hpp"
#include "hub/subsystems.hpp"
#include "platform/mouse.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::computers {

// The marker in the extra information of every pointer move this desktop injects ("KVCOMP" in
// ASCII, 48 bits); ordinary input never carries it.
inline constexpr std::uint64_t kKvcompMarker = 0x4B56434F4D50;
// Absolute move on the whole virtual desktop.
inline constexpr std::uint32_t kAbsoluteVirtualMove =
    platform::kMouseMove | platform::kMouseAbsolute | platform::kMouseVirtualDesk;

inline constexpr std::size_t kComputerPointerQueueCapacity = 512;
// Scroll units a wheel step.
inline constexpr double kScrollUnitsPerStep = 18.0;

// Moves the pointer to the normalised point (x, y) of `topology` (first pulled onto its nearest
// monitor pixel) with one marked absolute move; "Could not position Windows pointer: <reason>".
Status position_windows_pointer(const DisplayTopology& topology, platform::Mouse& mouse, double x, double y);
// The 0..65535 coordinate of a normalised one: halves round away from zero, NaN gives 0.
std::int32_t absolute_pointer_coordinate(double c);

// What the pointer worker keeps from one scroll event to the next, across all sources.
struct ScrollRemainder {
  double horizontal = 0;
  double vertical = 0;
};

// One queued event as the worker performs it: a button press or release, or the wheel steps of a
// scroll (vertical, then horizontal if the vertical one was taken). Keys and unreadable events
// are dropped. A refused injection is logged.
void perform_pointer_worker_event(platform::Mouse& mouse, const nlohmann::json& event, ScrollRemainder& remainder);

// The pointer worker: a bounded queue of "computer.button" and "computer.scroll" messages and the
// thread that injects them in arrival order. Stopped and joined with the other workers.
class ComputerPointerWorker final : public server::OwnedWorker {
 public:
  explicit ComputerPointerWorker(platform::Mouse& mouse, std::size_t capacity = kComputerPointerQueueCapacity);
  ~ComputerPointerWorker() override;
  // Queues without waiting: "Computer pointer is busy" when full or stopped (the release of a
  // button whose press it queued passes a full queue), "could not start
  // computer pointer worker: <reason>" when the thread cannot start (the next event tries again).
  Status offer(nlohmann::json event);
  // Whether the thread has been started.
  bool started() const;
  void stop() override;
  void join() override;

 private:
  platform::Mouse& mouse_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::optional<QueueSender<nlohmann::json>> sender_;
  // The buttons the queued events leave pressed, one desktop pointer for every source.
  bool left_down_ = false;
  bool right_down_ = false;
  bool stopped_ = false;
  platform::WorkerThread thread_;
};

}  // namespace korvanet::computers

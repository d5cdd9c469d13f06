// The camera receiver's state: which device is the camera source, the epoch that invalidates queued
// video whenever the source changes, the key-frame recovery flags, the receiver's counters and
// stored capture settings, and the start time-out that frees a source whose camera never starts.
//
// Locks, always in this order: "camera source" (the source token only), "camera recovery" (the
// last granted key-frame request), "camera receiver" (the whole receiver state). The flags are
// atomics: every consumer re-checks the epoch, so a stale read is harmless.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "camera/capture_settings.hpp"
#include "camera/diagnostics.hpp"
#include "common/guarded.hpp"
#include "common/queue.hpp"
#include "common/result.hpp"

namespace korvanet::camera {

class CameraBridgeChannel;

// One access unit queued for the decoder: an owned copy, when it was queued, and the epoch then.
struct CameraAccessUnit {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point queued_at;
  std::uint64_t epoch = 0;
};

// The decoder queue's bound: producers never wait, a full queue is a queue reset.
inline constexpr std::size_t kCameraQueueCapacity = 6;

// The values the diagnostics report, under their report names. `sourceActive` is not kept here:
// each snapshot computes it from the source.
using CameraReceiverState = CameraBridgeDiagnostics;

// The shared receiver record: its state behind "camera receiver lock", and where a snapshot reads
// the camera component's status from (camera_component_status unless a test gives another).
struct CameraBridgeState {
  explicit CameraBridgeState(std::function<CameraExtensionDiagnostics()> component_status);
  std::shared_ptr<Guarded<CameraReceiverState>> receiver;
  std::function<CameraExtensionDiagnostics()> component_status;
  // The bridge frame channel (2 frames), fed by the decoder thread without waiting.
  std::shared_ptr<CameraBridgeChannel> frames;
};

// The receiver state as a fresh desktop has it (the given component status in systemCamera).
CameraReceiverState initial_receiver_state(CameraExtensionDiagnostics system_camera);

class CameraSourceState {
 public:
  explicit CameraSourceState(std::shared_ptr<CameraBridgeState> bridge);
  CameraSourceState(const CameraSourceState&) = delete;
  CameraSourceState& operator=(const CameraSourceState&) = delete;

  // True when the device is (now or already) the source; false when another device holds it.
  bool claim_camera_source(const std::string& token);
  // True when this device held the source and it is free now.
  bool release_camera_source(const std::string& token);
  // Records that the source device's camera runs; true when the token is the source.
  bool mark_camera_source_active(const std::string& token);
  // The start time-out's release: only a source still claimed at `epoch` whose camera never ran.
  bool release_unstarted_camera_source(const std::string& token, std::uint64_t epoch);

  // The source's token; none when there is none or the lock is poisoned.
  std::optional<std::string> camera_source_device_id();
  bool is_camera_source_device(const std::string& token);

  std::uint64_t epoch() const { return epoch_.load(); }
  bool needs_key_frame() const { return needs_key_frame_.load(); }
  bool source_active() const { return source_active_.load(); }
  bool recovery_pending() const { return recovery_pending_.load(); }
  std::optional<std::chrono::steady_clock::time_point> last_recovery();

  // A kind-1 media packet of `token`: true when its access unit was queued for the decoder; the
  // error when the packet is refused ("Invalid camera access unit") or the lock is poisoned.
  Result<bool> receive_camera_packet(const std::string& token, std::span<const std::uint8_t> payload);
  // True (and consumed) when a key frame is wanted and none was asked for in the last 250 ms.
  bool take_camera_recovery_request();
  // The decoder's resets: queued units go stale, and a key frame is awaited and asked for.
  void reset_for_key_frame();
  // After an idle second the next unit must be a key frame; nothing is asked for.
  void await_key_frame() { needs_key_frame_ = true; }

  const std::shared_ptr<CameraBridgeState>& bridge() const { return bridge_; }
  // The producer side of the decoder queue, shared by every session.
  const QueueSender<CameraAccessUnit>& frame_queue() const { return frame_queue_; }
  // The consumer side, for the decoder thread (once); empty afterwards.
  std::optional<QueueReceiver<CameraAccessUnit>> take_decoder_queue();

 private:
  std::shared_ptr<CameraBridgeState> bridge_;
  QueueSender<CameraAccessUnit> frame_queue_;
  std::optional<QueueReceiver<CameraAccessUnit>> decoder_queue_;
  std::atomic<std::uint64_t> epoch_{1};
  Guarded<std::optional<std::string>> source_token_{"camera source"};
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_recovery_{"camera recovery"};
  std::atomic<bool> needs_key_frame_{true};
  std::atomic<bool> source_active_{false};
  std::atomic<bool> recovery_pending_{false};
};

// A snapshot of the receiver (sourceDeviceId stays null; the caller names the source's device id
// where its audience wants it). A poisoned receiver lock gives the default values with isRunning
// false.
CameraBridgeDiagnostics camera_diagnostics(CameraSourceState& source);

// Stores the last valid settings of a device (by device id); the source's rotation follows them
// while `is_source`. A poisoned receiver lock drops them.
void store_camera_capture_settings(CameraBridgeState& bridge, const std::string& device_id,
                                   const CameraCaptureSettings& settings, bool is_source);

// "480p", "720p", "1080p", "2160p", "4k" or "<width>x<height>", both even and within 2..4096.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_camera_resolution(std::string_view text);

// Whether the camera-audio setup is running (it sets the flag while it runs).
bool audio_setup_running();
void set_audio_setup_in_progress(bool running);
// Sets the flag when it was clear; false when another setup holds it.
bool try_begin_audio_setup();

}  // namespace korvanet::camera

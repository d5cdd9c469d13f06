// The camera-audio session and the microphone and speaker streams. This desktop has no audio
// endpoints: enabling either is refused, clearing the session draws a new session id and tells
// the device, microphone frames are checked, queued (3 at most, 60 ms at most) and refused, and
// the speaker thread never finds its session ready.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/queue.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::camera {

class CameraSourceState;

struct CameraAudioStatus {
  bool available = false;
  std::uint32_t sessionId = 0;
  bool microphone = false;
  bool speaker = false;
  bool microphoneReady = false;
  bool speakerReady = false;
  std::uint64_t microphonePackets = 0;
  std::uint64_t speakerPackets = 0;
  std::optional<std::string> lastError;
  bool operator==(const CameraAudioStatus&) const = default;
};

// The written form, keys in the order above.
nlohmann::ordered_json camera_audio_status_value(const CameraAudioStatus& status);
std::string serialize_camera_audio_status(const CameraAudioStatus& status);

inline constexpr std::size_t kMicrophoneQueueCapacity = 3;
inline constexpr std::chrono::milliseconds kMicrophoneFrameLifetime{60};
inline constexpr std::chrono::milliseconds kSpeakerReadyWait{250};
inline constexpr std::size_t kMinMicrophoneFrame = 14;
inline constexpr std::size_t kMaxMicrophoneFrame = 1932;

struct MicrophoneFrame {
  std::string token;
  std::vector<std::uint8_t> frame;
  std::uint32_t sequence = 0;
  std::chrono::steady_clock::time_point queued_at;
};

// Whether a microphone frame has the one format this desktop takes (48 kHz, 16-bit mono, a
// session id), an even length of 14..1932 bytes.
bool valid_microphone_frame(std::span<const std::uint8_t> frame);

// The one process's camera-audio session, under "audio session lock".
class CameraAudio {
 public:
  CameraAudio() = default;
  ~CameraAudio();
  CameraAudio(const CameraAudio&) = delete;
  CameraAudio& operator=(const CameraAudio&) = delete;

  Status set_camera_audio_session(const std::string& token, bool microphone, bool speaker);
  Result<CameraAudioStatus> request_camera_audio_session(const server::AppState& state, CameraSourceState& source,
                                                         const std::string& token, bool microphone, bool speaker);
  Result<CameraAudioStatus> configure_camera_audio_for_device(const server::AppState& state, CameraSourceState& source,
                                                              const std::string& device_id, bool microphone,
                                                              bool speaker);
  // No session is ever tied to a device here: both change nothing.
  void apply_audio_session_ack(const std::string& token, std::uint32_t session_id, bool microphone, bool speaker,
                               const std::optional<std::string>& error);
  void end_audio_session_for_device(const std::string& token);
  CameraAudioStatus camera_audio_snapshot();
  Status run_camera_audio_setup(CameraSourceState& source);

  // A kind-2 packet of the camera source: checked, then offered to the microphone queue; true
  // when it was queued.
  bool queue_microphone_audio(const std::string& token, std::span<const std::uint8_t> frame, std::uint32_t sequence);
  // The worker's step for one frame taken at `now`; the refusal text (or none when too old).
  std::optional<std::string> take_microphone_frame(const MicrophoneFrame& frame,
                                                   std::chrono::steady_clock::time_point now);
  Status deliver_microphone_frame(const std::string& token, std::span<const std::uint8_t> frame,
                                  std::uint32_t sequence);
  // Stops the microphone worker (once the process ends).
  void stop_microphone_worker();

  // Whether the speaker session is ready, waiting up to 250 ms for a change.
  bool wait_for_speaker_ready();

 private:
  struct Session {
    std::uint32_t session_id = 0;
    bool microphone = false;
    bool speaker = false;
    bool microphone_ready = false;
    bool speaker_ready = false;
    std::uint64_t microphone_packets = 0;
    std::uint64_t speaker_packets = 0;
    std::optional<std::string> last_error;
  };
  void start_microphone_worker();

  Guarded<Session> session_{"audio session"};
  std::condition_variable_any audio_session_changed_;
  std::mutex changed_mutex_;
  std::once_flag microphone_started_;
  std::optional<QueueSender<MicrophoneFrame>> microphone_queue_;
  std::mutex microphone_mutex_;
  std::thread microphone_thread_;
};

// The body of "korvanet-speaker": waits for a speaker session while `running` is set.
void run_speaker_sender(CameraAudio& audio, const std::atomic<bool>& running);

}  // namespace korvanet::camera

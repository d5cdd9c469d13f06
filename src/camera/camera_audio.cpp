#include "camera/camera_audio.hpp"

#include <algorithm>

#include "camera/camera_source.hpp"
#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "platform/named_thread.hpp"

namespace korvanet::camera {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAudioUnavailable = "Audio state unavailable";

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

bool valid_format(std::span<const std::uint8_t> frame) {
  return frame.size() % 2 == 0 && be32(frame, 0) == 48000 && frame[4] == 1 && frame[5] == 1 && frame[6] == 0 &&
         frame[7] == 0 && be32(frame, 8) != 0;
}

}  // namespace

nlohmann::ordered_json camera_audio_status_value(const CameraAudioStatus& s) {
  return {{"available", s.available},
          {"sessionId", s.sessionId},
          {"microphone", s.microphone},
          {"speaker", s.speaker},
          {"microphoneReady", s.microphoneReady},
          {"speakerReady", s.speakerReady},
          {"microphonePackets", s.microphonePackets},
          {"speakerPackets", s.speakerPackets},
          {"lastError", s.lastError ? nlohmann::ordered_json(*s.lastError) : nlohmann::ordered_json(nullptr)}};
}

std::string serialize_camera_audio_status(const CameraAudioStatus& status) {
  return camera_audio_status_value(status).dump();
}

bool valid_microphone_frame(std::span<const std::uint8_t> frame) {
  return frame.size() >= kMinMicrophoneFrame && frame.size() <= kMaxMicrophoneFrame && valid_format(frame);
}

CameraAudio::~CameraAudio() { stop_microphone_worker(); }

Status CameraAudio::set_camera_audio_session(const std::string&, bool microphone, bool speaker) {
  const bool enabling = microphone || speaker;
  if (enabling && audio_setup_running())
    return fail("Wait for audio setup to finish before starting microphone or speaker");
  {
    auto session = session_.lock();
    if (!session) return fail(kAudioUnavailable);
    // This desktop has no audio endpoints to switch on.
    if (enabling) return fail("Complete Korvanet Audio setup before enabling microphone or speaker");
    auto& s = **session;
    std::uint32_t id = random_uniform(0, UINT32_MAX);
    s.session_id = id == 0 ? 1 : id;
    s.microphone = s.speaker = s.microphone_ready = s.speaker_ready = false;
    s.last_error.reset();
  }
  { std::lock_guard lock(changed_mutex_); }
  audio_session_changed_.notify_all();
  return {};
}

Result<CameraAudioStatus> CameraAudio::request_camera_audio_session(const server::AppState& state,
                                                                    CameraSourceState& source, const std::string& token,
                                                                    bool microphone, bool speaker) {
  if ((microphone || speaker) && !(source.is_camera_source_device(token) && camera_diagnostics(source).sourceActive)) {
    return fail("Start this phone's Camera mode before enabling audio");
  }
  if (auto set = set_camera_audio_session(token, microphone, speaker); !set) return fail(set.error());
  const CameraAudioStatus status = camera_audio_snapshot();
  server::broadcast_message(state, {{"type", "camera.control"},
                                    {"targetToken", token},
                                    {"action", "audio"},
                                    {"sessionId", status.sessionId},
                                    {"microphone", false},
                                    {"speaker", false}});
  return status;
}

Result<CameraAudioStatus> CameraAudio::configure_camera_audio_for_device(const server::AppState& state,
                                                                         CameraSourceState& source,
                                                                         const std::string& device_id, bool microphone,
                                                                         bool speaker) {
  std::string token;
  {
    auto locked = state.state->lock();
    if (!locked) return fail("Device state unavailable");
    const auto& server = **locked;
    const auto found = std::find_if(server.paired_devices.begin(), server.paired_devices.end(), [&](const auto& entry) {
      return entry.second.id == device_id && (entry.second.platform == "android" || entry.second.platform == "ios");
    });
    if (found == server.paired_devices.end()) return fail("Choose a connected phone or tablet");
    if (!server.connection_counts.contains(found->first)) return fail("Connect the phone before enabling audio");
    token = found->first;
  }
  return request_camera_audio_session(state, source, token, microphone, speaker);
}

void CameraAudio::apply_audio_session_ack(const std::string&, std::uint32_t, bool, bool,
                                          const std::optional<std::string>&) {}

void CameraAudio::end_audio_session_for_device(const std::string&) {}

CameraAudioStatus CameraAudio::camera_audio_snapshot() {
  auto session = session_.lock_or_fatal();
  const Session* s = &*session;
  CameraAudioStatus status;
  status.sessionId = s->session_id;
  status.microphone = s->microphone;
  status.speaker = s->speaker;
  status.microphoneReady = s->microphone_ready;
  status.speakerReady = s->speaker_ready;
  status.microphonePackets = s->microphone_packets;
  status.speakerPackets = s->speaker_packets;
  status.lastError = s->last_error;
  return status;
}

Status CameraAudio::run_camera_audio_setup(CameraSourceState& source) {
  if (!try_begin_audio_setup()) return fail("Audio setup is already running");
  struct End {
    ~End() { set_audio_setup_in_progress(false); }
  } end;
  if (camera_diagnostics(source).sourceActive) {
    return fail("Stop Camera mode before updating audio setup. Reopen video apps after setup finishes.");
  }
  return fail("Automatic audio installation is not available on this platform");
}

bool CameraAudio::queue_microphone_audio(const std::string& token, std::span<const std::uint8_t> frame,
                                         std::uint32_t sequence) {
  if (!valid_microphone_frame(frame)) return false;
  std::call_once(microphone_started_, [this] { start_microphone_worker(); });
  std::lock_guard lock(microphone_mutex_);
  if (!microphone_queue_) return false;
  return microphone_queue_->try_send(MicrophoneFrame{token, std::vector<std::uint8_t>(frame.begin(), frame.end()),
                                                     sequence, Clock::now()}) == SendOutcome::sent;
}

void CameraAudio::start_microphone_worker() {
  auto [sender, receiver] = make_queue<MicrophoneFrame>(kMicrophoneQueueCapacity);
  auto thread = platform::spawn_named_thread("korvanet-microphone", [this, receiver = std::move(receiver)]() mutable {
    while (auto frame = receiver.recv()) (void)take_microphone_frame(*frame, Clock::now());
  });
  if (!thread) fatal("Microphone worker could not start");
  std::lock_guard lock(microphone_mutex_);
  microphone_queue_ = std::move(sender);
  microphone_thread_ = std::move(*thread);
}

std::optional<std::string> CameraAudio::take_microphone_frame(const MicrophoneFrame& frame, Clock::time_point now) {
  if (now - frame.queued_at > kMicrophoneFrameLifetime) return std::nullopt;
  auto delivered = deliver_microphone_frame(frame.token, frame.frame, frame.sequence);
  if (delivered) return std::nullopt;
  return delivered.error();
}

Status CameraAudio::deliver_microphone_frame(const std::string&, std::span<const std::uint8_t> frame, std::uint32_t) {
  if (frame.size() < kMinMicrophoneFrame || frame.size() > kMaxMicrophoneFrame) {
    return fail("Invalid audio packet length");
  }
  if (!valid_format(frame)) return fail("Unsupported audio format");
  auto session = session_.lock();
  if (!session) return fail(kAudioUnavailable);
  // No session is ever tied to a device with a confirmed microphone here.
  return fail("Microphone session is inactive");
}

void CameraAudio::stop_microphone_worker() {
  std::thread thread;
  {
    std::lock_guard lock(microphone_mutex_);
    if (microphone_queue_) microphone_queue_->close();
    thread = std::move(microphone_thread_);
  }
  if (thread.joinable()) thread.join();
}

bool CameraAudio::wait_for_speaker_ready() {
  {
    auto session = session_.lock();
    if (!session) return false;
    if ((*session)->speaker_ready) return true;
  }
  {
    std::unique_lock lock(changed_mutex_);
    audio_session_changed_.wait_for(lock, kSpeakerReadyWait);
  }
  auto session = session_.lock();
  return session && (*session)->speaker_ready;
}

void run_speaker_sender(CameraAudio& audio, const std::atomic<bool>& running) {
  while (running.load()) (void)audio.wait_for_speaker_ready();
}

}  // namespace korvanet::camera

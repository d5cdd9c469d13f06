#include "camera/camera_source.hpp"

#include <charconv>
#include <limits>

#include "camera/camera_bridge.hpp"
#include "common/text.hpp"

namespace korvanet::camera {

namespace {
std::atomic<bool> audio_setup_in_progress{false};

// A decimal number with an optional leading "+", within u32.
std::optional<std::uint32_t> parse_dimension(std::string_view text) {
  return parse_unsigned_strict(text, std::numeric_limits<std::uint32_t>::max());
}
}  // namespace

CameraBridgeState::CameraBridgeState(std::function<CameraExtensionDiagnostics()> status)
    : receiver(std::make_shared<Guarded<CameraReceiverState>>("camera receiver", initial_receiver_state(status()))),
      component_status(std::move(status)),
      frames(std::make_shared<CameraBridgeChannel>()) {}

CameraReceiverState initial_receiver_state(CameraExtensionDiagnostics system_camera) {
  CameraReceiverState state;
  state.systemCamera = std::move(system_camera);
  return state;
}

CameraSourceState::CameraSourceState(std::shared_ptr<CameraBridgeState> bridge) : bridge_(std::move(bridge)) {
  auto [sender, receiver] = make_queue<CameraAccessUnit>(kCameraQueueCapacity);
  frame_queue_ = std::move(sender);
  decoder_queue_.emplace(std::move(receiver));
}

bool CameraSourceState::claim_camera_source(const std::string& token) {
  auto source = source_token_.lock_or_fatal();
  if (source->has_value()) return **source == token;
  recovery_pending_ = false;
  *last_recovery_.lock_or_fatal() = std::nullopt;
  ++epoch_;
  needs_key_frame_ = true;
  source_active_ = false;
  *source = token;
  if (auto receiver = bridge_->receiver->lock()) {
    (*receiver)->lastError.reset();
    (*receiver)->lastResolution.reset();
    (*receiver)->sourceRotation = 0;
  }
  return true;
}

bool CameraSourceState::release_camera_source(const std::string& token) {
  auto source = source_token_.lock_or_fatal();
  if (*source != token) return false;
  source->reset();
  source_active_ = false;
  ++epoch_;
  needs_key_frame_ = true;
  return true;
}

bool CameraSourceState::mark_camera_source_active(const std::string& token) {
  auto source = source_token_.lock_or_fatal();
  if (*source != token) return false;
  source_active_ = true;
  return true;
}

bool CameraSourceState::release_unstarted_camera_source(const std::string& token, std::uint64_t epoch) {
  auto source = source_token_.lock_or_fatal();
  if (*source != token || epoch_.load() != epoch || source_active_.load()) return false;
  source->reset();
  ++epoch_;
  needs_key_frame_ = true;
  return true;
}

std::optional<std::string> CameraSourceState::camera_source_device_id() {
  auto source = source_token_.lock();
  if (!source) return std::nullopt;
  return **source;
}

bool CameraSourceState::is_camera_source_device(const std::string& token) {
  auto source = source_token_.lock();
  return source && **source == token;
}

std::optional<std::chrono::steady_clock::time_point> CameraSourceState::last_recovery() {
  return *last_recovery_.lock_or_fatal();
}

std::optional<QueueReceiver<CameraAccessUnit>> CameraSourceState::take_decoder_queue() {
  return std::exchange(decoder_queue_, std::nullopt);
}

CameraBridgeDiagnostics camera_diagnostics(CameraSourceState& source) {
  CameraBridgeDiagnostics snapshot;
  if (auto receiver = source.bridge()->receiver->lock()) {
    snapshot = **receiver;
  } else {
    snapshot.isRunning = false;
  }
  snapshot.systemCamera = source.bridge()->component_status();
  snapshot.sourceActive = source.camera_source_device_id().has_value() && source.source_active();
  snapshot.sourceDeviceId.reset();
  return snapshot;
}

void store_camera_capture_settings(CameraBridgeState& bridge, const std::string& device_id,
                                   const CameraCaptureSettings& settings, bool is_source) {
  auto receiver = bridge.receiver->lock();
  if (!receiver) return;
  if (is_source) (*receiver)->sourceRotation = settings.rotation;
  (*receiver)->sourceSettings.insert_or_assign(device_id, settings);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_camera_resolution(std::string_view text) {
  std::pair<std::uint32_t, std::uint32_t> size;
  if (text == "480p") {
    size = {640, 480};
  } else if (text == "720p") {
    size = {1280, 720};
  } else if (text == "1080p") {
    size = {1920, 1080};
  } else if (text == "2160p" || text == "4k") {
    size = {3840, 2160};
  } else {
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto width = parse_dimension(text.substr(0, x));
    const auto height = parse_dimension(text.substr(x + 1));
    if (!width || !height || *height < 2 || *height > 4096) return std::nullopt;
    size = {*width, *height};
  }
  if (size.first < 2 || size.first > 4096 || size.first % 2 != 0 || size.second % 2 != 0) return std::nullopt;
  return size;
}

bool audio_setup_running() { return audio_setup_in_progress.load(); }
void set_audio_setup_in_progress(bool running) { audio_setup_in_progress = running; }
bool try_begin_audio_setup() {
  bool expected = false;
  return audio_setup_in_progress.compare_exchange_strong(expected, true);
}

}  // namespace korvanet::camera

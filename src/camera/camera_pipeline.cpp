#include "camera/camera_pipeline.hpp"

#include <fmt/format.h>

#include <cstring>

#include "camera/camera_bridge.hpp"
#include "camera/components.hpp"
#include "common/diagnostics.hpp"
#include "platform/named_thread.hpp"

namespace korvanet::camera {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPublisherError =
    "Korvanet Camera could not load its bundled component or create the camera publisher.";

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
void with_receiver(CameraBridgeState& bridge, F&& change) {
  if (auto receiver = bridge.receiver->lock()) change(**receiver);
}

}  // namespace

bool has_idr_slice(std::span<const std::uint8_t> unit) {
  // A 4-byte start code ends in a 3-byte one, so one scan for 00 00 01 and the type after it covers
  // both; memchr finds the candidate 01 bytes (rare in coded data) far faster than a byte loop.
  const std::size_t n = unit.size();
  if (n < 4) return false;
  const std::uint8_t* const begin = unit.data();
  const std::uint8_t* const end = begin + n - 1;  // the 01 needs the type byte after it
  for (const std::uint8_t* p = begin + 2; p < end; ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, 1, static_cast<std::size_t>(end - p)));
    if (p == nullptr) return false;
    if (p[-1] == 0 && p[-2] == 0 && (p[1] & 0x1f) == 5) return true;
  }
  return false;
}

Result<bool> CameraSourceState::receive_camera_packet(const std::string& token, std::span<const std::uint8_t> payload) {
  auto source = source_token_.lock();
  if (!source) return fail("Camera source lock failed");
  if (**source != token || !source_active_.load()) return false;
  with_receiver(*bridge_, [](CameraReceiverState& r) { ++r.encodedPacketsReceived; });
  if (payload.empty() || payload.size() > kMaxCameraAccessUnitBytes) return fail("Invalid camera access unit");
  if (has_idr_slice(payload)) {
    recovery_pending_ = false;
    needs_key_frame_ = false;
  } else if (needs_key_frame_.load()) {
    return false;
  }
  CameraAccessUnit unit{std::vector<std::uint8_t>(payload.begin(), payload.end()), Clock::now(), epoch_.load()};
  if (frame_queue_.try_send(std::move(unit)) == SendOutcome::sent) return true;
  // A full queue (or a decoder gone): the backlog is dropped by the epoch, and a key frame asked for.
  recovery_pending_ = true;
  with_receiver(*bridge_, [](CameraReceiverState& r) { ++r.queueResets; });
  ++epoch_;
  needs_key_frame_ = true;
  return false;
}

bool CameraSourceState::take_camera_recovery_request() {
  if (!recovery_pending_.load()) return false;
  auto last = last_recovery_.lock();
  if (!last) return false;
  const auto now = Clock::now();
  if (**last && now - ***last < kCameraRecoveryInterval) return false;
  if (!recovery_pending_.exchange(false)) return false;
  **last = now;
  with_receiver(*bridge_, [](CameraReceiverState& r) {
    ++r.recoveryRequests;
    log_line(fmt::format("[korvanet-camera] Reference recovery: resets={} decode={:.1f}ms queue={:.1f}ms",
                         r.queueResets, r.lastDecodeMs, r.lastQueueMs));
  });
  return true;
}

void CameraSourceState::reset_for_key_frame() {
  ++epoch_;
  needs_key_frame_ = true;
  recovery_pending_ = true;
}

CameraDecoderSeams default_decoder_seams() {
  CameraDecoderSeams seams;
  seams.library_path = resolved_camera_dll_path;
  return seams;
}

bool publish_camera_frame(CameraBridgeState& bridge, CameraLibraryHandOver& library,
                          const std::function<Result<std::filesystem::path>()>& library_path,
                          const RenderedCameraFrame& frame) {
  if (!frame.frame || frame.frame->size() < kCameraBridgeHeaderBytes) return false;
  const auto pixels = frame.pixels();
  if (!valid_frame_size(frame.width, frame.height, pixels.size())) return false;
  const auto path = library_path ? library_path() : Result<std::filesystem::path>(fail("no camera library"));
  const bool sent = path && (frame.three_byte.empty()
                                 ? library.send_frame(frame.width, frame.height, pixels, *path)
                                 : library.send_three_byte_frame(frame.width, frame.height, frame.three_byte, *path));
  if (!sent) {
    with_receiver(bridge, [](CameraReceiverState& r) { r.lastError = kPublisherError; });
    return false;
  }
  const std::size_t size = frame.frame->size();
  if (bridge.frames->offer(frame.frame) != SendOutcome::sent) return false;
  with_receiver(bridge, [&](CameraReceiverState& r) {
    ++r.framesPublished;
    r.bytesPublished += size;
    r.lastResolution = std::make_pair(frame.width, frame.height);
    r.lastError.reset();
  });
  return true;
}

CameraDecoderLoop::CameraDecoderLoop(std::shared_ptr<CameraSourceState> source, CameraDecoderSeams seams)
    : source_(std::move(source)), seams_(std::move(seams)), library_(seams_.load_library) {}

CameraDecoderLoop::~CameraDecoderLoop() {
  free_decoder();
  library_.shutdown();
}

void CameraDecoderLoop::free_decoder() { decoder_.reset(); }

void CameraDecoderLoop::idle() {
  free_decoder();
  library_.shutdown();
  frames_.release();
  source_->await_key_frame();
}

void CameraDecoderLoop::handle(CameraAccessUnit unit, Clock::time_point now) {
  CameraBridgeState& bridge = *source_->bridge();
  if (unit.epoch != source_->epoch()) return;
  const auto queued = now - unit.queued_at;
  if (queued > kMaxCameraQueueWait) {
    source_->reset_for_key_frame();
    with_receiver(bridge, [](CameraReceiverState& r) { ++r.queueResets; });
    return;
  }
  if (unit.epoch != decoder_epoch_) {
    free_decoder();
    decoder_epoch_ = unit.epoch;
  }
  const auto started = Clock::now();
  const double queue_ms = milliseconds(queued);
  if (!decoder_ && seams_.create_decoder) decoder_ = seams_.create_decoder();
  auto decoded = decode_camera_picture(decoder_.get(), unit.bytes);
  if (!decoded) {
    free_decoder();
    source_->reset_for_key_frame();
    with_receiver(bridge, [&](CameraReceiverState& r) {
      ++r.decodeFailures;
      r.lastError = decoded.error();
    });
  } else if (*decoded && unit.epoch == source_->epoch()) {
    std::uint32_t rotation = 0;
    bool rotate = false;
    if (auto receiver = bridge.receiver->lock()) {
      rotation = (*receiver)->sourceRotation;
      rotate = true;
    }
    // Converted and turned in one pass into a reused frame, which the bridge then shares as it is.
    const auto frame = render_camera_frame(**decoded, rotate ? rotation : 0, frames_);
    (void)publish_camera_frame(bridge, library_, seams_.library_path, frame);
  }
  const double decode_ms = milliseconds(Clock::now() - started);
  with_receiver(bridge, [&](CameraReceiverState& r) {
    r.lastDecodeMs = decode_ms;
    r.lastQueueMs = queue_ms;
  });
}

Result<std::shared_ptr<CameraDecoderThread>> CameraDecoderThread::start(std::shared_ptr<CameraSourceState> source,
                                                                        CameraDecoderSeams seams) {
  auto queue = source->take_decoder_queue();
  if (!queue) return fail("camera decoder thread: the decoder queue is taken");
  auto owner = std::shared_ptr<CameraDecoderThread>(new CameraDecoderThread(source));
  auto thread = platform::spawn_named_thread("korvanet-camera-decode",
                                             [queue = std::move(*queue), source, seams = std::move(seams)]() mutable {
                                               CameraDecoderLoop loop(source, std::move(seams));
                                               for (;;) {
                                                 auto [unit, timed_out] = queue.recv_timeout(kCameraDecoderIdle);
                                                 if (timed_out) {
                                                   loop.idle();
                                                   continue;
                                                 }
                                                 if (!unit) break;  // the queue is closed
                                                 loop.handle(std::move(*unit), Clock::now());
                                               }
                                             });
  if (!thread) return fail("camera decoder thread: " + thread.error());
  owner->thread_ = std::move(*thread);
  return owner;
}

CameraDecoderThread::~CameraDecoderThread() {
  stop();
  join();
}

void CameraDecoderThread::stop() { source_->frame_queue().close(); }

void CameraDecoderThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace korvanet::camera

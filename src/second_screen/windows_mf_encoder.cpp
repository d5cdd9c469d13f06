#include "second_screen/windows_mf_encoder.hpp"

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "second_screen/stream_metrics.hpp"

namespace korvanet::second_screen {

namespace mf = platform::mf;
using platform::failed;
using platform::HResult;

namespace {

// COM and the framework started on this thread; stopped again unless handed to an encoder.
class MfSession {
 public:
  MfSession() = default;
  MfSession(const MfSession&) = delete;
  MfSession& operator=(const MfSession&) = delete;
  ~MfSession() { release(); }
  void started() { active_ = true; }
  void hand_over() { active_ = false; }
  void release() {
    if (!active_) return;
    active_ = false;
    (void)mf::shutdown();
    mf::co_uninitialize();
  }

 private:
  bool active_ = false;
};

Status check(HResult code) {
  if (failed(code)) return fail(hresult_text(code));
  return {};
}

// A call that succeeded but handed back nothing counts as a failure.
template <class T>
Status check_object(HResult code, const std::shared_ptr<T>& object) {
  if (failed(code)) return fail(hresult_text(code));
  if (!object) return fail(hresult_text(platform::kPointer));
  return {};
}

Result<std::unique_ptr<MfH264Encoder>> try_candidate(mf::Activate& activate, std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate,
                                                     std::uint32_t keyframe_interval) {
  auto encoder = std::make_unique<MfH264Encoder>();
  std::shared_ptr<mf::Transform> transform;
  if (auto ok = check_object(activate.activate_transform(transform), transform); !ok) return fail(ok.error());
  std::shared_ptr<mf::Attributes> attributes;
  if (auto ok = check_object(transform->get_attributes(attributes), attributes); !ok) return fail(ok.error());
  if (auto ok = check(attributes->set_uint32(mf::Key::transform_async_unlock, 1)); !ok) return fail(ok.error());
  (void)attributes->set_uint32(mf::Key::low_latency, 1);  // best effort

  std::shared_ptr<mf::MediaType> output;
  if (auto ok = check_object(mf::create_media_type(output), output); !ok) return fail(ok.error());
  if (auto ok = create_video_media_type(*output, mf::Guid::h264, width, height, fps); !ok) return fail(ok.error());
  if (auto ok = check(output->set_uint32(mf::Key::avg_bitrate, bitrate)); !ok) return fail(ok.error());
  if (auto ok = check(output->set_uint32(mf::Key::mpeg2_profile, mf::kProfileBaseline)); !ok) return fail(ok.error());
  (void)output->set_uint32(mf::Key::max_keyframe_spacing, keyframe_interval);
  constexpr std::pair<mf::Key, std::uint32_t> kColour[] = {
      {mf::Key::video_primaries, mf::kPrimariesBt709},
      {mf::Key::transfer_function, mf::kTransferFunction709},
      {mf::Key::yuv_matrix, mf::kMatrixBt709},
      {mf::Key::nominal_range, mf::kNominalRange16To235},
  };
  for (const auto& [key, value] : kColour)
    if (auto ok = check(output->set_uint32(key, value)); !ok) return fail(ok.error());
  if (const HResult refused = transform->set_output_type(0, *output, 0); failed(refused)) {
    log_line("[korvanet-streamer] Hardware encoder rejected BT.709 metadata: " + hresult_text(refused));
    for (const auto& [key, value] : kColour) (void)output->delete_item(key);
    if (auto ok = check(transform->set_output_type(0, *output, 0)); !ok) return fail(ok.error());
  }

  std::shared_ptr<mf::MediaType> input;
  if (auto ok = check_object(mf::create_media_type(input), input); !ok) return fail(ok.error());
  if (auto ok = create_video_media_type(*input, mf::Guid::argb32, width, height, fps); !ok) return fail(ok.error());
  if (auto ok = check(input->set_uint32(mf::Key::default_stride, width * 4)); !ok) return fail(ok.error());
  if (auto ok = check(transform->set_input_type(0, *input, 0)); !ok) return fail(ok.error());

  mf::OutputStreamInfo info;
  if (auto ok = check(transform->get_output_stream_info(0, info)); !ok) return fail(ok.error());
  std::shared_ptr<mf::EventGenerator> events;
  if (auto ok = check_object(transform->query_event_generator(events), events); !ok) return fail(ok.error());
  if (auto ok = check(transform->process_message(mf::kMessageBeginStreaming, 0)); !ok) return fail(ok.error());
  if (auto ok = check(transform->process_message(mf::kMessageStartOfStream, 0)); !ok) return fail(ok.error());

  encoder->frame_bytes = std::uint64_t{width} * height * 4;
  encoder->transform = std::move(transform);
  encoder->events = std::move(events);
  encoder->output_buffer_size = info.size;
  encoder->fps = fps;
  encoder->width = width;
  encoder->height = height;
  encoder->provides_samples = (info.flags & mf::kOutputStreamProvidesSamples) != 0;
  return encoder;
}

}  // namespace

std::string hresult_text(HResult code) {
  const std::string hex = fmt::format("(0x{:08X})", static_cast<std::uint32_t>(code));
  const std::string message = platform::system_message(code);
  return message.empty() ? hex : message + " " + hex;
}

std::int64_t sample_duration(std::uint32_t fps) { return 10'000'000 / std::max<std::uint32_t>(fps, 1); }

std::optional<std::string> find_sps_hex(std::span<const std::uint8_t> bytes) {
  const std::size_t length = bytes.size();
  std::size_t p = 0;
  while (p + 4 < length) {
    std::size_t code = 0;
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 0 && bytes[p + 3] == 1) {
      code = 4;
    } else if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      code = 3;
    } else {
      ++p;
      continue;
    }
    const std::size_t start = p + code;
    std::size_t end = length;
    for (std::size_t q = start + 1; q + 2 < length; ++q) {
      if (bytes[q] == 0 && bytes[q + 1] == 0 && bytes[q + 2] == 1) {
        end = q;
        break;
      }
    }
    if ((bytes[start] & 0x1F) == 7) {
      std::string hex;
      hex.reserve((end - start) * 2);
      for (std::size_t i = start; i < end; ++i) hex += fmt::format("{:02x}", bytes[i]);
      return hex;
    }
    p = end;
  }
  return std::nullopt;
}

MfH264Encoder::~MfH264Encoder() { release_mf_h264_encoder(*this); }

Status create_video_media_type(mf::MediaType& type, mf::Guid subtype, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fps) {
  if (auto ok = check(type.set_guid(mf::Key::major_type, mf::Guid::video)); !ok) return ok;
  if (auto ok = check(type.set_guid(mf::Key::subtype, subtype)); !ok) return ok;
  if (auto ok = check(type.set_uint32(mf::Key::interlace_mode, mf::kInterlaceProgressive)); !ok) return ok;
  if (auto ok = check(type.set_uint64(mf::Key::frame_size, (std::uint64_t{width} << 32) | height)); !ok) return ok;
  if (auto ok = check(type.set_uint64(mf::Key::frame_rate, (std::uint64_t{fps} << 32) | 1)); !ok) return ok;
  return check(type.set_uint64(mf::Key::pixel_aspect_ratio, (std::uint64_t{1} << 32) | 1));
}

Result<std::unique_ptr<MfH264Encoder>> create_mf_h264_encoder(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t fps, std::uint32_t bitrate,
                                                              std::uint32_t keyframe_interval) {
  if (const HResult com = mf::co_initialize_multithreaded(); failed(com))
    return fail("COM initialization failed: " + hresult_text(com));
  if (const HResult started = mf::startup(mf::kVersion, mf::kStartupLite); failed(started)) {
    mf::co_uninitialize();
    return fail("Media Foundation startup failed: " + hresult_text(started));
  }
  MfSession session;
  session.started();
  std::vector<std::shared_ptr<mf::Activate>> activates;
  const mf::TypeInfo output{mf::Guid::video, mf::Guid::h264};
  if (const HResult listed =
          mf::enum_transforms(mf::Category::video_encoder, mf::kEnumAsync | mf::kEnumHardware | mf::kEnumSortAndFilter,
                              nullptr, &output, activates);
      failed(listed)) {
    return fail("Hardware H.264 enumeration failed: " + hresult_text(listed));
  }
  std::unique_ptr<MfH264Encoder> chosen;
  for (const auto& activate : activates) {
    if (!activate) continue;
    auto candidate = try_candidate(*activate, width, height, fps, bitrate, keyframe_interval);
    if (candidate) {
      chosen = std::move(*candidate);
      break;
    }
  }
  activates.clear();  // every activation object is released, the winner's transform stays
  if (!chosen) return fail("No Windows hardware H.264 encoder accepted BGRA frames");
  session.hand_over();
  chosen->owns_mf_session = true;
  return chosen;
}

Status wait_for_encoder_event(MfH264Encoder& encoder, std::uint32_t wanted_type) {
  const auto deadline = std::chrono::steady_clock::now() + kEncoderEventDeadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("Hardware H.264 encoder timed out waiting for event {}", wanted_type));
    std::shared_ptr<mf::MediaEvent> event;
    const HResult got = encoder.events->get_event(mf::kEventFlagNoWait, event);
    if (got == mf::kNoEventsAvailable) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (auto ok = check_object(got, event); !ok) return ok;
    std::uint32_t type = 0;
    if (auto ok = check(event->get_type(type)); !ok) return ok;
    if (type == wanted_type) return {};
  }
}

Result<std::vector<std::uint8_t>> encode_mf_frame(MfH264Encoder& encoder, std::span<const std::uint8_t> pixels) {
  if (pixels.size() != encoder.frame_bytes) return fail("Hardware H.264 frame size changed");
  if (auto ok = wait_for_encoder_event(encoder, mf::kEventNeedInput); !ok) return fail(ok.error());
  const auto frame_bytes = static_cast<std::uint32_t>(encoder.frame_bytes);
  {
    std::shared_ptr<mf::MediaBuffer> buffer;
    if (auto ok = check_object(mf::create_memory_buffer(frame_bytes, buffer), buffer); !ok) return fail(ok.error());
    std::uint8_t* data = nullptr;
    std::uint32_t max_length = 0, current = 0;
    if (auto ok = check(buffer->lock(data, max_length, current)); !ok) return fail(ok.error());
    if (!data || max_length < frame_bytes) {
      (void)buffer->unlock();
      return fail(hresult_text(platform::kPointer));
    }
    std::memcpy(data, pixels.data(), pixels.size());
    if (auto ok = check(buffer->unlock()); !ok) return fail(ok.error());
    if (auto ok = check(buffer->set_current_length(frame_bytes)); !ok) return fail(ok.error());
    std::shared_ptr<mf::Sample> sample;
    if (auto ok = check_object(mf::create_sample(sample), sample); !ok) return fail(ok.error());
    if (auto ok = check(sample->add_buffer(buffer)); !ok) return fail(ok.error());
    const std::int64_t duration = sample_duration(encoder.fps);
    if (auto ok = check(sample->set_sample_time(duration * static_cast<std::int64_t>(encoder.input_index))); !ok)
      return fail(ok.error());
    if (auto ok = check(sample->set_sample_duration(duration)); !ok) return fail(ok.error());
    if (auto ok = check(encoder.transform->process_input(0, *sample, 0)); !ok) return fail(ok.error());
    ++encoder.input_index;
  }
  if (auto ok = wait_for_encoder_event(encoder, mf::kEventHaveOutput); !ok) return fail(ok.error());

  mf::OutputDataBuffer out;
  if (!encoder.provides_samples) {
    std::shared_ptr<mf::MediaBuffer> buffer;
    const std::uint32_t size = std::max(encoder.output_buffer_size, kMinOutputBuffer);
    if (auto ok = check_object(mf::create_memory_buffer(size, buffer), buffer); !ok) return fail(ok.error());
    std::shared_ptr<mf::Sample> sample;
    if (auto ok = check_object(mf::create_sample(sample), sample); !ok) return fail(ok.error());
    if (auto ok = check(sample->add_buffer(buffer)); !ok) return fail(ok.error());
    out.sample = std::move(sample);
  }
  std::uint32_t status = 0;
  const HResult produced = encoder.transform->process_output(0, out, status);
  out.events.reset();
  if (failed(produced)) return fail(hresult_text(produced));
  if (!out.sample) return fail("Hardware H.264 encoder returned no sample");

  std::shared_ptr<mf::MediaBuffer> contiguous;
  if (auto ok = check_object(out.sample->convert_to_contiguous_buffer(contiguous), contiguous); !ok)
    return fail(ok.error());
  std::uint8_t* data = nullptr;
  std::uint32_t max_length = 0, length = 0;
  if (auto ok = check(contiguous->lock(data, max_length, length)); !ok) return fail(ok.error());
  std::vector<std::uint8_t> access_unit(data, data + (data ? std::min(length, max_length) : 0));
  (void)contiguous->unlock();

  if (!encoder.sps_logged && access_unit.size() >= 5) {
    if (auto hex = find_sps_hex(access_unit)) {
      append_stream_metrics(fmt::format("Hardware H.264 SPS {}x{}: {}", encoder.width, encoder.height, *hex));
      encoder.sps_logged = true;
    }
  }
  return access_unit;
}

void release_mf_h264_encoder(MfH264Encoder& encoder) {
  encoder.events.reset();
  encoder.transform.reset();
  if (encoder.owns_mf_session) {
    encoder.owns_mf_session = false;
    (void)mf::shutdown();
    mf::co_uninitialize();
  }
}

}  // namespace korvanet::second_screen

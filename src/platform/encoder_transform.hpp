// Media transforms of the desktop's media framework, as the hardware H.264 encoder uses them: the
// framework's start on a thread, the enumeration of encoder transforms, media types and their
// attributes, samples and memory buffers, and the asynchronous transform driven by its events
// (need input, have output) that are polled without waiting. Reference-counted objects; every
// call answers a result code, and a call that succeeds may still hand back no object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/hresult.hpp"

namespace korvanet::platform::mf {

inline constexpr HResult kInvalidMediaType = hresult(0xC00D36B4);
inline constexpr HResult kNotAccepting = hresult(0xC00D36B5);
inline constexpr HResult kTransformNeedMoreInput = hresult(0xC00D6D72);
inline constexpr HResult kNoEventsAvailable = hresult(0xC00D3E80);

inline constexpr std::uint32_t kVersion = 0x00020070;
inline constexpr std::uint32_t kStartupLite = 1;

inline constexpr std::uint32_t kEnumAsync = 0x02;
inline constexpr std::uint32_t kEnumHardware = 0x04;
inline constexpr std::uint32_t kEnumSortAndFilter = 0x40;

inline constexpr std::uint32_t kEventNeedInput = 601;
inline constexpr std::uint32_t kEventHaveOutput = 602;
inline constexpr std::uint32_t kEventFlagNoWait = 1;

inline constexpr std::uint32_t kMessageBeginStreaming = 0x10000000;
inline constexpr std::uint32_t kMessageStartOfStream = 0x10000003;

inline constexpr std::uint32_t kOutputStreamProvidesSamples = 0x100;

inline constexpr std::uint32_t kInterlaceProgressive = 2;
inline constexpr std::uint32_t kProfileBaseline = 66;
inline constexpr std::uint32_t kPrimariesBt709 = 2;
inline constexpr std::uint32_t kTransferFunction709 = 5;
inline constexpr std::uint32_t kMatrixBt709 = 1;
inline constexpr std::uint32_t kNominalRange16To235 = 2;

enum class Category { video_encoder };
enum class Guid { video, h264, argb32 };
enum class Key {
  major_type,
  subtype,
  interlace_mode,
  frame_size,  // width in the high 32 bits, height in the low
  frame_rate,  // numerator high, denominator low
  pixel_aspect_ratio,
  avg_bitrate,
  mpeg2_profile,
  max_keyframe_spacing,
  video_primaries,
  transfer_function,
  yuv_matrix,
  nominal_range,
  default_stride,
  transform_async_unlock,
  low_latency,
};

struct TypeInfo {
  Guid major = Guid::video;
  Guid subtype = Guid::h264;
};

class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual HResult set_uint32(Key key, std::uint32_t value) = 0;
};

class MediaType {
 public:
  virtual ~MediaType() = default;
  virtual HResult set_guid(Key key, Guid value) = 0;
  virtual HResult set_uint32(Key key, std::uint32_t value) = 0;
  virtual HResult set_uint64(Key key, std::uint64_t value) = 0;
  virtual HResult delete_item(Key key) = 0;
};

class MediaBuffer {
 public:
  virtual ~MediaBuffer() = default;
  virtual HResult lock(std::uint8_t*& data, std::uint32_t& max_length, std::uint32_t& current_length) = 0;
  virtual HResult unlock() = 0;
  virtual HResult set_current_length(std::uint32_t length) = 0;
};

class Sample {
 public:
  virtual ~Sample() = default;
  virtual HResult add_buffer(std::shared_ptr<MediaBuffer> buffer) = 0;
  virtual HResult set_sample_time(std::int64_t time) = 0;  // 100-nanosecond units
  virtual HResult set_sample_duration(std::int64_t duration) = 0;
  virtual HResult convert_to_contiguous_buffer(std::shared_ptr<MediaBuffer>& buffer) = 0;
};

class MediaEvent {
 public:
  virtual ~MediaEvent() = default;
  virtual HResult get_type(std::uint32_t& type) = 0;
};

// The events a transform returns beside its output; released by the caller.
class EventCollection {
 public:
  virtual ~EventCollection() = default;
};

class EventGenerator {
 public:
  virtual ~EventGenerator() = default;
  // With kEventFlagNoWait: kNoEventsAvailable when the queue is empty.
  virtual HResult get_event(std::uint32_t flags, std::shared_ptr<MediaEvent>& event) = 0;
};

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;  // the buffer size the transform asks for; 0: no preference
};

struct OutputDataBuffer {
  std::uint32_t stream_id = 0;
  std::shared_ptr<Sample> sample;  // in: the caller's (none when the transform provides samples)
  std::uint32_t status = 0;
  std::shared_ptr<EventCollection> events;
};

class Transform {
 public:
  virtual ~Transform() = default;
  virtual HResult get_attributes(std::shared_ptr<Attributes>& attributes) = 0;
  virtual HResult set_output_type(std::uint32_t stream, MediaType& type, std::uint32_t flags) = 0;
  virtual HResult set_input_type(std::uint32_t stream, MediaType& type, std::uint32_t flags) = 0;
  virtual HResult get_output_stream_info(std::uint32_t stream, OutputStreamInfo& info) = 0;
  virtual HResult query_event_generator(std::shared_ptr<EventGenerator>& events) = 0;
  virtual HResult process_message(std::uint32_t message, std::uintptr_t parameter) = 0;
  virtual HResult process_input(std::uint32_t stream, Sample& sample, std::uint32_t flags) = 0;
  virtual HResult process_output(std::uint32_t flags, OutputDataBuffer& buffer, std::uint32_t& status) = 0;
};

class Activate {
 public:
  virtual ~Activate() = default;
  virtual HResult activate_transform(std::shared_ptr<Transform>& transform) = 0;
};

// The framework on the calling thread: the multithreaded component apartment, then the framework.
HResult co_initialize_multithreaded();
void co_uninitialize();
HResult startup(std::uint32_t version, std::uint32_t flags);
HResult shutdown();

// The registered transforms of `category` that match; entries may be empty.
HResult enum_transforms(Category category, std::uint32_t flags, const TypeInfo* input, const TypeInfo* output,
                        std::vector<std::shared_ptr<Activate>>& activates);

HResult create_media_type(std::shared_ptr<MediaType>& type);
HResult create_memory_buffer(std::uint32_t max_length, std::shared_ptr<MediaBuffer>& buffer);
HResult create_sample(std::shared_ptr<Sample>& sample);

}  // namespace korvanet::platform::mf

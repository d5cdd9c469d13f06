// The emulated desktop's media framework: its encoder transforms are those of the description's
// "encoderTransforms" (read anew at each enumeration; none by default, as on a machine without a
// hardware encoder). Each is an asynchronous H.264 encoder that converts the ARGB32 frames itself
// (BT.709 studio range when it accepted the BT.709 attributes, else BT.601) and encodes them with
// OpenH264, announcing need-input (601) and have-output (602) on its event queue.
//
//   "encoderTransforms": [{"empty": true (an empty entry of the list),
//     "hardware": bool (default true), "async": bool (default true),
//     "activateError", "asyncUnlockError", "lowLatencyError", "outputTypeError", "inputTypeError",
//     "streamInfoError", "eventsError", "beginError": codes of the calls that fail,
//     "refuseColourMetadata": bool (an output type with colour attributes is refused),
//     "providesSamples": bool, "outputBufferSize": n,
//     "leadingEvents": [event types sent before the first need-input],
//     "stallInputAt": k (no need-input for input k, counted from 0),
//     "stallOutputAt": k (no have-output for input k),
//     "outputDelayMs": ms (have-output comes this long after the input),
//     "outputErrorAt": k, "outputError": code (the output of input k fails with it),
//     "noSampleAt": k (the output of input k comes without a sample; with providesSamples)}]
//   "mediaFramework": {"comError", "startupError", "enumError": codes}
// Each accepted input is journaled as "mf_input" with its sample time and duration.
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "platform/emulated/journal.hpp"
#include "platform/emulated/live_description.hpp"
#include "platform/encoder_transform.hpp"

namespace korvanet::platform::mf {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr HResult kAsyncLocked = hresult(0xC00D6D77);
constexpr HResult kBufferTooSmall = hresult(0x8007007A);

std::optional<HResult> code_at(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? std::nullopt : emulated::result_code(*it);
}
std::optional<std::uint64_t> index_at(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>()) : std::nullopt;
}

HResult framework_error(const char* key) {
  const auto member = emulated::live_description_member("mediaFramework");
  if (!member.is_object()) return kOk;
  return code_at(member, key).value_or(kOk);
}

using Value = std::variant<Guid, std::uint32_t, std::uint64_t>;
using ValueMap = std::map<Key, Value>;

class EmulatedMediaType final : public MediaType {
 public:
  HResult set_guid(Key key, Guid value) override { return put(key, value); }
  HResult set_uint32(Key key, std::uint32_t value) override { return put(key, value); }
  HResult set_uint64(Key key, std::uint64_t value) override { return put(key, value); }
  HResult delete_item(Key key) override {
    values_.erase(key);
    return kOk;
  }
  ValueMap values_;

 private:
  HResult put(Key key, Value value) {
    values_[key] = value;
    return kOk;
  }
};

template <class T>
std::optional<T> get(const ValueMap& values, Key key) {
  const auto it = values.find(key);
  if (it == values.end() || !std::holds_alternative<T>(it->second)) return std::nullopt;
  return std::get<T>(it->second);
}

class EmulatedBuffer final : public MediaBuffer {
 public:
  explicit EmulatedBuffer(std::uint32_t max_length) : bytes_(max_length) {}
  HResult lock(std::uint8_t*& data, std::uint32_t& max_length, std::uint32_t& current_length) override {
    if (locked_) return kInvalidArg;
    locked_ = true;
    data = bytes_.data();
    max_length = static_cast<std::uint32_t>(bytes_.size());
    current_length = current_;
    return kOk;
  }
  HResult unlock() override {
    locked_ = false;
    return kOk;
  }
  HResult set_current_length(std::uint32_t length) override {
    if (length > bytes_.size()) return kInvalidArg;
    current_ = length;
    return kOk;
  }
  std::vector<std::uint8_t> bytes_;
  std::uint32_t current_ = 0;
  bool locked_ = false;
};

class EmulatedSample final : public Sample {
 public:
  HResult add_buffer(std::shared_ptr<MediaBuffer> buffer) override {
    if (!buffer) return kPointer;
    buffers_.push_back(std::static_pointer_cast<EmulatedBuffer>(std::move(buffer)));
    return kOk;
  }
  HResult set_sample_time(std::int64_t time) override {
    time_ = time;
    return kOk;
  }
  HResult set_sample_duration(std::int64_t duration) override {
    duration_ = duration;
    return kOk;
  }
  HResult convert_to_contiguous_buffer(std::shared_ptr<MediaBuffer>& buffer) override {
    if (buffers_.empty()) return kInvalidArg;
    if (buffers_.size() == 1) {
      buffer = buffers_.front();
      return kOk;
    }
    std::uint32_t total = 0;
    for (const auto& b : buffers_) total += b->current_;
    auto joined = std::make_shared<EmulatedBuffer>(total);
    std::uint32_t at = 0;
    for (const auto& b : buffers_) {
      std::memcpy(joined->bytes_.data() + at, b->bytes_.data(), b->current_);
      at += b->current_;
    }
    joined->current_ = total;
    buffers_ = {joined};
    buffer = joined;
    return kOk;
  }
  std::vector<std::shared_ptr<EmulatedBuffer>> buffers_;
  std::optional<std::int64_t> time_;
  std::optional<std::int64_t> duration_;
};

class EmulatedEvent final : public MediaEvent {
 public:
  explicit EmulatedEvent(std::uint32_t type) : type_(type) {}
  HResult get_type(std::uint32_t& type) override {
    type = type_;
    return kOk;
  }

 private:
  std::uint32_t type_;
};

class EmulatedAttributes final : public Attributes {
 public:
  EmulatedAttributes(std::optional<HResult> unlock_error, std::optional<HResult> latency_error)
      : unlock_error_(unlock_error), latency_error_(latency_error) {}
  HResult set_uint32(Key key, std::uint32_t value) override {
    if (key == Key::transform_async_unlock) {
      if (unlock_error_) return *unlock_error_;
      unlocked_ = value != 0;
    } else if (key == Key::low_latency && latency_error_) {
      return *latency_error_;
    }
    return kOk;
  }
  bool unlocked_ = false;

 private:
  const std::optional<HResult> unlock_error_;
  const std::optional<HResult> latency_error_;
};

// Studio-range luma and chroma of one pixel (B, G, R in memory) for the chosen matrix.
struct Coefficients {
  int yr, yg, yb, ur, ug, ub, vr, vg, vb;
};
constexpr Coefficients kBt709{47, 157, 16, -26, -87, 112, 112, -102, -10};
constexpr Coefficients kBt601{66, 129, 25, -38, -74, 112, 112, -94, -18};

void to_i420(const std::uint8_t* argb, std::uint32_t width, std::uint32_t height, const Coefficients& k,
             std::vector<std::uint8_t>& out) {
  out.resize(std::size_t(width) * height * 3 / 2);
  std::uint8_t* y_plane = out.data();
  std::uint8_t* u_plane = y_plane + std::size_t(width) * height;
  std::uint8_t* v_plane = u_plane + std::size_t(width / 2) * (height / 2);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = argb + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const int b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2];
      y_plane[std::size_t(y) * width + x] =
          static_cast<std::uint8_t>(((k.yr * r + k.yg * g + k.yb * b + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t y = 0; y < height / 2; ++y) {
    const std::uint8_t* top = argb + std::size_t(2 * y) * width * 4;
    const std::uint8_t* bottom = top + std::size_t(width) * 4;
    for (std::uint32_t x = 0; x < width / 2; ++x) {
      int sum[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c)
        sum[c] = (top[x * 8 + c] + top[x * 8 + 4 + c] + bottom[x * 8 + c] + bottom[x * 8 + 4 + c] + 2) >> 2;
      const int b = sum[0], g = sum[1], r = sum[2];
      u_plane[std::size_t(y) * (width / 2) + x] =
          static_cast<std::uint8_t>(std::clamp(((k.ur * r + k.ug * g + k.ub * b + 128) >> 8) + 128, 0, 255));
      v_plane[std::size_t(y) * (width / 2) + x] =
          static_cast<std::uint8_t>(std::clamp(((k.vr * r + k.vg * g + k.vb * b + 128) >> 8) + 128, 0, 255));
    }
  }
}

class EmulatedTransform final : public Transform,
                                public EventGenerator,
                                public std::enable_shared_from_this<EmulatedTransform> {
 public:
  explicit EmulatedTransform(json script)
      : script_(std::move(script)),
        attributes_(std::make_shared<EmulatedAttributes>(code_at(script_, "asyncUnlockError"),
                                                         code_at(script_, "lowLatencyError"))) {}

  ~EmulatedTransform() override {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }

  HResult get_attributes(std::shared_ptr<Attributes>& attributes) override {
    attributes = attributes_;
    return kOk;
  }

  HResult set_output_type(std::uint32_t stream, MediaType& type, std::uint32_t) override {
    if (stream != 0) return kInvalidArg;
    if (auto error = code_at(script_, "outputTypeError")) return *error;
    const auto& values = static_cast<EmulatedMediaType&>(type).values_;
    if (get<Guid>(values, Key::subtype) != Guid::h264 || !get<std::uint64_t>(values, Key::frame_size) ||
        !get<std::uint64_t>(values, Key::frame_rate) || !get<std::uint32_t>(values, Key::avg_bitrate))
      return kInvalidMediaType;
    const bool colour = values.contains(Key::video_primaries) || values.contains(Key::transfer_function) ||
                        values.contains(Key::yuv_matrix) || values.contains(Key::nominal_range);
    if (colour && script_.value("refuseColourMetadata", false)) return kInvalidMediaType;
    output_type_ = values;
    return kOk;
  }

  HResult set_input_type(std::uint32_t stream, MediaType& type, std::uint32_t) override {
    if (stream != 0) return kInvalidArg;
    if (auto error = code_at(script_, "inputTypeError")) return *error;
    if (!output_type_) return kInvalidMediaType;  // an encoder takes its output type first
    const auto& values = static_cast<EmulatedMediaType&>(type).values_;
    const auto size = get<std::uint64_t>(values, Key::frame_size);
    if (get<Guid>(values, Key::subtype) != Guid::argb32 || size != get<std::uint64_t>(*output_type_, Key::frame_size) ||
        get<std::uint32_t>(values, Key::default_stride) != static_cast<std::uint32_t>(*size >> 32) * 4)
      return kInvalidMediaType;
    input_type_ = values;
    return kOk;
  }

  HResult get_output_stream_info(std::uint32_t stream, OutputStreamInfo& info) override {
    if (stream != 0) return kInvalidArg;
    if (auto error = code_at(script_, "streamInfoError")) return *error;
    info.flags = script_.value("providesSamples", false) ? kOutputStreamProvidesSamples : 0;
    info.size = script_.value("outputBufferSize", std::uint32_t{0});
    return kOk;
  }

  HResult query_event_generator(std::shared_ptr<EventGenerator>& events) override {
    if (auto error = code_at(script_, "eventsError")) return *error;
    events = shared_from_this();
    return kOk;
  }

  HResult process_message(std::uint32_t message, std::uintptr_t) override {
    std::lock_guard lock(mutex_);
    if (!attributes_->unlocked_) return kAsyncLocked;
    if (message == kMessageBeginStreaming) {
      if (auto error = code_at(script_, "beginError")) return *error;
      if (!output_type_ || !input_type_) return kInvalidMediaType;
      return open_encoder();
    }
    if (message == kMessageStartOfStream) {
      if (!encoder_) return kInvalidArg;
      if (const auto& leading = script_.value("leadingEvents", json::array()); leading.is_array()) {
        for (const auto& type : leading)
          if (type.is_number_unsigned()) queue(type.get<std::uint32_t>(), Clock::now());
      }
      request_input();
      return kOk;
    }
    return kOk;
  }

  HResult get_event(std::uint32_t, std::shared_ptr<MediaEvent>& event) override {
    std::lock_guard lock(mutex_);
    event.reset();
    if (!attributes_->unlocked_) return kAsyncLocked;
    if (events_.empty() || events_.front().second > Clock::now()) return kNoEventsAvailable;
    event = std::make_shared<EmulatedEvent>(events_.front().first);
    events_.pop_front();
    return kOk;
  }

  HResult process_input(std::uint32_t stream, Sample& sample, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    if (stream != 0) return kInvalidArg;
    if (!encoder_ || input_requests_ == 0 || pending_) return kNotAccepting;
    auto& s = static_cast<EmulatedSample&>(sample);
    std::shared_ptr<MediaBuffer> contiguous;
    if (failed(s.convert_to_contiguous_buffer(contiguous))) return kInvalidArg;
    auto& buffer = static_cast<EmulatedBuffer&>(*contiguous);
    if (buffer.current_ != std::uint64_t{width_} * height_ * 4) return kInvalidArg;
    --input_requests_;
    if (emulated::journal_enabled())
      emulated::journal("mf_input",
                        {{"index", inputs_}, {"time", s.time_.value_or(-1)}, {"duration", s.duration_.value_or(-1)}});
    to_i420(buffer.bytes_.data(), width_, height_, bt709_ ? kBt709 : kBt601, i420_);
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(width_);
    picture.iPicHeight = static_cast<int>(height_);
    picture.iStride[0] = static_cast<int>(width_);
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(width_ / 2);
    picture.pData[0] = i420_.data();
    picture.pData[1] = i420_.data() + std::size_t(width_) * height_;
    picture.pData[2] = picture.pData[1] + std::size_t(width_ / 2) * (height_ / 2);
    picture.uiTimeStamp = s.time_.value_or(0) / 10'000;
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&picture, &info) != 0) return kFail;
    std::vector<std::uint8_t> bytes;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      std::size_t size = 0;
      for (int n = 0; n < l.iNalCount; ++n) size += static_cast<std::size_t>(l.pNalLengthInByte[n]);
      bytes.insert(bytes.end(), l.pBsBuf, l.pBsBuf + size);
    }
    pending_ = std::move(bytes);
    const auto index = inputs_++;
    if (index_at(script_, "stallOutputAt") != index)
      queue(kEventHaveOutput, Clock::now() + std::chrono::milliseconds(script_.value("outputDelayMs", 0)));
    return kOk;
  }

  HResult process_output(std::uint32_t, OutputDataBuffer& out, std::uint32_t& status) override {
    std::lock_guard lock(mutex_);
    status = 0;
    out.events.reset();
    if (!pending_) return kTransformNeedMoreInput;
    const auto index = outputs_++;
    std::vector<std::uint8_t> bytes = std::move(*pending_);
    pending_.reset();
    const bool provides = script_.value("providesSamples", false);
    HResult result = kOk;
    if (index_at(script_, "outputErrorAt") == index) {
      result = code_at(script_, "outputError").value_or(kFail);
    } else if (provides) {
      if (index_at(script_, "noSampleAt") == index) {
        out.sample.reset();
      } else {
        auto buffer = std::make_shared<EmulatedBuffer>(static_cast<std::uint32_t>(bytes.size()));
        std::memcpy(buffer->bytes_.data(), bytes.data(), bytes.size());
        buffer->current_ = static_cast<std::uint32_t>(bytes.size());
        auto sample = std::make_shared<EmulatedSample>();
        sample->add_buffer(buffer);
        out.sample = sample;
      }
    } else {
      if (!out.sample) return kPointer;
      std::shared_ptr<MediaBuffer> target;
      if (failed(out.sample->convert_to_contiguous_buffer(target))) return kInvalidArg;
      auto& buffer = static_cast<EmulatedBuffer&>(*target);
      if (buffer.bytes_.size() < bytes.size()) {
        result = kBufferTooSmall;
      } else {
        std::memcpy(buffer.bytes_.data(), bytes.data(), bytes.size());
        buffer.current_ = static_cast<std::uint32_t>(bytes.size());
      }
    }
    request_input();
    return result;
  }

 private:
  void queue(std::uint32_t type, Clock::time_point at) { events_.emplace_back(type, at); }

  void request_input() {
    if (index_at(script_, "stallInputAt") == inputs_) return;
    ++input_requests_;
    queue(kEventNeedInput, Clock::now());
  }

  HResult open_encoder() {
    if (encoder_) return kOk;
    const auto size = *get<std::uint64_t>(*output_type_, Key::frame_size);
    const auto rate = *get<std::uint64_t>(*output_type_, Key::frame_rate);
    width_ = static_cast<std::uint32_t>(size >> 32);
    height_ = static_cast<std::uint32_t>(size & 0xFFFFFFFF);
    const auto denominator = std::max<std::uint32_t>(static_cast<std::uint32_t>(rate & 0xFFFFFFFF), 1);
    const float fps = static_cast<float>(rate >> 32) / static_cast<float>(denominator);
    const auto bitrate = *get<std::uint32_t>(*output_type_, Key::avg_bitrate);
    bt709_ = get<std::uint32_t>(*output_type_, Key::yuv_matrix) == kMatrixBt709;
    if (width_ < 2 || height_ < 2 || width_ % 2 || height_ % 2 || fps <= 0) return kInvalidMediaType;
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) return kOutOfMemory;
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width_);
    p.iPicHeight = static_cast<int>(height_);
    p.iTargetBitrate = static_cast<int>(bitrate);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = get<std::uint32_t>(*output_type_, Key::max_keyframe_spacing).value_or(0);
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    // A fixed-function encoder's cost does not depend on the content: the library's cheapest settings.
    p.iComplexityMode = LOW_COMPLEXITY;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = false;
    p.iMultipleThreadIdc = 4;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = fps;
    layer.iSpatialBitrate = layer.iMaxSpatialBitrate = p.iTargetBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    if (bt709_) {
      layer.bVideoSignalTypePresent = true;
      layer.bFullRange = false;
      layer.bColorDescriptionPresent = true;
      layer.uiColorPrimaries = CP_BT709;
      layer.uiTransferCharacteristics = TRC_BT709;
      layer.uiColorMatrix = CM_BT709;
    }
    if (encoder_->InitializeExt(&p) != 0) return kInvalidMediaType;
    int quiet = 0;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return kOk;
  }

  const json script_;
  std::shared_ptr<EmulatedAttributes> attributes_;
  std::mutex mutex_;
  std::optional<ValueMap> output_type_;
  std::optional<ValueMap> input_type_;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> events_;
  ISVCEncoder* encoder_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool bt709_ = false;
  std::vector<std::uint8_t> i420_;
  std::uint64_t inputs_ = 0;
  std::uint64_t outputs_ = 0;
  std::uint32_t input_requests_ = 0;
  std::optional<std::vector<std::uint8_t>> pending_;
};

class EmulatedActivate final : public Activate {
 public:
  explicit EmulatedActivate(json script) : script_(std::move(script)) {}
  HResult activate_transform(std::shared_ptr<Transform>& transform) override {
    transform.reset();
    if (auto error = code_at(script_, "activateError")) return *error;
    transform = std::make_shared<EmulatedTransform>(script_);
    return kOk;
  }

 private:
  json script_;
};

thread_local int com_uses = 0;

}  // namespace

HResult co_initialize_multithreaded() {
  if (const HResult error = framework_error("comError"); failed(error)) return error;
  return com_uses++ == 0 ? kOk : 1;  // S_FALSE: already initialised on this thread
}

void co_uninitialize() {
  if (com_uses > 0) --com_uses;
}

HResult startup(std::uint32_t version, std::uint32_t) {
  if (version != kVersion) return kInvalidArg;
  return framework_error("startupError");
}

HResult shutdown() { return kOk; }

HResult enum_transforms(Category category, std::uint32_t flags, const TypeInfo* input, const TypeInfo* output,
                        std::vector<std::shared_ptr<Activate>>& activates) {
  activates.clear();
  if (const HResult error = framework_error("enumError"); failed(error)) return error;
  if (category != Category::video_encoder || input || !output || output->major != Guid::video ||
      output->subtype != Guid::h264)
    return kOk;
  const auto listed = emulated::live_description_member("encoderTransforms");
  if (!listed.is_array()) return kOk;
  for (const auto& entry : listed) {
    if (!entry.is_object()) continue;
    if (entry.value("empty", false)) {
      activates.emplace_back();
      continue;
    }
    const bool hardware = entry.value("hardware", true), async = entry.value("async", true);
    if ((flags & kEnumHardware) && !hardware) continue;
    if ((flags & kEnumAsync) != 0 && !async && (flags & 0x01) == 0) continue;
    activates.push_back(std::make_shared<EmulatedActivate>(entry));
  }
  return kOk;
}

HResult create_media_type(std::shared_ptr<MediaType>& type) {
  type = std::make_shared<EmulatedMediaType>();
  return kOk;
}

HResult create_memory_buffer(std::uint32_t max_length, std::shared_ptr<MediaBuffer>& buffer) {
  buffer = std::make_shared<EmulatedBuffer>(max_length);
  return kOk;
}

HResult create_sample(std::shared_ptr<Sample>& sample) {
  sample = std::make_shared<EmulatedSample>();
  return kOk;
}

}  // namespace korvanet::platform::mf

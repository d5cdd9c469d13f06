// The emulated desktop's messages for the result codes its facilities answer.
#include <utility>

#include "platform/hresult.hpp"

namespace korvanet::platform {

std::string system_message(HResult code) {
  static constexpr std::pair<std::uint32_t, const char*> kMessages[] = {
      {0x80004002, "The requested interface is not supported."},
      {0x80004003, "A required pointer was not valid."},
      {0x80004005, "The operation failed for an unspecified reason."},
      {0x80070005, "Access to the resource was denied."},
      {0x8007000E, "There is not enough memory to complete the operation."},
      {0x80070057, "One or more arguments are not valid."},
      {0x8007007A, "The buffer passed is too small for the data."},
      {0x887A0001, "The call was not valid for the object's current state."},
      {0x887A0002, "The requested object was not found."},
      {0x887A0004, "The requested feature is not supported by the graphics device."},
      {0x887A0005, "The graphics device was removed."},
      {0x887A0022, "The desktop duplication resource is not currently available."},
      {0x887A0026, "Access to the desktop duplication was lost; it must be created again."},
      {0x887A0027, "The time-out expired before the next desktop frame was ready."},
      {0xC00D36B4, "The media type is not valid for this transform."},
      {0xC00D36B5, "The transform is not accepting input right now."},
      {0xC00D3E80, "No media events are waiting in the queue."},
      {0xC00D6D72, "The transform needs more input before it can produce output."},
      {0xC00D6D77, "The asynchronous transform has not been unlocked."},
  };
  for (const auto& [bits, text] : kMessages) {
    if (hresult(bits) == code) return text;
  }
  return {};
}

}  // namespace korvanet::platform

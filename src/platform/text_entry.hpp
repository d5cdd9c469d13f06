// Text entry into the window that has the keyboard focus, the way an input simulation library
// types it: character by character, whatever the keyboard layout.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace korvanet::platform {

class TextKeyboard {
 public:
  virtual ~TextKeyboard() = default;
  // Types the UTF-8 text; the facility's error text when a character cannot be typed.
  virtual Status type_text(std::string_view text) = 0;
};

// A keyboard of the facility with its default settings, or the facility's error text.
Result<std::unique_ptr<TextKeyboard>> create_text_keyboard();

}  // namespace korvanet::platform

// The emulated text-entry facility: each typed character is journalled. The desktop description's
// "textEntry": {"createError": text} makes creating the keyboard fail.
#include "platform/text_entry.hpp"

#include <string>

#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

class EmulatedTextKeyboard final : public TextKeyboard {
 public:
  Status type_text(std::string_view text) override {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
      emulated::journal("text_input", {{"character", std::string(text.substr(at, n))}});
      at += n;
    }
    return {};
  }
};

}  // namespace

Result<std::unique_ptr<TextKeyboard>> create_text_keyboard() {
  const auto& description = emulated::desktop_description();
  if (auto entry = description.find("textEntry"); entry != description.end() && entry->is_object()) {
    if (auto error = entry->find("createError"); error != entry->end() && error->is_string()) {
      return fail(error->get<std::string>());
    }
  }
  return std::make_unique<EmulatedTextKeyboard>();
}

}  // namespace korvanet::platform

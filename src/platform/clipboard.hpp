// The desktop's clipboard, as plain Unicode text only. One handle is used by one thread at a time;
// after a failed read or write its owner closes it and opens a new one on the next access.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace korvanet::platform {

class ClipboardHandle {
 public:
  virtual ~ClipboardHandle() = default;
  // The clipboard's text; none when it holds no text. A failure is the error, never an empty text.
  virtual Result<std::optional<std::string>> read_text() = 0;
  // Replaces the clipboard's content with `text` alone (UTF-8 in, Unicode text on the clipboard).
  virtual Status write_text(const std::string& text) = 0;
};

// Opens the system clipboard; the error is the system's text.
Result<std::unique_ptr<ClipboardHandle>> open_clipboard();

}  // namespace korvanet::platform

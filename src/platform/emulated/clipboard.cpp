// The emulated desktop's clipboard. "clipboard" in the desktop description:
//   "file": a path whose content is the clipboard's text (missing: no text), so a test copies
//           text by writing it; writes go there too
//   "text": the starting text when there is no file
//   "readError", "writeError": texts every read or write fails with
// Every write is journaled as {"effect":"clipboard_write","text":...}.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/clipboard.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace {

struct ClipboardModel {
  std::mutex mutex;
  std::optional<std::string> text;
};

ClipboardModel& clipboard_model() {
  // Never destroyed: the clipboard thread may still run while the process exits.
  static auto* shared = [] {
    auto* m = new ClipboardModel;
    const auto& config = emulated::desktop_description().value("clipboard", nlohmann::json::object());
    if (config.is_object() && config.contains("text") && config["text"].is_string()) {
      m->text = config["text"].get<std::string>();
    }
    return m;
  }();
  return *shared;
}

std::optional<std::string> config_text(const char* key) {
  const auto& config = emulated::desktop_description().value("clipboard", nlohmann::json::object());
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class EmulatedClipboard final : public ClipboardHandle {
 public:
  Result<std::optional<std::string>> read_text() override {
    if (auto error = config_text("readError")) return fail(*error);
    if (auto file = config_text("file")) {
      std::ifstream in(*file, std::ios::binary);
      if (!in) return std::optional<std::string>();
      std::ostringstream content;
      content << in.rdbuf();
      return std::optional<std::string>(content.str());
    }
    std::lock_guard lock(clipboard_model().mutex);
    return clipboard_model().text;
  }

  Status write_text(const std::string& text) override {
    if (auto error = config_text("writeError")) return fail(*error);
    if (auto file = config_text("file")) {
      // Written beside and renamed over, so a reader never sees half a text.
      const std::filesystem::path target(*file);
      const auto temporary = target.string() + ".writing";
      {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) return fail("the clipboard file could not be written");
      }
      std::error_code ec;
      std::filesystem::rename(temporary, target, ec);
      if (ec) return fail(ec.message());
    } else {
      std::lock_guard lock(clipboard_model().mutex);
      clipboard_model().text = text;
    }
    emulated::journal("clipboard_write", {{"text", text}});
    return {};
  }
};

}  // namespace

Result<std::unique_ptr<ClipboardHandle>> open_clipboard() {
  clipboard_model();
  return std::unique_ptr<ClipboardHandle>(std::make_unique<EmulatedClipboard>());
}

}  // namespace korvanet::platform

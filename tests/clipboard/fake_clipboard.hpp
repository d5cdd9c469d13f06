// A scripted system clipboard shared between the test and the bridge thread, and a sink that
// collects what the bridge sends to devices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clipboard/clipboard_bridge.hpp"

namespace korvanet::clipboard::testing {

struct FakeClipboardState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> text;
  std::vector<std::string> writes;
  bool fail_reads = false;
  bool fail_writes = false;
  bool hold_writes = false;  // a write waits while this is true
  int opens = 0;
};

class FakeClipboard final : public platform::ClipboardHandle {
 public:
  explicit FakeClipboard(std::shared_ptr<FakeClipboardState> s) : s_(std::move(s)) {}
  Result<std::optional<std::string>> read_text() override {
    std::lock_guard lock(s_->mutex);
    if (s_->fail_reads) return fail("read failed");
    return s_->text;
  }
  Status write_text(const std::string& text) override {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->hold_writes; });
    if (s_->fail_writes) return fail("write failed");
    s_->text = text;
    s_->writes.push_back(text);
    return {};
  }

 private:
  std::shared_ptr<FakeClipboardState> s_;
};

struct FakeDesktop {
  std::shared_ptr<FakeClipboardState> board = std::make_shared<FakeClipboardState>();

  ClipboardOpener opener() {
    return [board = board]() -> Result<std::unique_ptr<platform::ClipboardHandle>> {
      std::lock_guard lock(board->mutex);
      ++board->opens;
      return std::unique_ptr<platform::ClipboardHandle>(std::make_unique<FakeClipboard>(board));
    };
  }
  void copy(std::optional<std::string> text) {
    std::lock_guard lock(board->mutex);
    board->text = std::move(text);
  }
  void hold_writes(bool hold) {
    {
      std::lock_guard lock(board->mutex);
      board->hold_writes = hold;
    }
    board->changed.notify_all();
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(board->mutex);
    return board->writes;
  }
};

// Every text the bridge sent, parsed, in order.
class SentTexts {
 public:
  DeviceTextSink sink() {
    return [this](std::string text) {
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(nlohmann::json::parse(text));
      }
      changed_.notify_all();
    };
  }
  // Waits (up to 10 s) until at least `count` texts were sent; all of them.
  std::vector<nlohmann::json> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; });
    return sent_;
  }
  std::vector<nlohmann::json> all() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> sent_;
};

}  // namespace korvanet::clipboard::testing

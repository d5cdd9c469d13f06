// A stand-in disk write that blocks until the test lets it go, to look at the live data while a
// save is in the middle of its write.
#pragma once

#include <future>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvanet::testing {

class WriteGate {
 public:
  // The write: records the text, says it has begun, then waits for `open` (or `fail`).
  Status write(const std::string& text) {
    texts.push_back(text);
    if (texts.size() == 1) {
      entered_.set_value();
      released_.wait();
    }
    return failing_ ? Status(fail("disk full")) : Status{};
  }
  void wait_until_writing() { entered_future_.wait(); }
  void open(bool failing = false) {
    failing_ = failing;
    release_.set_value();
  }

  std::vector<std::string> texts;  // every text handed to the write, in order

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool failing_ = false;  // set before the release, read after it
};

}  // namespace korvanet::testing

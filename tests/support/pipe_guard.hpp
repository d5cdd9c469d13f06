// Reads that must not wait on a named pipe, tested without hanging the suite when they do.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <type_traits>
#include <utility>

namespace korvanet::testing {

// Runs `read` on its own thread and returns its result. A read still blocked on the pipe `fifo`
// after a generous wait fails the test; the pipe then gets writers that close at once, so the
// blocked open sees the end, and the read returns.
template <class F>
std::invoke_result_t<F> without_waiting_on(const std::filesystem::path& fifo, F read) {
  auto done = std::async(std::launch::async, std::move(read));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits on the pipe " << fifo;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  return done.get();
}

}  // namespace korvanet::testing

#include "async/runtime.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <string>

#include "common/diagnostics.hpp"
#include "platform/named_thread.hpp"

#include <boost/asio/post.hpp>

namespace korvanet::server {

namespace {
constexpr std::size_t kBlockingThreads = 32;  // deck actions, sampling, image work

std::atomic<Runtime*> current_runtime{nullptr};

unsigned worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}
}  // namespace

Runtime::Runtime() : io_(static_cast<int>(worker_count())), work_(io_.get_executor()), blocking_(kBlockingThreads) {
  for (unsigned i = 0; i < worker_count(); ++i) {
    auto thread = platform::spawn_named_thread("korvanet-runtime-" + std::to_string(i), [this] { io_.run(); });
    if (!thread) fatal("creating the async runtime failed: " + thread.error());
    workers_.push_back(std::move(*thread));
  }
  name_blocking_threads();
  current_runtime.store(this);
}

// One naming task per pool thread: each waits until all have started, so every thread takes
// exactly one and is called "korvanet-blocking-N". The tasks share the latch: a task may still be
// inside its wait when this constructor has returned.
void Runtime::name_blocking_threads() {
  auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(kBlockingThreads));
  for (std::size_t i = 0; i < kBlockingThreads; ++i) {
    boost::asio::post(blocking_, [i, named] {
      platform::name_current_thread("korvanet-blocking-" + std::to_string(i));
      named->arrive_and_wait();
    });
  }
  named->wait();
}

Runtime* Runtime::current_or_null() { return current_runtime.load(); }

Runtime& Runtime::current() {
  Runtime* runtime = current_runtime.load();
  if (runtime == nullptr) fatal("no async runtime is running");
  return *runtime;
}

Runtime::~Runtime() {
  // The runtime stays the current one until no thread of it runs any more: a handler that is still
  // running while it ends may look it up (to post or spawn, which then never runs).
  work_.reset();
  io_.stop();
  for (auto& w : workers_) w.join();
  blocking_.stop();
  blocking_.join();
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

}  // namespace korvanet::server

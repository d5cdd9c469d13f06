#include "async/runtime.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "async/own_thread.hpp"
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

Runtime::Runtime(Workers workers) : io_(static_cast<int>(worker_count())), work_(io_.get_executor()) {
  {
    std::lock_guard lock(workers_mutex_);
    add_workers(workers == Workers::all ? worker_count() : workers == Workers::one_first ? 1 : 0);
  }
  current_runtime.store(this);
}

void Runtime::start_all_workers() {
  std::lock_guard lock(workers_mutex_);
  if (!workers_stopped_) add_workers(worker_count());
}

void Runtime::run_here_until(const std::function<bool()>& done) {
  while (!done()) {
    {
      std::lock_guard lock(workers_mutex_);
      if (!workers_.empty() || workers_stopped_) return;
    }
    if (io_.run_one() == 0 && io_.stopped()) return;
  }
}

void Runtime::add_workers(std::size_t count) {
  while (workers_.size() < count) {
    const std::size_t index = workers_.size();
    auto thread = platform::spawn_named_thread("korvanet-runtime-" + std::to_string(index), [this] { io_.run(); });
    if (!thread) fatal("creating the async runtime failed: " + thread.error());
    workers_.push_back(std::move(*thread));
  }
}

Runtime::BlockingTicket Runtime::blocking_work() {
  blocking_outstanding_.fetch_add(1);
  std::lock_guard lock(blocking_mutex_);
  if (blocking_stopped_) return BlockingTicket(this);
  // Each thread runs one piece at a time, so with no more work than threads one is free or soon
  // will be. The count is read under the lock, so of pieces that arrive together the last caller
  // here counts them all and every caller starts a thread while they outnumber the threads.
  if (blocking_outstanding_.load() > blocking_threads_.size() && blocking_threads_.size() < kBlockingThreads) {
    const std::size_t index = blocking_threads_.size();
    auto thread =
        platform::spawn_named_thread("korvanet-blocking-" + std::to_string(index), [this] { blocking_.attach(); });
    // Without another thread the work waits for a busy one; with none at all it cannot run.
    if (thread) {
      blocking_threads_.push_back(std::move(*thread));
    } else if (blocking_threads_.empty()) {
      fatal("creating the blocking pool failed: " + thread.error());
    }
  }
  return BlockingTicket(this);
}

void Runtime::adopt(const std::shared_ptr<OwnThreadContext>& context) {
  std::lock_guard lock(own_contexts_mutex_);
  std::erase_if(own_contexts_, [](const auto& weak) { return weak.expired(); });
  own_contexts_.push_back(context);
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
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers_stopped_ = true;
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  blocking_.stop();
  std::vector<std::thread> blocking_threads;
  {
    std::lock_guard lock(blocking_mutex_);
    blocking_stopped_ = true;
    blocking_threads.swap(blocking_threads_);
  }
  // Joined without the lock: work still running may announce more.
  for (auto& t : blocking_threads) t.join();
  blocking_.join();
  // No thread of the runtime runs now, so nothing adopts any more. What awaits a task still on a
  // context of its own unwinds with the runtime's context, below.
  std::vector<std::weak_ptr<OwnThreadContext>> own;
  {
    std::lock_guard lock(own_contexts_mutex_);
    own.swap(own_contexts_);
  }
  for (auto& weak : own) {
    if (auto context = weak.lock()) context->end();
  }
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

}  // namespace korvanet::server

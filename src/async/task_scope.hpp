// Tasks that one server start spawned, so that a failed or ended start can cancel all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace korvanet::server {

// Runs `task` detached on `executor` for a caller that never joins it. An exception that ends the
// task would reach nobody, and the process would go on without what the task served: it is a fatal
// error, "{what} failed: {exception text}".
void spawn_or_fatal(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, std::string what);

class TaskScope {
 public:
  explicit TaskScope(boost::asio::any_io_executor executor);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Runs `task` detached on a strand of its own. After close() nothing starts any more.
  void spawn(boost::asio::awaitable<void> task);
  // Cancels every task still running (terminal cancellation); idempotent.
  void close();
  std::size_t live_tasks() const;

 private:
  struct Entry {
    boost::asio::any_io_executor strand;  // the task's own strand
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };
  struct Shared {
    mutable std::mutex mutex;
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> entries;
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace korvanet::server

// The multi-threaded async runtime: one I/O worker per processor core and a blocking pool.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace korvanet::server {

class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops every task still running and joins the workers.
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // The process's runtime while one exists (the last one created); fatal when there is none.
  static Runtime& current();
  // The same, or null when there is none (before the first, or once it has ended).
  static Runtime* current_or_null();

 private:
  void name_blocking_threads();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace korvanet::server

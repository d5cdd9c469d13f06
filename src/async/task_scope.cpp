#include "async/task_scope.hpp"

#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "common/diagnostics.hpp"

namespace korvanet::server {

namespace asio = boost::asio;

void spawn_or_fatal(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(executor, std::move(task), [what = std::move(what)](std::exception_ptr error) {
    if (error) fatal(what + " failed: " + exception_text(error));
  });
}

TaskScope::TaskScope(asio::any_io_executor executor) : executor_(std::move(executor)) {}

namespace {

// A strand of the context's own executor fits inside an any_io_executor; a strand of an
// any_io_executor does not, and every copy of it (several per asynchronous operation) allocates.
asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  if (const auto* context = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*context);
  return asio::make_strand(executor);
}

}  // namespace

void TaskScope::spawn(asio::awaitable<void> task) {
  auto strand = task_strand(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Held across the spawn so that close() cannot emit before the task's slot is in place.
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return;
  const std::uint64_t id = shared_->next_id++;
  shared_->entries.emplace(id, Entry{strand, signal});
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [shared = shared_, id, signal](std::exception_ptr error) {
                   {
                     std::lock_guard done(shared->mutex);
                     shared->entries.erase(id);
                   }
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     // Cancelled by close(): the normal end of a task, not a failure.
                     if (e.code() == asio::error::operation_aborted) return;
                     log_line(std::string("[korvanet] server task failed: ") + e.what());
                   } catch (const std::exception& e) {
                     log_line(std::string("[korvanet] server task failed: ") + e.what());
                   } catch (...) {
                     log_line("[korvanet] server task failed");
                   }
                 }));
}

void TaskScope::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  for (auto& [id, entry] : shared_->entries) {
    // A signal is only touched on its task's strand.
    asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

std::size_t TaskScope::live_tasks() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

}  // namespace korvanet::server

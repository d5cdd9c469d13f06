// Multi-producer queue feeding one named worker thread.
//
// Closed for the worker once every sender is gone or close() was called (after it has drained
// what is queued), and closed for senders once the receiver is gone or close() was called.
// A bounded queue refuses try_send() while full; send_past_bound() is for the items its owner
// must never drop (key-ups, button releases, resets) and ignores the bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvanet {

enum class SendOutcome { sent, full, closed };

namespace detail {

// A first-in first-out ring that keeps its slots: once it has held n items, holding n again
// allocates nothing (a bounded queue's senders then never allocate in the steady state).
template <class T>
class Ring {
 public:
  static constexpr std::size_t kKeptSlots = 2048;
  explicit Ring(std::size_t reserve = 0) : slots_(reserve) {}
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push_back(T item) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
    ++count_;
  }
  // Requires !empty().
  T take_front() {
    auto& slot = slots_[head_];
    T item = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    // A burst far beyond the usual depth does not keep its memory once drained.
    if (--count_ == 0 && slots_.size() > kKeptSlots) {
      slots_ = std::vector<std::optional<T>>(kKeptSlots);
      head_ = 0;
    }
    return item;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Slots a bounded queue holds from its start; it grows past them only when it fills further.
inline constexpr std::size_t kQueueReservedSlots = 64;

template <class T>
struct QueueShared {
  std::mutex mutex;
  std::condition_variable ready;
  Ring<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) { add(); }
  QueueSender(const QueueSender& other) : shared_(other.shared_) { add(); }
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      release();
      shared_ = other.shared_;
      add();
    }
    return *this;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  SendOutcome try_send(T item) const {
    if (!shared_) return SendOutcome::closed;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed || !shared_->receiver_alive) return SendOutcome::closed;
      if (shared_->capacity != 0 && shared_->items.size() >= shared_->capacity) return SendOutcome::full;
      shared_->items.push_back(std::move(item));
    }
    shared_->ready.notify_one();
    return SendOutcome::sent;
  }

  // Queues even when the queue is full; refused only once it is closed.
  SendOutcome send_past_bound(T item) const {
    if (!shared_) return SendOutcome::closed;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed || !shared_->receiver_alive) return SendOutcome::closed;
      shared_->items.push_back(std::move(item));
    }
    shared_->ready.notify_one();
    return SendOutcome::sent;
  }

  // Closes the queue for every sender and wakes the receiver, which still drains what is queued.
  void close() const {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->ready.notify_all();
  }

  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->closed || !shared_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(shared_); }

  // Names the queue (every sender of one queue names the same), without keeping it alive.
  std::weak_ptr<const void> identity() const { return shared_; }

 private:
  void add() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }
  std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
  }

  // The next item; none once the queue is closed and drained.
  std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()).first; }

  // The next item, or none with `timed_out` true when nothing came in time.
  std::pair<std::optional<T>, bool> recv_timeout(std::chrono::nanoseconds timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->items.empty()) return std::nullopt;
    return shared_->items.take_front();
  }

  void close() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->ready.notify_all();
  }

 private:
  std::pair<std::optional<T>, bool> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    auto ready = [&] { return !shared_->items.empty() || shared_->senders == 0 || shared_->closed; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      shared_->ready.wait(lock, ready);
    } else if (!ready()) {
      // A deadline already passed (a drain's zero timeout) answers without a futex wait.
      if (deadline <= std::chrono::steady_clock::now() || !shared_->ready.wait_until(lock, deadline, ready)) {
        return {std::nullopt, true};
      }
    }
    if (shared_->items.empty()) return {std::nullopt, false};
    return {shared_->items.take_front(), false};
  }
  std::shared_ptr<detail::QueueShared<T>> shared_;
};

// A queue of at most `capacity` items (0: unbounded).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity = 0) {
  auto shared = std::make_shared<detail::QueueShared<T>>();
  shared->capacity = capacity;
  if (capacity != 0) shared->items = detail::Ring<T>(std::min(capacity, detail::kQueueReservedSlots));
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace korvanet

#include "camera/camera_bridge.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/task_scope.hpp"
#include "async/task_wake.hpp"
#include "common/diagnostics.hpp"

namespace korvanet::camera {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void set_connected_clients(CameraReceiver& receiver, std::size_t count) {
  if (auto state = receiver.lock()) (*state)->connectedClients = count;
}

std::string address_text(const tcp::endpoint& address) {
  return address.address().to_string() + ":" + std::to_string(address.port());
}

// Drops a reader with a reset: closed gracefully, the connection would go on feeding it the rest of
// a frame it cannot use (megabytes the kernel keeps queued), at its own pace, and it would see the
// end only after that. An explicit close keeps the zero linger that the socket's destructor drops.
void reset_camera_bridge_reader(tcp::socket& connection) {
  boost::system::error_code ignored;
  connection.set_option(asio::socket_base::linger(true, 0), ignored);
  connection.close(ignored);
}

// Marks the slot's writer as ended however its task leaves.
struct WriterEnd {
  std::shared_ptr<CameraBridgeSlot> slot;
  ~WriterEnd() {
    std::lock_guard lock(slot->mutex);
    slot->writer_running = false;
    slot->waker = nullptr;
  }
};

}  // namespace

SendOutcome CameraBridgeChannel::offer(CameraBridgeFrame frame) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return SendOutcome::closed;
    if (frames_.size() >= capacity_) return SendOutcome::full;
    frames_.push_back(std::move(frame));
    waker = waker_;
  }
  if (waker) waker();
  return SendOutcome::sent;
}

std::deque<CameraBridgeFrame> CameraBridgeChannel::take_all(bool& closed) {
  std::lock_guard lock(mutex_);
  closed = closed_;
  return std::exchange(frames_, {});
}

void CameraBridgeChannel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void CameraBridgeChannel::close() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waker = waker_;
  }
  if (waker) waker();
}

asio::awaitable<void> run_camera_bridge(std::shared_ptr<CameraBridgeChannel> channel,
                                        std::shared_ptr<CameraReceiver> receiver, tcp::endpoint address) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_line("[korvanet-camera-bridge] Could not bind to " + address_text(address) + ": " + ec.message());
    if (auto state = receiver->lock()) (*state)->isRunning = false;
    co_return;
  }

  auto clients = std::make_shared<CameraBridgeClients>();
  server::spawn_or_fatal(asio::make_strand(executor), fan_out_camera_bridge_frames(channel, clients, receiver),
                         "camera bridge fan-out");
  asio::steady_timer retry(executor);
  for (;;) {
    auto [accept_error, connection] = co_await acceptor.async_accept(asio::make_strand(executor), kTuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (accept_error) {
      log_line("[korvanet-camera-bridge] Accept error: " + accept_error.message());
      retry.expires_after(kCameraBridgeAcceptRetry);
      auto [wait_error] = co_await retry.async_wait(kTuple);
      if (wait_error) co_return;
      continue;
    }
    auto slot = std::make_shared<CameraBridgeSlot>();
    std::size_t count = 0;
    {
      std::lock_guard lock(clients->mutex);
      clients->slots.push_back(slot);
      count = clients->slots.size();
    }
    set_connected_clients(*receiver, count);
    const auto writer_executor = connection.get_executor();
    server::spawn_or_fatal(writer_executor, write_camera_bridge_frames(std::move(connection), std::move(slot)),
                           "camera bridge writer");
  }
}

asio::awaitable<void> fan_out_camera_bridge_frames(std::shared_ptr<CameraBridgeChannel> channel,
                                                   std::shared_ptr<CameraBridgeClients> clients,
                                                   std::shared_ptr<CameraReceiver> receiver) {
  auto wake = server::TaskWake::make(co_await asio::this_coro::executor);
  channel->set_waker(wake->waker());
  for (;;) {
    bool closed = false;
    auto waiting = channel->take_all(closed);
    if (waiting.empty()) {
      if (closed || !co_await wake->wait_until()) break;
      continue;
    }
    // Older frames still waiting are never sent: every reader gets the newest.
    const CameraBridgeFrame frame = std::move(waiting.back());
    std::vector<std::function<void()>> wakers;
    std::size_t count = 0;
    {
      std::lock_guard lock(clients->mutex);
      std::erase_if(clients->slots, [&](const std::shared_ptr<CameraBridgeSlot>& slot) {
        std::lock_guard slot_lock(slot->mutex);
        if (!slot->writer_running) return true;
        slot->frame = frame;
        ++slot->version;
        if (slot->waker) wakers.push_back(slot->waker);
        return false;
      });
      count = clients->slots.size();
    }
    for (auto& waker : wakers) waker();
    set_connected_clients(*receiver, count);
  }
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(clients->mutex);
    for (auto& slot : clients->slots) {
      std::lock_guard slot_lock(slot->mutex);
      slot->sender_alive = false;
      if (slot->waker) wakers.push_back(slot->waker);
    }
    clients->slots.clear();
  }
  for (auto& waker : wakers) waker();
}

asio::awaitable<void> write_camera_bridge_frames(tcp::socket connection, std::shared_ptr<CameraBridgeSlot> slot) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  connection.set_option(tcp::no_delay(true), ignored);
  const auto executor = co_await asio::this_coro::executor;
  auto wake = server::TaskWake::make(executor);
  {
    std::lock_guard lock(slot->mutex);
    slot->waker = wake->waker();
  }
  const WriterEnd end{slot};
  asio::steady_timer deadline(executor);
  std::uint64_t seen = 0;
  for (;;) {
    CameraBridgeFrame frame;
    bool changed = false;
    {
      std::lock_guard lock(slot->mutex);
      if (!slot->sender_alive) co_return;
      if (slot->version != seen) {
        seen = slot->version;
        frame = slot->frame;
        changed = true;
      }
    }
    if (!changed) {
      if (!co_await wake->wait_until()) co_return;
      continue;
    }
    if (!frame) continue;
    deadline.expires_after(kCameraBridgeWriteDeadline);
    // Each step hands the socket all that is left, not asio's 64 KiB: an 8 MB frame in 128 steps, each
    // a turn of a busy executor, can miss the deadline for a reader that keeps up.
    const auto whole_rest = [](const boost::system::error_code& error, std::size_t) -> std::size_t {
      return error ? 0 : std::numeric_limits<std::size_t>::max();
    };
    auto race = asio::async_write(connection, asio::buffer(*frame), whole_rest, kTuple) || deadline.async_wait(kTuple);
    auto outcome = co_await std::move(race);
    const bool written = outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
    if (!written) {  // the reader fell 250 ms behind on one frame, or the write failed
      reset_camera_bridge_reader(connection);
      co_return;
    }
  }
}

}  // namespace korvanet::camera

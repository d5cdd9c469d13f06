#include "cable/ios_transport.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cable/status.hpp"
#include "common/diagnostics.hpp"

namespace korvanet::cable {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using server::AppState;

namespace {

constexpr std::string_view kConnectTimedOut = "Apple USB connection timed out; unlock the device and open Korvanet.";

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The task's result as a display text, or none when it ended cleanly.
std::optional<std::string> outcome_of(const CableStatus& status) {
  if (status) return std::nullopt;
  return status.error().text;
}

// Whether the udid was newly inserted; a full set or a poisoned lock inserts nothing.
bool claim_device(const ActiveIosDevices& active, const std::string& udid) {
  auto inserted = active->with(
      [&](std::set<std::string>& set) { return set.size() < kIosTransportLimit && set.insert(udid).second; });
  if (!inserted) {
    log_line("[korvanet-usb] iOS " + udid + ": " + inserted.error());
    return false;
  }
  return *inserted;
}

void release_device(const ActiveIosDevices& active, const std::string& udid) {
  auto removed = active->with([&](std::set<std::string>& set) { set.erase(udid); });
  if (!removed) log_line("[korvanet-usb] iOS " + udid + ": " + removed.error());
}

// One watcher pass: the list, the count and a task for each new cable-attached device.
asio::awaitable<void> watcher_pass(const AppState& state, const ActiveIosDevices& active, const IosConnectGate& turns,
                                   const IosTransportOptions& options, UsbStatusBoard& board) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, options.service_connect_limit);
  auto opening = open_usbmux_connection(options.service) || limit.async_wait(asio::use_awaitable);
  auto opened = co_await std::move(opening);
  if (opened.index() == 1) {
    board.set_ios_service_timeout();
    co_return;
  }
  auto& connection = std::get<0>(opened);
  if (!connection) {
    board.set_ios_service_error(connection.error());
    co_return;
  }
  limit.expires_after(options.device_list_limit);
  auto listing = list_usbmux_devices(*connection) || limit.async_wait(asio::use_awaitable);
  auto listed = co_await std::move(listing);
  boost::system::error_code ignored;
  connection->close(ignored);
  if (listed.index() == 1) {
    board.set_ios_device_check_timeout();
    co_return;
  }
  auto& entries = std::get<0>(listed);
  if (!entries) {
    board.set_ios_device_list_error(entries.error());
    co_return;
  }
  std::vector<UsbmuxDeviceEntry> cabled;
  for (auto& entry : *entries) {
    if (entry.connection == UsbmuxConnectionKind::usb) cabled.push_back(std::move(entry));
  }
  board.set_ios_device_count(cabled.size());
  for (auto& entry : cabled) {
    if (!claim_device(active, entry.udid)) continue;
    asio::co_spawn(executor,
                   run_ios_cable_transport(server::clone_app_state(state), std::move(entry), active, turns, options),
                   asio::detached);
  }
}

}  // namespace

ActiveIosDevices make_active_ios_devices() { return std::make_shared<Guarded<std::set<std::string>>>("USB device"); }

asio::awaitable<bool> IosConnectTurns::take() {
  if (free_ > 0) {
    --free_;
    co_return true;
  }
  // Nothing runs between joining the queue and starting the wait: the context has one thread.
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter self{&wake};
  waiting_.push_back(&self);
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!self.granted) std::erase(waiting_, &self);
  co_return self.granted;
}

void IosConnectTurns::give_back() {
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->granted = true;
  next->wake->cancel();
}

asio::awaitable<void> watch_ios_devices(AppState state, IosTransportOptions options) {
  const auto active = make_active_ios_devices();
  const auto turns = std::make_shared<IosConnectTurns>(kIosConnectsInFlight);
  const auto board = usb_status_board_of(state);
  for (;;) {
    auto pass = watcher_pass(state, active, turns, options, *board);
    co_await std::move(pass);
    auto pausing = sleep_for(options.pass_pause);
    co_await std::move(pausing);
  }
}

asio::awaitable<Result<CableStream>> connect_usbmux_device(const UsbmuxDeviceEntry& entry,
                                                           const IosTransportOptions& options) {
  auto opening = open_usbmux_connection(options.service);
  auto connection = co_await std::move(opening);
  if (!connection) co_return fail(connection.error());
  auto connecting = connect_usbmux_port(std::move(*connection), entry.device_id, options.device_port);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return fail(stream.error());
  if (!stream->is_open()) co_return fail("usbmux returned no device stream");
  // The frame tasks work on any stream socket; the TCP one is handed over as it is.
  co_return CableStream(std::move(*stream));
}

asio::awaitable<void> run_ios_cable_transport(AppState state, UsbmuxDeviceEntry entry, ActiveIosDevices active,
                                              IosConnectGate turns, IosTransportOptions options) {
  const auto board = usb_status_board_of(state);
  std::optional<std::string> error;
  auto taking = turns->take();
  if (!co_await std::move(taking)) {
    release_device(active, entry.udid);
    co_return;
  }
  {
    asio::steady_timer limit(co_await asio::this_coro::executor, options.device_connect_limit);
    auto connecting = connect_usbmux_device(entry, options) || limit.async_wait(asio::use_awaitable);
    auto connected = co_await std::move(connecting);
    turns->give_back();
    if (connected.index() == 1) {
      error = std::string(kConnectTimedOut);
    } else if (auto& stream = std::get<0>(connected); !stream) {
      error = stream.error();
    } else {
      log_line("[korvanet-usb] iOS cable transport opened: " + entry.udid);
      auto channels = make_cable_channels(kIosOutboundCapacity);
      auto session = run_cable_session(server::clone_app_state(state), std::move(channels.inbound_receiver),
                                       std::move(channels.outbound_sender), "ios", options.session);
      auto reader = read_usb_frames(*stream, std::move(channels.inbound_sender));
      auto writer = write_usb_frames(*stream, std::move(channels.outbound_receiver));
      // The first of the three to end decides; the other two are cancelled and awaited.
      auto racing = std::move(session) || std::move(reader) || std::move(writer);
      auto first = co_await std::move(racing);
      if (first.index() == 1) error = outcome_of(std::get<1>(first));
      if (first.index() == 2) error = outcome_of(std::get<2>(first));
      boost::system::error_code ignored;
      stream->close(ignored);
    }
  }
  if (error) {
    log_line("[korvanet-usb] iOS " + entry.udid + ": " + *error);
    board->set_ios_last_error(*error);
  } else {
    log_line("[korvanet-usb] iOS cable disconnected: " + entry.udid);
  }
  release_device(active, entry.udid);
}

Status IosUsbThread::start(AppState state, IosTransportOptions options) {
  auto control = control_;
  return thread_.start(
      "Korvanet-iOS-USB",
      [control, state = std::move(state), options = std::move(options)]() mutable {
        std::optional<asio::io_context> io;
        try {
          io.emplace(1);
        } catch (const std::exception& e) {
          log_line(std::string("[korvanet-usb] Could not start iOS USB runtime: ") + e.what());
          return;
        }
        {
          std::lock_guard lock(control->mutex);
          if (control->stopped) return;
          control->io = &*io;
        }
        asio::co_spawn(*io, watch_ios_devices(std::move(state), std::move(options)), asio::detached);
        try {
          io->run();
        } catch (const std::exception& e) {
          log_line(std::string("[korvanet-usb] iOS USB runtime stopped: ") + e.what());
        }
        std::lock_guard lock(control->mutex);
        control->io = nullptr;
      },
      [control] {
        std::lock_guard lock(control->mutex);
        control->stopped = true;
        if (control->io) control->io->stop();
      });
}

void IosUsbThread::stop() { thread_.stop(); }

void IosUsbThread::join() { thread_.join(); }

IosUsbThread::~IosUsbThread() {
  stop();
  join();
}

}  // namespace korvanet::cable

// The iOS cable path: a watcher that asks Apple's USB multiplexing service for its device list
// every 2 s and starts one transport per newly seen cable-attached device; the transport opens the
// stream to the app's port on the device within 6 s and runs the frame reader, the frame writer
// and a cable session on it until one of them ends. Everything runs as tasks on the single-threaded
// context of the thread "Korvanet-iOS-USB"; a device that stays attached is tried again on the
// next pass once its transport has ended.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cable/frame.hpp"
#include "cable/session.hpp"
#include "cable/usbmux.hpp"
#include "common/guarded.hpp"
#include "hub/companion_state.hpp"
#include "hub/subsystems.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::cable {

struct IosTransportOptions {
  boost::asio::ip::tcp::endpoint service{boost::asio::ip::address_v4::loopback(), kUsbmuxServicePort};
  std::chrono::milliseconds service_connect_limit{3000};
  std::chrono::milliseconds device_list_limit{3000};
  std::chrono::milliseconds pass_pause{2000};
  std::chrono::milliseconds device_connect_limit{6000};
  std::uint16_t device_port = kIosDevicePort;
  CableSessionOptions session;
};

// The udids that have a transport task, from the watcher's decision until the task's last step
// ("USB device lock"); the watcher starts no task while kIosTransportLimit are there.
using ActiveIosDevices = std::shared_ptr<Guarded<std::set<std::string>>>;
ActiveIosDevices make_active_ios_devices();
inline constexpr std::size_t kIosTransportLimit = kUsbmuxDeviceListLimit;

// At most this many device streams are being opened at once (service connection, Connect and its
// reply); the other transports wait their turn, in order, before their time limit starts.
inline constexpr std::size_t kIosConnectsInFlight = 4;

// The turns to open a device stream, shared by the transports of one single-threaded context.
class IosConnectTurns {
 public:
  explicit IosConnectTurns(std::size_t turns) : free_(turns) {}
  IosConnectTurns(const IosConnectTurns&) = delete;
  IosConnectTurns& operator=(const IosConnectTurns&) = delete;
  // Waits for a turn; false when the wait was cancelled and no turn was taken.
  boost::asio::awaitable<bool> take();
  // Hands a taken turn to the longest waiter, or back.
  void give_back();

 private:
  struct Waiter {
    boost::asio::steady_timer* wake;
    bool granted = false;
  };
  std::size_t free_;
  std::deque<Waiter*> waiting_;
};
using IosConnectGate = std::shared_ptr<IosConnectTurns>;

// The watcher; runs until it is cancelled or its context stops.
boost::asio::awaitable<void> watch_ios_devices(server::AppState state, IosTransportOptions options = {});

// One device's transport, from the stream's opening (on a turn of `turns`) to its end; removes the
// udid from `active` last, once its reader and writer have stopped.
boost::asio::awaitable<void> run_ios_cable_transport(server::AppState state, UsbmuxDeviceEntry entry,
                                                     ActiveIosDevices active, IosConnectGate turns,
                                                     IosTransportOptions options);

// The stream to the app's port on the device: a new service connection turned into the device's
// stream by a Connect request.
boost::asio::awaitable<Result<CableStream>> connect_usbmux_device(const UsbmuxDeviceEntry& entry,
                                                                  const IosTransportOptions& options);

// The thread "Korvanet-iOS-USB" and its context: started once, stopped and joined by the process's
// main path (its tasks are dropped with the context, and each session undoes what it registered).
class IosUsbThread final : public server::OwnedWorker {
 public:
  Status start(server::AppState state, IosTransportOptions options = {});
  void stop() override;
  void join() override;
  ~IosUsbThread() override;

 private:
  // The context lives on the thread: its tasks (holding the state) go with the thread's end.
  struct Control {
    std::mutex mutex;
    boost::asio::io_context* io = nullptr;
    bool stopped = false;
  };
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  platform::WorkerThread thread_;
};

}  // namespace korvanet::cable

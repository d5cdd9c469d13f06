// The moments at which the hub calls its device observers, and their order.
#include "hub/extensions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/connection_guard.hpp"
#include "hub/device_session.hpp"
#include "hub/paired_device_registry.hpp"
#include "support/scripted_socket.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

// Records "<name> <moment> <token>" and what the hub had already done at that moment.
class Recorder final : public DeviceObserver {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  void on_session_ended(const AppState&, const std::string& token, const std::string& connection_id) const override {
    log_.push_back(name_ + " ended " + token + (connection_id.empty() ? " without id" : ""));
  }
  void on_cable_released(const AppState& state, const std::string& token) const override {
    const bool route_left = state.binary_routes->lock().value()->contains(token);
    log_.push_back(name_ + " cable " + token + (route_left ? " with route" : ""));
  }
  void on_disconnected(const AppState&, const std::string& token) const override {
    log_.push_back(name_ + " disconnected " + token);
  }
  void on_revoked(const AppState& state, const std::string& token) const override {
    const bool paired = state.state->lock().value()->paired_devices.contains(token);
    log_.push_back(name_ + " revoked " + token + (paired ? " still paired" : ""));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class ExtensionsTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    auto extensions = std::make_shared<HubExtensions>();
    extensions->add(std::make_shared<Recorder>("first", log)).add(std::make_shared<Recorder>("second", log));
    app.extensions = extensions;
  }

  std::vector<std::string> log;
};

TEST_F(ExtensionsTest, ASessionsEndThenItsLastConnection) {
  auto socket = std::make_shared<testing::ScriptedSocket>();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, device_session(socket, app, "phone", false), boost::asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first ended phone", "second ended phone", "first disconnected phone",
                                           "second disconnected phone"}));
}

TEST_F(ExtensionsTest, TheLastCableAfterItsRouteThenNoConnectionLeft) {
  auto route = subscribe_binary_route(app, "phone").value();
  {
    auto network = broadcast_devices_patch(app, "phone", ConnectionKind::network);
    broadcast_devices_patch(app, "phone", ConnectionKind::cable).drop();
    EXPECT_EQ(log, (std::vector<std::string>{"first cable phone", "second cable phone"}));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"first cable phone", "second cable phone", "first disconnected phone",
                                           "second disconnected phone"}));
}

TEST_F(ExtensionsTest, RevocationAfterTheRegistryChangedAndBeforeSessionsHear) {
  auto revoked = app.revocation_broadcast.subscribe();
  ASSERT_EQ(revoke_paired_device(app, "p").value(), true);
  EXPECT_EQ(log, (std::vector<std::string>{"first revoked phone", "second revoked phone"}));
  EXPECT_EQ(revoked.try_recv().value, "phone");
  EXPECT_EQ(revoke_paired_device(app, "p").value(), false);
  EXPECT_EQ(log.size(), 2u);  // nothing to release twice
}

TEST_F(ExtensionsTest, WithoutObserversNothingIsCalled) {
  app.extensions = std::make_shared<const HubExtensions>();
  release_device_session(app, "phone");
  notify_revoked(app, "phone");
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace korvanet::server

// Device WebSocket sessions against a running server on loopback (private network namespace).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "async/runtime.hpp"
#include "companion/companion.hpp"
#include "hub/paired_device_registry.hpp"
#include "net/tls/tls_config.hpp"
#include "net/ws/websocket_upgrade.hpp"
#include "server/server_start.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

constexpr std::uint16_t kPort = 5100;
const std::string kPhone(64, 'a');
const std::string kComputer(64, 'c');

std::string read_text(auto& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

class WebSocketSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_companion_state({dir_.path()});
    ASSERT_TRUE(built) << built.error();
    app_ = built->app;
    ASSERT_TRUE(app_->state->with([](ServerState& s) {
      s.paired_devices[kPhone] = security::Device{"phone-id", "Phone", "ios", "t", {}, {}, {}};
      s.paired_devices[kComputer] = security::Device{"computer-id", "Other", "computer", "t", {}, {}, {}};
    }));
    fingerprint_ = app_->transport_identity.certificate_sha256();
    ready_ = std::make_shared<std::atomic<bool>>(false);
    done_ = asio::co_spawn(
        strand_,
        serve_companion(std::move(*built), "127.0.0.1:" + std::to_string(kPort), ready_, companion::server_services()),
        asio::bind_cancellation_slot(signal_->slot(), asio::use_future));
    for (int i = 0; i < 1000 && !ready_->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ready_->load());
  }
  void TearDown() override {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(done_.get());
  }

  // Opens "/ws" on the main listener; the upgrade's refusal status, 101 when accepted.
  unsigned open_plain(websocket::stream<tcp::socket>& ws, const std::string& target) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), kPort});
    websocket::response_type response;
    boost::system::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(kPort), target, ec);
    return response.result_int();
  }

  testing::TempDir dir_;
  korvanet::testing::ScopedEnv config_env_{"KORVANET_CONFIG_DIR", dir_.path().string()};
  Runtime runtime_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(runtime_.io());
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
  std::optional<AppState> app_;
  std::string fingerprint_;
  SharedFlag ready_;
  std::future<Status> done_;
  asio::io_context client_io_;
};

TEST_F(WebSocketSessionTest, TokenChecksOfTheMainListener) {
  const std::pair<std::string, unsigned> cases[] = {
      {"/ws", 401}, {"/ws?token=", 401}, {"/ws?token=" + kComputer, 403}, {"/ws?token=" + kPhone, 101}};
  for (const auto& [target, status] : cases) {
    websocket::stream<tcp::socket> ws(client_io_);
    EXPECT_EQ(open_plain(ws, target), status) << target;
  }
}

TEST_F(WebSocketSessionTest, RevokedDeviceIsToldAndClosed) {
  websocket::stream<tcp::socket> ws(client_io_);
  ASSERT_EQ(open_plain(ws, "/ws?token=" + kPhone), 101u);
  EXPECT_EQ(nlohmann::json::parse(read_text(ws)).at("type"), "state.snapshot");
  ASSERT_TRUE(revoke_paired_device(*app_, "phone-id").value());
  // What was broadcast before the notice may come first; the notice and the close end the stream.
  std::string text;
  do {
    text = read_text(ws);
  } while (text != R"({"type":"device.revoked"})");
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::none);
}

TEST_F(WebSocketSessionTest, MessageLimitIsFourMebibytes) {
  websocket::stream<tcp::socket> ws(client_io_);
  ASSERT_EQ(open_plain(ws, "/ws?token=" + kPhone), 101u);
  read_text(ws);
  ws.write(asio::buffer(std::string(kWebSocketMessageLimit, 'x')));
  // Not JSON: the dispatcher answers this device.
  EXPECT_EQ(nlohmann::json::parse(read_text(ws)).at("code"), "bad_message");
  ws.write(asio::buffer(std::string(kWebSocketMessageLimit + 1, 'x')));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (int i = 0; i < 10 && !ec; ++i) ws.read(buffer, ec);
  EXPECT_TRUE(ec);
}

TEST_F(WebSocketSessionTest, SecureListenerOffersTheFastLaneAndAdmitsComputers) {
  for (const auto& token : {kPhone, kComputer}) {
    auto tls = security::make_tls_client_context(fingerprint_);
    ASSERT_TRUE(tls) << tls.error();
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(client_io_, **tls);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), kPort + 3});
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("127.0.0.1:" + std::to_string(kPort + 3), "/ws?token=" + token);
    EXPECT_EQ(nlohmann::json::parse(read_text(ws)).at("type"), "state.snapshot");
    const auto ready = nlohmann::json::parse(read_text(ws));
    EXPECT_EQ(ready.at("type"), "transport.ready");
    EXPECT_EQ(ready.at("fastLane").at("port"), kPort + 4);
    ws.close(websocket::close_code::normal);
  }
}

}  // namespace
}  // namespace korvanet::server

// Server starts on loopback; this binary runs in a private network namespace.
#include "server/server_start.hpp"
#include "companion/companion.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "async/runtime.hpp"
#include "net/tls/tls_config.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;

using korvanet::testing::eventually;

bool tcp_port_free(std::uint16_t port, const char* address = "127.0.0.1") {
  asio::io_context io;
  tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind({asio::ip::make_address(address), port}, ec);
  return !ec;
}

bool udp_port_free(std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct Answer {
  unsigned status = 0;
  std::string body;
};

template <class Stream>
void send_get(Stream& stream, const std::string& target, std::uint16_t port) {
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(stream, request);
}

template <class Stream>
Answer read_answer(Stream& stream) {
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {response.result_int(), response.body()};
}

template <class Stream>
Answer exchange(Stream& stream, const std::string& target, std::uint16_t port) {
  send_get(stream, target, port);
  return read_answer(stream);
}

Answer get_plain(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return exchange(socket, target, port);
}

Answer get_tls(std::uint16_t port, const std::string& target, const std::string& fingerprint) {
  asio::io_context io;
  auto context = security::make_tls_client_context(fingerprint);
  if (!context) throw std::runtime_error(context.error());
  asio::ssl::stream<tcp::socket> stream(io, **context);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(asio::ssl::stream_base::client);
  return exchange(stream, target, port);
}

struct Counters {
  std::atomic<int> usb{0};
  std::atomic<int> obs{0};
  std::atomic<int> mdns{0};
  std::atomic<int> speaker_runs{0};
  std::atomic<int> speaker_wakes{0};
  std::weak_ptr<void> mdns_handle;
  SharedFlag speaker_flag;
  std::mutex mutex;
};

ServerServices counting_services(const std::shared_ptr<Counters>& c) {
  ServerServices s = companion::server_services();
  s.start_usb_transports = [c](const AppState&) { ++c->usb; };
  s.start_obs_client = [c](const AppState&) { ++c->obs; };
  s.advertise_mdns = [c](const AppState&) -> std::shared_ptr<void> {
    ++c->mdns;
    auto handle = std::make_shared<int>(1);
    std::lock_guard lock(c->mutex);
    c->mdns_handle = handle;
    return handle;
  };
  s.run_speaker_sender = [c](AppState, SharedFlag running) {
    ++c->speaker_runs;
    std::lock_guard lock(c->mutex);
    c->speaker_flag = std::move(running);
  };
  s.wake_speaker = [c] { ++c->speaker_wakes; };
  // The peer address reaches the handlers on both listeners.
  // Added first, so it answers "/" ahead of the service info route.
  s.routes.insert(s.routes.begin(), [](RouteTable& table, const AppState&, Listener) {
    table.add_route("GET", "/", {}, [](const RouteInput& input) {
      return HttpReply{200, "text/plain", input.request.peer_ip.value_or("none"), {}};
    });
  });
  return s;
}

class ServerStartTest : public ::testing::Test {
 protected:
  struct Running {
    std::future<Status> done;
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    SharedFlag ready;
    std::string fingerprint;
  };

  Running start(const std::string& listen, ServerServices services, MainListener listener = {}) {
    auto state = build_companion_state({dir_.path()});
    if (!state) throw std::runtime_error(state.error());
    Running r{{},
              asio::make_strand(runtime_.io()),
              std::make_shared<asio::cancellation_signal>(),
              std::make_shared<std::atomic<bool>>(false),
              state->app.transport_identity.certificate_sha256()};
    r.done = asio::co_spawn(
        r.strand, serve_companion(std::move(*state), listen, r.ready, std::move(services), {}, std::move(listener)),
        asio::bind_cancellation_slot(r.signal->slot(), asio::use_future));
    return r;
  }

  static Status stop(Running& r) {
    asio::post(r.strand, [signal = r.signal] { signal->emit(asio::cancellation_type::terminal); });
    return r.done.get();
  }

  Runtime runtime_;
  testing::TempDir dir_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

TEST_F(ServerStartTest, ServesAllFiveEndpointsAndReleasesThemWhenServingEnds) {
  auto running = start("127.0.0.1:5000", counting_services(counters_));
  ASSERT_TRUE(eventually([&] { return running.ready->load(); }));

  EXPECT_FALSE(tcp_port_free(5000));
  EXPECT_FALSE(tcp_port_free(5003));
  EXPECT_TRUE(eventually([] { return !udp_port_free(5001) && !udp_port_free(5002) && !udp_port_free(5004); }));

  auto plain = get_plain(5000, "/connection/endpoints");
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(plain.body)["ok"], true);
  EXPECT_EQ(get_plain(5000, "/").body, "127.0.0.1");
  EXPECT_EQ(get_plain(5000, "/computer/revoke-self").status, 404u);

  auto secure = get_tls(5003, "/connection/endpoints", running.fingerprint);
  EXPECT_EQ(secure.status, 200u);
  EXPECT_EQ(get_tls(5003, "/", running.fingerprint).body, "127.0.0.1");

  EXPECT_EQ(counters_->mdns.load(), 0);  // not the default port
  EXPECT_TRUE(eventually([&] { return counters_->speaker_runs.load() == 1; }));

  ASSERT_TRUE(stop(running));
  EXPECT_TRUE(eventually([] {
    return tcp_port_free(5000) && tcp_port_free(5003) && udp_port_free(5001) && udp_port_free(5002) &&
           udp_port_free(5004);
  }));
  std::lock_guard lock(counters_->mutex);
  ASSERT_TRUE(counters_->speaker_flag);
  EXPECT_FALSE(counters_->speaker_flag->load());
  EXPECT_EQ(counters_->speaker_wakes.load(), 1);
}

TEST_F(ServerStartTest, ServingEndsWithoutWaitingForTheSpeakerThread) {
  // A speaker body that takes its time to return after the stop: the serving task must end while it
  // still runs (its join is the blocking pool's), and the thread must still be joined.
  auto released = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto services = counting_services(counters_);
  services.run_speaker_sender = [released_future = released->get_future().share(), ended](AppState, SharedFlag) {
    released_future.wait();
    ended->store(true);
  };
  auto running = start("127.0.0.1:5000", std::move(services));
  ASSERT_TRUE(eventually([&] { return running.ready->load(); }));
  asio::post(running.strand, [signal = running.signal] { signal->emit(asio::cancellation_type::terminal); });
  const bool served_out = running.done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  released->set_value();
  EXPECT_TRUE(served_out);
  if (served_out) {
    EXPECT_TRUE(running.done.get());
  }
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

TEST_F(ServerStartTest, TakenMainPortFailsWithTheSystemText) {
  asio::io_context io;
  tcp::acceptor occupant(io, {asio::ip::make_address("127.0.0.1"), 5000});
  auto running = start("127.0.0.1:5000", counting_services(counters_));
  auto outcome = running.done.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Address already in use");
  EXPECT_EQ(counters_->usb.load(), 0);
  EXPECT_EQ(counters_->speaker_runs.load(), 0);
  EXPECT_TRUE(tcp_port_free(5003));
}

TEST_F(ServerStartTest, AListenerBoundAheadHoldsEarlyRequestsUntilTheStartServesThem) {
  MainListener listener = bind_main_listener(runtime_.io(), "127.0.0.1:5000");
  EXPECT_FALSE(tcp_port_free(5000));
  // Connected (the kernel takes it into the backlog) and asked before anything is installed: the
  // answer comes from the started server.
  asio::io_context io;
  tcp::socket early(io);
  early.connect({asio::ip::make_address("127.0.0.1"), 5000});
  send_get(early, "/connection/endpoints", 5000);
  auto running = start("127.0.0.1:5000", counting_services(counters_), std::move(listener));
  const Answer answer = read_answer(early);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["ok"], true);
  EXPECT_TRUE(running.ready->load());
  ASSERT_TRUE(stop(running));
  EXPECT_TRUE(eventually([] { return tcp_port_free(5000); }));
}

TEST_F(ServerStartTest, AFailedBindAheadIsTheStartsFailure) {
  asio::io_context io;
  tcp::acceptor occupant(io, {asio::ip::make_address("127.0.0.1"), 5000});
  MainListener listener = bind_main_listener(runtime_.io(), "127.0.0.1:5000");
  auto running = start("127.0.0.1:5000", counting_services(counters_), std::move(listener));
  auto outcome = running.done.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Address already in use");
  EXPECT_EQ(counters_->usb.load(), 0);
  EXPECT_TRUE(tcp_port_free(5003));
}

TEST_F(ServerStartTest, TakenSecurePortClosesTheMainListenerAgain) {
  {
    asio::io_context io;
    tcp::acceptor occupant(io, {asio::ip::make_address("127.0.0.1"), 5003});
    auto running = start("127.0.0.1:5000", counting_services(counters_));
    auto outcome = running.done.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Address already in use");
  }
  EXPECT_TRUE(tcp_port_free(5000));
  EXPECT_EQ(counters_->usb.load(), 0);
}

TEST_F(ServerStartTest, MainPortsNearTheTopFailBeforeAnyServiceStarts) {
  // Each case on its own loopback address: the 65532 case binds 65535 as its secure listener, and
  // a closed listener has been seen to stay in the kernel's table, owned by no descriptor, for
  // seconds on a loaded machine.
  const std::tuple<const char*, const char*> cases[] = {
      {"127.0.0.1:65532", "invalid trackpad port"},
      {"127.0.0.2:65533", "invalid secure companion port"},
      {"127.0.0.3:65535", "invalid secure companion port"},
  };
  for (const auto& [listen, text] : cases) {
    auto running = start(listen, counting_services(counters_));
    auto outcome = running.done.get();
    ASSERT_FALSE(outcome) << listen;
    EXPECT_EQ(outcome.error(), text) << listen;
  }
  EXPECT_TRUE(eventually([] { return tcp_port_free(65532) && tcp_port_free(65535, "127.0.0.3"); }));
  EXPECT_EQ(counters_->usb.load(), 0);
  EXPECT_EQ(counters_->mdns.load(), 0);
}

TEST_F(ServerStartTest, AdvertisesOnlyOnTheDefaultPortOfAReachableAddress) {
  auto loopback = start("127.0.0.1:4177", counting_services(counters_));
  ASSERT_TRUE(eventually([&] { return loopback.ready->load(); }));
  EXPECT_FALSE(tcp_port_free(4180));  // 4177 gives the secure port 4180
  ASSERT_TRUE(stop(loopback));
  EXPECT_EQ(counters_->mdns.load(), 0);

  ASSERT_TRUE(eventually([] { return tcp_port_free(4177) && tcp_port_free(4180); }));
  auto all = start("0.0.0.0:4177", counting_services(counters_));
  ASSERT_TRUE(eventually([&] { return all.ready->load(); }));
  EXPECT_EQ(counters_->mdns.load(), 1);
  ASSERT_TRUE(stop(all));
  std::lock_guard lock(counters_->mutex);
  EXPECT_TRUE(counters_->mdns_handle.expired());
}

TEST_F(ServerStartTest, CableTransportsAndObsStartOncePerProcess) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([] { return tcp_port_free(5000) && tcp_port_free(5003); }));
    auto running = start("127.0.0.1:5000", counting_services(counters_));
    ASSERT_TRUE(eventually([&] { return running.ready->load(); }));
    ASSERT_TRUE(stop(running));
  }
  // Under ctest each test is a process of its own, so this one sees the first start.
  EXPECT_LE(counters_->usb.load(), 1);
  EXPECT_LE(counters_->obs.load(), 1);
  // Each start has a speaker thread of its own; a stop joins it on the blocking pool, after the
  // stop has returned.
  EXPECT_TRUE(eventually([&] { return counters_->speaker_runs.load() == 2; }));
}

}  // namespace
}  // namespace korvanet::server

// The HTTP connection code on loopback sockets: request-read deadlines, the per-peer limits on
// connections, bodies and TLS handshakes, and header values as sent (private network namespace).
#include "net/http/http_connection.hpp"

#include <gtest/gtest.h>

#include "net/http/upgraded_connection.hpp"
#include "net/tls/tls_config.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include "support/eventually.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Short, so that a dropped peer is seen soon; nothing here waits for it to pass.
constexpr std::chrono::milliseconds kShortRequestRead{300};

class HttpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<RouteTable>();
    // Answers with the token chosen header first: null when there was no Bearer value.
    table->add_route("GET", "/token", {.token = TokenRule::header_first}, [](const RouteInput& input) {
      return HttpReply::json(200, {{"token", input.token ? nlohmann::json(*input.token) : nlohmann::json(nullptr)}});
    });
    // Takes the connection over like "/ws" and holds it until the peer closes it.
    table->add_takeover_route("GET", "/hold", {.local_only = false}, [](const RouteInput&) -> RouteOutcome {
      return ConnectionTakeover{[](std::unique_ptr<UpgradedConnection> connection) -> asio::awaitable<void> {
        auto& stream = std::get<0>(connection->stream);
        beast::get_lowest_layer(stream).expires_never();
        static constexpr char kSwitched[] = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kSwitched, sizeof(kSwitched) - 1),
                                   asio::as_tuple(asio::use_awaitable));
        char byte = 0;
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      }};
    });
    table->add_route("POST", "/body", {.json_body = true}, [](const RouteInput&) { return HttpReply::empty(204); });
    // Two body slots in all, one per peer address; four handshakes in all, two per address.
    bodies_ = std::make_shared<ConcurrencyLimit>(2, 1);
    handshakes_ = handshake_slots();
    context_ = HttpServeContext{table, limits(), std::make_shared<PeerConnections>("test", kPerPeer, total()),
                                handshakes_, bodies_};
    for (auto* acceptor : {&acceptor_, &tls_acceptor_}) {
      acceptor->open(tcp::v4());
      acceptor->bind({asio::ip::make_address("127.0.0.1"), 0});
      acceptor->listen();
    }
    port_ = acceptor_.local_endpoint().port();
    tls_port_ = tls_acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    if (server_tls_) asio::co_spawn(io_, tls_accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(io_, [this] {
      acceptor_.close();
      tls_acceptor_.close();
    });
    io_.stop();
    thread_.join();
  }
  virtual HttpLimits limits() const { return HttpLimits{.request_read = kShortRequestRead}; }
  virtual std::shared_ptr<HandshakeSlots> handshake_slots() const { return std::make_shared<HandshakeSlots>(4, 2); }
  virtual std::shared_ptr<ConnectionRegistry> total() const { return nullptr; }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve_plain_connection(std::move(socket), context_), asio::detached);
    }
  }
  asio::awaitable<void> tls_accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await tls_acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve_tls_connection(std::move(socket), server_tls_, context_, std::nullopt), asio::detached);
    }
  }

  // From `from`, any address of 127.0.0.0/8, each a peer of its own.
  tcp::socket connect(const char* from = "127.0.0.1", bool tls = false) {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), tls ? tls_port_ : port_});
    return socket;
  }
  // Waits for the server to reach a state the test has set in motion.
  // With a limit no loaded machine reaches: the server's threads may be starved for seconds.
  static void wait_until(const std::function<bool()>& reached) {
    ASSERT_TRUE(korvanet::testing::eventually(reached, std::chrono::seconds(60))) << "never reached";
  }
  static http::response<http::string_body> get(tcp::socket& socket, const std::string& extra_headers = "") {
    const std::string text = "GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
    asio::write(socket, asio::buffer(text));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }
  // Blocks until the server closes the connection: true when it ends without another byte.
  static bool closed_by_server(tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  static constexpr std::size_t kPerPeer = 3;
  std::shared_ptr<ConcurrencyLimit> bodies_;
  std::shared_ptr<HandshakeSlots> handshakes_;
  std::shared_ptr<asio::ssl::context> server_tls_;  // set before SetUp to serve TLS
  asio::io_context io_;
  asio::io_context client_io_;
  tcp::acceptor acceptor_{io_};
  tcp::acceptor tls_acceptor_{io_};
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  HttpServeContext context_;
  std::thread thread_;
};

TEST_F(HttpConnectionTest, SlowPeerIsDroppedWhileOthersAreServed) {
  tcp::socket slow = connect();
  asio::write(slow, asio::buffer(std::string("GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\n")));  // never ends
  tcp::socket idle = connect();                                                                // sends nothing

  tcp::socket other = connect();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(other).result_int(), 200u);

  EXPECT_TRUE(closed_by_server(slow));
  EXPECT_TRUE(closed_by_server(idle));
  // The deadline is per request: a kept-alive connection that goes quiet is dropped the same way.
  EXPECT_TRUE(closed_by_server(other));
}

TEST_F(HttpConnectionTest, OnePeerHoldsAtMostItsLimitOfConnections) {
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < kPerPeer; ++i) {
    held.push_back(connect());
    EXPECT_EQ(get(held.back()).result_int(), 200u);  // each is admitted before the next one connects
  }
  tcp::socket over = connect();
  EXPECT_TRUE(closed_by_server(over));
  for (auto& socket : held) EXPECT_EQ(get(socket).result_int(), 200u);
}

TEST_F(HttpConnectionTest, TakenOverConnectionsCountAgainstTheirPeer) {
  std::vector<tcp::socket> sessions;
  for (std::size_t i = 0; i < kPerPeer; ++i) {
    sessions.push_back(connect());
    asio::write(sessions.back(), asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    http::read_header(sessions.back(), buffer, parser);
    ASSERT_EQ(parser.get().result_int(), 101u);
  }
  tcp::socket over = connect();
  EXPECT_TRUE(closed_by_server(over));
  // Once a session ends, its place is free again.
  sessions.pop_back();
  for (int attempt = 0;; ++attempt) {
    tcp::socket again = connect();
    boost::system::error_code ec;
    asio::write(again, asio::buffer(std::string("GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(again, buffer, response, ec);
    if (!ec) {
      EXPECT_EQ(response.result_int(), 200u);
      break;
    }
    ASSERT_LT(attempt, 6000) << "the ended session's place was never freed";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Peers whose requests stall for as long as the test needs; TLS served with a fresh identity.
class PeerSlotTest : public HttpConnectionTest {
 protected:
  void SetUp() override {
    auto generated = security::generate_transport_identity();
    ASSERT_TRUE(generated);
    const security::TransportIdentity identity(generated->certificate_der, generated->private_key_der);
    server_tls_ = *security::make_tls_server_context(identity);
    client_tls_ = *security::make_tls_client_context(identity.certificate_sha256());
    HttpConnectionTest::SetUp();
  }
  HttpLimits limits() const override {
    return HttpLimits{.tls_handshake = std::chrono::hours(1),
                      .tls_handshake_when_busy = std::chrono::seconds(1),
                      .request_read = std::chrono::hours(1)};
  }
  static std::string post_head(std::size_t length) {
    return "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
  // A JSON body of exactly `length` bytes (at least 8).
  static std::string json_body(std::size_t length) { return "{\"a\":\"" + std::string(length - 8, 'x') + "\"}"; }

  std::shared_ptr<asio::ssl::context> client_tls_;
};

TEST_F(PeerSlotTest, SlowBodiesTakeOnlyTheirOwnAddressesSlots) {
  constexpr std::size_t kLarge = kSmallBodyLimit + 1;
  // 127.0.0.2 starts a large body and stalls in it: it holds its one slot.
  tcp::socket stalled = connect("127.0.0.2");
  asio::write(stalled, asio::buffer(post_head(kLarge) + "{"));
  wait_until([&] { return bodies_->in_use() == 1; });

  struct Case {
    const char* from;
    std::size_t length;
    unsigned status;
  };
  const Case cases[] = {
      {"127.0.0.2", kLarge, 503},           // its address's slot is taken
      {"127.0.0.2", kSmallBodyLimit, 204},  // a small body needs none
      {"127.0.0.1", kLarge, 204},           // another address has its own
  };
  for (const auto& c : cases) {
    tcp::socket socket = connect(c.from);
    // A refused body is never read: only its head is sent.
    asio::write(socket, asio::buffer(post_head(c.length) + (c.status == 204 ? json_body(c.length) : "")));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), c.status) << c.from << " " << c.length;
    if (c.status == 503) {
      EXPECT_EQ(response[http::field::retry_after], "1");
      EXPECT_TRUE(closed_by_server(socket));
    }
  }
  EXPECT_EQ(bodies_->in_use(), 1u);

  // The total still holds: with both slots taken, a third address is refused as well.
  auto held = ConcurrencyLimit::try_enter(bodies_, "10.0.0.9");
  ASSERT_TRUE(held);
  tcp::socket third = connect("127.0.0.3");
  asio::write(third, asio::buffer(post_head(kLarge)));
  beast::flat_buffer buffer;
  http::response<http::string_body> refused;
  http::read(third, buffer, refused);
  EXPECT_EQ(refused.result_int(), 503u);
}

TEST_F(PeerSlotTest, SilentTlsPeersTakeOnlyTheirOwnAddressesHandshakeSlots) {
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(connect("127.0.0.2", true));
  wait_until([&] { return handshakes_->in_use() == 2; });
  // Its third is closed at once.
  tcp::socket third = connect("127.0.0.2", true);
  EXPECT_TRUE(closed_by_server(third));
  // One begun while more than half the slots are taken has the short deadline.
  tcp::socket late = connect("127.0.0.3", true);
  EXPECT_TRUE(closed_by_server(late));
  // A real client from another address is served beside a silent one. One silent peer leaves first,
  // so the client is not on the short deadline, which a loaded machine can pass in its handshake.
  silent.pop_back();
  wait_until([&] { return handshakes_->in_use() == 1; });
  asio::ssl::stream<tcp::socket> client(connect("127.0.0.1", true), *client_tls_);
  client.handshake(asio::ssl::stream_base::client);
  asio::write(client, asio::buffer(std::string("GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(client, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(handshakes_->in_use(), 1u);
}

// Silent TLS peers that the deadlines never end: only a newcomer can move them.
class FullHandshakePoolTest : public PeerSlotTest {
 protected:
  HttpLimits limits() const override {
    return HttpLimits{.tls_handshake = std::chrono::hours(1),
                      .tls_handshake_when_busy = std::chrono::hours(1),
                      .request_read = std::chrono::hours(1)};
  }
  static void limit_reads(tcp::socket& socket) {
    const timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // A real wss-like client: handshake, one request, its answer.
  unsigned real_client_status() {
    asio::ssl::stream<tcp::socket> client(connect("127.0.0.1", true), *client_tls_);
    limit_reads(client.next_layer());
    boost::system::error_code ec;
    client.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return 0;
    asio::write(client, asio::buffer(std::string("GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(client, buffer, response, ec);
    return ec ? 0 : response.result_int();
  }
};

TEST_F(FullHandshakePoolTest, WhileSilentPeersHoldEverySlotARealClientIsServed) {
  struct Case {
    const char* what;
    std::vector<const char*> from;  // in the order they connect
  };
  const Case cases[] = {
      {"two addresses, each its whole share", {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"}},
      {"four addresses, one each", {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}},
  };
  for (const auto& c : cases) {
    struct Silent {
      const char* from;
      tcp::socket socket;
    };
    std::vector<Silent> silent;  // the oldest first
    for (const char* from : c.from) {
      silent.push_back({from, connect(from, true)});
      wait_until([&] { return handshakes_->in_use() == silent.size(); });
    }
    // Each round meets a full pool: the silent peer that gave way is renewed, as an attacker would.
    for (int round = 0; round < 4; ++round) {
      EXPECT_EQ(real_client_status(), 200u) << c.what << ", round " << round;
      limit_reads(silent.front().socket);
      EXPECT_TRUE(closed_by_server(silent.front().socket)) << c.what << ": the oldest silent one gives way";
      const char* from = silent.front().from;
      silent.erase(silent.begin());
      silent.push_back({from, connect(from, true)});
      wait_until([&] { return handshakes_->in_use() == 4; });
    }
    silent.clear();
    wait_until([&] { return handshakes_->in_use() == 0; });
  }
}

// Peers that begin a TLS handshake and stall in it, each connection a coroutine on a thread of their
// own: it sends its form's opening bytes and, when it trickles, one more byte every 50 ms (a byte a
// second, sped up so that it goes on while the test runs), until the server closes it.
class StalledHandshakes {
 public:
  enum class Form { silent, one_byte, half_hello, trickle };

  StalledHandshakes(std::uint16_t port, Form form, std::string hello)
      : port_(port), form_(form), hello_(std::move(hello)), thread_([this] { io_.run(); }) {}
  StalledHandshakes(const StalledHandshakes&) = delete;
  StalledHandshakes& operator=(const StalledHandshakes&) = delete;
  ~StalledHandshakes() {
    asio::post(io_, [this] {
      for (const auto& peer : peers_) {
        peer->socket.close();
        peer->tick.cancel();
      }
    });
    work_.reset();
    thread_.join();
  }

  // One more from `from`, connected and its opening bytes written: the newest.
  void open(const std::string& from) {
    auto peer = std::make_shared<Peer>(io_);
    std::promise<void> opened;
    auto done = opened.get_future();
    asio::co_spawn(io_, run(peer, from, std::move(opened)), asio::detached);
    done.get();
    peers_.push_back(peer);
  }
  // Opens the oldest one again from its address, as an attacker renews what was closed.
  void renew_oldest() {
    const std::string from = peers_.front()->from;
    peers_.erase(peers_.begin());
    open(from);
  }
  bool closed(std::size_t index) const { return peers_[index]->closed; }
  std::size_t size() const { return peers_.size(); }

 private:
  struct Peer {
    explicit Peer(asio::io_context& io) : socket(io), tick(io) {}
    tcp::socket socket;
    asio::steady_timer tick;
    std::string from;
    std::atomic<bool> closed = false;
  };

  asio::awaitable<void> run(std::shared_ptr<Peer> peer, std::string from, std::promise<void> opened) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    peer->from = from;
    peer->socket.open(tcp::v4());
    peer->socket.bind({asio::ip::make_address(from), 0});
    co_await peer->socket.async_connect({asio::ip::make_address("127.0.0.1"), port_}, tuple);
    std::size_t sent = form_ == Form::silent ? 0 : form_ == Form::half_hello ? hello_.size() / 2 : 1;
    co_await asio::async_write(peer->socket, asio::buffer(hello_.data(), sent), tuple);
    opened.set_value();
    char byte = 0;
    if (form_ != Form::trickle) {
      co_await peer->socket.async_read_some(asio::buffer(&byte, 1), tuple);
    } else {
      // Never the whole ClientHello, so the server never has one to answer.
      for (; sent + 1 < hello_.size(); ++sent) {
        peer->tick.expires_after(std::chrono::milliseconds(50));
        auto next = peer->socket.async_read_some(asio::buffer(&byte, 1), tuple) || peer->tick.async_wait(tuple);
        if ((co_await std::move(next)).index() == 0) break;
        co_await asio::async_write(peer->socket, asio::buffer(hello_.data() + sent, 1), tuple);
      }
    }
    // The server's end of stream, or a byte it should never have sent.
    peer->closed = true;
  }

  std::uint16_t port_;
  Form form_;
  std::string hello_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::shared_ptr<Peer>> peers_;  // the test thread's; by age, the oldest first
  std::thread thread_;
};

// The listener's own bounds, 64 handshakes and 8 per address, with deadlines that never end a
// stalled one: only newcomers can move them.
class StalledHandshakePoolTest : public FullHandshakePoolTest {
 protected:
  std::shared_ptr<HandshakeSlots> handshake_slots() const override {
    return std::make_shared<HandshakeSlots>(kTlsHandshakesAtOnce, kTlsHandshakesPerPeer);
  }
  // The first flight of a real client of this listener, as it goes on the wire.
  std::string client_hello() const {
    SSL* ssl = SSL_new(client_tls_->native_handle());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants the server's answer
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(length));
    SSL_free(ssl);
    return hello;
  }
};

TEST_F(StalledHandshakePoolTest, HandshakesThatStallGiveWayToARealClientWhateverTheySent) {
  using Form = StalledHandshakes::Form;
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], '\x16');  // a handshake record
  const std::pair<Form, const char*> forms[] = {{Form::silent, "silent"},
                                                {Form::one_byte, "one byte"},
                                                {Form::half_hello, "half a ClientHello"},
                                                {Form::trickle, "a byte at a time"}};
  const std::size_t address_counts[] = {1, kTlsHandshakesAtOnce / kTlsHandshakesPerPeer, kTlsHandshakesAtOnce};
  for (const auto& [form, form_name] : forms) {
    for (const std::size_t addresses : address_counts) {
      const std::string what = std::string(form_name) + " from " + std::to_string(addresses) + " addresses";
      // Each address its whole share, or one address with only its own.
      const std::size_t count = std::min(kTlsHandshakesAtOnce, addresses * kTlsHandshakesPerPeer);
      const bool full = count == kTlsHandshakesAtOnce;
      const std::size_t started = form == Form::silent ? 0 : count;
      const auto settled = [&] { return handshakes_->in_use() == count && handshakes_->started() == started; };
      {
        StalledHandshakes stalled(tls_port_, form, hello);
        for (std::size_t i = 0; i < count; ++i) stalled.open("127.0.1." + std::to_string(1 + i % addresses));
        ASSERT_NO_FATAL_FAILURE(wait_until(settled)) << what;
        for (int round = 0; round < 2; ++round) {
          const unsigned status = real_client_status();
          EXPECT_EQ(status, 200u) << what << ", round " << round;
          if (status != 200u) break;
          if (full) {
            // The oldest one made room, whatever it had sent, and is renewed at once.
            ASSERT_NO_FATAL_FAILURE(wait_until([&] { return stalled.closed(0); })) << what;
            stalled.renew_oldest();
          }
          ASSERT_NO_FATAL_FAILURE(wait_until(settled)) << what;
        }
        for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_FALSE(stalled.closed(i)) << what << ", " << i;
      }
      ASSERT_NO_FATAL_FAILURE(wait_until([&] { return handshakes_->in_use() == 0; })) << what;
    }
  }
}

TEST(HandshakeSlotsTest, ANewcomerTakesTheOldestSlotWhateverItsPeerSent) {
  auto slots = std::make_shared<HandshakeSlots>(3, 2);
  std::vector<std::string> gave_way;
  const auto enter = [&](const std::string& peer, const std::string& name) {
    return HandshakeSlots::try_enter(slots, peer, [&gave_way, name] { gave_way.push_back(name); });
  };
  auto a1 = enter("a", "a1");
  auto b1 = enter("b", "b1");
  auto a2 = enter("a", "a2");
  ASSERT_TRUE(a1 && b1 && a2);
  EXPECT_FALSE(enter("a", "a3"));  // its share, full or not
  ASSERT_TRUE(a1->mark_started());
  ASSERT_TRUE(a2->mark_started());
  EXPECT_EQ(slots->started(), 2u);

  struct Case {
    const char* peer;
    const char* name;
    std::vector<std::string> gave_way;  // so far
  };
  const Case cases[] = {
      {"c", "c1", {"a1"}},              // the oldest, though it has started
      {"a", "a3", {"a1", "b1"}},        // a holds one now: its share has room again
      {"d", "d1", {"a1", "b1", "a2"}},  //
      {"e", "e1", {"a1", "b1", "a2", "c1"}},
  };
  std::vector<HandshakeSlots::Ticket> held;
  for (const auto& c : cases) {
    auto ticket = enter(c.peer, c.name);
    ASSERT_TRUE(ticket) << c.name;
    held.push_back(std::move(*ticket));
    EXPECT_EQ(gave_way, c.gave_way) << c.name;
    EXPECT_EQ(slots->in_use(), 3u) << c.name;
  }
  // Those that gave way hold nothing: their connections end, and their release frees no one's slot.
  EXPECT_FALSE(b1->mark_started());
  EXPECT_FALSE(held[0].mark_started());  // c1
  a1.reset();
  b1.reset();
  a2.reset();
  EXPECT_EQ(slots->in_use(), 3u);
  EXPECT_EQ(slots->started(), 0u);
  held.clear();
  EXPECT_EQ(slots->in_use(), 0u);
  // No slot at all: every newcomer is refused.
  EXPECT_FALSE(HandshakeSlots::try_enter(std::make_shared<HandshakeSlots>(0, 2), "a", [] {}));
}

// Four connections in all (too few for a margin: room is made at the bound), kept as long as the
// test needs.
class RoomMakingTest : public HttpConnectionTest {
 protected:
  HttpLimits limits() const override { return HttpLimits{.request_read = std::chrono::hours(1)}; }
  std::shared_ptr<ConnectionRegistry> total() const override { return total_; }
  // Waits for the server to close `socket`, for a while: a socket the server keeps fails the test.
  static bool closed_soon(tcp::socket& socket) {
    const timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return closed_by_server(socket);
  }
  std::shared_ptr<ConnectionRegistry> total_ = std::make_shared<ConnectionRegistry>(4);
};

TEST_F(RoomMakingTest, AtTheTotalTheBiggestHoldersOldestIdleConnectionMakesRoom) {
  tcp::socket b1 = connect("127.0.0.3");  // idle longest, but its address holds one
  wait_until([&] { return total_->idle_count() == 1; });
  tcp::socket a1 = connect("127.0.0.2");
  wait_until([&] { return total_->idle_count() == 2; });
  tcp::socket a2 = connect("127.0.0.2");  // taken over, as a device's session is
  asio::write(a2, asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> switched;
  switched.skip(true);
  http::read_header(a2, buffer, switched);
  ASSERT_EQ(switched.get().result_int(), 101u);
  tcp::socket a3 = connect("127.0.0.2");
  EXPECT_EQ(get(a3).result_int(), 200u);  // idle again after its answer: the newest
  wait_until([&] { return total_->idle_count() == 3; });
  EXPECT_EQ(total_->in_use(), 4u);

  // A newcomer from a fourth address is answered; a1 made room for it.
  tcp::socket newcomer = connect("127.0.0.4");
  EXPECT_EQ(get(newcomer).result_int(), 200u);
  for (auto* spared : {&b1, &a3}) EXPECT_EQ(get(*spared).result_int(), 200u);
  EXPECT_TRUE(closed_soon(a1));
  a2.non_blocking(true);
  char byte = 0;
  boost::system::error_code ec;
  a2.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);  // the session goes on
}

TEST(ConcurrencyLimitTest, EachKeyHoldsAtMostItsShareOfTheTotal) {
  auto limit = std::make_shared<ConcurrencyLimit>(3, 2);
  std::vector<ConcurrencyLimit::Ticket> held;
  struct Case {
    const char* key;
    bool admitted;
  };
  const Case cases[] = {{"a", true}, {"b", true}, {"a", true}, {"a", false}, {"c", false}};
  for (const auto& c : cases) {
    auto ticket = ConcurrencyLimit::try_enter(limit, c.key);
    EXPECT_EQ(ticket.has_value(), c.admitted) << c.key;
    if (ticket) held.push_back(std::move(*ticket));
  }
  held.pop_back();  // one of "a" ends: "a" may enter again
  EXPECT_TRUE(ConcurrencyLimit::try_enter(limit, "a"));
  held.clear();
  EXPECT_EQ(limit->in_use(), 0u);
}

TEST(PeerConnectionsTest, PerPeerAndTotalLimitsAreLoggedOncePerAddressPerMinute) {
  auto total = std::make_shared<ConnectionRegistry>(5);
  auto main = std::make_shared<PeerConnections>("main", 2, total);
  auto secure = std::make_shared<PeerConnections>("secure", 2, total);
  const auto t0 = PeerConnections::Clock::now();
  ::testing::internal::CaptureStderr();
  std::vector<PeerConnections::Slot> held;
  for (const char* peer : {"10.0.0.1", "10.0.0.1"}) held.push_back(*PeerConnections::acquire(main, peer, t0));
  // Each listener counts on its own: the same address still has its two on the other.
  held.push_back(*PeerConnections::acquire(secure, "10.0.0.1", t0));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(PeerConnections::acquire(main, "10.0.0.1", t0));
  EXPECT_FALSE(PeerConnections::acquire(main, "10.0.0.1", t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(PeerConnections::acquire(main, "10.0.0.1", t0 + std::chrono::seconds(60)));  // logged again
  held.push_back(*PeerConnections::acquire(main, "10.0.0.2", t0));
  held.push_back(*PeerConnections::acquire(secure, "10.0.0.3", t0));
  EXPECT_EQ(total->in_use(), 5u);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(PeerConnections::acquire(secure, "10.0.0.4", t0));  // the total
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string per_peer = "[sablecrest] main listener: 10.0.0.1 holds 2 connections; closing its new ones\n";
  EXPECT_EQ(err, per_peer + per_peer + "[sablecrest] secure listener: 5 connections open in all; closing new ones\n");

  held.pop_back();
  EXPECT_TRUE(PeerConnections::acquire(secure, "10.0.0.4", t0));
  held.clear();
  EXPECT_EQ(total->in_use(), 0u);
  EXPECT_EQ(main->open_of("10.0.0.1"), 0u);
}

TEST(PeerConnectionsTest, PastTheRememberedAddressesTheRestGoUnnamedUntilAMinutePasses) {
  auto refusing = std::make_shared<PeerConnections>("main", 0);
  const auto t0 = PeerConnections::Clock::now();
  const auto address = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4096; ++i) EXPECT_FALSE(PeerConnections::acquire(refusing, address(i), t0));
  const std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 4096);

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(PeerConnections::acquire(refusing, "10.2.0.1", t0 + std::chrono::seconds(30)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(PeerConnections::acquire(refusing, "10.2.0.1", t0 + std::chrono::seconds(60)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sablecrest] main listener: 10.2.0.1 holds 0 connections; closing its new ones\n");
}

TEST(PeerConnectionsTest, TheTotalStaysBelowTheDescriptorLimit) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t total;
  };
  const Case cases[] = {{1024, 768}, {256, 128}, {600, 344}, {1u << 20, kMaxConnectionsTotal}, {UINT64_MAX, 16384}};
  for (const auto& c : cases) EXPECT_EQ(connection_total_for(c.descriptors), c.total) << c.descriptors;
}

TEST_F(HttpConnectionTest, AuthorizationValueIsReadAsSent) {
  struct Case {
    std::string header;
    nlohmann::json token;
  };
  const Case cases[] = {
      {"Authorization: Bearer \r\n", ""},  // an empty token, not a missing one
      {"Authorization: Bearer\r\n", nullptr},
      {"Authorization:   Bearer x \r\n", "x "},
      {"Authorization: Bearer  x\r\n", " x"},
      {"Authorization: Basic x\r\nAuthorization: Bearer y\r\n", nullptr},  // only the first one counts
      {"X-Other: 1\r\nauthorization: Bearer \t\r\n", "\t"},
      {"", nullptr},
  };
  tcp::socket socket = connect();
  for (const auto& c : cases) {
    auto response = get(socket, c.header);
    ASSERT_EQ(response.result_int(), 200u) << c.header;
    EXPECT_EQ(nlohmann::json::parse(response.body())["token"], c.token) << c.header;
  }
}

}  // namespace
}  // namespace korvanet::server

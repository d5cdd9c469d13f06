// The outbound link session against a secure WebSocket server in this process: the URL, the
// opening messages and the first request, the peer's topology, a refused certificate, what is
// dropped and what is kept across a reconnection, and closing a connected session; the collapse of
// queued and received pointer messages.
#include "computers/links/link_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "bridge/command_bridge.hpp"
#include "computers/input_fixtures.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/runtime_fixtures.hpp"
#include "computers/start.hpp"
#include "net/http/route_table.hpp"
#include "security/paired_devices.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_websocket_peer.hpp"

namespace korvanet::computers::link_session_tests {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A token with every character that could change the request if it went in unescaped.
const std::string kLinkToken = "tok#en&more=1 two\nthree+four%five/six?" + std::string(8, 'x');

using korvanet::testing::eventually;

TEST(ComputerLinkUrl, HostAndTokenFormsOfTheStoredAddress) {
  const struct {
    const char* address;
    std::optional<std::string> url;
  } cases[] = {
      {"fe80::1", "wss://[fe80::1]:4180/ws?token=abc"},
      {"2001:db8::7", "wss://[2001:db8::7]:4180/ws?token=abc"},
      {"192.168.1.20", "wss://192.168.1.20:4180/ws?token=abc"},
      {"192.168.1.20:4180", std::nullopt},
      {"[fe80::1]", std::nullopt},
      {"[fe80::1]:4180", std::nullopt},
      {"desk.local", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(computer_link_url(c.address, "abc"), c.url) << c.address;
}

TEST(ComputerLinkUrl, TheTokenIsPercentEncodedAndReadBackWhole) {
  const auto url = computer_link_url("10.0.0.2", kLinkToken);
  ASSERT_TRUE(url);
  const std::string prefix = "wss://10.0.0.2:4180/ws?token=";
  ASSERT_EQ(url->substr(0, prefix.size()), prefix);
  const std::string query = url->substr(prefix.size() - 6);
  EXPECT_EQ(url->substr(prefix.size()),
            "tok%23en%26more%3D1%20two%0Athree%2Bfour%25five%2Fsix%3F" + std::string(8, 'x'));
  // The server's reader finds one "token" whose value is the stored token.
  auto read = server::parse_token_query(query);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, kLinkToken);
}

std::string pointer(const std::string& computer, int x, const std::string& token = "") {
  json m{{"type", "computer.pointer"}, {"computerId", computer}, {"x", x}};
  if (!token.empty()) m["targetToken"] = token;
  return m.dump();
}

TEST(LinkPointerCoalescing, RunsCollapseToTheNewestAndAHeldTextGoesOutUnchanged) {
  ComputerSessionQueue queue;
  const std::string layout = R"({"type":"computer.layout"})";
  for (const auto& text : {pointer("a", 1), pointer("a", 2), pointer("a", 3), layout}) ASSERT_TRUE(queue.offer(text));
  auto first = coalesce_pointer_events(*queue.try_take(), queue);
  EXPECT_EQ(first.text, pointer("a", 3));
  EXPECT_EQ(first.held, layout);
  EXPECT_FALSE(queue.try_take());

  // A1 A2 B1 B2: A2, then B1 held, then B2 on its own.
  for (const auto& text : {pointer("a", 1), pointer("a", 2), pointer("b", 1), pointer("b", 2)}) queue.offer(text);
  auto a = coalesce_pointer_events(*queue.try_take(), queue);
  EXPECT_EQ(a.text, pointer("a", 2));
  EXPECT_EQ(a.held, pointer("b", 1));
  auto b = coalesce_pointer_events(*queue.try_take(), queue);
  EXPECT_EQ(b.text, pointer("b", 2));
  EXPECT_FALSE(b.held);

  // Another delivery token is another destination; a text that is no pointer takes nothing.
  queue.offer(pointer("a", 1, "t1"));
  queue.offer(pointer("a", 2, "t2"));
  auto by_token = coalesce_pointer_events(*queue.try_take(), queue);
  EXPECT_EQ(by_token.text, pointer("a", 1, "t1"));
  EXPECT_EQ(by_token.held, pointer("a", 2, "t2"));
  queue.offer(pointer("a", 5));
  auto plain = coalesce_pointer_events(layout, queue);
  EXPECT_EQ(plain.text, layout);
  EXPECT_FALSE(plain.held);
  EXPECT_EQ(queue.size(), 1u);
}

using server::IncomingFrame;
using Kind = IncomingFrame::Kind;

// A connection whose reader has not queued everything yet: `later` frames arrive one per turn of
// the context while more_input_buffered() says bytes are below (as the reader's pump would);
// `buffered` alone keeps saying so with nothing to come (a ping, a partial message). Each frame
// after the first can come late: `late` after its bytes were seen (a reader whose turn comes late),
// or `unseen_turns` turns during which no look sees its bytes (taken from the socket, not yet
// handed to the TLS layer).
class ArrivingSocket : public server::testing::ScriptedSocket {
 public:
  explicit ArrivingSocket(boost::asio::io_context& io) : io_(io) {}
  std::deque<IncomingFrame> later;
  bool buffered = false;
  std::chrono::milliseconds late{0};
  int unseen_turns = 0;
  bool more_input_buffered() const override { return buffered || (!later.empty() && !unseen_); }
  std::optional<IncomingFrame> try_read() override {
    if (incoming.empty() && !later.empty() && !scheduled_) {
      scheduled_ = true;
      if (arrived_ > 0 && late.count() > 0) {
        timer_.expires_after(late);
        timer_.async_wait([this](boost::system::error_code) { arrive_after(0); });
      } else {
        unseen_ = arrived_ > 0 && unseen_turns > 0;
        arrive_after(arrived_ > 0 ? unseen_turns : 0);
      }
    }
    return ScriptedSocket::try_read();
  }

 private:
  void arrive_after(int turns) {
    boost::asio::post(io_, [this, turns] {
      if (turns > 0) return arrive_after(turns - 1);
      scheduled_ = unseen_ = false;
      ++arrived_;
      incoming.push_back(std::move(later.front()));
      later.pop_front();
    });
  }

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_{io_};
  bool scheduled_ = false;
  bool unseen_ = false;
  int arrived_ = 0;
};

// What the session handles, in order, for everything that has arrived: each read (or held) frame
// through the collapse, as serve_link_connection does; texts as they are, others by kind.
std::vector<std::string> handled(server::testing::ScriptedSocket& socket, boost::asio::io_context& io,
                                 const std::atomic<bool>& aborted, ReceivedPointerTiming timing = {}) {
  std::vector<std::string> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::optional<IncomingFrame> held;
        for (;;) {
          auto frame = held ? std::exchange(held, std::nullopt) : socket.try_read();
          if (!frame) co_return;
          auto collapsing = collapse_received_pointers(std::move(*frame), socket, aborted, timing);
          auto received = co_await std::move(collapsing);
          held = std::move(received.held);
          const Kind kind = received.frame.kind;
          out.push_back(kind == Kind::text ? received.frame.data : kind == Kind::binary ? "<binary>" : "<end>");
          if (received.after) out.push_back(received.after->data);
          if (kind != Kind::text && kind != Kind::binary) co_return;
        }
      },
      boost::asio::detached);
  io.run();
  return out;
}

TEST(LinkReceivedPointers, RunsCollapseToTheNewestAndEverythingElseKeepsItsOrder) {
  const std::string layout = R"({"type":"computer.layout"})";
  const std::string button = R"({"button":"left","down":true,"type":"computer.button"})";
  const std::string key = R"({"down":true,"key":"a","type":"computer.key"})";
  const std::string state = R"({"state":{"system":{}},"type":"state.update"})";
  const auto displays = [](int width) {
    return json{{"type", "computer.displays"}, {"topology", {{"width", width}}}}.dump();
  };
  const auto route = [](const std::string& target, int x) {
    return json{{"type", "computer.route"}, {"targetId", target}, {"event", {{"type", "computer.pointer"}, {"x", x}}}}
        .dump();
  };
  const IncomingFrame binary{Kind::binary, "\x01"};
  const IncomingFrame close{Kind::close, "no close code"};
  const auto text = [](std::string t) { return IncomingFrame{Kind::text, std::move(t)}; };
  const struct {
    const char* what;
    std::vector<IncomingFrame> arrived;
    std::vector<std::string> handled;
  } cases[] = {
      {"a run, then a button",
       {text(pointer("a", 1)), text(pointer("a", 2)), text(pointer("a", 3)), text(button), text(pointer("a", 4))},
       {pointer("a", 3), button, pointer("a", 4)}},
      {"a key splits two runs",
       {text(pointer("a", 1)), text(key), text(pointer("a", 2))},
       {pointer("a", 1), key, pointer("a", 2)}},
      {"another source, then its own run",
       {text(pointer("a", 1)), text(pointer("b", 1)), text(pointer("b", 2))},
       {pointer("a", 1), pointer("b", 2)}},
      {"another delivery token",
       {text(pointer("a", 1, "t1")), text(pointer("a", 2, "t2"))},
       {pointer("a", 1, "t1"), pointer("a", 2, "t2")}},
      {"routed pointers by target",
       {text(route("c", 1)), text(route("c", 2)), text(route("d", 3))},
       {route("c", 2), route("d", 3)}},
      {"ignored texts and binary messages split no run",
       {text(pointer("a", 1)), text(state), binary, text("not json"), text(pointer("a", 2))},
       {pointer("a", 2)}},
      {"the peer's displays wait for the newest pointer",
       {text(pointer("a", 1)), text(displays(1)), text(pointer("a", 2)), text(pointer("a", 3)), text(key)},
       {pointer("a", 3), displays(1), key}},
      {"a second displays message ends the run",
       {text(pointer("a", 1)), text(displays(1)), text(displays(2)), text(pointer("a", 2))},
       {pointer("a", 1), displays(1), displays(2), pointer("a", 2)}},
      {"texts that are no pointer go as they are",
       {text(layout), text(state), text(pointer("a", 1))},
       {layout, state, pointer("a", 1)}},
      {"the newest before a close", {text(pointer("a", 1)), text(pointer("a", 2)), close}, {pointer("a", 2), "<end>"}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    server::testing::ScriptedSocket socket;
    for (const auto& frame : c.arrived) socket.incoming.push_back(frame);
    const std::atomic<bool> aborted{false};
    EXPECT_EQ(handled(socket, io, aborted), c.handled) << c.what;
  }
}

TEST(LinkReceivedPointers, MessagesWhoseBytesHadArrivedJoinTheRunAndTheWaitForThemIsBounded) {
  {
    // The reader still has two pointers and a button to turn into messages: the newest pointer goes
    // first, then the button.
    boost::asio::io_context io;
    ArrivingSocket socket(io);
    const std::string button = R"({"button":"left","down":false,"type":"computer.button"})";
    socket.arrive_text(pointer("a", 1));
    socket.later = {{Kind::text, pointer("a", 2)}, {Kind::text, pointer("a", 3)}, {Kind::text, button}};
    const std::atomic<bool> aborted{false};
    EXPECT_EQ(handled(socket, io, aborted, {std::chrono::minutes(1), std::chrono::minutes(1)}),
              (std::vector<std::string>{pointer("a", 3), button}));
  }
  {
    // Bytes below that never make a message: the pointer goes out after the wait's limit.
    boost::asio::io_context io;
    ArrivingSocket socket(io);
    socket.arrive_text(pointer("a", 1));
    socket.buffered = true;
    const std::atomic<bool> aborted{false};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handled(socket, io, aborted), std::vector<std::string>{pointer("a", 1)});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kReceivedPointerWait);
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  {
    // A session aborted meanwhile stops waiting at once, long before a wait no machine outlasts.
    boost::asio::io_context io;
    ArrivingSocket socket(io);
    socket.arrive_text(pointer("a", 1));
    socket.buffered = true;
    const std::atomic<bool> aborted{true};
    const auto start = std::chrono::steady_clock::now();
    (void)handled(socket, io, aborted, {std::chrono::minutes(1), std::chrono::minutes(1)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(LinkReceivedPointers, ABacklogStillCollapsesWhenTheReaderIsLateOrItsBytesAreOutOfSight) {
  const std::string button = R"({"button":"left","down":true,"type":"computer.button"})";
  const struct {
    const char* what;
    std::chrono::milliseconds late;
    int unseen_turns;
  } cases[] = {
      // Longer than a millisecond, far less than the wait's limit.
      {"the reader's next message comes late", std::chrono::milliseconds(3), 0},
      {"the bytes are out of sight for a few turns", std::chrono::milliseconds(0), 3},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    ArrivingSocket socket(io);
    socket.late = c.late;
    socket.unseen_turns = c.unseen_turns;
    socket.arrive_text(pointer("a", 1));
    socket.later = {{Kind::text, pointer("a", 2)},
                    {Kind::text, pointer("a", 3)},
                    {Kind::text, pointer("a", 4)},
                    {Kind::text, button}};
    const std::atomic<bool> aborted{false};
    // Limits no busy machine reaches: what is checked is that the run waits for the reader at all.
    const ReceivedPointerTiming timing{std::chrono::minutes(1), std::chrono::minutes(1)};
    EXPECT_EQ(handled(socket, io, aborted, timing), (std::vector<std::string>{pointer("a", 4), button})) << c.what;
  }
}

DisplayTopology one_screen(double width, double height) { return single_monitor_topology(width, height); }

// One saved link to a peer in this process, a runtime on a running async runtime, this desktop's
// id and name.
class LinkSessionTest : public ::testing::Test {
 protected:
  LinkSessionTest() : name_("COMPUTERNAME", "Test Desk"), config_env_("KORVANET_CONFIG_DIR", config_.path().string()) {
    runtime_ = new_computer_link_runtime(ComputerLinkStore{}, ComputerLayoutStore{}, kDesktopId);
    runtime_.executor = async_.io().get_executor();
  }
  ~LinkSessionTest() override {
    // Sessions end before the async runtime does.
    for (const auto& id : {kLinkId}) close_computer_session(runtime_, id);
  }

  void save_link(const std::string& fingerprint, const std::string& address) {
    (*runtime_.links.links->lock())
        ->push_back(StoredComputerLink{kLinkId, "Desk Two", address, fingerprint, kLinkToken});
  }
  ComputerSession session() { return (*runtime_.sessions->lock())->at(kLinkId); }
  bool session_registered() { return (*runtime_.sessions->lock())->contains(kLinkId); }

  static constexpr const char* kDesktopId = "this-desktop-0123456789";
  static constexpr const char* kLinkId = "desk-two-000000000000";
  testing::ScopedEnv name_;
  testing::TempDir config_;
  testing::ScopedEnv config_env_;
  testing::TlsWebSocketPeer peer_{4180};
  server::Runtime async_;
  ComputerLinkRuntime runtime_;
};

std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const ordered_json parsed = ordered_json::parse(text);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST_F(LinkSessionTest, GreetsAsksForDisplaysAtOnceStoresTheAnswerAndClosesWithoutTidyUp) {
  save_link(peer_.fingerprint(), peer_.address());
  connect_linked_computer(runtime_, kLinkId);
  auto connection = peer_.accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->target(),
            "/ws?token=tok%23en%26more%3D1%20two%0Athree%2Bfour%25five%2Fsix%3F" + std::string(8, 'x'));

  const auto hello = connection->read_text();
  ASSERT_TRUE(hello);
  EXPECT_EQ(keys_of(*hello),
            (std::vector<std::string>{"computerId", "computerName", "layout", "platform", "topology", "type"}));
  const json h = json::parse(*hello);
  EXPECT_EQ(h["type"], "client.hello");
  EXPECT_EQ(h["platform"], "computer");
  EXPECT_EQ(h["computerId"], kDesktopId);
  EXPECT_EQ(h["computerName"], "Test Desk");
  EXPECT_EQ(h["layout"], json::parse(R"({"computers":[]})"));
  EXPECT_TRUE(h["topology"].is_object());

  const auto layout = connection->read_text();
  ASSERT_TRUE(layout);
  EXPECT_EQ(json::parse(*layout), (json{{"type", "computer.layout"},
                                        {"computerId", kDesktopId},
                                        {"computerName", "Test Desk"},
                                        {"layout", json::parse(R"({"computers":[]})")}}));
  // Nothing else is queued or has arrived: the timer's first tick comes next, at once.
  const auto request = connection->read_text();
  ASSERT_TRUE(request);
  const json r = json::parse(*request);
  EXPECT_EQ(r["type"], "computer.displays.get");
  EXPECT_EQ(r["topology"], h["topology"]);
  ComputerSession live = session();
  EXPECT_TRUE(live.connected->load());

  // An invalid topology is passed over; a valid one is stored as the peer's.
  const DisplayTopology peer_screen = one_screen(2560, 1440);
  ASSERT_TRUE(connection->write_text(
      json{{"type", "computer.displays"}, {"targetToken", "t"}, {"topology", json{{"width", 0}}}}.dump()));
  ASSERT_TRUE(connection->write_text(
      json{{"type", "computer.displays"}, {"targetToken", "t"}, {"topology", display_topology_to_value(peer_screen)}}
          .dump()));
  ASSERT_TRUE(eventually([&] { return **live.display->lock() == std::optional<DisplayTopology>(peer_screen); }));

  // Closing ends the task at once: the connection is dropped, the queue is released, and neither
  // the flag nor the slot is touched.
  std::weak_ptr<ComputerSessionQueue> queue = live.sender;
  const auto connected = live.connected;
  const auto display = live.display;
  live.sender.reset();  // the test keeps no queue of its own
  close_computer_session(runtime_, kLinkId);
  EXPECT_TRUE((*runtime_.sessions->lock())->empty());
  EXPECT_TRUE(connection->wait_for_end());
  EXPECT_TRUE(eventually([&] { return queue.expired(); }));
  EXPECT_TRUE(connected->load());
  EXPECT_EQ(**display->lock(), std::optional<DisplayTopology>(peer_screen));
}

TEST_F(LinkSessionTest, TheNeighboursInvalidInputIsLoggedOnceThenCountedEachSecond) {
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  runtime_.clock = [t0, &seconds] { return t0 + std::chrono::seconds(seconds.load()); };
  runtime_.input = input_fixtures::recording_input(std::make_shared<input_fixtures::RecordedInput>());
  save_link(peer_.fingerprint(), peer_.address());
  ::testing::internal::CaptureStderr();
  connect_linked_computer(runtime_, kLinkId);
  auto connection = peer_.accept();
  ASSERT_TRUE(connection);
  const std::string bad_key = json{{"type", "computer.key"}, {"key", "x"}, {"keycode", 300}, {"down", true}}.dump();
  // Texts are handled in order: once these displays are stored, everything sent before was handled.
  const auto handled_up_to = [&](double width) {
    const DisplayTopology screen = one_screen(width, 1080);
    return connection->write_text(
               json{{"type", "computer.displays"}, {"topology", display_topology_to_value(screen)}}.dump()) &&
           eventually([&] { return **session().display->lock() == std::optional<DisplayTopology>(screen); });
  };
  bool sent = true;
  for (int i = 0; i < 1000; ++i) sent = connection->write_text(bad_key) && sent;
  const bool first = handled_up_to(1000);
  seconds = 1;
  sent = connection->write_text(bad_key) && sent;
  const bool second = handled_up_to(1001);
  close_computer_session(runtime_, kLinkId);
  std::istringstream log(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(sent && first && second);
  std::string refusals;
  for (std::string line; std::getline(log, line);) {
    if (line.find("input rejected") != std::string::npos) refusals += line + "\n";
  }
  EXPECT_EQ(refusals,
            "[korvanet] reverse computer input rejected: Invalid computer keycode\n"
            "[korvanet] reverse computer input rejected: Invalid computer keycode (1000 messages)\n");
}

TEST_F(LinkSessionTest, ARefusedCertificateIsReportedByNameAndWhatWasQueuedIsDropped) {
  save_link(testing::new_test_identity().certificate_sha256(), peer_.address());
  ::testing::internal::CaptureStderr();
  connect_linked_computer(runtime_, kLinkId);
  // Queued while the handshake waits for this side: the failure's tidy-up drops it.
  const auto queue = session().sender;
  ASSERT_TRUE(queue->offer(R"({"type":"queued.before"})"));
  EXPECT_FALSE(peer_.accept());  // the client refuses the certificate: no hello ever comes
  const bool drained = eventually([&] { return queue->size() == 0; });
  close_computer_session(runtime_, kLinkId);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(drained);
  EXPECT_NE(log.find("[korvanet] computer link Desk Two unavailable: TLS handshake failed: "
                     "Korvanet certificate fingerprint changed\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("tok"), std::string::npos) << log;
  EXPECT_EQ(log.find("wss://"), std::string::npos) << log;
}

TEST_F(LinkSessionTest, APeerSilentDuringTheOpeningCostsOneLimitedAttemptThenTheSessionTriesAgain) {
  namespace ssl = boost::asio::ssl;
  using Socket = boost::asio::ip::tcp::socket;
  const struct {
    const char* what;
    std::function<void(Socket&, ssl::context&)> hold;  // what the peer does before it goes silent
    std::string stage;
  } cases[] = {
      {"no TLS", [](Socket&, ssl::context&) {}, "TLS handshake failed: "},
      {"no upgrade answer",
       [](Socket& socket, ssl::context& tls) {
         ssl::stream<Socket&> stream(socket, tls);
         stream.handshake(ssl::stream_base::server);
         boost::beast::flat_buffer buffer;
         boost::beast::http::request<boost::beast::http::empty_body> request;
         boost::beast::http::read(stream, buffer, request);
       },
       "WebSocket upgrade failed: "},
  };
  for (const auto& c : cases) {
    // Waits long enough for the second attempt: the limit, then the pause.
    testing::TlsWebSocketPeer silent(4180, std::nullopt, std::chrono::seconds(60));
    (*runtime_.links.links->lock())->clear();
    save_link(silent.fingerprint(), silent.address());
    ::testing::internal::CaptureStderr();
    connect_linked_computer(runtime_, kLinkId);
    auto first = silent.accept_tcp();
    ASSERT_TRUE(first) << c.what;
    c.hold(*first, *silent.tls());
    // The session gives up on the silent opening and connects again.
    auto second = silent.accept_tcp();
    close_computer_session(runtime_, kLinkId);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(second) << c.what;
    EXPECT_NE(log.find("[korvanet] computer link Desk Two unavailable: " + c.stage), std::string::npos)
        << c.what << ": " << log;
    EXPECT_FALSE(session_registered()) << c.what;
  }
}

TEST_F(LinkSessionTest, AfterAFailureTextsQueuedDuringThePauseFollowTheNextHello) {
  save_link(peer_.fingerprint(), peer_.address());
  connect_linked_computer(runtime_, kLinkId);
  const auto queue = session().sender;
  ASSERT_TRUE(queue->offer(R"({"type":"queued.before"})"));
  {
    auto dropped = peer_.accept_tcp();  // closed before TLS: the first attempt fails
    ASSERT_TRUE(dropped);
  }
  ASSERT_TRUE(eventually([&] { return queue->size() == 0; }));
  ASSERT_TRUE(queue->offer(R"({"type":"queued.during"})"));

  auto connection = peer_.accept();
  ASSERT_TRUE(connection);
  const auto hello = connection->read_text();
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["type"], "client.hello");
  const auto layout = connection->read_text();
  ASSERT_TRUE(layout);
  EXPECT_EQ(json::parse(*layout)["type"], "computer.layout");
  // The queued text and the first request are both ready at once, in either order.
  std::vector<std::string> types;
  for (int i = 0; i < 2; ++i) {
    const auto text = connection->read_text();
    ASSERT_TRUE(text);
    types.push_back(json::parse(*text)["type"]);
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"computer.displays.get", "queued.during"}));
}

// Serves the session up to its first display request; true once the session is connected.
bool open_link(testing::TlsWebSocketPeerConnection& connection) {
  for (const char* type : {"client.hello", "computer.layout", "computer.displays.get"}) {
    const auto text = connection.read_text();
    if (!text || json::parse(*text)["type"] != type) return false;
  }
  return true;
}

const json kKeyP = {{"type", "computer.key"}, {"key", "p"}, {"keycode", 80}, {"down", true}};

TEST_F(LinkSessionTest, AReleaseFromThePeerEndsOnlyControlThatItsConnectionHolds) {
  auto record = std::make_shared<input_fixtures::RecordedInput>();
  runtime_.input = input_fixtures::recording_input(record);
  // Y, connected inbound, controls as "gy", which the peer of this link now routes.
  (*runtime_.inbound->lock())->insert_or_assign("desk-y", InboundComputer{"Y", "tok-y", "c", one_screen(800, 600)});
  (*runtime_.relay->lock())->insert_or_assign("gy", ComputerRoute{kLinkId, "Gy", one_screen(800, 600), 2});
  ASSERT_TRUE(apply_remote_computer_input(runtime_, "desk-y", "gy", "remote:gy", kKeyP));
  save_link(peer_.fingerprint(), peer_.address());
  connect_linked_computer(runtime_, kLinkId);
  auto connection = peer_.accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(open_link(*connection));

  ASSERT_TRUE(connection->write_text(json{{"type", "computer.control.release"}, {"computerId", "gy"}}.dump()));
  // Handled in order: once the displays that follow are stored, the release has been handled.
  const DisplayTopology peer_screen = one_screen(2560, 1440);
  ASSERT_TRUE(connection->write_text(
      json{{"type", "computer.displays"}, {"topology", display_topology_to_value(peer_screen)}}.dump()));
  const auto display = session().display;
  ASSERT_TRUE(eventually([&] { return **display->lock() == std::optional<DisplayTopology>(peer_screen); }));
  const auto controller = (*runtime_.control->lock())->controller;
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->neighbour, "desk-y");
  EXPECT_TRUE(*runtime_.input->held_input("remote:gy"));
}

TEST_F(LinkSessionTest, ASessionThatStopsOnAPoisonedLockReleasesWhatItsComputerHolds) {
  auto record = std::make_shared<input_fixtures::RecordedInput>();
  runtime_.input = input_fixtures::recording_input(record);
  (*runtime_.relay->lock())->insert_or_assign("far", ComputerRoute{kLinkId, "Far", one_screen(800, 600), 2});
  save_link(peer_.fingerprint(), peer_.address());
  connect_linked_computer(runtime_, kLinkId);
  auto connection = peer_.accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(open_link(*connection));
  ASSERT_TRUE(eventually([&] { return session().connected->load(); }));
  const std::string held = std::string("remote:") + kLinkId;
  ASSERT_TRUE(apply_remote_computer_input(runtime_, kLinkId, kLinkId, held, kKeyP));

  runtime_fixtures::poison(*runtime_.update);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connection->write_text(R"({"type":"computer.peers","peers":[]})"));
  const bool released = eventually([&] { return !*runtime_.input->held_input(held); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(released);
  EXPECT_NE(log.find("computer update lock poisoned"), std::string::npos) << log;
  EXPECT_FALSE((*runtime_.control->lock())->controller.has_value());
  EXPECT_TRUE((*runtime_.relay->lock())->empty());
  EXPECT_FALSE(session().connected->load());
}

TEST_F(LinkSessionTest, TheStartInstallsTheRuntimeAndConnectsEverySavedLink) {
  const StoredComputerLink link{kLinkId, "Desk Two", peer_.address(), peer_.fingerprint(), kLinkToken};
  const auto file = write_computer_links_file(std::vector<StoredComputerLink>{link});
  ASSERT_TRUE(file.has_value()) << file.error();
  std::ofstream(config_.path() / "computer-links.json") << *file;
  auto state = server::build_companion_state({config_.path()});
  ASSERT_TRUE(state.has_value()) << state.error();
  {
    auto s = state->app.state->lock_or_fatal();
    s->paired_devices["phone-token"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    s->paired_devices["link-token"] = security::Device{"l", "Study", "computer", "t", {}, {}, {}};
  }
  bridge::StateRegistry states;
  start_computer_links(*state, states, async_.io());
  const auto connections = states.find<ComputerLinkRuntime>("connections");
  ASSERT_TRUE(connections);
  // The computers paired before the start, whose ids only their hellos will tell.
  EXPECT_EQ(**connections->start_pairings->lock(), std::unordered_set<std::string>{"link-token"});
  {
    auto slot = lock_computer_control(state->app);
    ASSERT_TRUE(slot.has_value()) << slot.error();
    ASSERT_TRUE(**slot);
    EXPECT_EQ((**slot)->sessions, connections->sessions);
  }
  EXPECT_TRUE((*connections->broadcaster->lock())->has_value());

  auto connection = peer_.accept();
  ASSERT_TRUE(connection);
  const auto hello = connection->read_text();
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["type"], "client.hello");
  close_computer_session(*connections, kLinkId);
  EXPECT_TRUE(connection->wait_for_end());
}

}  // namespace
}  // namespace korvanet::computers::link_session_tests

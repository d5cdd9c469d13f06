#include "net/http/http_connection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "common/log_excerpt.hpp"
#include "common/text.hpp"
#include "net/http/local_request_gate.hpp"
#include "net/http/reply_head.hpp"
#include "net/http/upgraded_connection.hpp"

namespace korvanet::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;

struct Peer {
  std::optional<std::string> ip;
  bool loopback = false;
};

Peer peer_of(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  const std::string ip = remote.address().to_string();
  return {ip, is_loopback_peer(ip)};
}

// Path, query and, for an absolute-form target, the authority, each assigned in place.
void split_target(HttpRequest& request) {
  const std::string_view target = request.target;
  request.authority.reset();
  request.query.clear();
  if (!target.starts_with("/")) {
    if (auto absolute = boost::urls::parse_absolute_uri(target)) {
      if (absolute->has_authority()) request.authority = std::string(absolute->encoded_authority());
      const std::string_view path = absolute->encoded_path();
      request.path.assign(path.empty() ? std::string_view("/") : path);
      if (absolute->has_query()) request.query.assign(absolute->encoded_query());
      return;
    }
  }
  const auto question = target.find('?');
  request.path.assign(target.substr(0, question));
  if (question != std::string_view::npos) request.query.assign(target.substr(question + 1));
}

// The value of the first Authorization field as sent, without its leading blanks. The parser drops
// trailing blanks, which would make "Bearer " (an empty token) look like no Bearer value at all.
std::optional<std::string_view> raw_authorization(std::string_view raw_head) {
  bool request_line = true;
  while (!raw_head.empty()) {
    const auto end = raw_head.find('\n');
    std::string_view line = raw_head.substr(0, end);
    raw_head = end == std::string_view::npos ? std::string_view() : raw_head.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (request_line) {
      request_line = line.empty();  // blank lines before the request line are skipped
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !beast::iequals(line.substr(0, colon), "authorization")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return value;
  }
  return std::nullopt;
}

// Reads one request straight into a connection's route input: method, target, version and the
// fields (names lower-cased, values as the parser gives them, the names also as sent), then, once
// told where, the body. The strings and lists are the connection's and keep their storage from one
// request to the next. One reader reads one request (the parser cannot be reused).
class RequestReader final : public http::basic_parser<true> {
 public:
  RequestReader(HttpRequest& request, std::vector<std::string>& names_as_sent)
      : request_(request), names_as_sent_(names_as_sent) {}

  // Where the body goes; until then no body is read.
  void read_body_into(std::string& body) { body_ = &body; }
  std::size_t fields() const { return fields_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       boost::system::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.http_version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    auto& fields = request_.headers;
    if (fields_ == fields.size()) fields.emplace_back();
    if (fields_ == names_as_sent_.size()) names_as_sent_.emplace_back();
    auto& [lower, stored] = fields[fields_];
    lower.assign(name.data(), name.size());
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    stored.assign(value.data(), value.size());
    names_as_sent_[fields_].assign(name.data(), name.size());
    ++fields_;
  }
  void on_header_impl(boost::system::error_code&) override {}
  // As a string body reads it: the declared length reserved, the pieces appended.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) override {
    if (!body_ || !length) return;
    if (*length > body_->max_size()) {
      ec = http::error::buffer_overflow;
      return;
    }
    body_->reserve(beast::detail::clamp(*length));
  }
  std::size_t on_body_impl(beast::string_view piece, boost::system::error_code& ec) override {
    return append(piece, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, boost::system::error_code& ec) override {
    return append(piece, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t append(beast::string_view piece, boost::system::error_code& ec) {
    if (!body_) {
      ec = http::error::unexpected_body;
      return 0;
    }
    if (piece.size() > body_->max_size() - body_->size()) {
      ec = http::error::buffer_overflow;
      return 0;
    }
    body_->append(piece.data(), piece.size());
    return piece.size();
  }

  HttpRequest& request_;
  std::vector<std::string>& names_as_sent_;
  std::string* body_ = nullptr;
  std::size_t fields_ = 0;
};

// What a connection keeps from one request to the next so that a request in the usual shape
// allocates nothing: the route input with its strings and header list, and the names as sent.
struct RequestStore {
  RouteTable::Accepted accepted;
  std::vector<std::string> names_as_sent;
  // A body's storage larger than this is given back after its request rather than kept.
  static constexpr std::size_t kKeptBody = 16 * 1024;

  HttpRequest& request() { return accepted.input.request; }
  const HttpRequest& request() const { return accepted.input.request; }
  // After a request: nothing of it may show in the next one.
  void finish_request() {
    auto& body = request().body;
    if (body.capacity() > kKeptBody) {
      std::string().swap(body);
    } else {
      body.clear();
    }
  }
};

// The first field of that (lower-case) name, as HttpRequest::header, or empty.
std::string_view first_field(const HttpRequest& request, std::string_view lower_name) {
  return request.header(lower_name).value_or(std::string_view());
}

// As the message's own keep_alive(): the tokens of the first Connection field decide.
bool keeps_alive(const HttpRequest& request) {
  const auto connection = request.header("connection");
  if (request.http_version < 11) return connection && http::token_list{*connection}.exists("keep-alive");
  return !connection || !http::token_list{*connection}.exists("close");
}

// Finishes the head read by `reader` into `store`: header list cut to this request's, the target
// split and the Authorization value as sent.
void finish_head(RequestStore& store, const RequestReader& reader, std::string_view raw_head) {
  HttpRequest& request = store.request();
  request.headers.resize(reader.fields());
  store.names_as_sent.resize(reader.fields());
  split_target(request);
  request.body.clear();
  for (auto& [name, value] : request.headers) {
    if (name != "authorization") continue;
    // Only when it is the same field, blanks at its end aside.
    if (const auto raw = raw_authorization(raw_head); raw && trim_spaces_and_tabs(*raw) == value) value.assign(*raw);
    break;
  }
}

// The head of a request that a route takes over, as the WebSocket code reads it.
UpgradeRequest upgrade_request(const RequestStore& store) {
  const HttpRequest& request = store.request();
  UpgradeRequest head;
  head.method_string(request.method);
  head.target(request.target);
  head.version(request.http_version);
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const auto& [name, value] = request.headers[i];
    // The parser's value: an Authorization value as sent loses its trailing blanks again.
    head.insert(store.names_as_sent[i], name == "authorization" ? trim_spaces_and_tabs(value) : value);
  }
  return head;
}

// Writes the answer's head, from `head` (kept by the connection, so reused), and its body in one go.
template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, std::string& head, const HttpReply& reply, unsigned version,
                                  bool keep_alive, bool head_only) {
  head.clear();
  if (!append_reply_head(head, reply, version, keep_alive, head_only)) co_return false;
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head),
                                                     head_only ? asio::const_buffer() : asio::buffer(reply.body)};
  auto [ec, written] = co_await asio::async_write(stream, buffers, kTuple);
  co_return !ec;
}

// Reads one request head into `parser`, keeping its bytes as sent in `raw_head`.
template <class Stream>
asio::awaitable<boost::system::error_code> read_request_head(Stream& stream, beast::flat_buffer& buffer,
                                                             RequestReader& parser, std::string& raw_head) {
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const auto data = buffer.data();
      const std::size_t used = parser.put(data, ec);
      if (!ec && parser.is_header_done()) {
        raw_head.assign(static_cast<const char*>(data.data()), used);
        buffer.consume(used);
        co_return ec;
      }
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
    }
    auto [read_error, read_bytes] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
    if (read_error) co_return read_error;
    buffer.commit(read_bytes);
  }
}

RouteOutcome run_route(const HttpServeContext& context, RouteTable::Accepted& accepted) {
  try {
    return context.table->run_in_place(accepted);
  } catch (const std::exception& e) {
    // The text may quote the request: only a short excerpt is written.
    log_line("[sablecrest] route handler failed: " + log_excerpt(e.what(), 200));
    return HttpReply::empty(500);
  }
}

// A request whose route takes the connection over: the connection leaves the HTTP loop.
struct PendingTakeover {
  UpgradeRequest request;
  ConnectionTakeover takeover;
};

// Lets the registry close the connection from another task while the HTTP loop has it: the close
// is posted to the connection's own executor and finds the stream there only while it is in use.
class ClosableWhileServed {
 public:
  ClosableWhileServed(ConnectionRegistry::Registration* registration, beast::tcp_stream& transport,
                      const asio::any_io_executor& executor) {
    if (!registration) return;
    transport_ = std::make_shared<beast::tcp_stream*>(&transport);
    registration->on_close([executor, transport = transport_] {
      asio::post(executor, [transport] {
        if (*transport) (*transport)->close();
      });
    });
  }
  ClosableWhileServed(const ClosableWhileServed&) = delete;
  ClosableWhileServed& operator=(const ClosableWhileServed&) = delete;
  ~ClosableWhileServed() {
    if (transport_) *transport_ = nullptr;
  }

 private:
  std::shared_ptr<beast::tcp_stream*> transport_;
};

// The request-read deadline without a timer operation per request: a request only notes when it
// must have arrived, and one timer, re-armed when it finds the deadline moved on, closes the
// transport once the deadline passes while a request is still being read. Lives on the
// connection's executor.
class RequestDeadline {
 public:
  using Clock = asio::steady_timer::clock_type;
  RequestDeadline(beast::tcp_stream& transport, const asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor, transport)) {}
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;
  ~RequestDeadline() {
    state_->transport = nullptr;
    state_->timer.cancel();
  }

  // A request is awaited from now on, for at most `limit`.
  void start(Clock::duration limit) {
    state_->deadline = Clock::now() + limit;
    state_->reading = true;
    if (!state_->armed) arm(state_);
  }
  // The request has been read.
  void stop() { state_->reading = false; }

 private:
  struct State {
    State(const asio::any_io_executor& executor, beast::tcp_stream& stream) : timer(executor), transport(&stream) {}
    asio::steady_timer timer;
    beast::tcp_stream* transport;  // null once the connection has left the HTTP loop
    Clock::time_point deadline;
    bool reading = false;
    bool armed = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    state->timer.expires_at(state->deadline);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      state->armed = false;
      if (ec || !state->transport || !state->reading) return;
      if (Clock::now() < state->deadline) {
        arm(state);
        return;
      }
      // As the stream's own timeout does: the pending read ends with an error.
      state->transport->close();
    });
  }

  std::shared_ptr<State> state_;
};

template <class Stream>
asio::awaitable<std::optional<PendingTakeover>> serve_requests(Stream& stream, const Peer& peer,
                                                               const HttpServeContext& context,
                                                               ConnectionRegistry::Registration* registration) {
  beast::flat_buffer buffer;
  std::string raw_head;  // kept between requests, as are the request and the answer's head
  std::string reply_head;
  RequestStore store;
  store.request().peer_ip = peer.ip;
  store.request().peer_is_loopback = peer.loopback;
  auto& transport = beast::get_lowest_layer(stream);
  const auto executor = co_await asio::this_coro::executor;
  const ClosableWhileServed closable(registration, transport, executor);
  // The stream's own deadline (a TLS handshake's) is replaced by the request deadline.
  transport.expires_never();
  RequestDeadline deadline(transport, executor);
  for (;;) {
    store.finish_request();
    // One deadline for the whole request, from waiting for its head to the end of its body.
    deadline.start(context.limits.request_read);
    if (registration && buffer.size() == 0) {
      // Nothing of the next request is here yet: idle until its first bytes arrive.
      registration->mark_idle();
      auto [read_error, read_bytes] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
      if (!registration->mark_busy() || read_error) co_return std::nullopt;
      buffer.commit(read_bytes);
    }
    RequestReader reader(store.request(), store.names_as_sent);
    reader.header_limit(kHeaderLimit);
    reader.body_limit(boost::none);  // each route's own limit is applied below
    auto reading = read_request_head(stream, buffer, reader, raw_head);
    if (const auto read_error = co_await std::move(reading)) co_return std::nullopt;
    finish_head(store, reader, raw_head);
    raw_head.clear();
    const HttpRequest& head = store.request();
    const unsigned version = head.http_version;
    bool keep_alive = keeps_alive(head);
    const bool body_pending = !reader.is_done();
    const bool expects_continue = beast::iequals(first_field(head, "expect"), "100-continue");

    std::optional<HttpReply> reply;
    bool head_only = false;
    auto& accepted = store.accepted;
    if (auto refused = context.table->route_in_place(accepted)) {
      reply = std::move(*refused);
      // The body of a refused request is never read; the connection cannot be reused.
      if (body_pending) keep_alive = false;
    } else {
      head_only = accepted.head_only;
      std::optional<ConcurrencyLimit::Ticket> body_ticket;  // held until the route has parsed the body
      const auto enter_body = [&] {
        auto ticket = ConcurrencyLimit::try_enter(context.bodies, peer.ip.value_or(""));
        if (ticket) body_ticket.emplace(std::move(*ticket));
        return body_ticket.has_value();
      };
      const auto declared_length = reader.content_length();
      // A small declared body costs no more than the connection carrying it; a larger or chunked one takes a slot.
      const bool small_body = declared_length && *declared_length <= kSmallBodyLimit;
      if (accepted.reads_body && declared_length && *declared_length > accepted.body_limit) {
        reply = RouteTable::body_too_large();
        keep_alive = false;
      } else if (accepted.reads_body && body_pending && !small_body && context.bodies && !enter_body()) {
        // Each body in memory may cost its size again once parsed: a few at a time.
        reply = HttpReply::text(503, "Too many requests at once; try again");
        reply->headers.emplace_back("Retry-After", "1");
        keep_alive = false;
      } else if (accepted.reads_body && body_pending) {
        if (expects_continue) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          auto [continue_error, continue_bytes] = co_await http::async_write(stream, go_on, kTuple);
          if (continue_error) co_return std::nullopt;
        }
        reader.read_body_into(store.request().body);
        reader.body_limit(accepted.body_limit);
        auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, reader, kTuple);
        if (body_error == http::error::body_limit) {
          reply = RouteTable::body_too_large();
          keep_alive = false;
        } else if (body_error) {
          co_return std::nullopt;
        }
      } else if (body_pending) {
        keep_alive = false;
      }
      deadline.stop();
      if (!reply) {
        RouteOutcome outcome;
        if (accepted.blocking) {
          outcome = co_await run_blocking([&context, &accepted] { return run_route(context, accepted); });
        } else {
          outcome = run_route(context, accepted);
        }
        if (auto* takeover = std::get_if<ConnectionTakeover>(&outcome)) {
          // A connection asking to be taken over carries no body.
          if (!body_pending) co_return PendingTakeover{upgrade_request(store), std::move(*takeover)};
          reply = HttpReply::empty(400);
          keep_alive = false;
        } else if (auto* dropped = std::get_if<DropConnection>(&outcome)) {
          log_line(dropped->error);
          co_return std::nullopt;
        } else {
          reply = std::move(std::get<HttpReply>(outcome));
        }
      }
    }
    deadline.stop();
    if (!co_await write_reply(stream, reply_head, *reply, version, keep_alive, head_only)) co_return std::nullopt;
    if (!keep_alive) co_return std::nullopt;
  }
}

// Ends a TLS handshake that gave its slot to a newcomer, on the connection's own executor: before
// the peer's first bytes by waking the wait for them, after them by closing the transport under the
// TLS stream. Once the handshake is over it changes nothing.
struct HandshakeEnd {
  explicit HandshakeEnd(const asio::any_io_executor& executor) : silence(executor) {}

  void give_way() {
    silence.cancel();
    if (transport) transport->close();
  }
  asio::steady_timer silence;
  beast::tcp_stream* transport = nullptr;  // while the handshake runs
};

}  // namespace

std::size_t connection_total_for(std::uint64_t descriptor_limit) {
  const std::uint64_t usable =
      descriptor_limit > 2 * kReservedDescriptors ? descriptor_limit - kReservedDescriptors : descriptor_limit / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(usable, kMaxConnectionsTotal));
}

void ConcurrencyLimit::Ticket::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    --owner_->used_;
    auto it = owner_->used_by_key_.find(key_);
    if (it != owner_->used_by_key_.end() && --it->second == 0) owner_->used_by_key_.erase(it);
  }
  owner_.reset();
}

std::optional<ConcurrencyLimit::Ticket> ConcurrencyLimit::try_enter(const std::shared_ptr<ConcurrencyLimit>& self,
                                                                    const std::string& key) {
  std::lock_guard lock(self->mutex_);
  if (self->used_ >= self->limit_) return std::nullopt;
  if (self->per_key_ < self->limit_) {
    auto it = self->used_by_key_.find(key);
    const std::size_t held = it == self->used_by_key_.end() ? 0 : it->second;
    if (held >= self->per_key_) return std::nullopt;
    if (it == self->used_by_key_.end()) it = self->used_by_key_.emplace(key, 0).first;
    ++it->second;
  }
  ++self->used_;
  return Ticket(self, key);
}

std::size_t ConcurrencyLimit::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void PeerConnections::Slot::release() {
  total_.reset();
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    auto it = owner_->open_.find(peer_);
    if (it != owner_->open_.end() && --it->second == 0) owner_->open_.erase(it);
  }
  owner_.reset();
}

bool PeerConnections::may_log(const std::string& key, Clock::time_point now) {
  constexpr auto kQuiet = std::chrono::minutes(1);
  constexpr std::size_t kRemembered = 4096;
  auto it = logged_.find(key);
  if (it != logged_.end()) {
    if (now - it->second < kQuiet) return false;
    it->second = now;
    return true;
  }
  if (logged_.size() >= kRemembered) {
    // Swept at most once per expiring entry, not on every refusal while it stays full.
    if (now < next_sweep_) return false;
    std::erase_if(logged_, [&](const auto& e) { return now - e.second >= kQuiet; });
    if (logged_.size() >= kRemembered) {
      // Still full: that many addresses were refused within a minute; the rest go unnamed.
      const auto oldest = std::min_element(logged_.begin(), logged_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      next_sweep_ = oldest->second + kQuiet;
      return false;
    }
  }
  logged_.emplace(key, now);
  return true;
}

std::optional<PeerConnections::Slot> PeerConnections::acquire(const std::shared_ptr<PeerConnections>& self,
                                                              const std::string& peer, Clock::time_point now) {
  std::optional<std::string> line;
  std::optional<Slot> slot;
  ConnectionRegistry::Closed closed;
  {
    std::lock_guard lock(self->mutex_);
    auto it = self->open_.find(peer);
    const std::size_t open = it == self->open_.end() ? 0 : it->second;
    if (open >= self->per_peer_) {
      if (self->may_log(peer, now)) {
        line = "[sablecrest] " + self->listener_ + " listener: " + peer + " holds " + std::to_string(open) +
               " connections; closing its new ones";
      }
    } else {
      std::optional<ConnectionRegistry::Registration> total =
          self->total_ ? ConnectionRegistry::enter(self->total_, peer, &closed) : std::nullopt;
      if (self->total_ && !total) {
        if (self->may_log("", now)) {
          line = "[sablecrest] " + self->listener_ + " listener: " + std::to_string(self->total_->bound()) +
                 " connections open in all; closing new ones";
        }
      } else {
        // Not an address: logged apart from the refusals.
        if (closed.count > 0 && self->may_log("idle", now)) {
          line = "[sablecrest] " + self->listener_ + " listener: near " + std::to_string(self->total_->bound()) +
                 " connections open in all; closing the oldest idle one of " + closed.peer + ", which holds " +
                 std::to_string(closed.held);
        }
        if (it == self->open_.end()) it = self->open_.emplace(peer, 0).first;
        ++it->second;
        slot.emplace(self, peer, std::move(total));
      }
    }
  }
  if (line) log_line(*line);
  return slot;
}

std::size_t PeerConnections::open_of(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(peer);
  return it == open_.end() ? 0 : it->second;
}

std::optional<std::optional<PeerConnections::Slot>> admit_connection(const HttpServeContext& context,
                                                                     const asio::ip::tcp::socket& socket) {
  if (!context.peers) return std::optional<PeerConnections::Slot>();
  auto slot = PeerConnections::acquire(context.peers, peer_of(socket).ip.value_or(""));
  if (!slot) return std::nullopt;
  return std::optional<PeerConnections::Slot>(std::move(slot));
}

// As a parameter the slot lives in the coroutine frame, so it is held to the end.
asio::awaitable<void> serve_plain_connection(asio::ip::tcp::socket socket, HttpServeContext context,
                                             std::optional<PeerConnections::Slot> slot) {
  const Peer peer = peer_of(socket);
  beast::tcp_stream stream(std::move(socket));
  auto takeover = co_await serve_requests(stream, peer, context, slot ? slot->registration() : nullptr);
  if (takeover) {
    auto connection = std::make_unique<UpgradedConnection>(UpgradedConnection{
        std::variant<PlainStream, TlsStream>(std::in_place_index<0>, std::move(stream)), std::move(takeover->request)});
    auto serving = takeover->takeover.run(std::move(connection));
    co_await std::move(serving);
    co_return;  // the slot goes with the session
  }
  boost::system::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serve_plain_connection(asio::ip::tcp::socket socket, HttpServeContext context) {
  auto slot = admit_connection(context, socket);
  if (!slot) co_return;  // the socket closes with this frame
  auto serving = serve_plain_connection(std::move(socket), std::move(context), std::move(*slot));
  co_await std::move(serving);
}

asio::awaitable<void> serve_tls_connection(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                           HttpServeContext context, std::optional<PeerConnections::Slot> slot) {
  using namespace asio::experimental::awaitable_operators;
  const Peer peer = peer_of(socket);
  // The task runs on a strand of its own, so the timer and the transport are only touched there.
  const auto executor = co_await asio::this_coro::executor;
  auto ending = std::make_shared<HandshakeEnd>(executor);
  std::optional<HandshakeSlots::Ticket> handshake =
      context.handshakes ? HandshakeSlots::try_enter(context.handshakes, peer.ip.value_or(""),
                                                     [executor, weak = std::weak_ptr<HandshakeEnd>(ending)] {
                                                       asio::post(executor, [weak] {
                                                         if (auto end = weak.lock()) end->give_way();
                                                       });
                                                     })
                         : std::nullopt;
  if (context.handshakes && !handshake) co_return;
  // Stalled peers filling the slots are let go sooner; a real client finishes well within either.
  const bool busy = context.handshakes && 2 * context.handshakes->in_use() > context.handshakes->limit();
  const auto limit = busy ? context.limits.tls_handshake_when_busy : context.limits.tls_handshake;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // No TLS state is made before the ClientHello's first bytes.
  ending->silence.expires_at(deadline);
  auto first_bytes = socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple) || ending->silence.async_wait(kTuple);
  const auto spoke = co_await std::move(first_bytes);
  if (spoke.index() != 0 || std::get<0>(std::get<0>(spoke))) co_return;
  if (handshake && !handshake->mark_started()) co_return;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_at(deadline);
  ending->transport = &beast::get_lowest_layer(stream);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  ending->transport = nullptr;
  handshake.reset();
  if (handshake_error) co_return;
  auto takeover = co_await serve_requests(stream, peer, context, slot ? slot->registration() : nullptr);
  if (takeover) {
    auto connection = std::make_unique<UpgradedConnection>(UpgradedConnection{
        std::variant<PlainStream, TlsStream>(std::in_place_index<1>, std::move(stream)), std::move(takeover->request)});
    auto serving = takeover->takeover.run(std::move(connection));
    co_await std::move(serving);
    co_return;
  }
  // A peer that never answers the close_notify must not hold the task.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  auto [shutdown_error] = co_await stream.async_shutdown(kTuple);
  (void)shutdown_error;
}

}  // namespace korvanet::server

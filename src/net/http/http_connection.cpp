#include "net/http/http_connection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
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

// Path, query and, for an absolute-form target, the authority.
void split_target(std::string_view target, HttpRequest& request) {
  request.target = std::string(target);
  if (!target.starts_with("/")) {
    if (auto absolute = boost::urls::parse_absolute_uri(target)) {
      if (absolute->has_authority()) request.authority = std::string(absolute->encoded_authority());
      const std::string_view path = absolute->encoded_path();
      request.path = path.empty() ? "/" : std::string(path);
      if (absolute->has_query()) request.query = std::string(absolute->encoded_query());
      return;
    }
  }
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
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

HttpRequest request_head(const http::request_parser<http::empty_body>::value_type& head, const Peer& peer,
                         std::string_view raw_head) {
  HttpRequest request;
  request.method = std::string(head.method_string());
  request.http_version = head.version();
  split_target(head.target(), request);
  for (const auto& field : head) {
    request.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
  }
  for (auto& [name, value] : request.headers) {
    if (name != "authorization") continue;
    // Only when it is the same field, blanks at its end aside.
    if (const auto raw = raw_authorization(raw_head); raw && trim_spaces_and_tabs(*raw) == value)
      value = std::string(*raw);
    break;
  }
  request.peer_ip = peer.ip;
  request.peer_is_loopback = peer.loopback;
  return request;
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
                                                             http::request_parser<http::empty_body>& parser,
                                                             std::string& raw_head) {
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

RouteOutcome run_route(const HttpServeContext& context, RouteTable::Accepted accepted, std::string body) {
  try {
    return context.table->run(std::move(accepted), std::move(body));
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

template <class Stream>
asio::awaitable<std::optional<PendingTakeover>> serve_requests(Stream& stream, const Peer& peer,
                                                               const HttpServeContext& context,
                                                               ConnectionRegistry::Registration* registration) {
  beast::flat_buffer buffer;
  std::string raw_head;  // kept between requests, as is the answer's head
  std::string reply_head;
  auto& transport = beast::get_lowest_layer(stream);
  const ClosableWhileServed closable(registration, transport, co_await asio::this_coro::executor);
  for (;;) {
    // One deadline for the whole request, from waiting for its head to the end of its body.
    transport.expires_after(context.limits.request_read);
    if (registration && buffer.size() == 0) {
      // Nothing of the next request is here yet: idle until its first bytes arrive.
      registration->mark_idle();
      auto [read_error, read_bytes] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
      if (!registration->mark_busy() || read_error) co_return std::nullopt;
      buffer.commit(read_bytes);
    }
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    head_parser.body_limit(boost::none);  // each route's own limit is applied below
    auto reading = read_request_head(stream, buffer, head_parser, raw_head);
    if (const auto read_error = co_await std::move(reading)) co_return std::nullopt;
    const auto& head = head_parser.get();
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool body_pending = !head_parser.is_done();
    const bool expects_continue = beast::iequals(head[http::field::expect], "100-continue");
    HttpRequest request = request_head(head, peer, raw_head);
    raw_head.clear();

    std::optional<HttpReply> reply;
    bool head_only = false;
    auto decision = context.table->route(std::move(request));
    if (auto* refused = std::get_if<HttpReply>(&decision)) {
      reply = std::move(*refused);
      // The body of a refused request is never read; the connection cannot be reused.
      if (body_pending) keep_alive = false;
    } else {
      auto& accepted = std::get<RouteTable::Accepted>(decision);
      head_only = accepted.head_only;
      std::string body;
      std::optional<ConcurrencyLimit::Ticket> body_ticket;  // held until the route has parsed the body
      const auto enter_body = [&] {
        auto ticket = ConcurrencyLimit::try_enter(context.bodies, peer.ip.value_or(""));
        if (ticket) body_ticket.emplace(std::move(*ticket));
        return body_ticket.has_value();
      };
      const auto declared_length = head_parser.content_length();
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
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(accepted.body_limit);
        auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, body_parser, kTuple);
        if (body_error == http::error::body_limit) {
          reply = RouteTable::body_too_large();
          keep_alive = false;
        } else if (body_error) {
          co_return std::nullopt;
        } else {
          body = std::move(body_parser.get().body());
        }
      } else if (body_pending) {
        keep_alive = false;
      }
      transport.expires_never();
      if (!reply) {
        RouteOutcome outcome;
        if (accepted.blocking) {
          outcome = co_await run_blocking(
              [&context, &accepted, &body] { return run_route(context, std::move(accepted), std::move(body)); });
        } else {
          outcome = run_route(context, std::move(accepted), std::move(body));
        }
        if (auto* takeover = std::get_if<ConnectionTakeover>(&outcome)) {
          // A connection asking to be taken over carries no body.
          if (!body_pending) co_return PendingTakeover{head_parser.release(), std::move(*takeover)};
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
    transport.expires_never();
    if (!co_await write_reply(stream, reply_head, *reply, version, keep_alive, head_only)) co_return std::nullopt;
    if (!keep_alive) co_return std::nullopt;
  }
}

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
  const Peer peer = peer_of(socket);
  std::optional<ConcurrencyLimit::Ticket> handshake =
      context.handshakes ? ConcurrencyLimit::try_enter(context.handshakes, peer.ip.value_or("")) : std::nullopt;
  if (context.handshakes && !handshake) co_return;
  // Silent peers filling the slots are let go sooner; a real client finishes well within either.
  const bool busy = context.handshakes && 2 * context.handshakes->in_use() > context.handshakes->limit();
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(busy ? context.limits.tls_handshake_when_busy
                                                     : context.limits.tls_handshake);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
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

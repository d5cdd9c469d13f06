#include "discovery/mdns.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "platform/named_thread.hpp"
#include "platform/network.hpp"

namespace korvanet::server::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHostTtl = 120;    // SRV and A
constexpr std::uint32_t kOtherTtl = 4500;  // PTR and TXT
constexpr std::uint32_t kLegacyTtl = 10;   // answers to one-shot queriers
constexpr std::size_t kMaxDatagram = 9000;
constexpr int kMaxConsecutiveFailures = 64;

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");
const Name kServiceEnumeration = name_from_dotted("_services._dns-sd._udp.local.");

Name concat(Name head, const Name& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// IPv4 addresses of the named adapters (all adapters when none are named), loopback left out.
std::vector<Ipv4> interface_addresses(const std::vector<std::string>& adapters) {
  std::vector<Ipv4> out;
  auto listed = platform::adapter_addresses();
  if (!listed) return out;
  for (const auto& a : *listed) {
    if (!a.ipv4) continue;
    if (!adapters.empty() && std::find(adapters.begin(), adapters.end(), a.adapter) == adapters.end()) continue;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(a.address, ec);
    if (ec || address.is_loopback() || address.is_unspecified()) continue;
    const Ipv4 bytes = address.to_bytes();
    if (std::find(out.begin(), out.end(), bytes) == out.end()) out.push_back(bytes);
  }
  return out;
}

Result<udp::socket> open_mdns_socket(asio::io_context& io) {
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
  if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return fail(ec.message());
  return socket;
}

// Joins the group on each address; the addresses where that worked.
std::vector<Ipv4> join_group(udp::socket& socket, const std::vector<Ipv4>& addresses) {
  std::vector<Ipv4> joined;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    socket.set_option(asio::ip::multicast::join_group(kGroup, asio::ip::address_v4(a)), ec);
    if (!ec) joined.push_back(a);
  }
  return joined;
}

// Sends one datagram to the group through each interface; failures are dropped.
void send_to_group(udp::socket& socket, const std::vector<std::uint8_t>& bytes, const std::vector<Ipv4>& interfaces) {
  const udp::endpoint group(kGroup, kMdnsPort);
  for (const auto& a : interfaces) {
    boost::system::error_code ec;
    socket.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4(a)), ec);
    if (!ec) socket.send_to(asio::buffer(bytes), group, 0, ec);
  }
}

bool type_matches(std::uint16_t asked, std::uint16_t type) { return asked == type || asked == kTypeAny; }

void add_unique(std::vector<Record>& out, const Record& r) {
  if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
}

}  // namespace

Result<std::vector<Record>> service_records(const ServiceDescription& service, const std::vector<Ipv4>& addresses) {
  if (service.instance.empty()) return fail("service instance name is empty");
  const Name type = name_from_dotted(service.service_type);
  const Name instance = concat({service.instance}, type);
  const Name host = name_from_dotted(service.host_name);
  std::vector<Record> records;
  records.push_back({type, kTypePtr, kClassIn, false, kOtherTtl, PtrData{instance}});
  records.push_back({instance, kTypeSrv, kClassIn, true, kHostTtl, SrvData{0, 0, service.port, host}});
  records.push_back({instance, kTypeTxt, kClassIn, true, kOtherTtl, txt_from_properties(service.txt)});
  for (const auto& a : addresses) records.push_back({host, kTypeA, kClassIn, true, kHostTtl, AData{a}});
  // A message with every record must encode: this checks label, name and TXT limits at once.
  Message probe;
  probe.answers = records;
  probe.answers.push_back({kServiceEnumeration, kTypePtr, kClassIn, false, kOtherTtl, PtrData{type}});
  if (auto encoded = encode_message(probe); !encoded) return fail(encoded.error());
  return records;
}

Message answer_query(const Message& query, const std::vector<Record>& records, const Name& service_type) {
  Message out;
  out.flags = kFlagResponse | kFlagAuthoritative;
  if (query.is_response()) return out;
  bool want_service_extras = false;
  std::vector<Name> want_host_addresses;
  for (const auto& q : query.questions) {
    if (q.qclass != kClassIn && q.qclass != kTypeAny) continue;
    if (type_matches(q.type, kTypePtr) && names_equal(q.name, kServiceEnumeration)) {
      out.answers.push_back({kServiceEnumeration, kTypePtr, kClassIn, false, kOtherTtl, PtrData{service_type}});
    }
    for (const auto& r : records) {
      if (!names_equal(q.name, r.name) || !type_matches(q.type, r.type)) continue;
      add_unique(out.answers, r);
      if (r.type == kTypePtr) want_service_extras = true;
      if (r.type == kTypeSrv) want_host_addresses.push_back(std::get<SrvData>(r.data).target);
    }
  }
  if (out.answers.empty()) return out;
  for (const auto& r : records) {
    const bool extra = (want_service_extras && r.type != kTypePtr) ||
                       (r.type == kTypeA && std::any_of(want_host_addresses.begin(), want_host_addresses.end(),
                                                        [&](const Name& h) { return names_equal(h, r.name); }));
    if (extra && std::find(out.answers.begin(), out.answers.end(), r) == out.answers.end()) {
      add_unique(out.additionals, r);
    }
  }
  return out;
}

struct Responder::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  udp::socket socket{io};
  std::thread thread;
  std::vector<std::string> adapters;
  std::optional<ServiceDescription> service;
  std::vector<Record> records;  // read only on the responder thread once registered
  Name service_type;
  std::vector<Ipv4> interfaces;
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  udp::endpoint sender;
  asio::steady_timer announce_timer{io};
  bool registered = false;
  int failures = 0;

  void announce(const std::vector<Record>& what) {
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers = what;
    if (auto bytes = encode_message(m)) send_to_group(socket, *bytes, interfaces);
  }

  void receive() {
    socket.async_receive_from(asio::buffer(buffer), sender, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) return;
      if (ec == asio::error::message_size) {
        failures = 0;  // oversize datagram: dropped
      } else if (ec) {
        // One failed datagram never ends the responder; an error that never clears does.
        if (++failures >= kMaxConsecutiveFailures) {
          log_line("[sablecrest] mDNS responder stopped answering: " + ec.message());
          return;
        }
        log_line("[sablecrest] mDNS receive failed: " + ec.message());
      } else {
        failures = 0;
        handle(std::span(buffer.data(), n));
      }
      receive();
    });
  }

  void handle(std::span<const std::uint8_t> datagram) {
    auto query = decode_message(datagram);
    if (!query || query->is_response()) return;
    Message reply = answer_query(*query, records, service_type);
    if (reply.answers.empty()) return;
    if (sender.port() != kMdnsPort) {
      // A one-shot querier: answer it directly, echoing its id and questions.
      reply.id = query->id;
      reply.questions = query->questions;
      for (auto* section : {&reply.answers, &reply.additionals}) {
        for (auto& r : *section) {
          r.ttl = std::min(r.ttl, kLegacyTtl);
          r.cache_flush = false;
        }
      }
      if (auto bytes = encode_message(reply)) {
        boost::system::error_code ec;
        socket.send_to(asio::buffer(*bytes), sender, 0, ec);
      }
      return;
    }
    if (auto bytes = encode_message(reply)) send_to_group(socket, *bytes, interfaces);
  }

  std::vector<Record> goodbyes() const {
    std::vector<Record> out = records;
    for (auto& r : out) r.ttl = 0;
    return out;
  }
};

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Responder>> Responder::start() {
  auto impl = std::make_unique<Impl>();
  auto socket = open_mdns_socket(impl->io);
  if (!socket) return fail(socket.error());
  impl->socket = std::move(*socket);
  Impl* raw = impl.get();
  auto thread = platform::spawn_named_thread("korvanet-mdns", [raw] { raw->io.run(); });
  if (!thread) return fail(thread.error());
  impl->thread = std::move(*thread);
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

Responder::~Responder() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    if (impl_->registered) impl_->announce(impl_->goodbyes());
    boost::system::error_code ec;
    impl_->announce_timer.cancel();
    impl_->socket.close(ec);
    done.set_value();
  });
  done.get_future().wait();
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

void Responder::restrict_interfaces(std::vector<std::string> adapter_names) {
  impl_->adapters = std::move(adapter_names);
}

Status Responder::configure(const ServiceDescription& service) {
  auto records = service_records(service, {});
  if (!records) return fail(records.error());
  impl_->service = service;
  return {};
}

Status Responder::register_service() {
  if (!impl_->service) return fail("no service configured");
  const auto addresses = interface_addresses(impl_->adapters);
  if (addresses.empty()) return fail("no IPv4 address on the advertised interfaces");
  auto records = service_records(*impl_->service, addresses);
  if (!records) return fail(records.error());
  std::promise<Status> joined;
  asio::post(impl_->io, [this, addresses, records = std::move(*records), &joined]() mutable {
    impl_->interfaces = join_group(impl_->socket, addresses);
    if (impl_->interfaces.empty()) {
      joined.set_value(fail("joining the mDNS group failed on every interface"));
      return;
    }
    impl_->records = std::move(records);
    impl_->service_type = name_from_dotted(impl_->service->service_type);
    impl_->registered = true;
    impl_->receive();
    // Announced twice, one second apart (RFC 6762 section 8.3).
    impl_->announce(impl_->records);
    impl_->announce_timer.expires_after(1s);
    impl_->announce_timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) impl_->announce(impl_->records);
    });
    joined.set_value({});
  });
  return joined.get_future().get();
}

namespace {

struct InstanceState {
  Name name;
  std::optional<SrvData> srv;
  std::optional<TxtData> txt;
  std::optional<ResolvedService> last_reported;
};

std::string key_of(const Name& name) { return ascii_lower(dotted(name)); }

class Browser {
 public:
  Browser(udp::socket& socket, std::vector<Ipv4> interfaces, Name type,
          const std::function<void(const ResolvedService&)>& on_resolved)
      : socket_(socket), interfaces_(std::move(interfaces)), type_(std::move(type)), on_resolved_(on_resolved) {}

  void query(std::vector<Question> questions) {
    Message m;
    m.questions = std::move(questions);
    if (auto bytes = encode_message(m)) send_to_group(socket_, *bytes, interfaces_);
  }

  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
      if (!ec) {
        failures_ = 0;
        handle(std::span(buffer_.data(), n));
      } else if (ec != asio::error::message_size && ++failures_ >= kMaxConsecutiveFailures) {
        return;  // the rest of the browse goes without answers
      }
      receive();
    });
  }

 private:
  void handle(std::span<const std::uint8_t> datagram) {
    auto message = decode_message(datagram);
    if (!message || !message->is_response()) return;
    for (const auto* section : {&message->answers, &message->additionals}) {
      for (const auto& r : *section) absorb(r);
    }
    resolve_known();
  }

  void absorb(const Record& r) {
    if (r.ttl == 0) return;  // goodbyes do not resolve anything
    if (r.type == kTypePtr && names_equal(r.name, type_)) {
      const Name& instance = std::get<PtrData>(r.data).target;
      auto& state = instances_[key_of(instance)];
      state.name = instance;
    } else if (r.type == kTypeSrv) {
      pending_srv_[key_of(r.name)] = std::get<SrvData>(r.data);
    } else if (r.type == kTypeTxt) {
      pending_txt_[key_of(r.name)] = std::get<TxtData>(r.data);
    } else if (r.type == kTypeA) {
      auto& list = hosts_[key_of(r.name)];
      const Ipv4 a = std::get<AData>(r.data).address;
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
  }

  void resolve_known() {
    std::vector<Question> follow_up;
    for (auto& [key, state] : instances_) {
      if (auto it = pending_srv_.find(key); it != pending_srv_.end()) state.srv = it->second;
      if (auto it = pending_txt_.find(key); it != pending_txt_.end()) state.txt = it->second;
      if (!state.srv || !state.txt) {
        ask(follow_up, state.name, kTypeSrv);
        ask(follow_up, state.name, kTypeTxt);
        continue;
      }
      auto host = hosts_.find(key_of(state.srv->target));
      if (host == hosts_.end() || host->second.empty()) {
        ask(follow_up, state.srv->target, kTypeA);
        continue;
      }
      ResolvedService resolved{dotted(state.name), state.srv->port, *state.txt, host->second};
      const bool changed = !state.last_reported || state.last_reported->port != resolved.port ||
                           state.last_reported->txt != resolved.txt ||
                           state.last_reported->addresses != resolved.addresses;
      if (!changed) continue;
      state.last_reported = resolved;
      on_resolved_(resolved);
    }
    if (!follow_up.empty()) query(std::move(follow_up));
  }

  // Each missing record is asked for at most once a second.
  void ask(std::vector<Question>& out, const Name& name, std::uint16_t type) {
    const auto now = std::chrono::steady_clock::now();
    auto& last = asked_[key_of(name) + "#" + std::to_string(type)];
    if (last != std::chrono::steady_clock::time_point{} && now - last < 1s) return;
    last = now;
    out.push_back({name, type, kClassIn, false});
  }

  udp::socket& socket_;
  std::vector<Ipv4> interfaces_;
  Name type_;
  const std::function<void(const ResolvedService&)>& on_resolved_;
  std::array<std::uint8_t, kMaxDatagram> buffer_{};
  udp::endpoint sender_;
  std::map<std::string, InstanceState> instances_;
  std::map<std::string, SrvData> pending_srv_;
  std::map<std::string, TxtData> pending_txt_;
  std::map<std::string, std::vector<Ipv4>> hosts_;
  std::map<std::string, std::chrono::steady_clock::time_point> asked_;
  int failures_ = 0;
};

}  // namespace

Status browse(std::string_view service_type, std::chrono::milliseconds duration,
              const std::function<void(const ResolvedService&)>& on_resolved) {
  asio::io_context io;
  auto socket = open_mdns_socket(io);
  if (!socket) return fail(socket.error());
  const auto interfaces = join_group(*socket, interface_addresses({}));
  if (interfaces.empty()) return fail("no IPv4 interface can join the mDNS group");
  Browser browser(*socket, interfaces, name_from_dotted(service_type), on_resolved);
  browser.receive();

  // The question is repeated each second: a single multicast datagram may be lost.
  const Name type = name_from_dotted(service_type);
  asio::steady_timer requery(io);
  // Set by the deadline: a requery whose wait had already completed when it was cancelled must not
  // arm the timer again, or the browse never ends.
  bool done = false;
  std::function<void(boost::system::error_code)> ask = [&](boost::system::error_code ec) {
    if (ec || done) return;
    browser.query({{type, kTypePtr, kClassIn, false}});
    requery.expires_after(1s);
    requery.async_wait(ask);
  };
  ask({});
  asio::steady_timer deadline(io, duration);
  deadline.async_wait([&](boost::system::error_code) {
    done = true;
    requery.cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  io.run();
  return {};
}

}  // namespace korvanet::server::mdns

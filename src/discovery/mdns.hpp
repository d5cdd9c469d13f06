// A small multicast DNS responder and browser (RFC 6762 and 6763, IPv4): answers PTR, SRV, TXT
// and A questions for the services it registers, announces them at registration and says
// goodbye when released; the browser resolves the instances of one service type. No probing,
// no known-answer suppression: enough for a handful of desktops on one network.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "protocol/mdns_message.hpp"

namespace korvanet::server::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
using Ipv4 = std::array<std::uint8_t, 4>;

struct ServiceDescription {
  std::string instance;      // one label, may hold spaces and dots
  std::string service_type;  // dotted, "_name._tcp.local."
  std::string host_name;     // dotted, "host.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in this order
};

// The records that announce `service` on `addresses`: PTR, SRV, TXT, then one A per address.
// Fails when a name or TXT string does not fit DNS limits.
Result<std::vector<Record>> service_records(const ServiceDescription& service, const std::vector<Ipv4>& addresses);

// The answers a responder owning `records` gives to `query`: first the answers, then additional
// records (SRV, TXT and A of an answered PTR; A of an answered SRV). Empty when nothing matches.
Message answer_query(const Message& query, const std::vector<Record>& records, const Name& service_type);

// A responder with its own thread. Released by its destructor, which sends the goodbyes.
class Responder {
 public:
  // Binds UDP 5353 (shared with other mDNS stacks on this machine).
  static Result<std::unique_ptr<Responder>> start();
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Adapters to announce on, by name; empty: every adapter with an IPv4 address. Their IPv4
  // addresses are published as the service's A records.
  void restrict_interfaces(std::vector<std::string> adapter_names);
  // Validates the service; done before registering.
  Status configure(const ServiceDescription& service);
  // Joins the mDNS group on the interfaces, announces the service and starts answering.
  Status register_service();

  struct Impl;

 private:
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ResolvedService {
  std::string full_name;  // "<instance>.<service type>" with the final dot
  std::uint16_t port = 0;
  TxtData txt;
  std::vector<Ipv4> addresses;
};

// Queries `service_type` on every IPv4 interface for `duration`, calling `on_resolved` (on the
// calling thread) whenever an instance becomes resolved or its data changes. Blocks for the whole
// duration. Fails when no socket or interface can be used.
Status browse(std::string_view service_type, std::chrono::milliseconds duration,
              const std::function<void(const ResolvedService&)>& on_resolved);

}  // namespace korvanet::server::mdns

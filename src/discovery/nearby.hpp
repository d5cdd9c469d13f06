// Nearby desktops: this desktop's mDNS advertisement while the server runs on its default port,
// and the browse that finds other desktops to link, with its checks, merge and address pick.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "discovery/computer_link_summary.hpp"
#include "discovery/mdns.hpp"
#include "hub/endpoints.hpp"

namespace korvanet::server {

inline constexpr std::string_view kNearbyServiceType = "_sablecrest._tcp.local.";
inline constexpr std::string_view kNearbyProtocolVersion = "3";
inline constexpr std::uint16_t kNearbyServicePort = 4177;
inline constexpr std::string_view kNearbyTlsPort = "4180";
inline constexpr std::chrono::milliseconds kNearbyBrowseTime{3000};

// The running advertisement; releasing it withdraws the service.
using MdnsHandle = std::unique_ptr<mdns::Responder>;

// Whether the server advertises: only on main port 4177 and a listening address that is not
// loopback (127.x.x.x or ::1).
bool should_advertise_mdns(std::string_view listen_ip, std::uint16_t main_port);

// The adapters to announce on: those of the endpoints that are not virtual; when all are
// virtual, the first endpoint's adapter; when there is none, no restriction (empty).
std::vector<std::string> advertised_interfaces(const std::vector<ConnectionEndpoint>& endpoints);

// The service this desktop advertises.
mdns::ServiceDescription nearby_service(std::string_view desktop_id, std::string desktop_name, std::string fingerprint);

// Starts the responder and registers this desktop under `desktop_id`; none after one
// "[sablecrest] " line on failure.
MdnsHandle advertise_mdns(std::string_view desktop_id);

bool fingerprint_eq_ignore_case(std::string_view a, std::string_view b);

struct NearbyEntry {
  std::string name;                   // at most 120 characters
  std::string fingerprint;            // upper case
  std::set<std::uint32_t> addresses;  // private IPv4, as numbers in host order
};
using NearbyTable = std::map<std::string, NearbyEntry>;  // by computer id

// Checks one resolved answer and merges it into the table; answers that fail a check change
// nothing. The first fingerprint seen for an id wins.
void merge_nearby_answer(NearbyTable& table, const mdns::ResolvedService& answer, std::string_view own_id);

// A connect-time probe of the address (host-order number) and port: a duration, or none when the
// address does not answer.
using LatencyProbe = std::function<std::optional<std::chrono::nanoseconds>(std::uint32_t address, std::uint16_t port)>;

inline constexpr std::chrono::milliseconds kProbeAttemptLimit{120};

// Three TCP connection attempts in a row, each given 120 ms and closed at once; a failed one counts
// as 120 ms. The slowest of the three, or none when all three failed. Blocks up to 360 ms: run it
// on the blocking pool. Ranks the nearby desktops' addresses and the addresses pairing keeps.
std::optional<std::chrono::nanoseconds> probe_connect_latency(const boost::asio::ip::address_v4& address,
                                                              std::uint16_t port);
// The same three attempts, each to its own endpoint.
std::optional<std::chrono::nanoseconds> slowest_connect_time(
    const std::array<boost::asio::ip::tcp::endpoint, 3>& attempts);
// probe_connect_latency as a LatencyProbe.
std::optional<std::chrono::nanoseconds> probe_connect_latency_of(std::uint32_t address, std::uint16_t port);

// The entry with its quickest answering address (ties by address number), or none.
std::optional<ComputerLinkSummary> summarize_nearby_computer(const std::string& id, const NearbyEntry& entry,
                                                             const LatencyProbe& probe);

// Every entry that answers, sorted by name (byte order, stable).
std::vector<ComputerLinkSummary> summarize_nearby_table(const NearbyTable& table, const LatencyProbe& probe);

// The browse without its outside sources, for tests and the blocking pool alike.
struct NearbyBrowseSources {
  std::string own_id;
  std::chrono::milliseconds duration = kNearbyBrowseTime;
  LatencyProbe probe = probe_connect_latency_of;
};

// Blocks about three seconds plus the address checks; run it on the blocking pool. The computers
// sorted by name (byte order), or the responder's error text.
Result<std::vector<ComputerLinkSummary>> browse_nearby_computers(const NearbyBrowseSources& sources);

}  // namespace korvanet::server

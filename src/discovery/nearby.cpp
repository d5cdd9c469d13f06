#include "discovery/nearby.hpp"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/diagnostics.hpp"
#include "platform/config_dir.hpp"
#include "security/transport_identity.hpp"

namespace korvanet::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxNameCharacters = 120;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kFingerprintLength = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}

bool is_private_ipv4(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::size_t character_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `limit` characters (UTF-8 sequences) of `s`.
std::string first_characters(std::string_view s, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == limit) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

std::string_view trim_white(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

std::uint32_t to_number(const mdns::Ipv4& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

std::string dotted_quad(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

}  // namespace

nlohmann::ordered_json to_json_value(const ComputerLinkSummary& s) {
  return {{"id", s.id}, {"name", s.name}, {"address", s.address}, {"fingerprint", s.fingerprint}};
}

bool should_advertise_mdns(std::string_view listen_ip, std::uint16_t main_port) {
  if (main_port != kNearbyServicePort) return false;
  std::string_view ip = listen_ip;
  if (ip.starts_with('[') && ip.ends_with(']')) ip = ip.substr(1, ip.size() - 2);
  return !ip.starts_with("127") && ip != "::1";
}

std::vector<std::string> advertised_interfaces(const std::vector<ConnectionEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) {
    if (is_virtual_interface(e.interface_name)) continue;
    if (std::find(out.begin(), out.end(), e.interface_name) == out.end()) out.push_back(e.interface_name);
  }
  if (out.empty() && !endpoints.empty()) out.push_back(endpoints.front().interface_name);
  return out;
}

mdns::ServiceDescription nearby_service(std::string_view desktop_id, std::string desktop_name,
                                        std::string fingerprint) {
  mdns::ServiceDescription service;
  service.instance = std::move(desktop_name);
  service.service_type = std::string(kNearbyServiceType);
  service.host_name = "sablecrest-" + std::string(desktop_id.substr(0, 8)) + ".local.";
  service.port = kNearbyServicePort;
  service.txt = {{"id", std::string(desktop_id)},
                 {"version", std::string(kNearbyProtocolVersion)},
                 {"tls", std::string(kNearbyTlsPort)},
                 {"fp", std::move(fingerprint)}};
  return service;
}

MdnsHandle advertise_mdns(std::string_view desktop_id) {
  auto responder = mdns::Responder::start();
  if (!responder) {
    log_line("[sablecrest] nearby discovery unavailable: " + responder.error());
    return nullptr;
  }
  auto identity = security::load_transport_identity(platform::config_dir());
  const std::string name = desktop_name();
  const auto service = nearby_service(desktop_id, name, identity ? identity->certificate_sha256() : std::string());
  if (auto ok = (*responder)->configure(service); !ok) {
    log_line("[sablecrest] nearby service configuration failed: " + ok.error());
    return nullptr;
  }
  (*responder)->restrict_interfaces(advertised_interfaces(connection_endpoints()));
  if (auto ok = (*responder)->register_service(); !ok) {
    log_line("[sablecrest] nearby service registration failed: " + ok.error());
    return nullptr;
  }
  log_line("[sablecrest] advertised nearby desktop as " + name);
  return std::move(*responder);
}

bool fingerprint_eq_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

void merge_nearby_answer(NearbyTable& table, const mdns::ResolvedService& answer, std::string_view own_id) {
  const auto id = mdns::txt_value(answer.txt, "id");
  if (!id) return;
  const auto fp = mdns::txt_value(answer.txt, "fp");
  if (!fp) return;
  if (*id == own_id) return;
  if (id->empty() || id->size() > kMaxIdBytes) return;
  if (mdns::txt_value(answer.txt, "version") != kNearbyProtocolVersion) return;
  if (character_count(*fp) != kFingerprintLength) return;
  if (answer.port != kNearbyServicePort) return;
  if (!std::all_of(fp->begin(), fp->end(), is_hex)) return;
  std::set<std::uint32_t> addresses;
  for (const auto& a : answer.addresses) {
    if (is_private_ipv4(to_number(a))) addresses.insert(to_number(a));
  }
  if (addresses.empty()) return;

  std::string_view name = answer.full_name;
  if (const auto cut = name.find("._sablecrest."); cut != std::string_view::npos) name = name.substr(0, cut);
  name = trim_white(name);

  auto [it, added] = table.try_emplace(*id);
  if (added) {
    it->second.name = first_characters(name, kMaxNameCharacters);
    it->second.fingerprint = upper(*fp);
  }
  if (fingerprint_eq_ignore_case(it->second.fingerprint, *fp)) {
    it->second.addresses.insert(addresses.begin(), addresses.end());
  }
}

namespace {

// One attempt: the connect time, or none when it failed or took the whole limit.
std::optional<std::chrono::nanoseconds> timed_connect_attempt(const asio::ip::tcp::endpoint& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::steady_timer limit(io, kProbeAttemptLimit);
  std::optional<std::chrono::nanoseconds> took;
  const auto started = std::chrono::steady_clock::now();
  socket.async_connect(target, [&](boost::system::error_code ec) {
    limit.cancel();
    if (!ec) took = std::chrono::steady_clock::now() - started;
  });
  limit.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  io.run();
  return took;
}

}  // namespace

std::optional<std::chrono::nanoseconds> slowest_connect_time(const std::array<asio::ip::tcp::endpoint, 3>& attempts) {
  std::optional<std::chrono::nanoseconds> slowest;
  bool answered = false;
  for (const auto& target : attempts) {
    const auto took = timed_connect_attempt(target);
    answered = answered || took.has_value();
    slowest = std::max<std::chrono::nanoseconds>(slowest.value_or(std::chrono::nanoseconds{0}),
                                                 took.value_or(kProbeAttemptLimit));
  }
  if (!answered) return std::nullopt;
  return slowest;
}

std::optional<std::chrono::nanoseconds> probe_connect_latency(const asio::ip::address_v4& address, std::uint16_t port) {
  const asio::ip::tcp::endpoint target(address, port);
  return slowest_connect_time({target, target, target});
}

std::optional<std::chrono::nanoseconds> probe_connect_latency_of(std::uint32_t address, std::uint16_t port) {
  return probe_connect_latency(asio::ip::address_v4(address), port);
}

std::optional<ComputerLinkSummary> summarize_nearby_computer(const std::string& id, const NearbyEntry& entry,
                                                             const LatencyProbe& probe) {
  std::optional<std::pair<std::chrono::nanoseconds, std::uint32_t>> best;
  for (std::uint32_t a : entry.addresses) {
    const auto latency = probe(a, kNearbyServicePort);
    if (!latency) continue;
    const std::pair candidate{*latency, a};
    if (!best || candidate < *best) best = candidate;
  }
  if (!best) return std::nullopt;
  return ComputerLinkSummary{id, entry.name, dotted_quad(best->second), entry.fingerprint};
}

Result<std::vector<ComputerLinkSummary>> browse_nearby_computers(const NearbyBrowseSources& sources) {
  NearbyTable table;
  auto browsed = mdns::browse(kNearbyServiceType, sources.duration, [&](const mdns::ResolvedService& answer) {
    merge_nearby_answer(table, answer, sources.own_id);
  });
  if (!browsed) return fail(browsed.error());
  return summarize_nearby_table(table, sources.probe);
}

std::vector<ComputerLinkSummary> summarize_nearby_table(const NearbyTable& table, const LatencyProbe& probe) {
  std::vector<ComputerLinkSummary> out;
  for (const auto& [id, entry] : table) {
    if (auto summary = summarize_nearby_computer(id, entry, probe)) out.push_back(std::move(*summary));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& l, const auto& r) { return l.name < r.name; });
  return out;
}

}  // namespace korvanet::server

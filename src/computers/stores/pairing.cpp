#include "computers/stores/pairing.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "common/json/device_message.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "computers/stores/pairing_checks.hpp"
#include "computers/stores/pairing_replies.hpp"
#include "hub/endpoint_record.hpp"
#include "net/https/https_client.hpp"
#include "security/paired_devices.hpp"

namespace korvanet::computers {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kMetadataLimit{5'000};
constexpr std::size_t kMaxDesktopIdBytes = 128;
constexpr std::size_t kMaxDesktopNameBytes = 120;
constexpr unsigned kMinTransportProtocolVersion = 3;
constexpr unsigned kComputerControlVersion = 1;

constexpr const char* kEnterAddress = "Enter the other computer's local IP address";
constexpr const char* kEnterPin = "Enter the six-digit code shown on the other computer";
constexpr const char* kUnreachable = "Could not reach Korvanet on the other computer: ";
constexpr const char* kOpenPairing = "Open pairing on the other computer, then try again";
constexpr const char* kInvalidResponse = "Invalid pairing response: ";
constexpr const char* kCurrentComputer = "This is the current computer";
constexpr const char* kIncompatible = "The other computer needs a Korvanet version with computer control";
constexpr const char* kCodeMismatch =
    "Security code does not match the other computer. Do not pair until both codes match";
constexpr const char* kTooManyLinks = "You can link up to 5 computers";
constexpr const char* kSecurePairingFailed = "Secure pairing failed: ";
constexpr const char* kOtherSideFull = "The other computer already has 5 linked computers";
constexpr const char* kCodeRejected = "The code was rejected or expired";
constexpr const char* kInvalidConfirmation = "Invalid pairing confirmation: ";
constexpr const char* kInvalidCredential = "The other computer returned an invalid credential";
constexpr const char* kOtherSideNotSaved = "The other computer could not save the pairing: ";

// A literal address only: a zone suffix is refused, as are ports, brackets and host names.
std::optional<asio::ip::address> parse_entered_address(std::string_view text) {
  text = trim_white_space(text);
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

net::HttpsAddress request_address(const asio::ip::address& address, std::uint16_t port, std::string target) {
  // The client brackets IPv6 hosts itself.
  return net::HttpsAddress{address.to_string(), std::to_string(port), std::move(target)};
}

bool is_valid_pin(std::string_view pin) {
  return pin.size() == 6 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why a body was not read, in the client's words.
std::string body_failure(const net::HttpsAnswer& answer) {
  if (answer.body_too_large) return "response body larger than " + std::to_string(kPairingReplyLimit) + " bytes";
  return answer.body_error;
}

// The "error" text of a failure answer's JSON body ({"error": "pairing_not_saved"}), if it has one;
// the body is parsed only within the bounds of a device message.
std::optional<std::string> read_pairing_failure(const net::HttpsAnswer& answer) {
  if (!answer.body_read) return std::nullopt;
  const auto body = strict_json::parse_device_message(answer.body);
  if (!body.is_object()) return std::nullopt;
  const auto error = body.find("error");
  if (error == body.end() || !error->is_string() || error->get_ref<const std::string&>().empty()) return std::nullopt;
  return error->get<std::string>();
}

bool is_compatible(const PairingMetadata& m) {
  const auto& fingerprint = m.certificate_sha256;
  return !m.id.empty() && !m.desktop_id.empty() && m.desktop_id.size() <= kMaxDesktopIdBytes &&
         !is_blank(m.desktop_name) && m.desktop_name.size() <= kMaxDesktopNameBytes &&
         fingerprint.size() == kComputerFingerprintBytes && is_hex_text(fingerprint) &&
         m.transport_protocol_version >= kMinTransportProtocolVersion &&
         m.computer_control_version == kComputerControlVersion;
}

// Asks the other desktop to forget this one when its pairing cannot be kept here: it stored this
// desktop already, and that entry counts toward its own limit. Best effort; the outcome is logged.
asio::awaitable<void> revoke_orphaned_pairing(const net::PinnedClient& client, const asio::ip::address& address,
                                              const std::string& token) {
  net::HttpsRequest request;
  request.address = request_address(address, kLinkTlsPort, "/computer/revoke-self");
  request.headers = {{"Authorization", "Bearer " + token}};
  request.read_body = false;
  // Each awaited call is bound first (g++ 12 and temporaries of an awaited expression).
  auto sending = net::send_pinned(client, std::move(request), net::post_body({}));
  const auto answer = co_await std::move(sending);
  if (!answer.answered || answer.status >= 400) {
    log_line("[korvanet] could not withdraw the unkept pairing on " + address.to_string() + ": " +
             (answer.answered ? net::status_text(answer.status) : answer.error));
  }
}

// Holds "computer links" from the copy to the replacement, the write included.
Status store_link(const ComputerLinkStore& links, const StoredComputerLink& link) {
  auto guard = links.links->lock();
  if (!guard) return fail(guard.error());
  ComputerLinks next = **guard;
  auto same = std::find_if(next.begin(), next.end(), [&](const auto& l) { return l.id == link.id; });
  if (same != next.end()) {
    *same = link;
  } else if (next.size() >= kMaxComputerLinks) {
    return fail(kTooManyLinks);
  } else {
    next.push_back(link);
  }
  if (auto saved = save_computer_links(links.path, next); !saved) return saved;
  **guard = std::move(next);
  return {};
}

}  // namespace

asio::awaitable<Result<ComputerLinkSummary>> pair_with_computer(ComputerLinkStore links, std::string address_text,
                                                                std::string pin, std::string security_code,
                                                                std::string own_id) {
  // 1. A damaged link file blocks pairing.
  {
    auto held = links.load_error->with([](const std::optional<std::string>& error) { return error; });
    if (!held) co_return fail(held.error());
    if (*held) co_return fail(**held);
  }
  // 2-4. The inputs, before any request.
  const auto entered = parse_entered_address(address_text);
  if (!entered) co_return fail(kEnterAddress);
  if (!is_valid_pin(pin)) co_return fail(kEnterPin);
  auto code = normalize_security_code(security_code);
  if (!code) co_return fail(code.error());

  // 5-9. The metadata, over plain HTTP.
  net::HttpsRequest metadata_request;
  metadata_request.address = request_address(*entered, kPairingMetadataPort, "/pair");
  metadata_request.limit = kMetadataLimit;
  metadata_request.body_limit = kPairingReplyLimit;
  auto fetching = net::http_request(std::move(metadata_request), {});
  const auto metadata_answer = co_await std::move(fetching);
  if (!metadata_answer.answered) co_return fail(kUnreachable + metadata_answer.error);
  if (metadata_answer.status >= 400 && metadata_answer.status <= 599) co_return fail(kOpenPairing);
  if (!metadata_answer.body_read) co_return fail(kInvalidResponse + body_failure(metadata_answer));
  auto metadata = read_pairing_metadata(metadata_answer.body);
  if (!metadata) co_return fail(kInvalidResponse + metadata.error());

  // 10-12. Whose it is, whether it can link, and whether it is the computer the user looks at.
  if (metadata->desktop_id == own_id) co_return fail(kCurrentComputer);
  if (!is_compatible(*metadata)) co_return fail(kIncompatible);
  if (!fingerprint_matches_code(metadata->certificate_sha256, *code)) co_return fail(kCodeMismatch);

  // 13-14. The address kept: the quickest of the other desktop's private addresses.
  asio::ip::address chosen = *entered;
  try {
    auto probing = server::run_blocking([entered = *entered, announced = metadata->connection_addresses] {
      return choose_link_address(entered, announced, probe_connect_latency);
    });
    chosen = co_await std::move(probing);
  } catch (const std::exception&) {
    chosen = *entered;
  }

  // 15. The limit, before the PIN is sent.
  {
    auto full = links.links->with([&](const ComputerLinks& stored) {
      return stored.size() >= kMaxComputerLinks &&
             std::none_of(stored.begin(), stored.end(), [&](const auto& l) { return l.id == metadata->desktop_id; });
    });
    if (!full) co_return fail(full.error());
    if (*full) co_return fail(kTooManyLinks);
  }

  // 16-19. The confirmation, pinned to the announced certificate.
  auto client = net::build_pinned_client(metadata->certificate_sha256);
  if (!client) co_return fail(client.error());
  const nlohmann::ordered_json body = {{"pin", pin},
                                       {"sessionId", metadata->id},
                                       {"requestId", new_uuid_v4()},
                                       {"name", server::local_desktop_name()},
                                       {"platform", security::kComputerPlatform}};
  net::HttpsRequest confirm_request;
  confirm_request.address = request_address(chosen, kLinkTlsPort, "/pair/confirm");
  confirm_request.headers = {{"Content-Type", "application/json"}};
  confirm_request.body_limit = kPairingReplyLimit;
  confirm_request.read_error_body = true;  // a failure to store says why
  auto confirming =
      net::send_pinned(*client, std::move(confirm_request),
                       net::post_body(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
  const auto confirm_answer = co_await std::move(confirming);
  if (!confirm_answer.answered) co_return fail(kSecurePairingFailed + confirm_answer.error);
  if (confirm_answer.status == 409) co_return fail(kOtherSideFull);
  if (confirm_answer.status >= 500 && confirm_answer.status <= 599) {
    // The other desktop could not keep the pairing (its disk, say) and kept no entry: neither does this one.
    if (auto reason = read_pairing_failure(confirm_answer)) co_return fail(kOtherSideNotSaved + *reason);
  }
  if (confirm_answer.status >= 400 && confirm_answer.status <= 599) co_return fail(kCodeRejected);
  if (!confirm_answer.body_read) co_return fail(kInvalidConfirmation + body_failure(confirm_answer));
  auto confirmation = read_pairing_confirmation(confirm_answer.body);
  if (!confirmation) co_return fail(kInvalidConfirmation + confirmation.error());

  // 20. From here on the other desktop has stored this one: a link not kept is withdrawn there.
  std::optional<std::string> refusal;
  if (confirmation->token.size() < kMinComputerTokenBytes ||
      confirmation->device.platform != security::kComputerPlatform) {
    refusal = kInvalidCredential;
  }
  // 21-22. The link, stored under "computer links" held across its write.
  StoredComputerLink link{.id = metadata->desktop_id,
                          .name = metadata->desktop_name,
                          .address = chosen.to_string(),
                          .fingerprint = ascii_lower(metadata->certificate_sha256),
                          .token = confirmation->token};
  if (!refusal) {
    auto storing = server::run_blocking([links, link] { return store_link(links, link); });
    auto stored = co_await std::move(storing);
    if (!stored) refusal = stored.error();
  }
  if (refusal) {
    if (!confirmation->token.empty()) {
      auto revoking = revoke_orphaned_pairing(*client, chosen, confirmation->token);
      co_await std::move(revoking);
    }
    co_return fail(*refusal);
  }
  // 23.
  co_return summarize_computer_link(link);
}

}  // namespace korvanet::computers

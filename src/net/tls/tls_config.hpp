// TLS in both roles, resting on the self-signed transport identity instead of a certificate
// authority: the secure listener's configuration, and the pinned-fingerprint check of a client.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "security/transport_identity.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace korvanet::security {

inline constexpr std::string_view kFingerprintChanged = "Korvanet certificate fingerprint changed";

// The TLS 1.2 suites of both roles: ECDHE with AES-GCM or ChaCha20-Poly1305, in order of preference;
// no CBC suite (their MAC-then-encrypt has a long history of padding oracles) and no static RSA.
inline constexpr char kTls12CipherSuites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// TLS 1.3 with the stack's default suites, TLS 1.2 with kTls12CipherSuites, the default groups, no client certificate,
// the identity's one certificate and PKCS#8 key, and ALPN "http/1.1" only (this server speaks no HTTP/2). Blocking:
// parses the key. The error is the key reader's or the TLS stack's text.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_server_context(const TransportIdentity& identity);

// Accepts exactly the one server certificate whose SHA-256 was pinned; no chain, host name or
// validity period is checked. The handshake signature is still verified by the TLS stack.
class FingerprintVerifier {
 public:
  explicit FingerprintVerifier(std::string_view pinned_fingerprint);  // stored in lower case

  const std::string& expected() const { return expected_; }
  // Compares the SHA-256 of the end-entity certificate's exact DER bytes with `expected`.
  bool accepts(std::span<const std::uint8_t> certificate_der) const;
  // Diagnostic rendering: the record name with its two fields.
  std::string describe() const;

 private:
  std::string expected_;
};

// A client configuration (TLS 1.3 and 1.2, the same suites as the server's, no client certificate) whose only
// certificate check is the verifier; the configuration keeps the verifier alive.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_client_context(std::string_view pinned_fingerprint);

// The text of a failed client handshake on `ssl`: kFingerprintChanged when the verifier refused the
// certificate, else `stack_text`.
std::string client_handshake_failure_text(const ssl_st* ssl, std::string_view stack_text);

}  // namespace korvanet::security

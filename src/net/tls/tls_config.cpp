#include "net/tls/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "common/text.hpp"

namespace korvanet::security {

namespace ssl = boost::asio::ssl;

namespace {

std::string openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  const char* reason = ERR_reason_error_string(code);
  return std::string(what) + ": " + (reason != nullptr ? reason : "unknown error");
}

constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in, unsigned in_len,
                void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_len, kAlpn, sizeof kAlpn, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<ssl::context> versioned_context(ssl::context::method method) {
  ssl::context context(method);
  SSL_CTX* native = context.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail(openssl_error("TLS protocol versions refused"));
  }
  // TLS 1.3 keeps the stack's three suites, which are all AEAD already.
  if (SSL_CTX_set_cipher_list(native, kTls12CipherSuites) != 1) return fail(openssl_error("TLS cipher suites refused"));
  return context;
}

struct ClientConfig {
  explicit ClientConfig(ssl::context c, std::string_view pin) : context(std::move(c)), verifier(pin) {}
  ssl::context context;
  FingerprintVerifier verifier;
};

int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const FingerprintVerifier*>(arg);
  X509* certificate = X509_STORE_CTX_get0_cert(store);
  if (certificate != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length > 0) {
      const bool ok = verifier->accepts({der, static_cast<std::size_t>(length)});
      OPENSSL_free(der);
      if (ok) return 1;
    }
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_server_context(const TransportIdentity& identity) {
  OPENSSL_init_ssl(0, nullptr);  // keeps the process's defaults when they are already in place
  auto context = versioned_context(ssl::context::tls_server);
  if (!context) return fail(context.error());
  SSL_CTX* native = context->native_handle();

  const auto& key_der = identity.private_key_der();
  const unsigned char* key_bytes = key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_der.size()));
  if (key == nullptr) return fail(openssl_error("private key could not be read"));
  const auto& certificate = identity.certificate_der();
  const bool certificate_ok =
      SSL_CTX_use_certificate_ASN1(native, static_cast<int>(certificate.size()), certificate.data()) == 1;
  const bool key_ok = certificate_ok && SSL_CTX_use_PrivateKey(native, key) == 1;
  EVP_PKEY_free(key);
  if (!certificate_ok) return fail(openssl_error("certificate refused"));
  if (!key_ok || SSL_CTX_check_private_key(native) != 1) return fail(openssl_error("private key refused"));

  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  // A connection waiting for its next request holds no read or write buffer meanwhile.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  return std::make_shared<ssl::context>(std::move(*context));
}

FingerprintVerifier::FingerprintVerifier(std::string_view pinned_fingerprint)
    : expected_(ascii_lower(pinned_fingerprint)) {}

bool FingerprintVerifier::accepts(std::span<const std::uint8_t> certificate_der) const {
  return sha256_hex(std::vector<std::uint8_t>(certificate_der.begin(), certificate_der.end())) == expected_;
}

std::string FingerprintVerifier::describe() const {
  return "FingerprintVerifier { expected: \"" + expected_ + "\", algorithms: \"TLS stack defaults\" }";
}

Result<std::shared_ptr<ssl::context>> make_tls_client_context(std::string_view pinned_fingerprint) {
  auto context = versioned_context(ssl::context::tls_client);
  if (!context) return fail(context.error());
  auto config = std::make_shared<ClientConfig>(std::move(*context), pinned_fingerprint);
  SSL_CTX* native = config->context.native_handle();
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, verify_pinned, &config->verifier);
  return std::shared_ptr<ssl::context>(config, &config->context);
}

std::string client_handshake_failure_text(const ssl_st* ssl, std::string_view stack_text) {
  if (ssl != nullptr && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION) {
    return std::string(kFingerprintChanged);
  }
  return std::string(stack_text);
}

}  // namespace korvanet::security

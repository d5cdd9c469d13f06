#include "net/tls/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanet::security {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Socket = asio::local::stream_protocol::socket;

TransportIdentity new_identity() {
  auto generated = generate_transport_identity();
  if (!generated) throw std::runtime_error(generated.error());
  return TransportIdentity(generated->certificate_der, generated->private_key_der);
}

struct HandshakeOutcome {
  bool server_ok = false;
  bool client_ok = false;
  std::string client_failure;
  std::string alpn;
  std::string cipher;  // the suite agreed, when the client's handshake succeeded
};

// Both ends of one handshake over a local socket pair; nothing touches the network.
HandshakeOutcome handshake(ssl::context& server_context, ssl::context& client_context,
                           const std::vector<std::string>& client_alpn = {}) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  ssl::stream<Socket> server(std::move(a), server_context);
  ssl::stream<Socket> client(std::move(b), client_context);
  if (!client_alpn.empty()) {
    std::string wire;
    for (const auto& p : client_alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  HandshakeOutcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await server.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        out.server_ok = !ec;
        if (ec) server.next_layer().close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await client.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        out.client_ok = !ec;
        if (ec) {
          out.client_failure = client_handshake_failure_text(client.native_handle(), ec.message());
          client.next_layer().close();
        } else {
          const unsigned char* proto = nullptr;
          unsigned length = 0;
          SSL_get0_alpn_selected(client.native_handle(), &proto, &length);
          out.alpn.assign(reinterpret_cast<const char*>(proto), length);
          out.cipher = SSL_get_cipher_name(client.native_handle());
        }
      },
      asio::detached);
  io.run();
  return out;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  TransportIdentity identity_ = new_identity();
  std::shared_ptr<ssl::context> server_ = *make_tls_server_context(identity_);
};

TEST_F(TlsConfigTest, PinnedCertificateIsAcceptedWithoutNameOrAuthorityChecks) {
  auto client = make_tls_client_context(identity_.certificate_sha256());
  ASSERT_TRUE(client);
  auto out = handshake(*server_, **client);
  EXPECT_TRUE(out.server_ok);
  EXPECT_TRUE(out.client_ok) << out.client_failure;
}

TEST_F(TlsConfigTest, UpperCasePinMatchesTheSameCertificate) {
  std::string upper = identity_.certificate_sha256();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto client = make_tls_client_context(upper);
  ASSERT_TRUE(client);
  EXPECT_TRUE(handshake(*server_, **client).client_ok);
}

TEST_F(TlsConfigTest, AnotherCertificateIsRefusedAsAChangedFingerprint) {
  auto client = make_tls_client_context(new_identity().certificate_sha256());
  ASSERT_TRUE(client);
  auto out = handshake(*server_, **client);
  EXPECT_FALSE(out.client_ok);
  EXPECT_EQ(out.client_failure, kFingerprintChanged);
}

TEST_F(TlsConfigTest, OffersOnlyHttp11InAlpn) {
  auto client = make_tls_client_context(identity_.certificate_sha256());
  ASSERT_TRUE(client);
  auto both = handshake(*server_, **client, {"h2", "http/1.1"});
  ASSERT_TRUE(both.client_ok);
  EXPECT_EQ(both.alpn, "http/1.1");
  EXPECT_FALSE(handshake(*server_, **client, {"h2"}).client_ok);
}

TEST_F(TlsConfigTest, RefusesProtocolsOlderThanTls12) {
  ssl::context old(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(old.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_security_level(old.native_handle(), 0);
  old.set_verify_mode(ssl::verify_none);
  auto out = handshake(*server_, old);
  EXPECT_FALSE(out.client_ok);
  EXPECT_FALSE(out.server_ok);
}

// TLS 1.2 suites as either end may offer them: only ECDHE with AES-GCM or ChaCha20-Poly1305 is agreed.
struct Tls12SuiteCase {
  const char* suites;
  bool agreed;
};
const Tls12SuiteCase kTls12SuiteCases[] = {
    {"ECDHE-ECDSA-AES128-SHA", false},
    {"ECDHE-ECDSA-AES256-SHA", false},
    {"ECDHE-ECDSA-AES128-SHA256", false},
    {"ECDHE-ECDSA-AES256-SHA384", false},
    {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", false},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
};

// Limits `context` to TLS 1.2 and `suites`.
void only_tls12(ssl::context& context, const char* suites) {
  ASSERT_EQ(SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_cipher_list(context.native_handle(), suites), 1) << suites;
}

TEST_F(TlsConfigTest, ListenerAgreesOnlyAeadSuitesInTls12) {
  for (const auto& c : kTls12SuiteCases) {
    ssl::context client(ssl::context::tls_client);
    client.set_verify_mode(ssl::verify_none);
    only_tls12(client, c.suites);
    const auto out = handshake(*server_, client);
    EXPECT_EQ(out.server_ok, c.agreed) << c.suites;
    EXPECT_EQ(out.client_ok, c.agreed) << c.suites;
    if (c.agreed) {
      EXPECT_EQ(out.cipher, c.suites);
    }
  }
}

TEST_F(TlsConfigTest, PinnedClientAgreesOnlyAeadSuitesInTls12) {
  auto client = make_tls_client_context(identity_.certificate_sha256());
  ASSERT_TRUE(client);
  for (const auto& c : kTls12SuiteCases) {
    ssl::context server(ssl::context::tls_server);
    const auto& certificate = identity_.certificate_der();
    const auto& key = identity_.private_key_der();
    ASSERT_EQ(
        SSL_CTX_use_certificate_ASN1(server.native_handle(), static_cast<int>(certificate.size()), certificate.data()),
        1);
    const unsigned char* key_bytes = key.data();
    EVP_PKEY* parsed = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key.size()));
    ASSERT_NE(parsed, nullptr);
    const int used = SSL_CTX_use_PrivateKey(server.native_handle(), parsed);
    EVP_PKEY_free(parsed);
    ASSERT_EQ(used, 1);
    only_tls12(server, c.suites);
    const auto out = handshake(server, **client);
    EXPECT_EQ(out.client_ok, c.agreed) << c.suites << ": " << out.client_failure;
    if (c.agreed) {
      EXPECT_EQ(out.cipher, c.suites);
    }
  }
}

TEST(TlsServerContextTest, UnreadableOrForeignKeysFailWithTheirText) {
  const TransportIdentity identity = new_identity();
  auto garbage = make_tls_server_context(TransportIdentity(identity.certificate_der(), {1, 2, 3}));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("private key could not be read")) << garbage.error();

  auto foreign =
      make_tls_server_context(TransportIdentity(identity.certificate_der(), new_identity().private_key_der()));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("private key refused")) << foreign.error();
}

TEST(FingerprintVerifierTest, StoresThePinInLowerCase) {
  FingerprintVerifier verifier("ABCDEF0123");
  EXPECT_EQ(verifier.expected(), "abcdef0123");
  EXPECT_TRUE(verifier.describe().starts_with("FingerprintVerifier { expected: \"abcdef0123\""));
  const std::vector<std::uint8_t> der = {1, 2, 3};
  EXPECT_TRUE(FingerprintVerifier(sha256_hex(der)).accepts(der));
  EXPECT_FALSE(FingerprintVerifier(sha256_hex(der)).accepts(std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace korvanet::security

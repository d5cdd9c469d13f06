#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <regex>

#include "platform/files.hpp"
#include "security/desktop_identity.hpp"
#include "security/transport_identity.hpp"
#include "support/pipe_guard.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::security {
namespace {

using korvanet::testing::read_text;
using korvanet::testing::TempDir;
using korvanet::testing::write_text;

TEST(DesktopId, KeepsAValidStoredIdTrimmedWithoutRewritingIt) {
  TempDir dir;
  write_text(dir / "desktop-id", "  0123456789abcdef\n");
  EXPECT_EQ(load_desktop_id(dir.path()), "0123456789abcdef");
  EXPECT_EQ(read_text(dir / "desktop-id"), "  0123456789abcdef\n");
}

TEST(DesktopId, ReplacesAnInvalidStoredId) {
  const char* invalid[] = {"0123456789abcde", "0123456789abcde_", "0123456789abcde.",
                           "\xff\xfe\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x30\x31\x32\x33\x34", ""};
  for (const char* text : invalid) {
    TempDir dir;
    write_text(dir / "desktop-id", text);
    ::testing::internal::CaptureStderr();
    const auto id = load_desktop_id(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_EQ(read_text(dir / "desktop-id"), id);
    EXPECT_EQ(load_desktop_id(dir.path()), id);
    // The unreadable one is kept beside it, not written over.
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("desktop-id.corrupt-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u) << text;
    EXPECT_EQ(read_text(kept[0]), text);
    EXPECT_TRUE(err.starts_with("[sablecrest] desktop-id could not be read (not a desktop identity); kept as ")) << err;
  }
}

TEST(DesktopId, WithoutADirectoryEveryCallMakesANewId) {
  EXPECT_NE(load_desktop_id(std::nullopt), load_desktop_id(std::nullopt));
}

TEST(TransportIdentity, FirstLoadCreatesThePairAndLaterLoadsKeepIt) {
  TempDir dir;
  auto first = load_transport_identity(dir / "nested");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(first->certificate_sha256(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::filesystem::exists(dir / "nested" / "transport-identity.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "nested" / "transport-identity-key.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = load_transport_identity(dir / "nested");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->certificate_sha256(), first->certificate_sha256());
  EXPECT_EQ(second->private_key_der(), first->private_key_der());
}

TEST(TransportIdentity, HalfPresentOrEmptyIdentityIsRefusedAndUntouched) {
  struct Case {
    const char* cert;  // nullptr: file absent
    const char* key;
  };
  const Case cases[] = {{"cert", nullptr}, {nullptr, "key"}, {"cert", ""}, {"", "key"}};
  for (const auto& c : cases) {
    TempDir dir;
    if (c.cert) write_text(dir / "transport-identity.der", c.cert);
    if (c.key) write_text(dir / "transport-identity-key.der", c.key);
    auto result = load_transport_identity(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "transport identity is incomplete or corrupt; refusing to rotate it silently");
    EXPECT_EQ(std::filesystem::exists(dir / "transport-identity.der"), c.cert != nullptr);
    EXPECT_EQ(std::filesystem::exists(dir / "transport-identity-key.der"), c.key != nullptr);
    if (c.cert) {
      EXPECT_EQ(read_text(dir / "transport-identity.der"), c.cert);
    }
  }
}

TEST(TransportIdentity, APipeInPlaceOfTheKeyIsAnUnreadableIdentity) {
  TempDir dir;
  write_text(dir / "transport-identity.der", "cert");
  ASSERT_EQ(::mkfifo((dir / "transport-identity-key.der").c_str(), 0600), 0);
  const auto result = korvanet::testing::without_waiting_on(dir / "transport-identity-key.der",
                                                            [&] { return load_transport_identity(dir.path()); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kIncompleteIdentity);
  EXPECT_EQ(read_text(dir / "transport-identity.der"), "cert");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "transport-identity-key.der"));
}

TEST(TransportIdentity, StoredBytesAreNotParsedOnLoad) {
  TempDir dir;
  write_text(dir / "transport-identity.der", "arbitrary");
  write_text(dir / "transport-identity-key.der", "bytes");
  auto result = load_transport_identity(dir.path());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->certificate_sha256(), sha256_hex({'a', 'r', 'b', 'i', 't', 'r', 'a', 'r', 'y'}));
}

TEST(TransportIdentity, NoDirectory) {
  EXPECT_EQ(load_transport_identity(std::nullopt).error(), "configuration directory unavailable");
}

TEST(TransportIdentity, GeneratedCertificateIsSelfSignedP256ForTheTwoNames) {
  auto generated = generate_transport_identity();
  ASSERT_TRUE(generated) << generated.error();
  const unsigned char* p = generated->certificate_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(generated->certificate_der.size()));
  ASSERT_NE(cert, nullptr);

  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_verify(cert, pub), 1);
  char group[64] = {};
  size_t group_len = 0;
  EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len);
  EXPECT_STREQ(group, "prime256v1");

  ASN1_TIME* start = ASN1_TIME_new();
  ASN1_TIME* end = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(start, "19750101000000Z");
  ASN1_TIME_set_string_X509(end, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), start), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), end), 0);
  ASN1_TIME_free(start);
  ASN1_TIME_free(end);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    ASSERT_EQ(name->type, GEN_DNS);
    dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
  }
  EXPECT_EQ(dns, (std::vector<std::string>{"localhost", "korvanet.local"}));
  GENERAL_NAMES_free(names);

  const unsigned char* k = generated->private_key_der.data();
  PKCS8_PRIV_KEY_INFO* pkcs8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(generated->private_key_der.size()));
  ASSERT_NE(pkcs8, nullptr);
  EVP_PKEY* key = EVP_PKCS82PKEY(pkcs8);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EVP_PKEY_free(key);
  PKCS8_PRIV_KEY_INFO_free(pkcs8);
  X509_free(cert);
}

}  // namespace
}  // namespace korvanet::security

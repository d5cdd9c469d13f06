#include "security/transport_identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <system_error>

#include "common/random.hpp"
#include "common/text.hpp"
#include "platform/directories.hpp"
#include "platform/files.hpp"
#include "storage/atomic_file.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::security {

namespace {

std::string openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

template <class T, int (*Encode)(const T*, unsigned char**)>
Result<std::vector<std::uint8_t>> to_der(const T* value, const char* what) {
  const int size = Encode(value, nullptr);
  if (size <= 0) return fail(openssl_error(what));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  unsigned char* cursor = out.data();
  if (Encode(value, &cursor) != size) return fail(openssl_error(what));
  return out;
}

Status add_dns_names(X509* cert) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return fail(openssl_error("could not build subjectAltName"));
  for (const char* dns : {"localhost", "korvanet.local"}) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (name == nullptr || text == nullptr || ASN1_STRING_set(text, dns, -1) != 1) {
      GENERAL_NAME_free(name);
      ASN1_IA5STRING_free(text);
      return fail(openssl_error("could not build subjectAltName"));
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names.get(), name);
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(openssl_error("could not add subjectAltName"));
  }
  return {};
}

}  // namespace

TransportIdentity::TransportIdentity(std::vector<std::uint8_t> certificate_der,
                                     std::vector<std::uint8_t> private_key_der) {
  auto data = std::make_shared<Data>();
  data->certificate_sha256 = sha256_hex(certificate_der);
  data->certificate_der = std::move(certificate_der);
  data->private_key_der = std::move(private_key_der);
  data_ = std::move(data);
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return to_hex(digest);
}

Result<GeneratedIdentity> generate_transport_identity() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(openssl_error("could not generate the transport key"));

  X509Ptr cert(X509_new());
  if (!cert) return fail(openssl_error("could not create the certificate"));
  X509_set_version(cert.get(), 2);  // version 3

  std::array<std::uint8_t, 16> serial{};
  fill_random(serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    BN_free(bn);
    return fail(openssl_error("could not set the certificate serial number"));
  }
  BN_free(bn);

  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return fail(openssl_error("could not set the certificate validity"));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Korvanet Desktop"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (auto names = add_dns_names(cert.get()); !names) return fail(names.error());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return fail(openssl_error("could not sign the certificate"));

  auto cert_der = to_der<X509, i2d_X509>(cert.get(), "could not encode the certificate");
  if (!cert_der) return fail(cert_der.error());
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return fail(openssl_error("could not encode the transport key"));
  auto key_der =
      to_der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(pkcs8.get(), "could not encode the transport key");
  if (!key_der) return fail(key_der.error());
  return GeneratedIdentity{std::move(*cert_der), std::move(*key_der)};
}

Result<TransportIdentity> load_transport_identity(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return fail("configuration directory unavailable");
  if (auto made = platform::create_private_directories(*dir); !made) return fail(made.error().message());

  const auto cert_path = *dir / "transport-identity.der";
  const auto key_path = *dir / "transport-identity-key.der";
  // Bounded and never waiting: a pipe or a runaway file in their place is an unreadable identity.
  const auto read_pair = [&] { return std::pair(read_stored_file(cert_path), read_stored_file(key_path)); };
  const auto whole = [](const auto& cert, const auto& key) { return cert && key && !cert->empty() && !key->empty(); };
  const auto missing = [](const auto& r) { return !r && r.error() == std::errc::no_such_file_or_directory; };

  auto lock = platform::ExclusiveFileLock::acquire(*dir / "transport-identity.lock");
  if (!lock) {
    // A folder that may not be written to and has no lock file yet: nothing can be created, so only
    // a whole pair is taken. A creator elsewhere renames the certificate into place before the key,
    // so a pair seen whole is a finished one.
    const auto& refused = lock.error();
    if (refused != std::errc::read_only_file_system && refused != std::errc::permission_denied &&
        refused != std::errc::operation_not_permitted) {
      return fail(refused.message());
    }
    auto [cert, key] = read_pair();
    if (whole(cert, key)) return TransportIdentity(std::move(*cert), std::move(*key));
    if (missing(cert) && missing(key)) return fail(refused.message());
    return fail(kIncompleteIdentity);
  }

  auto [cert, key] = read_pair();
  if (whole(cert, key)) return TransportIdentity(std::move(*cert), std::move(*key));
  if (!missing(cert) || !missing(key)) return fail(kIncompleteIdentity);

  auto generated = generate_transport_identity();
  if (!generated) return fail(generated.error());
  if (auto w = write_file_atomically(cert_path, generated->certificate_der); !w) return fail(w.error());
  if (auto w = write_file_atomically(key_path, generated->private_key_der, platform::FileAccess::secret); !w) {
    return fail(w.error());
  }
  return TransportIdentity(std::move(generated->certificate_der), std::move(generated->private_key_der));
}

}  // namespace korvanet::security

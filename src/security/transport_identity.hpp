// The desktop's transport identity: a self-signed P-256 certificate and its key, kept in the
// configuration directory and never replaced silently, because peers pin its SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvanet::security {

class TransportIdentity {
 public:
  TransportIdentity(std::vector<std::uint8_t> certificate_der, std::vector<std::uint8_t> private_key_der);

  const std::vector<std::uint8_t>& certificate_der() const { return data_->certificate_der; }
  const std::vector<std::uint8_t>& private_key_der() const { return data_->private_key_der; }
  // SHA-256 of the certificate, 64 lowercase hexadecimal digits.
  const std::string& certificate_sha256() const { return data_->certificate_sha256; }

 private:
  struct Data {
    std::vector<std::uint8_t> certificate_der;
    std::vector<std::uint8_t> private_key_der;
    std::string certificate_sha256;
  };
  std::shared_ptr<const Data> data_;  // copies share the immutable values
};

inline constexpr const char* kIncompleteIdentity =
    "transport identity is incomplete or corrupt; refusing to rotate it silently";

// Loads the identity from `dir`, or creates and stores a new one when neither file exists.
// Loads and creations are serialised across threads and processes by "transport-identity.lock".
Result<TransportIdentity> load_transport_identity(const std::optional<std::filesystem::path>& dir);

struct GeneratedIdentity {
  std::vector<std::uint8_t> certificate_der;
  std::vector<std::uint8_t> private_key_der;  // PKCS#8
};

// A new ECDSA P-256 key and a self-signed certificate for "localhost" and "korvanet.local",
// valid from 1975-01-01 to 4096-01-01.
Result<GeneratedIdentity> generate_transport_identity();

std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace korvanet::security

#include "obs/obs_auth.hpp"

#include <openssl/evp.h>

#include <array>

#include "common/base64.hpp"
#include "common/diagnostics.hpp"

namespace korvanet::obs {

namespace {

std::string sha256_base64(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
    fatal("the SHA-256 digest failed");
  }
  return base64_encode(digest);
}

}  // namespace

std::string obs_auth_response(std::string_view password, std::string_view salt, std::string_view challenge) {
  const std::string secret = sha256_base64(std::string(password) + std::string(salt));
  return sha256_base64(secret + std::string(challenge));
}

}  // namespace korvanet::obs

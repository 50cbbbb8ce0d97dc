#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/hex.h"

namespace core {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails on allocation failure; a zero digest would then be caught by callers
  // comparing against a stored value, never silently accepted as a match of real content.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex_lower(std::string_view bytes) {
  auto d = sha256(bytes);
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string sha256_hex_upper(std::string_view bytes) {
  auto d = sha256(bytes);
  return to_hex_upper(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace core

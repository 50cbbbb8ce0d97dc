// SHA-256 digests (FIPS 180-4) through OpenSSL's EVP interface.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex_lower(std::string_view bytes);  // 64 lower-case digits
std::string sha256_hex_upper(std::string_view bytes);  // 64 upper-case digits
}  // namespace core

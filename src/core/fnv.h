// 64-bit FNV-1a, the short digest of the backend: standard offset basis and prime, one XOR and one
// multiply per byte.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace core {

std::uint64_t fnv1a64(std::string_view bytes);
// "fnv1a64:" followed by hex16 of the hash: the digest text of stored contents and paths.
std::string fnv1a64_text(std::string_view bytes);
// Exactly 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t value);
// The hash of the texts joined by single NUL bytes (none before the first or after the last),
// as hex16.
std::string fnv1a64_of_parts(const std::vector<std::string>& parts);

// 32-bit FNV-1a over bytes: prime 16777619, the standard offset basis 2166136261 unless one is given.
std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t basis = 2166136261u);
// 32-bit FNV-1a taken over whole code points (one XOR and one multiply per scalar value, not per
// byte), the digest the interface computes over JavaScript strings.
std::uint32_t fnv1a32_code_points(std::u32string_view text);

}  // namespace core

// Text checks shared by the authorities: trimmed, not empty, no NUL, optionally bounded.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace authorities {

inline constexpr std::size_t no_byte_limit = static_cast<std::size_t>(-1);

// The text without leading and trailing Unicode White_Space, or nullopt when that is empty,
// longer than `max_bytes`, or holds a NUL character.
std::optional<std::string> checked_trimmed_text(std::string_view text, std::size_t max_bytes = no_byte_limit);

// A fresh version-4 UUID text (36 lower-case characters) for a token, proof or capability;
// nullopt when the kernel's random source fails. Made before a lock is taken, so that failure
// never leaves an authority broken.
std::optional<std::string> new_authority_token();

}  // namespace authorities

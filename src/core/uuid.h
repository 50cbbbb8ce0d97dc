// Random version-4 UUIDs from the kernel's random source.
#pragma once
#include <expected>
#include <string>

namespace core {
// 36 lower-case characters in the 8-4-4-4-12 form. Fails only when the kernel's random
// source fails; the error is the system's message.
std::expected<std::string, std::string> new_uuid_v4();
// True when `text` has exactly that form (lower-case, version 4, RFC 4122 variant).
bool is_uuid_v4(std::string_view text);
}  // namespace core

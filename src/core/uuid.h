// Random version-4 UUIDs from the kernel's random source.
#pragma once
#include <expected>
#include <string>

namespace core {
// 36 lower-case characters in the 8-4-4-4-12 form. Fails only when the kernel's random
// source fails; the error is the system's message.
std::expected<std::string, std::string> new_uuid_v4();
// The same form, never failing: random when the kernel's source works, otherwise made from the
// clock, the process id and a counter, so that it still differs from every other one. For ids
// that only have to be distinct (an attempt's name), never for secrets or tokens.
std::string new_distinct_uuid_v4();
// True when `text` has exactly that form (lower-case, version 4, RFC 4122 variant).
bool is_uuid_v4(std::string_view text);
}  // namespace core

// The chunk most of a long answer consists of, read without the general chunk reader:
// {"choices":[{"delta":{"content":"…"}}]}, optionally with the choice's "finish_reason", written
// without white space. Anything else is left to the general reader.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ai::streaming {

// True when `data` has exactly that shape: `content` (cleared first, its room reused) and
// `finish_reason` then hold what the general reader gives for the first choice. False when it
// has not, for the general reader to decide (and to fail); both are then unspecified.
bool read_plain_delta_chunk(std::string_view data, std::string& content, std::optional<std::string>& finish_reason);

}  // namespace ai::streaming

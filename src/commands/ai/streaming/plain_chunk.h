// The chunk most of a long answer consists of, read without the general chunk reader:
// {"choices":[{"delta":{"content":"…"}}]}, optionally with the choice's "finish_reason", written
// without white space. Anything else is left to the general reader.
#pragma once
#include <string_view>

#include "commands/ai/streaming/delivery.h"

namespace ai::streaming {

// True when `data` has exactly that shape; `item` then holds what the general reader would give.
// False leaves `item` as it was, for the general reader to decide (and to fail).
bool read_plain_delta_chunk(std::string_view data, StreamItem& item);

}  // namespace ai::streaming

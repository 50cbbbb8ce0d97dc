/*
 * Builds the error record's JSON text, shortening the message by whole characters so that the cut
 * never splits a UTF-8 sequence.
 */
#include "commands/ai_provider_configuration/safe_ai_error.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ai {

std::string_view first_scalars(std::string_view utf8, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Continuation bytes (10xxxxxx) aren't counted. With limit 1, C3 A9 21 counts C3, passes A9
    // and cuts at 21, keeping two bytes.
    if ((static_cast<unsigned char>(utf8[i]) & 0xc0) != 0x80) {
      if (count == limit) return utf8.substr(0, i);
      ++count;
    }
  }
  return utf8;
}

std::string safe_ai_error_json(std::string_view code, std::string_view message, bool retryable,
                               std::optional<std::uint16_t> status) {
  nlohmann::ordered_json record;
  record["code"] = std::string(code);
  record["message"] = std::string(first_scalars(message, safe_ai_error_message_limit));
  record["retryable"] = retryable;
  if (status) record["status"] = *status;
  return core::dump_json(record);
}

std::string SafeAIError::json() const { return safe_ai_error_json(code, message, retryable, status); }

}  // namespace ai

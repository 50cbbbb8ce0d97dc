// The safe error record of every AI service failure, and its one compact JSON text, which is the
// rejection value of the provider configuration commands and of the AI requests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ai {

struct SafeAIError {
  std::string code;     // lower_snake
  std::string message;  // safe to show; cut to 300 characters when written
  bool retryable = false;
  std::optional<std::uint16_t> status;  // only for errors built from an HTTP response

  // {"code":…,"message":…,"retryable":…[,"status":…]}, compact, Chinese as UTF-8.
  std::string json() const;
};

inline constexpr std::size_t safe_ai_error_message_limit = 300;

// Never fails. The message keeps its first 300 Unicode scalar values; nothing marks the cut.
std::string safe_ai_error_json(std::string_view code, std::string_view message, bool retryable,
                               std::optional<std::uint16_t> status = std::nullopt);

// The first `limit` Unicode scalar values of valid UTF-8.
std::string_view first_scalars(std::string_view utf8, std::size_t limit);

}  // namespace ai

// The records a provider's chat-completions endpoint sends back (whole responses and stream
// chunks) and the safe error record read back from its text. Only read, never written. Every
// reader is strict: a repeated key, a wrong type, 12.0 for an integer, an out-of-range count or
// text after the value fails the whole read; keys a record does not name are skipped.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/ai_provider_configuration/safe_ai_error.h"

namespace ai {

struct ChatUsage {
  std::optional<std::uint64_t> prompt_tokens, completion_tokens, total_tokens;
};
struct ChatAssistantMessage {
  std::optional<std::string> content;
};
struct ChatChoice {
  std::optional<ChatAssistantMessage> message;
};
struct ChatCompletionsResponse {
  std::vector<ChatChoice> choices;
  std::optional<ChatUsage> usage;
};

struct ChatCompletionsStreamUsage {
  std::optional<std::uint64_t> prompt_tokens, completion_tokens, total_tokens;
};
struct ChatCompletionsStreamDelta {
  std::optional<std::string> content;
};
struct ChatCompletionsStreamChoice {
  std::optional<ChatCompletionsStreamDelta> delta;
  std::optional<std::string> finish_reason;
  std::optional<ChatCompletionsStreamUsage> usage;
};
struct ChatCompletionsStreamChunk {
  std::optional<std::string> model;
  std::vector<ChatCompletionsStreamChoice> choices;  // empty when the key is missing
  std::optional<ChatCompletionsStreamUsage> usage;
};

enum class ChatResponseFormatType { json_object };
struct ChatResponseFormat {
  ChatResponseFormatType type = ChatResponseFormatType::json_object;
};

// Errors are the reader's description of the first problem ("duplicate field `usage`", …); no
// caller shows them.
std::expected<ChatCompletionsResponse, std::string> read_chat_completions_response(std::string_view body);
std::expected<ChatCompletionsStreamChunk, std::string> read_chat_completions_stream_chunk(std::string_view data);
std::expected<SafeAIError, std::string> read_safe_ai_error(std::string_view text);
// From an already parsed value: {"type":"json_object"} or ["json_object"], nothing else.
std::expected<ChatResponseFormat, std::string> deserialize_chat_response_format_type(const nlohmann::json& value);

}  // namespace ai

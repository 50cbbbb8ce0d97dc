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

// The token counts, as a whole response and a stream chunk both report them; each record keeps
// its own name for the reader's error texts.
struct ChatTokenUsage {
  std::optional<std::uint64_t> prompt_tokens, completion_tokens, total_tokens;
};
using ChatUsage = ChatTokenUsage;
using ChatCompletionsStreamUsage = ChatTokenUsage;
// A message's text, whole or as one stream delta.
struct ChatMessageContent {
  std::optional<std::string> content;
};
using ChatAssistantMessage = ChatMessageContent;
using ChatCompletionsStreamDelta = ChatMessageContent;
struct ChatChoice {
  std::optional<ChatAssistantMessage> message;
};
struct ChatCompletionsResponse {
  std::vector<ChatChoice> choices;
  std::optional<ChatUsage> usage;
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

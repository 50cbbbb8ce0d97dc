// The chat-completions request body, one-shot and streamed, and the check every prompt passes
// before anything is read from the credential store or sent.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/ai_provider_configuration/provider_presets.h"

namespace ai {

inline constexpr std::size_t prompt_max_characters = 45000;

// The prompt without Unicode White_Space at either end, or a SafeAIError text (invalid_prompt:
// nothing left, or more than 45,000 Unicode scalar values left).
std::expected<std::string, std::string> validate_prompt_text(std::string_view prompt);

// The one-shot variant: one user message, "stream" false, "thinking" unless the preset omits it.
struct ChatCompletionsRequest {
  std::string model;
  std::string prompt;  // the one message's content
  bool stream = false;
  bool include_usage = false;    // "stream_options"
  bool json_object = false;      // "response_format"
  bool disable_thinking = false;  // "thinking":{"type":"disabled"}

  // Compact, members in declaration order; absent optional members are left out.
  std::string body() const;
};
ChatCompletionsRequest build_one_shot_chat_request(std::string_view validated_prompt, const ProviderPreset& preset);

// The streamed variant as a JSON value; written out, its members come in ascending key order.
nlohmann::json build_chat_completions_request(std::string_view validated_prompt, const ProviderPreset& preset,
                                              bool json_object);

}  // namespace ai

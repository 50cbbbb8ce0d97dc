// The non-streaming AI request: one prompt to the active provider, the whole answer back.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/ai/provider_transport.h"
#include "commands/ai_provider_configuration/provider_configuration_service.h"

namespace ai {

inline constexpr std::size_t answer_max_characters = 12000;

// {"inputTokens","outputTokens","totalTokens"}, each an integer or null.
nlohmann::ordered_json ai_text_usage_json(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                                          std::optional<std::uint64_t> total);

// The answer checks of a 2xx body: the AITextResult object {text, provider, model, truncated,
// usage}, or a SafeAIError text naming the preset's display name.
std::expected<nlohmann::ordered_json, std::string> parse_chat_completions_response(std::string_view body,
                                                                                   const ProviderPreset& preset);

// Validates the prompt, resolves the key at the expected revision, sends one request and checks
// the answer. Blocks for up to the transport's total limit; call it on a worker thread. The error
// is the SafeAIError text to reject with; it never holds the key, the prompt or the raw reply.
std::expected<nlohmann::ordered_json, std::string> run_ai_text(ProviderConfigurationService& configuration,
                                                               const ProviderTransport& transport,
                                                               std::string_view prompt,
                                                               std::uint64_t expected_configuration_revision);

}  // namespace ai

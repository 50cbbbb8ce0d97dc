// Checks of what an envelope says about Context Requests and the Quick Analysis run's automatic
// budget, against fixed protocol bounds and the call attempt's recorded context sources, and the
// size of a parse call's software-generated context. Pure functions: no file, no database.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/ai/streaming/prompt_envelope.h"

namespace ai::streaming {

// Errors are SafeAIError JSON texts (material_prompt_assembly_failed).
std::expected<void, std::string> check_context_request_contract(const ProviderContextRequestResponseContract& contract);
std::expected<void, std::string> check_quick_analysis_capability(const ProviderPromptEnvelope& envelope,
                                                                 bool context_request_policy,
                                                                 const nlohmann::json& context_source_refs);
// The refs prove an automatic second-phase continuation of the same parse attempt.
bool check_parse_supplemental_context(const nlohmann::json& context_source_refs);
// Characters of the parse call's software-generated context (saturating).
std::expected<std::uint64_t, std::string> measure_parse_dynamic_context(const ProviderPromptEnvelope& envelope);

// The value under `key` is a JSON integer (no fraction or exponent) equal to `n`.
bool is_integer_member(const nlohmann::json& object, std::string_view key, std::uint64_t n);
// The value under `key` is a JSON string equal to `text`.
bool is_text_member(const nlohmann::json& object, std::string_view key, std::string_view text);

}  // namespace ai::streaming

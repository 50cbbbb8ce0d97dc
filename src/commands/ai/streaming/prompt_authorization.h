// Whether a stream request's prompt envelope may become provider prompt text for exactly its
// durable call attempt: the attempt is read on a read-only connection, the envelope is held to it
// check by check (the first failure wins), then the authorized files are read and the prompt is
// assembled and held to its final budget. Nothing is trimmed to make an envelope fit.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai_material/material.h"
#include "commands/ai/streaming/prompt_envelope.h"
#include "db/ai/attempt_authorization.h"

namespace ai::streaming {

inline constexpr std::uint64_t final_prompt_hard_budget = 45'000;

// The fixed user question of every parse call.
extern const std::string_view parse_user_question;

// The prompt text, or one SafeAIError JSON text. The identities are the request's, untrimmed.
std::expected<std::string, std::string> authorize_provider_prompt(
    const std::filesystem::path& database_path, std::string_view call_attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id, const std::vector<material::MaterialFreshnessReceipt>& receipts,
    const ProviderPromptEnvelope& envelope);

// The envelope checks against an attempt already read (everything before the files are read).
std::expected<void, std::string> check_envelope_against_attempt(
    const db::ai::CallAttemptAuthorizationSnapshot& snapshot,
    const std::vector<material::MaterialFreshnessReceipt>& receipts, const ProviderPromptEnvelope& envelope);

// Blank, or holding NUL, or (unless `parse`) longer than 45,000 characters.
bool is_invalid_prompt_text(bool parse, std::string_view text);

}  // namespace ai::streaming

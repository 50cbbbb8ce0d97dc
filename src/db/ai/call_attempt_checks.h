// Checks shared by the commands that record or settle call attempts.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"

namespace db::ai {

struct StoredMessage {
  std::string role, content, created_at;
};
// The message by id; a missing row fails AI_DURABLE_READ_FAILED "Query returned no rows".
AiResult<StoredMessage> read_stored_message(Session& s, std::string_view message_id);

// The trigger must be a user text message of the conversation, and the refs must hold exactly
// one relevant-effective-discussion source that names it.
AiResult<void> check_parse_draft_trigger(Session& s, std::string_view conversation_id, std::string_view trigger_message_id,
                                         const nlohmann::json& context_source_refs);
// The trigger pair must be the conversation's current effective answer and its attempt.
AiResult<void> check_action_draft_trigger(Session& s, std::string_view conversation_id,
                                          std::string_view trigger_message_id, std::string_view trigger_call_attempt_id);

// The provenance of a call about to start: the source refs storable and within the purpose's
// constraint rules, then the warnings and the budget summary storable.
AiResult<void> check_attempt_provenance(const nlohmann::json& context_source_refs, const nlohmann::json& warnings,
                                        const std::optional<nlohmann::json>& budget_summary,
                                        std::string_view purpose);

// The three JSON columns of a new call attempt, encoded in their order.
struct AttemptJsonColumns {
  std::string context_source_refs, warnings;
  std::optional<std::string> budget_summary;
};
AiResult<AttemptJsonColumns> encode_attempt_json_columns(const nlohmann::json& context_source_refs,
                                                         const nlohmann::json& warnings,
                                                         const std::optional<nlohmann::json>& budget_summary);

// The facts of a new call attempt in status 'started', as every preparing command writes them.
struct StartedAttemptRow {
  std::string id, request_id, conversation_id;
  std::int64_t sequence = 0;
  std::string purpose, trigger_message_id;
  std::optional<std::string> trigger_call_attempt_id;
  std::string provider, model, context_package_id, context_package_version;
  AttemptJsonColumns columns;
  std::string prompt_package_id, prompt_created_at, started_at;
};
// Inserts the row; the caller maps the database's failure into its own error family.
std::expected<void, DbError> insert_started_call_attempt(Session& s, const StartedAttemptRow& row);

// Both absent, or both present and equal as JSON values.
bool same_optional_json(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b);
// An optional text or number as a bound value (NULL when absent).
template <class T>
Value optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Value(*v);
}

}  // namespace db::ai

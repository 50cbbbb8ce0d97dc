// The rows of the durable AI store as records, their JSON views and the shared readers. Readers
// run on the caller's session (inside its transaction when there is one), take no lock and
// never begin, commit or roll back; every database failure is AI_DURABLE_READ_FAILED.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"

namespace db::ai {

struct AIConversation {
  std::string id, stable_key, created_at, updated_at;
};

struct AIMessage {
  std::string id, conversation_id;
  std::int64_t sequence = 0;
  std::string role, content, message_kind;
  std::optional<std::string> action_type, action_ref_id;
  std::string created_at;
};

// One file a call attempt was allowed to read; availability is computed on every read.
struct AIFileRefAuthorization {
  std::string file_ref_id, display_name, resource_kind, file_type, availability_status;
};

struct AICallAttempt {
  std::string id, request_id, conversation_id;
  std::int64_t sequence = 0;
  std::string purpose;
  std::optional<std::string> trigger_message_id, trigger_call_attempt_id, result_message_id;
  std::string provider, model, status, context_package_id, context_package_version;
  nlohmann::json context_source_refs, warnings;
  std::optional<nlohmann::json> budget_summary;
  std::string prompt_package_id, prompt_created_at;
  std::optional<bool> response_truncated;
  std::optional<std::int64_t> usage_input_tokens, usage_output_tokens, usage_total_tokens;
  std::optional<std::string> error_code, error_message;
  std::optional<bool> error_retryable;
  std::optional<std::int64_t> provider_status;
  std::string started_at;
  std::optional<std::string> settled_at;
  std::vector<AIFileRefAuthorization> authorized_file_refs;  // empty unless attached
};

struct AIContextRequest {
  std::string id, conversation_id, source_message_id, source_call_attempt_id;
  nlohmann::json source;
  std::string reason;
  nlohmann::json requested_refs, reviewed_candidates;
  std::string state;
  std::optional<std::string> decision_action_message_id, decision_type, decision_at, decision_reason;
  std::optional<nlohmann::json> approved_refs;
  std::optional<std::string> followup_call_attempt_id;
  std::string created_at;
};

struct AIStandardResult {
  std::string id, batch_id;
  std::int64_t ordinal = 0;
  std::string conversation_id, parse_call_attempt_id, category, action;
  nlohmann::json target, source, original_payload, visible_payload;
  std::string visible_payload_fingerprint;
  std::optional<std::string> target_snapshot_fingerprint;
  nlohmann::json validation_issues;
  std::string disposition;
  std::optional<std::string> confirmation_started_at, authorization_id;
  std::optional<nlohmann::json> confirmed_payload;
  std::optional<std::string> confirmed_payload_fingerprint, decided_at;
  std::optional<nlohmann::json> effect_receipt;
  std::optional<std::string> failure_code, failure_message;
  std::string created_at, updated_at;
};

// JSON views: camelCase keys in a fixed order, absent optional fields left out, JSON columns
// embedded as values.
nlohmann::ordered_json serialize_ai_conversation(const AIConversation& c);
nlohmann::ordered_json serialize_ai_message(const AIMessage& m);
nlohmann::ordered_json serialize_ai_file_ref_authorization(const AIFileRefAuthorization& a);
nlohmann::ordered_json serialize_ai_call_attempt(const AICallAttempt& a);
nlohmann::ordered_json serialize_ai_context_request(const AIContextRequest& r);
nlohmann::ordered_json serialize_ai_standard_result(const AIStandardResult& r);

// A missing conversation fails with "Query returned no rows".
AiResult<AIConversation> read_ai_conversation_row(Session& s, std::string_view conversation_id);
// Ascending sequence; an unknown conversation gives an empty list.
AiResult<std::vector<AIMessage>> list_conversation_messages(Session& s, std::string_view conversation_id);

// Ascending sequence, authorizations not attached.
AiResult<std::vector<AICallAttempt>> list_conversation_call_attempts(Session& s, std::string_view conversation_id);
// nullopt when no row has the id; authorizations not attached.
AiResult<std::optional<AICallAttempt>> read_call_attempt(Session& s, std::string_view attempt_id);
// nullopt when no row has the request id; authorizations attached.
AiResult<std::optional<AICallAttempt>> find_call_attempt_by_request_id(Session& s, std::string_view request_id);
// The attempt by id with authorizations attached; a missing row fails "Query returned no rows".
AiResult<AICallAttempt> read_call_attempt_for_settlement(Session& s, std::string_view attempt_id);
// Replaces the attempt's authorizations with those read now.
AiResult<void> attach_attempt_authorizations(Session& s, AICallAttempt& attempt);
AiResult<bool> conversation_has_started_attempt(Session& s, std::string_view conversation_id);
// Whether any chat_response attempt on the message, of any status, holds an authorization.
AiResult<bool> trigger_message_has_attachment_authorization(Session& s, std::string_view conversation_id,
                                                            std::string_view message_id);

// Oldest created_at first, ties by id.
AiResult<std::vector<AIContextRequest>> list_conversation_context_requests(Session& s,
                                                                           std::string_view conversation_id);
// By created_at, batch_id, ordinal.
AiResult<std::vector<AIStandardResult>> list_conversation_standard_results(Session& s,
                                                                           std::string_view conversation_id);

// The record with `id` out of a conversation's list, else `not_found`.
template <class Record>
AiResult<Record> record_by_id(AiResult<std::vector<Record>> all, std::string_view id, AiError not_found) {
  if (!all) return std::unexpected(all.error());
  for (auto& r : *all)
    if (r.id == id) return std::move(r);
  return std::unexpected(std::move(not_found));
}

}  // namespace db::ai

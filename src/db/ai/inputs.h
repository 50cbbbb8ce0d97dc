// The typed input records of the durable AI commands and their decoders. Decoding checks JSON
// types only: an object is read key by key in ascending byte order of the keys (unknown keys
// skipped, except inside context requests, batches and results), or an array holds exactly the
// fields in declaration order. The error is the reader's reason for the bridge's refusal.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"

namespace db::ai {

// Where an array is accepted, position alone decides the field. All three members are texts, so
// swapping two of them would not fail a type check, only mix up the values.
struct CreateAIConversationInput {
  std::string id, stable_key, created_at;
};

struct NewAIMessageInput {
  std::string id, content, created_at;
};

struct AIUsageInput {
  // Separate optionals keep a count that was not reported apart from a reported zero. Nothing in
  // the record ties the total to the sum of the other two.
  std::optional<std::int64_t> input_tokens, output_tokens, total_tokens;
};

struct NewAIContextRequestInput {
  std::string id;
  // Kept as raw JSON, so its inner shape is not settled by this type. A default-constructed record
  // holds a JSON null here, not an empty object.
  nlohmann::json source;
  std::string reason;
  nlohmann::json requested_refs, reviewed_candidates;
  std::string initial_state;
  std::optional<std::string> invalid_reason;
  std::string created_at;
};

struct NewAIStandardResultInput {
  std::string id;
  // The initializer matters: without it a default-initialized record would hold an indeterminate
  // integer, while the texts start empty and the JSON members start as null.
  std::int64_t ordinal = 0;
  std::string category, action;
  nlohmann::json target, source, original_payload, visible_payload;
  std::string visible_payload_fingerprint;
  std::optional<std::string> target_snapshot_fingerprint;
  nlohmann::json validation_issues;
};

struct NewAIStandardResultBatchInput {
  std::string id;
  std::vector<NewAIStandardResultInput> results;
  std::string created_at;
};

struct PrepareAICallAttemptInput {
  std::string conversation_id, attempt_id, request_id, purpose;
  // This optional and the two trigger ids after it are independent in the type. Any combination
  // can be represented, so a rule about which of them go together has to be enforced by the code
  // that uses the record.
  std::optional<NewAIMessageInput> user_message;
  std::optional<std::string> trigger_message_id, trigger_call_attempt_id;
  std::string provider, model, context_package_id, context_package_version;
  nlohmann::json context_source_refs, warnings;
  // An optional around a JSON value has two different empties: no value at all, and a present JSON
  // null. Test the optional before dereferencing it, and the JSON value separately.
  std::optional<nlohmann::json> budget_summary;
  std::string prompt_package_id, prompt_created_at, started_at;
  std::vector<std::string> authorized_file_ref_ids;
};

enum class AIChatAttemptActionIntent { retry, regenerate };

struct PrepareAIRetryRegenerateAttemptInput {
  std::string conversation_id, attempt_id, request_id;
  // Plain enum member, so it needs a definite start value; a record built without setting it reads
  // as a retry.
  AIChatAttemptActionIntent action_intent = AIChatAttemptActionIntent::retry;
  std::string trigger_message_id, expected_source_attempt_id;
  std::optional<std::string> expected_effective_message_id;
  std::string provider, model, context_package_id, context_package_version;
  nlohmann::json context_source_refs, warnings;
  std::optional<nlohmann::json> budget_summary;
  std::string prompt_package_id, prompt_created_at, started_at;
};

struct SettleAICallAttemptSuccessInput {
  std::string attempt_id, provider, model;
  // Testing this optional in a condition asks whether the flag was given, not whether it is true.
  // A reported false still makes the optional itself test as true.
  std::optional<bool> response_truncated;
  std::optional<AIUsageInput> usage;
  // The message, the context request and the result batch are three separate optionals, so the
  // type allows none of them or several at once.
  std::optional<NewAIMessageInput> assistant_message;
  std::optional<NewAIContextRequestInput> context_request;
  std::optional<NewAIStandardResultBatchInput> standard_result_batch;
  std::string settled_at;
};

struct SettleAICallAttemptFailureInput {
  std::string attempt_id, error_code;
  std::optional<std::string> error_message;
  // Unlike the optional members around it, this flag has no "not given" state; a record that
  // leaves it alone says the error is not retryable.
  bool error_retryable = false;
  std::optional<std::int64_t> provider_status;
  std::string settled_at;
};

// Either the decoded record or the reason text. Check it before using operator*, which is
// undefined behaviour on an expected that holds an error; value() throws instead.
template <class T>
using Decoded = std::expected<T, std::string>;

Decoded<CreateAIConversationInput> deserialize_create_ai_conversation_input(const nlohmann::json& value);
Decoded<NewAIMessageInput> deserialize_new_ai_message_struct(const nlohmann::json& value);
Decoded<AIUsageInput> deserialize_ai_usage_struct(const nlohmann::json& value);
Decoded<NewAIContextRequestInput> deserialize_new_ai_context_request_struct(const nlohmann::json& value);
Decoded<NewAIStandardResultBatchInput> deserialize_new_ai_standard_result_batch_struct(const nlohmann::json& value);
// Success here settles the JSON types only. The text limits are a second step, check_input_texts,
// so a decoded record can still be refused there.
Decoded<PrepareAICallAttemptInput> deserialize_prepare_ai_call_attempt_struct(const nlohmann::json& value);
Decoded<PrepareAIRetryRegenerateAttemptInput> deserialize_prepare_ai_retry_regenerate_attempt_input(
    const nlohmann::json& value);
Decoded<AIChatAttemptActionIntent> deserialize_ai_chat_attempt_action_intent(const nlohmann::json& value);
Decoded<SettleAICallAttemptSuccessInput> deserialize_settle_ai_call_attempt_success_struct(const nlohmann::json& value);
Decoded<SettleAICallAttemptFailureInput> deserialize_settle_ai_call_attempt_failure_struct(const nlohmann::json& value);

}  // namespace db::ai

namespace db::ai {

// The inputs of the context-request decisions: four texts each.
struct DecideAIContextRequestInput {
  std::string conversation_id, context_request_id, action_message_id, decided_at;
};
// Four texts, like the record above, but the third is a reason instead of an action message id. An
// array of four texts meant for one of them therefore has the right types for the other as well.
struct MarkAIContextRequestStaleInput {
  std::string conversation_id, context_request_id, reason, decided_at;
};

Decoded<DecideAIContextRequestInput> deserialize_decide_ai_context_request_input(const nlohmann::json& value);
Decoded<MarkAIContextRequestStaleInput> deserialize_mark_ai_context_request_stale_input(const nlohmann::json& value);

}  // namespace db::ai

namespace db::ai {

// The inputs of the standard-result decisions. Unknown keys are refused; the array forms hold the
// fields in declaration order (7, 4, 8, 7 and 5 values).
struct UpdateAIStandardResultDraftInput {
  // Two fingerprints surround the payload: in the array form the third value is the expected one
  // and the fifth belongs to the payload in fourth place. Both are texts, so exchanging them is
  // not a type error.
  std::string conversation_id, result_id, expected_visible_payload_fingerprint;
  nlohmann::json visible_payload;
  std::string visible_payload_fingerprint;
  nlohmann::json validation_issues;
  std::string updated_at;
};
struct DecideAIStandardResultInput {
  std::string conversation_id, result_id, expected_visible_payload_fingerprint, decided_at;
};
struct BeginAIStandardResultConfirmationInput {
  std::string conversation_id, result_id, parse_call_attempt_id, expected_visible_payload_fingerprint,
      authorization_id;
  nlohmann::json confirmed_payload;
  std::string confirmed_payload_fingerprint, started_at;
};
struct FailAIStandardResultInput {
  std::string conversation_id, result_id;
  // Optional, yet it still counts as one of the seven array values; the failure code stays in
  // fourth place whether or not an authorization is given.
  std::optional<std::string> authorization_id;
  std::string failure_code, failure_message, disposition, failed_at;
};

struct SettleAIStandardResultEffectInput {
  std::string conversation_id, result_id, authorization_id;
  // Raw JSON, because this record fixes no receipt shape; the checks on what a receipt says belong
  // to the code that reads it by key.
  nlohmann::json effect_receipt;
  std::string settled_at;
};

Decoded<UpdateAIStandardResultDraftInput> deserialize_update_ai_standard_result_draft_input(const nlohmann::json& value);
Decoded<DecideAIStandardResultInput> deserialize_decide_ai_standard_result_input(const nlohmann::json& value);
Decoded<BeginAIStandardResultConfirmationInput> deserialize_begin_ai_standard_result_confirmation_input(
    const nlohmann::json& value);
Decoded<FailAIStandardResultInput> deserialize_fail_ai_standard_result_input(const nlohmann::json& value);
Decoded<SettleAIStandardResultEffectInput> deserialize_settle_ai_standard_result_effect_input(const nlohmann::json& value);

}  // namespace db::ai

namespace db::ai {

// The approval of a context request together with the follow-up call it starts; the array form
// holds 19 values, or 18 when the authorized file references are left out.
struct PrepareAIContextRequestFollowupInput {
  std::string conversation_id, context_request_id, action_message_id, attempt_id, request_id, purpose, provider, model,
      context_package_id, context_package_version;
  nlohmann::json context_source_refs, warnings;
  std::optional<nlohmann::json> budget_summary;
  std::string prompt_package_id, prompt_created_at;
  nlohmann::json expected_reviewed_candidates, approved_refs;
  std::string started_at;
  // Its place at the end is what makes the shorter array form work: started_at is the eighteenth
  // value, so this list can be dropped without shifting any other. A member added after it would
  // break that.
  std::vector<std::string> authorized_file_ref_ids;
};

Decoded<PrepareAIContextRequestFollowupInput> deserialize_prepare_ai_context_request_followup_struct(
    const nlohmann::json& value);

// The text limits of each input, checked in order before any table is read; the first text out of
// its limit answers AI_DURABLE_INPUT_INVALID (validate_ai_text_field).
AiResult<void> check_input_texts(const PrepareAICallAttemptInput& in);
// The record type selects the limits through overload resolution. The records share no base, so
// passing one that has no overload is a compile error and not a silent fallback to other limits.
AiResult<void> check_input_texts(const DecideAIContextRequestInput& in);
AiResult<void> check_input_texts(const MarkAIContextRequestStaleInput& in);
AiResult<void> check_input_texts(const UpdateAIStandardResultDraftInput& in);
AiResult<void> check_input_texts(const DecideAIStandardResultInput& in);
AiResult<void> check_input_texts(const BeginAIStandardResultConfirmationInput& in);
AiResult<void> check_input_texts(const FailAIStandardResultInput& in);
AiResult<void> check_input_texts(const SettleAICallAttemptSuccessInput& in);
AiResult<void> check_input_texts(const SettleAICallAttemptFailureInput& in);
AiResult<void> check_input_texts(const SettleAIStandardResultEffectInput& in);
AiResult<void> check_input_texts(const PrepareAIContextRequestFollowupInput& in);

}  // namespace db::ai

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

namespace db::ai {

struct CreateAIConversationInput {
  std::string id, stable_key, created_at;
};

struct NewAIMessageInput {
  std::string id, content, created_at;
};

struct AIUsageInput {
  std::optional<std::int64_t> input_tokens, output_tokens, total_tokens;
};

struct NewAIContextRequestInput {
  std::string id;
  nlohmann::json source;
  std::string reason;
  nlohmann::json requested_refs, reviewed_candidates;
  std::string initial_state;
  std::optional<std::string> invalid_reason;
  std::string created_at;
};

struct NewAIStandardResultInput {
  std::string id;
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
  std::optional<NewAIMessageInput> user_message;
  std::optional<std::string> trigger_message_id, trigger_call_attempt_id;
  std::string provider, model, context_package_id, context_package_version;
  nlohmann::json context_source_refs, warnings;
  std::optional<nlohmann::json> budget_summary;
  std::string prompt_package_id, prompt_created_at, started_at;
  std::vector<std::string> authorized_file_ref_ids;
};

enum class AIChatAttemptActionIntent { retry, regenerate };

struct PrepareAIRetryRegenerateAttemptInput {
  std::string conversation_id, attempt_id, request_id;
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
  std::optional<bool> response_truncated;
  std::optional<AIUsageInput> usage;
  std::optional<NewAIMessageInput> assistant_message;
  std::optional<NewAIContextRequestInput> context_request;
  std::optional<NewAIStandardResultBatchInput> standard_result_batch;
  std::string settled_at;
};

struct SettleAICallAttemptFailureInput {
  std::string attempt_id, error_code;
  std::optional<std::string> error_message;
  bool error_retryable = false;
  std::optional<std::int64_t> provider_status;
  std::string settled_at;
};

template <class T>
using Decoded = std::expected<T, std::string>;

Decoded<CreateAIConversationInput> deserialize_create_ai_conversation_input(const nlohmann::json& value);
Decoded<NewAIMessageInput> deserialize_new_ai_message_struct(const nlohmann::json& value);
Decoded<AIUsageInput> deserialize_ai_usage_struct(const nlohmann::json& value);
Decoded<NewAIContextRequestInput> deserialize_new_ai_context_request_struct(const nlohmann::json& value);
Decoded<NewAIStandardResultBatchInput> deserialize_new_ai_standard_result_batch_struct(const nlohmann::json& value);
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
struct MarkAIContextRequestStaleInput {
  std::string conversation_id, context_request_id, reason, decided_at;
};

Decoded<DecideAIContextRequestInput> deserialize_decide_ai_context_request_input(const nlohmann::json& value);
Decoded<MarkAIContextRequestStaleInput> deserialize_mark_ai_context_request_stale_input(const nlohmann::json& value);

}  // namespace db::ai

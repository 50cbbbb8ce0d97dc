#include "db/ai/inputs.h"

#include <initializer_list>

#include "core/record_reader.h"

namespace db::ai {
namespace {

using core::RecordReader;

// Decodes each present field through `read(i)` in the order a key-by-key reader meets it, so a
// type error wins over a missing field; then reports the first missing required field in
// declaration order.
template <class Read>
Decoded<void> decode_fields(const RecordReader& r, std::initializer_list<std::size_t> required, bool refuse_unknown,
                            Read&& read) {
  for (const auto& visit : r.visits_in_key_order()) {
    if (!visit.field) {
      if (refuse_unknown) return std::unexpected(r.unknown_field(visit.key));
      continue;
    }
    if (auto e = read(*visit.field); !e) return e;
  }
  for (std::size_t i : required)
    if (r.field(i) == nullptr) return std::unexpected(r.missing(i));
  return {};
}

template <class T>
Decoded<void> put(T& out, std::expected<T, std::string> v) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// An optional nested record: absent or null is none, anything else goes to `decode`.
template <class T, class Decode>
Decoded<void> put_record(std::optional<T>& out, const RecordReader& r, std::size_t i, Decode decode) {
  const nlohmann::json* v = r.field(i);
  if (v == nullptr || v->is_null()) return {};
  auto d = decode(*v);
  if (!d) return std::unexpected(d.error());
  out = std::move(*d);
  return {};
}

Decoded<void> put_opt_json(std::optional<nlohmann::json>& out, const RecordReader& r, std::size_t i) {
  const nlohmann::json* v = r.field(i);
  if (v != nullptr && !v->is_null()) out = *v;
  return {};
}

Decoded<RecordReader> open(const nlohmann::json& value, std::string_view record,
                           std::initializer_list<std::string_view> fields) {
  return RecordReader::open(value, record, fields);
}

Decoded<NewAIStandardResultInput> deserialize_new_ai_standard_result_input(const nlohmann::json& value) {
  auto r = open(value, "NewAIStandardResultInput",
                {"id", "ordinal", "category", "action", "target", "source", "originalPayload", "visiblePayload",
                 "visiblePayloadFingerprint", "targetSnapshotFingerprint", "validationIssues"});
  if (!r) return std::unexpected(r.error());
  NewAIStandardResultInput x;
  auto d = decode_fields(*r, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}, true, [&](std::size_t i) -> Decoded<void> {
    switch (i) {
      case 0: return put(x.id, r->text(i));
      case 1: return put(x.ordinal, r->i64(i));
      case 2: return put(x.category, r->text(i));
      case 3: return put(x.action, r->text(i));
      case 4: return put(x.target, r->value(i));
      case 5: return put(x.source, r->value(i));
      case 6: return put(x.original_payload, r->value(i));
      case 7: return put(x.visible_payload, r->value(i));
      case 8: return put(x.visible_payload_fingerprint, r->text(i));
      case 9: return put(x.target_snapshot_fingerprint, r->opt_text(i));
      default: return put(x.validation_issues, r->value(i));
    }
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<std::vector<NewAIStandardResultInput>> deserialize_new_ai_standard_result_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(core::invalid_type(value, "a sequence"));
  std::vector<NewAIStandardResultInput> out;
  for (const auto& item : value) {
    auto x = deserialize_new_ai_standard_result_input(item);
    if (!x) return std::unexpected(x.error());
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace

Decoded<CreateAIConversationInput> deserialize_create_ai_conversation_input(const nlohmann::json& value) {
  auto r = open(value, "CreateAIConversationInput", {"id", "stableKey", "createdAt"});
  if (!r) return std::unexpected(r.error());
  CreateAIConversationInput x;
  auto d = decode_fields(*r, {0, 1, 2}, false, [&](std::size_t i) -> Decoded<void> {
    std::string* places[] = {&x.id, &x.stable_key, &x.created_at};
    return put(*places[i], r->text(i));
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<NewAIMessageInput> deserialize_new_ai_message_struct(const nlohmann::json& value) {
  auto r = open(value, "NewAIMessageInput", {"id", "content", "createdAt"});
  if (!r) return std::unexpected(r.error());
  NewAIMessageInput x;
  auto d = decode_fields(*r, {0, 1, 2}, false, [&](std::size_t i) -> Decoded<void> {
    std::string* places[] = {&x.id, &x.content, &x.created_at};
    return put(*places[i], r->text(i));
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<AIUsageInput> deserialize_ai_usage_struct(const nlohmann::json& value) {
  auto r = open(value, "AIUsageInput", {"inputTokens", "outputTokens", "totalTokens"});
  if (!r) return std::unexpected(r.error());
  AIUsageInput x;
  auto d = decode_fields(*r, {}, false, [&](std::size_t i) -> Decoded<void> {
    std::optional<std::int64_t>* places[] = {&x.input_tokens, &x.output_tokens, &x.total_tokens};
    return put(*places[i], r->opt_i64(i));
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<NewAIContextRequestInput> deserialize_new_ai_context_request_struct(const nlohmann::json& value) {
  auto r = open(value, "NewAIContextRequestInput",
                {"id", "source", "reason", "requestedRefs", "reviewedCandidates", "initialState", "invalidReason",
                 "createdAt"});
  if (!r) return std::unexpected(r.error());
  NewAIContextRequestInput x;
  auto d = decode_fields(*r, {0, 1, 2, 3, 4, 5, 7}, true, [&](std::size_t i) -> Decoded<void> {
    switch (i) {
      case 0: return put(x.id, r->text(i));
      case 1: return put(x.source, r->value(i));
      case 2: return put(x.reason, r->text(i));
      case 3: return put(x.requested_refs, r->value(i));
      case 4: return put(x.reviewed_candidates, r->value(i));
      case 5: return put(x.initial_state, r->text(i));
      case 6: return put(x.invalid_reason, r->opt_text(i));
      default: return put(x.created_at, r->text(i));
    }
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<NewAIStandardResultBatchInput> deserialize_new_ai_standard_result_batch_struct(const nlohmann::json& value) {
  auto r = open(value, "NewAIStandardResultBatchInput", {"id", "results", "createdAt"});
  if (!r) return std::unexpected(r.error());
  NewAIStandardResultBatchInput x;
  auto d = decode_fields(*r, {0, 1, 2}, true, [&](std::size_t i) -> Decoded<void> {
    switch (i) {
      case 0: return put(x.id, r->text(i));
      case 1: return put(x.results, deserialize_new_ai_standard_result_list(*r->field(i)));
      default: return put(x.created_at, r->text(i));
    }
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<PrepareAICallAttemptInput> deserialize_prepare_ai_call_attempt_struct(const nlohmann::json& value) {
  static const std::initializer_list<std::string_view> fields = {
      "conversationId",   "attemptId",        "requestId",         "purpose",          "userMessage",
      "triggerMessageId", "triggerCallAttemptId", "provider",      "model",            "contextPackageId",
      "contextPackageVersion", "contextSourceRefs", "warnings",     "budgetSummary",    "promptPackageId",
      "promptCreatedAt",  "startedAt",        "authorizedFileRefIds"};
  // The array form may leave out the last field, which then is the empty list.
  nlohmann::json padded;
  const nlohmann::json* source = &value;
  if (value.is_array() && value.size() == fields.size() - 1) {
    padded = value;
    padded.push_back(nlohmann::json::array());
    source = &padded;
  }
  auto r = open(*source, "PrepareAICallAttemptInput", fields);
  if (!r) return std::unexpected(r.error());
  PrepareAICallAttemptInput x;
  auto d = decode_fields(*r, {0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 14, 15, 16}, false, [&](std::size_t i) -> Decoded<void> {
    switch (i) {
      case 0: return put(x.conversation_id, r->text(i));
      case 1: return put(x.attempt_id, r->text(i));
      case 2: return put(x.request_id, r->text(i));
      case 3: return put(x.purpose, r->text(i));
      case 4: return put_record(x.user_message, *r, i, deserialize_new_ai_message_struct);
      case 5: return put(x.trigger_message_id, r->opt_text(i));
      case 6: return put(x.trigger_call_attempt_id, r->opt_text(i));
      case 7: return put(x.provider, r->text(i));
      case 8: return put(x.model, r->text(i));
      case 9: return put(x.context_package_id, r->text(i));
      case 10: return put(x.context_package_version, r->text(i));
      case 11: return put(x.context_source_refs, r->value(i));
      case 12: return put(x.warnings, r->value(i));
      case 13: return put_opt_json(x.budget_summary, *r, i);
      case 14: return put(x.prompt_package_id, r->text(i));
      case 15: return put(x.prompt_created_at, r->text(i));
      case 16: return put(x.started_at, r->text(i));
      default: return put(x.authorized_file_ref_ids, r->texts_array(i));
    }
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<AIChatAttemptActionIntent> deserialize_ai_chat_attempt_action_intent(const nlohmann::json& value) {
  auto match = [&](const std::string& word) -> Decoded<AIChatAttemptActionIntent> {
    if (word == "retry") return AIChatAttemptActionIntent::retry;
    if (word == "regenerate") return AIChatAttemptActionIntent::regenerate;
    return std::unexpected("unknown variant `" + word + "`, expected `retry` or `regenerate`");
  };
  if (value.is_string()) return match(value.get<std::string>());
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto intent = match(value.begin().key());
    if (!intent) return intent;
    if (!value.begin()->is_null()) return std::unexpected(core::invalid_type(*value.begin(), "unit variant"));
    return intent;
  }
  return std::unexpected(core::invalid_type(value, "enum AIChatAttemptActionIntent"));
}

Decoded<PrepareAIRetryRegenerateAttemptInput> deserialize_prepare_ai_retry_regenerate_attempt_input(
    const nlohmann::json& value) {
  auto r = open(value, "PrepareAIRetryRegenerateAttemptInput",
                {"conversationId", "attemptId", "requestId", "actionIntent", "triggerMessageId",
                 "expectedSourceAttemptId", "expectedEffectiveMessageId", "provider", "model", "contextPackageId",
                 "contextPackageVersion", "contextSourceRefs", "warnings", "budgetSummary", "promptPackageId",
                 "promptCreatedAt", "startedAt"});
  if (!r) return std::unexpected(r.error());
  PrepareAIRetryRegenerateAttemptInput x;
  auto d = decode_fields(*r, {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 14, 15, 16}, false,
                         [&](std::size_t i) -> Decoded<void> {
                           switch (i) {
                             case 0: return put(x.conversation_id, r->text(i));
                             case 1: return put(x.attempt_id, r->text(i));
                             case 2: return put(x.request_id, r->text(i));
                             case 3: return put(x.action_intent, deserialize_ai_chat_attempt_action_intent(*r->field(i)));
                             case 4: return put(x.trigger_message_id, r->text(i));
                             case 5: return put(x.expected_source_attempt_id, r->text(i));
                             case 6: return put(x.expected_effective_message_id, r->opt_text(i));
                             case 7: return put(x.provider, r->text(i));
                             case 8: return put(x.model, r->text(i));
                             case 9: return put(x.context_package_id, r->text(i));
                             case 10: return put(x.context_package_version, r->text(i));
                             case 11: return put(x.context_source_refs, r->value(i));
                             case 12: return put(x.warnings, r->value(i));
                             case 13: return put_opt_json(x.budget_summary, *r, i);
                             case 14: return put(x.prompt_package_id, r->text(i));
                             case 15: return put(x.prompt_created_at, r->text(i));
                             default: return put(x.started_at, r->text(i));
                           }
                         });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<SettleAICallAttemptSuccessInput> deserialize_settle_ai_call_attempt_success_struct(const nlohmann::json& value) {
  auto r = open(value, "SettleAICallAttemptSuccessInput",
                {"attemptId", "provider", "model", "responseTruncated", "usage", "assistantMessage", "contextRequest",
                 "standardResultBatch", "settledAt"});
  if (!r) return std::unexpected(r.error());
  SettleAICallAttemptSuccessInput x;
  auto d = decode_fields(*r, {0, 1, 2, 8}, false, [&](std::size_t i) -> Decoded<void> {
    switch (i) {
      case 0: return put(x.attempt_id, r->text(i));
      case 1: return put(x.provider, r->text(i));
      case 2: return put(x.model, r->text(i));
      case 3: return put(x.response_truncated, r->opt_boolean(i));
      case 4: return put_record(x.usage, *r, i, deserialize_ai_usage_struct);
      case 5: return put_record(x.assistant_message, *r, i, deserialize_new_ai_message_struct);
      case 6: return put_record(x.context_request, *r, i, deserialize_new_ai_context_request_struct);
      case 7: return put_record(x.standard_result_batch, *r, i, deserialize_new_ai_standard_result_batch_struct);
      default: return put(x.settled_at, r->text(i));
    }
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<SettleAICallAttemptFailureInput> deserialize_settle_ai_call_attempt_failure_struct(const nlohmann::json& value) {
  auto r = open(value, "SettleAICallAttemptFailureInput",
                {"attemptId", "errorCode", "errorMessage", "errorRetryable", "providerStatus", "settledAt"});
  if (!r) return std::unexpected(r.error());
  SettleAICallAttemptFailureInput x;
  auto d = decode_fields(*r, {0, 1, 3, 5}, false, [&](std::size_t i) -> Decoded<void> {
    switch (i) {
      case 0: return put(x.attempt_id, r->text(i));
      case 1: return put(x.error_code, r->text(i));
      case 2: return put(x.error_message, r->opt_text(i));
      case 3: return put(x.error_retryable, r->boolean(i));
      case 4: return put(x.provider_status, r->opt_i64(i));
      default: return put(x.settled_at, r->text(i));
    }
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

}  // namespace db::ai

namespace db::ai {
namespace {

// A record of required texts only, unknown keys refused; `places` follow the key order given.
Decoded<void> decode_text_record(const nlohmann::json& value, std::string_view record,
                                 std::initializer_list<std::string_view> fields,
                                 std::initializer_list<std::string*> places) {
  auto r = core::RecordReader::open(value, record, fields);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string*> out(places);
  return decode_fields(*r, {0, 1, 2, 3}, true, [&](std::size_t i) { return put(*out[i], r->text(i)); });
}

}  // namespace

Decoded<DecideAIContextRequestInput> deserialize_decide_ai_context_request_input(const nlohmann::json& value) {
  DecideAIContextRequestInput x;
  auto d = decode_text_record(value, "DecideAIContextRequestInput",
                              {"conversationId", "contextRequestId", "actionMessageId", "decidedAt"},
                              {&x.conversation_id, &x.context_request_id, &x.action_message_id, &x.decided_at});
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<MarkAIContextRequestStaleInput> deserialize_mark_ai_context_request_stale_input(const nlohmann::json& value) {
  MarkAIContextRequestStaleInput x;
  auto d = decode_text_record(value, "MarkAIContextRequestStaleInput",
                              {"conversationId", "contextRequestId", "reason", "decidedAt"},
                              {&x.conversation_id, &x.context_request_id, &x.reason, &x.decided_at});
  if (!d) return std::unexpected(d.error());
  return x;
}

}  // namespace db::ai

namespace db::ai {

Decoded<UpdateAIStandardResultDraftInput> deserialize_update_ai_standard_result_draft_input(const nlohmann::json& value) {
  auto r = core::RecordReader::open(value, "UpdateAIStandardResultDraftInput",
                                    {"conversationId", "resultId", "expectedVisiblePayloadFingerprint", "visiblePayload",
                                     "visiblePayloadFingerprint", "validationIssues", "updatedAt"});
  if (!r) return std::unexpected(r.error());
  UpdateAIStandardResultDraftInput x;
  std::string* texts[] = {&x.conversation_id, &x.result_id, &x.expected_visible_payload_fingerprint, nullptr,
                          &x.visible_payload_fingerprint, nullptr, &x.updated_at};
  auto d = decode_fields(*r, {0, 1, 2, 3, 4, 5, 6}, true, [&](std::size_t i) -> Decoded<void> {
    if (i == 3) return put(x.visible_payload, r->value(i));
    if (i == 5) return put(x.validation_issues, r->value(i));
    return put(*texts[i], r->text(i));
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<DecideAIStandardResultInput> deserialize_decide_ai_standard_result_input(const nlohmann::json& value) {
  DecideAIStandardResultInput x;
  auto d = decode_text_record(value, "DecideAIStandardResultInput",
                              {"conversationId", "resultId", "expectedVisiblePayloadFingerprint", "decidedAt"},
                              {&x.conversation_id, &x.result_id, &x.expected_visible_payload_fingerprint, &x.decided_at});
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<BeginAIStandardResultConfirmationInput> deserialize_begin_ai_standard_result_confirmation_input(
    const nlohmann::json& value) {
  auto r = core::RecordReader::open(value, "BeginAIStandardResultConfirmationInput",
                                    {"conversationId", "resultId", "parseCallAttemptId",
                                     "expectedVisiblePayloadFingerprint", "authorizationId", "confirmedPayload",
                                     "confirmedPayloadFingerprint", "startedAt"});
  if (!r) return std::unexpected(r.error());
  BeginAIStandardResultConfirmationInput x;
  std::string* texts[] = {&x.conversation_id, &x.result_id, &x.parse_call_attempt_id,
                          &x.expected_visible_payload_fingerprint, &x.authorization_id, nullptr,
                          &x.confirmed_payload_fingerprint, &x.started_at};
  auto d = decode_fields(*r, {0, 1, 2, 3, 4, 5, 6, 7}, true, [&](std::size_t i) -> Decoded<void> {
    if (i == 5) return put(x.confirmed_payload, r->value(i));
    return put(*texts[i], r->text(i));
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<FailAIStandardResultInput> deserialize_fail_ai_standard_result_input(const nlohmann::json& value) {
  auto r = core::RecordReader::open(value, "FailAIStandardResultInput",
                                    {"conversationId", "resultId", "authorizationId", "failureCode", "failureMessage",
                                     "disposition", "failedAt"});
  if (!r) return std::unexpected(r.error());
  FailAIStandardResultInput x;
  std::string* texts[] = {&x.conversation_id, &x.result_id, nullptr, &x.failure_code, &x.failure_message,
                          &x.disposition, &x.failed_at};
  auto d = decode_fields(*r, {0, 1, 3, 4, 5, 6}, true, [&](std::size_t i) -> Decoded<void> {
    if (i == 2) return put(x.authorization_id, r->opt_text(i));
    return put(*texts[i], r->text(i));
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<SettleAIStandardResultEffectInput> deserialize_settle_ai_standard_result_effect_input(
    const nlohmann::json& value) {
  auto r = core::RecordReader::open(value, "SettleAIStandardResultEffectInput",
                                    {"conversationId", "resultId", "authorizationId", "effectReceipt", "settledAt"});
  if (!r) return std::unexpected(r.error());
  SettleAIStandardResultEffectInput x;
  std::string* texts[] = {&x.conversation_id, &x.result_id, &x.authorization_id, nullptr, &x.settled_at};
  auto d = decode_fields(*r, {0, 1, 2, 3, 4}, true, [&](std::size_t i) -> Decoded<void> {
    if (i == 3) return put(x.effect_receipt, r->value(i));
    return put(*texts[i], r->text(i));
  });
  if (!d) return std::unexpected(d.error());
  return x;
}

Decoded<PrepareAIContextRequestFollowupInput> deserialize_prepare_ai_context_request_followup_struct(
    const nlohmann::json& value) {
  static const std::initializer_list<std::string_view> fields = {
      "conversationId",   "contextRequestId",  "actionMessageId",  "attemptId",         "requestId",
      "purpose",          "provider",          "model",            "contextPackageId",  "contextPackageVersion",
      "contextSourceRefs", "warnings",         "budgetSummary",    "promptPackageId",   "promptCreatedAt",
      "expectedReviewedCandidates", "approvedRefs", "startedAt",   "authorizedFileRefIds"};
  // The array form may leave out the last field, which then is the empty list.
  nlohmann::json padded;
  const nlohmann::json* source = &value;
  if (value.is_array() && value.size() == fields.size() - 1) {
    padded = value;
    padded.push_back(nlohmann::json::array());
    source = &padded;
  }
  auto r = open(*source, "PrepareAIContextRequestFollowupInput", fields);
  if (!r) return std::unexpected(r.error());
  PrepareAIContextRequestFollowupInput x;
  std::string* texts[] = {&x.conversation_id,    &x.context_request_id, &x.action_message_id,
                          &x.attempt_id,         &x.request_id,         &x.purpose,
                          &x.provider,           &x.model,              &x.context_package_id,
                          &x.context_package_version, nullptr, nullptr, nullptr, &x.prompt_package_id,
                          &x.prompt_created_at,  nullptr,               nullptr,
                          &x.started_at};
  auto d = decode_fields(*r, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17}, true,
                         [&](std::size_t i) -> Decoded<void> {
                           switch (i) {
                             case 10: return put(x.context_source_refs, r->value(i));
                             case 11: return put(x.warnings, r->value(i));
                             case 12: return put_opt_json(x.budget_summary, *r, i);
                             case 15: return put(x.expected_reviewed_candidates, r->value(i));
                             case 16: return put(x.approved_refs, r->value(i));
                             case 18: return put(x.authorized_file_ref_ids, r->texts_array(i));
                             default: return put(*texts[i], r->text(i));
                           }
                         });
  if (!d) return std::unexpected(d.error());
  return x;
}

}  // namespace db::ai

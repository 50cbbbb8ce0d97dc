/*
 * Decodes the JSON arguments of the AI store's commands into typed records and checks the length
 * of their text fields. The record decoders hand decode a table that ties JSON names to struct
 * members; call_package_fields supplies the nine entries that three of the tables share, and
 * joined splices them in. The tables settle names, presence and types, while JSON-valued fields
 * are kept for later checks. The check_input_texts overloads are a separate pass over an already
 * decoded record and stop at the first bad field.
 */
#include "db/ai/inputs.h"

#include "core/record_frame.h"

namespace db::ai {
namespace {

using core::Presence;
namespace field = core::field;
// R and O mark a field's presence in the tables below. The third kind, Presence::defaulted, is
// written out where it occurs, on the two authorizedFileRefIds entries.
constexpr auto R = Presence::required;
constexpr auto O = Presence::optional;
// Given by the decoders that must refuse members outside their table. The others take the default
// rules of decode, so adding or dropping this argument changes which payloads a command accepts.
constexpr core::RecordRules refuse_unknown{.refuse_unknown = true};

// fields_of receives the record under construction and returns a table whose entries write into
// that record's members. The record's name goes along as text, and the family is ai for each
// record decoded here.
template <class T, class FieldsOf>
Decoded<T> decode(const nlohmann::json& value, std::string_view record, FieldsOf fields_of,
                  core::RecordRules rules = {}) {
  return core::decode_record_as<T>(value, record, core::RecordFamily::ai, fields_of, rules);
}

// The fields of the call package every attempt-preparing record carries, in their order.
template <class T>
core::RecordFields call_package_fields(T& x) {
  // T must have members with these nine names, as the call attempt, retry/regenerate and follow-up
  // inputs do. The order is part of the format, because a record may also arrive as an array whose
  // positions follow the table: moving one entry here shifts the array form of all three inputs.
  return {{"provider", R, field::text(x.provider)},
          {"model", R, field::text(x.model)},
          {"contextPackageId", R, field::text(x.context_package_id)},
          {"contextPackageVersion", R, field::text(x.context_package_version)},
          {"contextSourceRefs", R, field::value(x.context_source_refs)},
          {"warnings", R, field::value(x.warnings)},
          {"budgetSummary", O, field::opt_value(x.budget_summary)},
          {"promptPackageId", R, field::text(x.prompt_package_id)},
          {"promptCreatedAt", R, field::text(x.prompt_created_at)}};
}

// The parts come in by value so that their entries can be moved out. Head, middle and tail keep
// their order, which fixes the positions of the array form.
core::RecordFields joined(core::RecordFields head, core::RecordFields middle, core::RecordFields tail) {
  head.insert(head.end(), std::make_move_iterator(middle.begin()), std::make_move_iterator(middle.end()));
  head.insert(head.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return head;
}

// The array form may leave out the last field, which then is the empty list.
const nlohmann::json& with_last_list(const nlohmann::json& value, std::size_t fields, nlohmann::json& padded) {
  // With fields = 18 only an array of exactly 17 entries is extended; one of 16 or 18 passes
  // unchanged and is left to decode. An object passes unchanged too, as there Presence::defaulted
  // covers the missing name.
  if (!value.is_array() || value.size() != fields - 1) return value;
  // The input is const, so the extended copy lives in the caller's variable. The returned
  // reference may point to it, hence padded must outlive the decoding.
  padded = value;
  padded.push_back(nlohmann::json::array());
  return padded;
}

// Used for the entries of a result batch only. The visible payload and its fingerprint are both
// taken as sent, without computing one from the other, and ordinal is read as a 64-bit integer
// with no range set in this table.
Decoded<NewAIStandardResultInput> deserialize_new_ai_standard_result_input(const nlohmann::json& value) {
  return decode<NewAIStandardResultInput>(
      value, "NewAIStandardResultInput",
      [](NewAIStandardResultInput& x) -> std::vector<core::RecordField> {
        // The lambda spells out its return type because a bare braced list gives the compiler
        // nothing to deduce it from.
        return {{"id", R, field::text(x.id)},
                {"ordinal", R, field::i64(x.ordinal)},
                {"category", R, field::text(x.category)},
                {"action", R, field::text(x.action)},
                {"target", R, field::value(x.target)},
                {"source", R, field::value(x.source)},
                {"originalPayload", R, field::value(x.original_payload)},
                {"visiblePayload", R, field::value(x.visible_payload)},
                {"visiblePayloadFingerprint", R, field::text(x.visible_payload_fingerprint)},
                {"targetSnapshotFingerprint", O, field::opt_text(x.target_snapshot_fingerprint)},
                {"validationIssues", R, field::value(x.validation_issues)}};
      },
      refuse_unknown);
}

}  // namespace

// Passes no rules, unlike the context request and standard result decoders, which refuse unknown
// members.
Decoded<CreateAIConversationInput> deserialize_create_ai_conversation_input(const nlohmann::json& value) {
  return decode<CreateAIConversationInput>(value, "CreateAIConversationInput", [](CreateAIConversationInput& x) {
    return std::vector<core::RecordField>{{"id", R, field::text(x.id)},
                                          {"stableKey", R, field::text(x.stable_key)},
                                          {"createdAt", R, field::text(x.created_at)}};
  });
}

// Serves two parents: userMessage when a call attempt is prepared and assistantMessage when it is
// settled. The record has no role field, so the parent's field name alone tells which side wrote
// the message.
Decoded<NewAIMessageInput> deserialize_new_ai_message_struct(const nlohmann::json& value) {
  return decode<NewAIMessageInput>(value, "NewAIMessageInput", [](NewAIMessageInput& x) {
    return std::vector<core::RecordField>{{"id", R, field::text(x.id)},
                                          {"content", R, field::text(x.content)},
                                          {"createdAt", R, field::text(x.created_at)}};
  });
}

// The three counts are independent and optional. Their sum is not checked here: 10 input, 5 output
// and 20 total tokens decode as given.
Decoded<AIUsageInput> deserialize_ai_usage_struct(const nlohmann::json& value) {
  return decode<AIUsageInput>(value, "AIUsageInput", [](AIUsageInput& x) {
    return std::vector<core::RecordField>{{"inputTokens", O, field::opt_i64(x.input_tokens)},
                                          {"outputTokens", O, field::opt_i64(x.output_tokens)},
                                          {"totalTokens", O, field::opt_i64(x.total_tokens)}};
  });
}

// source, requestedRefs and reviewedCandidates stay raw JSON, so this step does not look at their
// shape or entry count. initialState is likewise plain text, not matched against a list of states,
// and invalidReason may be present whatever the state says.
Decoded<NewAIContextRequestInput> deserialize_new_ai_context_request_struct(const nlohmann::json& value) {
  return decode<NewAIContextRequestInput>(
      value, "NewAIContextRequestInput",
      [](NewAIContextRequestInput& x) {
        return std::vector<core::RecordField>{{"id", R, field::text(x.id)},
                                              {"source", R, field::value(x.source)},
                                              {"reason", R, field::text(x.reason)},
                                              {"requestedRefs", R, field::value(x.requested_refs)},
                                              {"reviewedCandidates", R, field::value(x.reviewed_candidates)},
                                              {"initialState", R, field::text(x.initial_state)},
                                              {"invalidReason", O, field::opt_text(x.invalid_reason)},
                                              {"createdAt", R, field::text(x.created_at)}};
      },
      refuse_unknown);
}

// Each entry of results goes through deserialize_new_ai_standard_result_input, so the refusal of
// unknown members holds at both levels, for the batch and for its entries.
Decoded<NewAIStandardResultBatchInput> deserialize_new_ai_standard_result_batch_struct(const nlohmann::json& value) {
  return decode<NewAIStandardResultBatchInput>(
      value, "NewAIStandardResultBatchInput",
      [](NewAIStandardResultBatchInput& x) {
        return std::vector<core::RecordField>{
            {"id", R, field::text(x.id)},
            {"results", R, field::list(x.results, deserialize_new_ai_standard_result_input)},
            {"createdAt", R, field::text(x.created_at)}};
      },
      refuse_unknown);
}

Decoded<PrepareAICallAttemptInput> deserialize_prepare_ai_call_attempt_struct(const nlohmann::json& value) {
  // Must stay a local of this function: with_last_list may return a reference to it, which decode
  // reads.
  nlohmann::json padded;
  // The 18 is the length of the table below, 7 own fields + 9 of the call package + 2 at the end.
  // It must change together with the table, or the short array form is no longer recognised.
  return decode<PrepareAICallAttemptInput>(
      with_last_list(value, 18, padded), "PrepareAICallAttemptInput", [](PrepareAICallAttemptInput& x) {
        // userMessage and the two trigger ids are optional independently of each other; which
        // combinations fit a purpose is not decided by this table. authorizedFileRefIds has to
        // remain the last entry, because the padding for the array form appends at the end.
        return joined({
            {"conversationId", R, field::text(x.conversation_id)},
            {"attemptId", R, field::text(x.attempt_id)},
            {"requestId", R, field::text(x.request_id)},
            {"purpose", R, field::text(x.purpose)},
            {"userMessage", O, field::with(x.user_message, deserialize_new_ai_message_struct)},
            {"triggerMessageId", O, field::opt_text(x.trigger_message_id)},
            {"triggerCallAttemptId", O, field::opt_text(x.trigger_call_attempt_id)}},
            call_package_fields(x),
            {{"startedAt", R, field::text(x.started_at)},
             {"authorizedFileRefIds", Presence::defaulted, field::texts(x.authorized_file_ref_ids)}});
      });
}

// Accepts two spellings of the same choice, the string "retry" or an object with that one key and
// a null value, {"retry": null}; regenerate works the same way. Other JSON types are refused with
// the expected type named in the message.
Decoded<AIChatAttemptActionIntent> deserialize_ai_chat_attempt_action_intent(const nlohmann::json& value) {
  // The comparison is exact, so "Retry" is an unknown variant. Both spellings share this lambda
  // and therefore give the same message for a wrong word.
  auto match = [&](const std::string& word) -> Decoded<AIChatAttemptActionIntent> {
    if (word == "retry") return AIChatAttemptActionIntent::retry;
    if (word == "regenerate") return AIChatAttemptActionIntent::regenerate;
    return std::unexpected("unknown variant `" + word + "`, expected `retry` or `regenerate`");
  };
  if (value.is_string()) return match(value.get<std::string>());
  if (value.is_object()) {
    // Rules out the empty object as well as one with several keys, so that begin() below points to
    // the one member there is.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto intent = match(value.begin().key());
    if (!intent) return intent;
    // Checked after the key, so {"redo": 1} is reported as an unknown variant, and {"retry": 1} as
    // a wrong type.
    if (!value.begin()->is_null()) return std::unexpected(core::invalid_type(*value.begin(), "unit variant"));
    return intent;
  }
  return std::unexpected(core::invalid_type(value, "enum AIChatAttemptActionIntent"));
}

// A retry or regeneration has to name its trigger message and the attempt it expects to start
// from, both required here, while an ordinary call attempt may omit its triggers. Only
// expectedEffectiveMessageId, and budgetSummary in the shared part, may be left out.
Decoded<PrepareAIRetryRegenerateAttemptInput> deserialize_prepare_ai_retry_regenerate_attempt_input(
    const nlohmann::json& value) {
  return decode<PrepareAIRetryRegenerateAttemptInput>(
      value, "PrepareAIRetryRegenerateAttemptInput", [](PrepareAIRetryRegenerateAttemptInput& x) {
        // The table has 7 + 9 + 1 = 17 entries and no defaulted list at its end, so the value goes
        // to decode without padding.
        return joined({
            {"conversationId", R, field::text(x.conversation_id)},
            {"attemptId", R, field::text(x.attempt_id)},
            {"requestId", R, field::text(x.request_id)},
            {"actionIntent", R, field::with(x.action_intent, deserialize_ai_chat_attempt_action_intent)},
            {"triggerMessageId", R, field::text(x.trigger_message_id)},
            {"expectedSourceAttemptId", R, field::text(x.expected_source_attempt_id)},
            {"expectedEffectiveMessageId", O, field::opt_text(x.expected_effective_message_id)}},
            call_package_fields(x),
            {{"startedAt", R, field::text(x.started_at)}});
      });
}

// The assistant message, context request and result batch are optional and independent: the
// decoder accepts none, one or several of them, so whether a combination makes sense has to be
// judged after decoding.
Decoded<SettleAICallAttemptSuccessInput> deserialize_settle_ai_call_attempt_success_struct(const nlohmann::json& value) {
  return decode<SettleAICallAttemptSuccessInput>(
      value, "SettleAICallAttemptSuccessInput", [](SettleAICallAttemptSuccessInput& x) {
        // The nested context request and result batch refuse unknown members through their own
        // decoders, although this outer record passes no such rule. The nested message and usage
        // decoders pass none either.
        return std::vector<core::RecordField>{
            {"attemptId", R, field::text(x.attempt_id)},
            {"provider", R, field::text(x.provider)},
            {"model", R, field::text(x.model)},
            {"responseTruncated", O, field::opt_boolean(x.response_truncated)},
            {"usage", O, field::with(x.usage, deserialize_ai_usage_struct)},
            {"assistantMessage", O, field::with(x.assistant_message, deserialize_new_ai_message_struct)},
            {"contextRequest", O, field::with(x.context_request, deserialize_new_ai_context_request_struct)},
            {"standardResultBatch", O,
             field::with(x.standard_result_batch, deserialize_new_ai_standard_result_batch_struct)},
            {"settledAt", R, field::text(x.settled_at)}};
      });
}

// errorCode and errorRetryable are required, so a failure states whether it may be retried.
// errorMessage and providerStatus are optional, which leaves room for failures that have no text
// or status to report.
Decoded<SettleAICallAttemptFailureInput> deserialize_settle_ai_call_attempt_failure_struct(const nlohmann::json& value) {
  return decode<SettleAICallAttemptFailureInput>(
      value, "SettleAICallAttemptFailureInput", [](SettleAICallAttemptFailureInput& x) {
        return std::vector<core::RecordField>{{"attemptId", R, field::text(x.attempt_id)},
                                              {"errorCode", R, field::text(x.error_code)},
                                              {"errorMessage", O, field::opt_text(x.error_message)},
                                              {"errorRetryable", R, field::boolean(x.error_retryable)},
                                              {"providerStatus", O, field::opt_i64(x.provider_status)},
                                              {"settledAt", R, field::text(x.settled_at)}};
      });
}

// Carries no verdict field: the record names the request, the action message and the time, so
// which decision is meant must follow from the command that receives it.
Decoded<DecideAIContextRequestInput> deserialize_decide_ai_context_request_input(const nlohmann::json& value) {
  return decode<DecideAIContextRequestInput>(
      value, "DecideAIContextRequestInput",
      [](DecideAIContextRequestInput& x) {
        return std::vector<core::RecordField>{{"conversationId", R, field::text(x.conversation_id)},
                                              {"contextRequestId", R, field::text(x.context_request_id)},
                                              {"actionMessageId", R, field::text(x.action_message_id)},
                                              {"decidedAt", R, field::text(x.decided_at)}};
      },
      refuse_unknown);
}

// Differs from the decision input in carrying a reason where that one has an action message id.
Decoded<MarkAIContextRequestStaleInput> deserialize_mark_ai_context_request_stale_input(const nlohmann::json& value) {
  return decode<MarkAIContextRequestStaleInput>(
      value, "MarkAIContextRequestStaleInput",
      [](MarkAIContextRequestStaleInput& x) {
        return std::vector<core::RecordField>{{"conversationId", R, field::text(x.conversation_id)},
                                              {"contextRequestId", R, field::text(x.context_request_id)},
                                              {"reason", R, field::text(x.reason)},
                                              {"decidedAt", R, field::text(x.decided_at)}};
      },
      refuse_unknown);
}

// Carries two fingerprints: the expected one for the payload being replaced and the other for the
// new visiblePayload. Decoding only copies both as text; comparing the expected one with the
// stored result, which keeps an edit from overwriting a newer draft, is left to later code.
Decoded<UpdateAIStandardResultDraftInput> deserialize_update_ai_standard_result_draft_input(const nlohmann::json& value) {
  return decode<UpdateAIStandardResultDraftInput>(
      value, "UpdateAIStandardResultDraftInput",
      [](UpdateAIStandardResultDraftInput& x) {
        return std::vector<core::RecordField>{
            {"conversationId", R, field::text(x.conversation_id)},
            {"resultId", R, field::text(x.result_id)},
            {"expectedVisiblePayloadFingerprint", R, field::text(x.expected_visible_payload_fingerprint)},
            {"visiblePayload", R, field::value(x.visible_payload)},
            {"visiblePayloadFingerprint", R, field::text(x.visible_payload_fingerprint)},
            {"validationIssues", R, field::value(x.validation_issues)},
            {"updatedAt", R, field::text(x.updated_at)}};
      },
      refuse_unknown);
}

// Like the context request decision it has no verdict field. The expected fingerprint ties the
// decision to one version of the visible payload.
Decoded<DecideAIStandardResultInput> deserialize_decide_ai_standard_result_input(const nlohmann::json& value) {
  return decode<DecideAIStandardResultInput>(
      value, "DecideAIStandardResultInput",
      [](DecideAIStandardResultInput& x) {
        return std::vector<core::RecordField>{
            {"conversationId", R, field::text(x.conversation_id)},
            {"resultId", R, field::text(x.result_id)},
            {"expectedVisiblePayloadFingerprint", R, field::text(x.expected_visible_payload_fingerprint)},
            {"decidedAt", R, field::text(x.decided_at)}};
      },
      refuse_unknown);
}

// Brings three things together: the fingerprint of the visible payload the confirmation starts
// from, the confirmed payload with a fingerprint of its own, and the authorizationId that the
// failure and effect inputs also carry. The confirmed payload may therefore differ from the
// visible one without a decoding error.
Decoded<BeginAIStandardResultConfirmationInput> deserialize_begin_ai_standard_result_confirmation_input(
    const nlohmann::json& value) {
  return decode<BeginAIStandardResultConfirmationInput>(
      value, "BeginAIStandardResultConfirmationInput",
      [](BeginAIStandardResultConfirmationInput& x) {
        return std::vector<core::RecordField>{
            {"conversationId", R, field::text(x.conversation_id)},
            {"resultId", R, field::text(x.result_id)},
            {"parseCallAttemptId", R, field::text(x.parse_call_attempt_id)},
            {"expectedVisiblePayloadFingerprint", R, field::text(x.expected_visible_payload_fingerprint)},
            {"authorizationId", R, field::text(x.authorization_id)},
            {"confirmedPayload", R, field::value(x.confirmed_payload)},
            {"confirmedPayloadFingerprint", R, field::text(x.confirmed_payload_fingerprint)},
            {"startedAt", R, field::text(x.started_at)}};
      },
      refuse_unknown);
}

// authorizationId is optional here but required when an effect is settled, so a failure can also
// be reported without one. disposition is read as plain text and not matched against known words
// at this step.
Decoded<FailAIStandardResultInput> deserialize_fail_ai_standard_result_input(const nlohmann::json& value) {
  return decode<FailAIStandardResultInput>(
      value, "FailAIStandardResultInput",
      [](FailAIStandardResultInput& x) {
        return std::vector<core::RecordField>{{"conversationId", R, field::text(x.conversation_id)},
                                              {"resultId", R, field::text(x.result_id)},
                                              {"authorizationId", O, field::opt_text(x.authorization_id)},
                                              {"failureCode", R, field::text(x.failure_code)},
                                              {"failureMessage", R, field::text(x.failure_message)},
                                              {"disposition", R, field::text(x.disposition)},
                                              {"failedAt", R, field::text(x.failed_at)}};
      },
      refuse_unknown);
}

// effectReceipt is required but kept as raw JSON; its content is not examined here. All of the
// other fields are plain texts.
Decoded<SettleAIStandardResultEffectInput> deserialize_settle_ai_standard_result_effect_input(
    const nlohmann::json& value) {
  return decode<SettleAIStandardResultEffectInput>(
      value, "SettleAIStandardResultEffectInput",
      [](SettleAIStandardResultEffectInput& x) {
        return std::vector<core::RecordField>{{"conversationId", R, field::text(x.conversation_id)},
                                              {"resultId", R, field::text(x.result_id)},
                                              {"authorizationId", R, field::text(x.authorization_id)},
                                              {"effectReceipt", R, field::value(x.effect_receipt)},
                                              {"settledAt", R, field::text(x.settled_at)}};
      },
      refuse_unknown);
}

Decoded<PrepareAIContextRequestFollowupInput> deserialize_prepare_ai_context_request_followup_struct(
    const nlohmann::json& value) {
  // Same arrangement as for the call attempt: it holds the extended array and has to live until
  // decode returns.
  nlohmann::json padded;
  // 19 is the length of this table, 6 own fields + 9 of the call package + 4 at the end. An array
  // of 18 entries gets an empty authorizedFileRefIds; any other length reaches decode as it came.
  return decode<PrepareAIContextRequestFollowupInput>(
      with_last_list(value, 19, padded), "PrepareAIContextRequestFollowupInput",
      [](PrepareAIContextRequestFollowupInput& x) {
        // expectedReviewedCandidates and approvedRefs remain raw JSON for the later comparison
        // with the stored request. The defaulted list must stay last, since padding only appends.
        return joined({
            {"conversationId", R, field::text(x.conversation_id)},
            {"contextRequestId", R, field::text(x.context_request_id)},
            {"actionMessageId", R, field::text(x.action_message_id)},
            {"attemptId", R, field::text(x.attempt_id)},
            {"requestId", R, field::text(x.request_id)},
            {"purpose", R, field::text(x.purpose)}},
            call_package_fields(x),
            {{"expectedReviewedCandidates", R, field::value(x.expected_reviewed_candidates)},
             {"approvedRefs", R, field::value(x.approved_refs)},
             {"startedAt", R, field::text(x.started_at)},
             {"authorizedFileRefIds", Presence::defaulted, field::texts(x.authorized_file_ref_ids)}});
      },
      refuse_unknown);
}

// The text limits, in the order each command checks them.
AiResult<void> check_input_texts(const PrepareAICallAttemptInput& in) {
  // The order decides which error a caller sees: with a blank conversationId and an overlong
  // model, only conversationId is reported. The entries point at the members of in, so nothing is
  // copied. The optional message and trigger ids, the JSON fields and the authorized file ids are
  // not measured here.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.attempt_id, "attemptId", 200},
                                  {&in.request_id, "requestId", 200},
                                  {&in.purpose, "purpose", 40},
                                  {&in.provider, "provider", 120},
                                  {&in.model, "model", 200},
                                  {&in.context_package_id, "contextPackageId", 200},
                                  {&in.context_package_version, "contextPackageVersion", 120},
                                  {&in.prompt_package_id, "promptPackageId", 200},
                                  {&in.prompt_created_at, "promptCreatedAt", 80},
                                  {&in.started_at, "startedAt", 80}});
}

AiResult<void> check_input_texts(const DecideAIContextRequestInput& in) {
  // Limits belong to the record and not to the field name: decidedAt may have 200 characters here,
  // but 80 in the stale and standard result inputs.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.context_request_id, "contextRequestId", 200},
                                  {&in.action_message_id, "actionMessageId", 200},
                                  {&in.decided_at, "decidedAt", 200}});
}

AiResult<void> check_input_texts(const MarkAIContextRequestStaleInput& in) {
  // The reason is free text and gets 600 characters, against 200 for the ids.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.context_request_id, "contextRequestId", 200},
                                  {&in.reason, "reason", 600},
                                  {&in.decided_at, "decidedAt", 80}});
}

AiResult<void> check_input_texts(const UpdateAIStandardResultDraftInput& in) {
  // The payload and the validation issues are JSON and not part of this check. A text limit would
  // not suit them; encode_ai_json_field has a byte limit for values written to a column.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.result_id, "resultId", 200},
                                  {&in.expected_visible_payload_fingerprint, "expectedVisiblePayloadFingerprint", 200},
                                  {&in.visible_payload_fingerprint, "visiblePayloadFingerprint", 200},
                                  {&in.updated_at, "updatedAt", 80}});
}

AiResult<void> check_input_texts(const DecideAIStandardResultInput& in) {
  // The fingerprint is checked for length only. Whether it still matches the result is a separate
  // question that needs the stored row.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.result_id, "resultId", 200},
                                  {&in.expected_visible_payload_fingerprint, "expectedVisiblePayloadFingerprint", 200},
                                  {&in.decided_at, "decidedAt", 80}});
}

AiResult<void> check_input_texts(const BeginAIStandardResultConfirmationInput& in) {
  // Covers each text member of the record; confirmed_payload is left out because it is JSON.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.result_id, "resultId", 200},
                                  {&in.parse_call_attempt_id, "parseCallAttemptId", 200},
                                  {&in.expected_visible_payload_fingerprint, "expectedVisiblePayloadFingerprint", 200},
                                  {&in.authorization_id, "authorizationId", 200},
                                  {&in.confirmed_payload_fingerprint, "confirmedPayloadFingerprint", 200},
                                  {&in.started_at, "startedAt", 80}});
}

AiResult<void> check_input_texts(const FailAIStandardResultInput& in) {
  // authorizationId is missing because it is optional, and the helper would refuse an empty text.
  // disposition is not length-checked here either.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.result_id, "resultId", 200},
                                  {&in.failure_code, "failureCode", 120},
                                  {&in.failure_message, "failureMessage", 600},
                                  {&in.failed_at, "failedAt", 80}});
}

AiResult<void> check_input_texts(const SettleAICallAttemptSuccessInput& in) {
  // Looks at the outer record only. The texts inside the assistant message, context request and
  // result batch are not reached by this overload, so passing it says nothing about them.
  return validate_ai_text_fields({{&in.attempt_id, "attemptId", 200},
                                  {&in.provider, "provider", 120},
                                  {&in.model, "model", 200},
                                  {&in.settled_at, "settledAt", 80}});
}

AiResult<void> check_input_texts(const SettleAICallAttemptFailureInput& in) {
  // errorMessage is optional and not covered, so neither its length nor a blank value is refused
  // at this point.
  return validate_ai_text_fields({{&in.attempt_id, "attemptId", 200},
                                  {&in.error_code, "errorCode", 120},
                                  {&in.settled_at, "settledAt", 80}});
}

AiResult<void> check_input_texts(const SettleAIStandardResultEffectInput& in) {
  // effect_receipt is JSON and stays outside this check.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.result_id, "resultId", 200},
                                  {&in.authorization_id, "authorizationId", 200},
                                  {&in.settled_at, "settledAt", 80}});
}

AiResult<void> check_input_texts(const PrepareAIContextRequestFollowupInput& in) {
  // The call package texts have the same limits as in the call attempt overload, for example 120
  // for provider and 200 for model. The lists are separate, so a changed limit has to be entered
  // in both to keep follow-up calls and first calls alike.
  return validate_ai_text_fields({{&in.conversation_id, "conversationId", 200},
                                  {&in.context_request_id, "contextRequestId", 200},
                                  {&in.action_message_id, "actionMessageId", 200},
                                  {&in.attempt_id, "attemptId", 200},
                                  {&in.request_id, "requestId", 200},
                                  {&in.purpose, "purpose", 40},
                                  {&in.provider, "provider", 120},
                                  {&in.model, "model", 200},
                                  {&in.context_package_id, "contextPackageId", 200},
                                  {&in.context_package_version, "contextPackageVersion", 120},
                                  {&in.prompt_package_id, "promptPackageId", 200},
                                  {&in.prompt_created_at, "promptCreatedAt", 80},
                                  {&in.started_at, "startedAt", 80}});
}

}  // namespace db::ai

// Retrying the latest turn's failed attempt, or regenerating its effective answer, as one more
// started chat_response attempt on the same turn. The attempt id is the idempotency key.
#include "db/ai/call_attempt_checks.h"
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/constraint_provenance.h"
#include "db/ai/conversations.h"
#include "db/ai/snapshot.h"

namespace db::ai {
namespace {

using RetryInput = PrepareAIRetryRegenerateAttemptInput;

AiError refuse(std::string_view code, std::string_view message) { return ai_durable_error(code, message); }

AiError identity_conflict(std::string_view message) { return refuse("attempt_identity_conflict", message); }
AiError not_eligible(std::string_view message) { return refuse("retry_regenerate_not_eligible", message); }
AiError not_latest(std::string_view message) { return refuse("retry_regenerate_not_latest", message); }
AiError prepare_failed(std::string_view message) { return refuse("retry_regenerate_prepare_failed", message); }

// Checks what can be decided from the input alone, without a session. The order is part of the
// behaviour, since the first broken rule is the one reported: text fields, then identity, then
// intent, then the JSON provenance.
AiResult<void> check_phase_a(const RetryInput& in) {
  // Each entry pairs a pointer to an input field with the name and limit handed to the validator,
  // so no text is copied. With both conversationId and model invalid, the error concerns
  // conversationId because it is listed first.
  const std::pair<const std::string*, std::pair<std::string_view, std::size_t>> texts[] = {
      {&in.conversation_id, {"conversationId", 200}},
      {&in.attempt_id, {"attemptId", 200}},
      {&in.request_id, {"requestId", 200}},
      {&in.trigger_message_id, {"triggerMessageId", 200}},
      {&in.expected_source_attempt_id, {"expectedSourceAttemptId", 200}},
      {&in.provider, {"provider", 120}},
      {&in.model, {"model", 200}},
      {&in.context_package_id, {"contextPackageId", 200}},
      {&in.context_package_version, {"contextPackageVersion", 120}},
      {&in.prompt_package_id, {"promptPackageId", 200}},
      {&in.prompt_created_at, {"promptCreatedAt", 80}},
      {&in.started_at, {"startedAt", 80}}};
  for (const auto& [value, rule] : texts)
    if (auto r = validate_ai_text_field(*value, rule.first, rule.second); !r) return r;
  if (in.attempt_id != in.request_id)
    return std::unexpected(identity_conflict("Retry/Regenerate requires one canonical CallAttempt/request identity."));
  // The two intents treat the effective message id in opposite ways: regenerate must name the
  // answer it replaces, and a missing id goes through the same text check as a given one, while
  // retry must not carry the id at all.
  if (in.action_intent == AIChatAttemptActionIntent::regenerate) {
    if (auto r = validate_ai_text_field(in.expected_effective_message_id.value_or(""), "expectedEffectiveMessageId", 200);
        !r)
      return r;
  } else if (in.expected_effective_message_id) {
    return std::unexpected(not_eligible("Retry cannot bind an effective assistant result."));
  }
  // The array shapes are tested before the detailed provenance check, so a wrong shape gets the
  // prepare-failed code rather than an error from that check.
  if (!in.context_source_refs.is_array() || !in.warnings.is_array())
    return std::unexpected(prepare_failed("Retry/Regenerate context provenance is invalid."));
  if (auto r = check_attempt_provenance(in.context_source_refs, in.warnings, in.budget_summary, "chat_response"); !r)
    return std::unexpected(r.error());
  return {};
}

// Decides whether a stored attempt is the same request sent again. The start time, status and
// sequence are left out because they may differ on a repeat: an attempt stored at 10:00 still
// matches the same request sent at 10:05. JSON members are compared as values rather than as text.
bool same_retry_facts(const AICallAttempt& a, const RetryInput& in) {
  return a.id == in.attempt_id && a.request_id == in.request_id && a.conversation_id == in.conversation_id &&
         a.purpose == "chat_response" && a.trigger_message_id == in.trigger_message_id &&
         a.trigger_call_attempt_id == in.expected_source_attempt_id && a.provider == in.provider && a.model == in.model &&
         a.context_package_id == in.context_package_id && a.context_package_version == in.context_package_version &&
         json_values_equal(a.context_source_refs, in.context_source_refs) &&
         json_values_equal(a.warnings, in.warnings) && same_optional_json(a.budget_summary, in.budget_summary) &&
         a.prompt_package_id == in.prompt_package_id && a.prompt_created_at == in.prompt_created_at;
}

// Returns a pointer into `d`, valid only while that descriptor lives. An absent descriptor, one
// that is not an object and a missing key all give nullptr, whereas a key holding JSON null gives
// a pointer to that null.
const nlohmann::json* descriptor_member(const std::optional<nlohmann::json>& d, const char* key) {
  if (!d || !d->is_object()) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &*it;
}

// A retry keeps the source's constraint descriptor; a legacy source without one must be marked.
AiResult<void> check_retry_constraint_descriptor(const AICallAttempt& source, const nlohmann::json& new_refs) {
  auto old_descriptor = find_constraint_descriptor(source.context_source_refs);
  // The outer result reports a failed lookup and the inner optional a descriptor that is not
  // there. Only the second case, on the source, leads to the legacy branch.
  if (!old_descriptor) return std::unexpected(old_descriptor.error());
  auto new_descriptor = find_constraint_descriptor(new_refs);
  if (!new_descriptor) return std::unexpected(new_descriptor.error());
  if (!*new_descriptor)
    return std::unexpected(
        refuse("AI_CONSTRAINT_DESCRIPTOR_MISSING", "Retry/Regenerate requires a frozen descriptor on the new attempt"));
  if (*old_descriptor) {
    for (const char* key : {"constraintCategory", "constraintLifecycle", "constraintRef", "constraintVersion",
                            "constraintContentHash", "sharedInvariantRef", "sharedInvariantVersion",
                            "sharedInvariantContentHash", "boundedPolicyRefs", "boundedPolicyDocuments",
                            "boundedPolicyContentHash"}) {
      const nlohmann::json* before = descriptor_member(*old_descriptor, key);
      const nlohmann::json* after = descriptor_member(*new_descriptor, key);
      // A key missing from both descriptors counts as unchanged, while one present on a single
      // side counts as a change. If the source has constraintVersion and the new attempt lacks it,
      // the retry is refused.
      bool same = (!before && !after) || (before && after && json_values_equal(*before, *after));
      if (!same)
        return std::unexpected(refuse("AI_CONSTRAINT_RETRY_INHERITANCE_INVALID",
                                      "Retry/Regenerate cannot silently change the source constraint descriptor"));
    }
    return {};
  }
  const nlohmann::json* marker = descriptor_member(*new_descriptor, "legacySourceMarker");
  if (!marker || *marker != "PRE_A3_ORDINARY_CHAT_SOURCE")
    return std::unexpected(refuse("AI_CONSTRAINT_LEGACY_SOURCE_MARKER_MISSING",
                                  "A retry from a legacy ordinary source must mark the new A3-native attempt"));
  return {};
}

// Steps that decide whether the turn may be run again; reads only.
AiResult<void> check_eligibility(Session& s, const RetryInput& in) {
  if (auto c = read_ai_conversation_row(s, in.conversation_id); !c)
    return std::unexpected(not_latest("The selected canonical Conversation is unavailable."));
  auto messages = list_conversation_messages(s, in.conversation_id);
  if (!messages) return std::unexpected(messages.error());
  auto attempts = list_conversation_call_attempts(s, in.conversation_id);
  if (!attempts) return std::unexpected(attempts.error());
  // The projection works from the two lists just read in the caller's transaction, so the latest
  // turn and the effective answer belong to the same state that the new attempt will be added to.
  auto p = project_effective_conversation(in.conversation_id, *messages, *attempts);
  if (p.latest_turn_id != in.trigger_message_id)
    return std::unexpected(not_latest("Retry/Regenerate is limited to the latest canonical user turn."));
  // Regenerate is tied to the answer now in effect, so both its source attempt and its message
  // must match. Retry is tied to the latest attempt, which must have status "failed". If attempt A
  // failed and B came after it, a retry naming A is refused.
  if (in.action_intent == AIChatAttemptActionIntent::regenerate) {
    if (p.effective_source_attempt_id != in.expected_source_attempt_id ||
        p.effective_assistant_message_id != in.expected_effective_message_id)
      return std::unexpected(
          not_eligible("The expected assistant result is no longer the canonical effective result."));
  } else if (p.latest_attempt_id != in.expected_source_attempt_id || p.latest_attempt_status != "failed") {
    return std::unexpected(not_eligible("The expected failed or cancelled CallAttempt is no longer the latest attempt."));
  }
  // `source` points into `attempts`, so that list must stay alive and unchanged until the
  // descriptor check is done.
  const AICallAttempt* source = nullptr;
  for (const auto& a : *attempts)
    if (a.id == in.expected_source_attempt_id) {
      source = &a;
      break;
    }
  if (!source) return std::unexpected(not_eligible("The expected failed or cancelled CallAttempt is no longer the latest attempt."));
  if (auto r = check_retry_constraint_descriptor(*source, in.context_source_refs); !r) return r;
  // This covers the whole conversation, not just this turn. It must run before the new attempt is
  // inserted, since that row is itself started and would count as the active one.
  auto active = conversation_has_started_attempt(s, in.conversation_id);
  if (!active) return std::unexpected(active.error());
  if (*active)
    return std::unexpected(refuse("retry_regenerate_active_conflict", "Another canonical AI invocation is already active."));
  auto attachments = trigger_message_has_attachment_authorization(s, in.conversation_id, in.trigger_message_id);
  if (!attachments) return std::unexpected(attachments.error());
  if (*attachments)
    return std::unexpected(refuse("retry_regenerate_attachment_reauthorization_required",
                                  "This user turn used local material. Select current materials and send a new "
                                  "message instead."));
  return {};
}

AiResult<void> record_retry_attempt(Session& s, const RetryInput& in) {
  // The sequence is taken and used inside the caller's write transaction, so no other connection
  // can insert an attempt between the two steps.
  auto sequence = next_conversation_sequence(s, SequenceTable::call_attempts, in.conversation_id);
  if (!sequence) return std::unexpected(sequence.error());
  auto columns = encode_attempt_json_columns(in.context_source_refs, in.warnings, in.budget_summary);
  if (!columns) return std::unexpected(columns.error());
  // The values are matched to the row's fields by position, and many neighbours are strings, so a
  // swapped pair such as provider and model would still compile.
  auto inserted = insert_started_call_attempt(
      s, {in.attempt_id, in.request_id, in.conversation_id, *sequence, "chat_response", in.trigger_message_id,
          in.expected_source_attempt_id, in.provider, in.model, in.context_package_id, in.context_package_version,
          std::move(*columns), in.prompt_package_id, in.prompt_created_at, in.started_at});
  if (!inserted) return std::unexpected(prepare_failed("Retry/Regenerate could not create the canonical CallAttempt."));
  // The conversation is touched with the attempt's own start time. A failure here returns before
  // the caller's commit, so the insert is not committed on its own.
  if (!touch_conversation(s, in.conversation_id, in.started_at))
    return std::unexpected(prepare_failed("Retry/Regenerate could not update the canonical Conversation."));
  return {};
}

}  // namespace

shell::Reply db_prepare_ai_retry_regenerate_attempt(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_prepare_ai_retry_regenerate_attempt_input,
                              [](Session& s, const RetryInput& in) -> CommandOutcome {
    // Input checks come before the transaction, so a malformed request never takes the write lock.
    if (auto r = check_phase_a(in); !r) return std::unexpected(r.error());
    bool authorized = true;
    {
      // An immediate transaction takes SQLite's write lock before the first read. Two calls with
      // the same attempt id therefore run one after the other, and the second finds the row the
      // first committed.
      auto tx = Transaction::begin_immediate(s.connection());
      if (!tx) return std::unexpected(prepare_failed("Retry/Regenerate could not acquire the canonical prepare transaction."));
      auto stored = read_call_attempt(s, in.attempt_id);
      if (!stored) return std::unexpected(stored.error());
      if (*stored) {
        // A repeat skips the eligibility check, which would refuse it: its own stored attempt, if
        // still started, would count as the active invocation.
        if (!same_retry_facts(**stored, in))
          return std::unexpected(
              identity_conflict("The proposed CallAttempt identity is already bound to different canonical facts."));
        // A repeat is authorized only while the stored attempt is still started; once it has
        // settled, the reply is still read but with `authorized` false. A newly recorded attempt
        // keeps the initial true.
        authorized = (*stored)->status == "started";
        if (!tx->commit())
          return std::unexpected(prepare_failed("Retry/Regenerate authoritative replay could not be completed."));
      } else {
        // No row has this attempt id at this point, so a row found by request id must belong to a
        // different attempt.
        auto other = find_call_attempt_by_request_id(s, in.request_id);
        if (!other) return std::unexpected(other.error());
        if (*other)
          return std::unexpected(identity_conflict("The proposed request identity is already bound to another CallAttempt."));
        if (auto r = check_eligibility(s, in); !r) return std::unexpected(r.error());
        if (auto r = record_retry_attempt(s, in); !r) return std::unexpected(r.error());
        if (!tx->commit())
          return std::unexpected(prepare_failed("Retry/Regenerate canonical preparation could not be committed."));
      }
    }
    // The reply is read after the inner block has closed the transaction, so it reflects the
    // committed attempt and the write lock is not held while it is put together.
    return read_ai_provider_pre_gate_result(s, authorized, in.conversation_id);
  });
}

}  // namespace db::ai

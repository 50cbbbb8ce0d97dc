// Recording a provider call as a started call attempt before the network starts. The request id
// is the idempotency key: the same facts replay (and authorize no second call), others conflict.
#include "core/text.h"
#include "db/ai/attachments.h"
#include "db/ai/call_attempt_checks.h"
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/conversations.h"
#include "db/ai/snapshot.h"

namespace db::ai {
namespace {

using PrepareInput = PrepareAICallAttemptInput;

// Every input failure raised directly in this file carries this one code, except the attachment
// rule for action drafts, which has its own.
AiError input_invalid(std::string_view message) { return ai_durable_error("AI_DURABLE_INPUT_INVALID", message); }

// A missing id, "" and "   " all count as absent. The trimming serves only this test, so an
// accepted id is passed on exactly as it was given.
bool present(const std::optional<std::string>& id) { return id && !core::trim_white_space(*id).empty(); }

// Everything that needs no table; returns the normalized attachment ids.
AiResult<std::vector<std::string>> check_phase_a(const PrepareInput& in) {
  // Checks run in a fixed order and the first failure is returned, so input with several faults
  // reports only the earliest one.
  if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
  if (in.purpose != "parse_draft" && in.purpose != "action_draft_generation" && in.purpose != "chat_response")
    return std::unexpected(input_invalid("unsupported purpose"));
  // The shape is settled before check_attempt_provenance receives the same values, so a non-array
  // gets this plain input error.
  if (!in.context_source_refs.is_array() || !in.warnings.is_array())
    return std::unexpected(input_invalid("contextSourceRefs and warnings must be arrays"));
  if (auto r = check_attempt_provenance(in.context_source_refs, in.warnings, in.budget_summary, in.purpose); !r)
    return std::unexpected(r.error());
  // The purpose rules below and the replay comparison later both work on this normalized list, not
  // on the raw input ids.
  auto ids = normalize_attachment_file_ref_ids(in.authorized_file_ref_ids);
  if (!ids) return std::unexpected(ids.error());
  if (in.purpose == "chat_response") {
    // The new message is the trigger of a chat call. Later code dereferences user_message for this
    // purpose without testing it again, so this check must stay ahead of it.
    if (!in.user_message) return std::unexpected(input_invalid("chat_response requires a new user message"));
  } else if (in.purpose == "action_draft_generation") {
    // An action draft points back to a message and an attempt that already exist. Both ids are
    // dereferenced in check_trigger, which relies on this test.
    if (in.user_message || !present(in.trigger_message_id) || !present(in.trigger_call_attempt_id))
      return std::unexpected(
          input_invalid("action_draft_generation requires durable source message and attempt correlations"));
    if (!ids->empty())
      return std::unexpected(ai_durable_error("AI_ATTACHMENT_PURPOSE_INVALID",
                                              "Action Draft generation cannot acquire a new FileRef authorization set."));
  } else if (in.user_message || !present(in.trigger_message_id)) {
    // Reached for parse_draft only, since the purpose list above leaves no other value. The
    // trigger must be an existing message, so sending a new one is refused as well.
    return std::unexpected(
        input_invalid("parse_draft requires one existing durable trigger Message and no new user Message"));
  }
  return ids;
}

// Gives the trigger id that record_new_attempt would store for this input, so a replay can be
// compared with the row. For chat it is the id of the new message itself.
std::optional<std::string> input_trigger_message(const PrepareInput& in) {
  if (in.purpose == "chat_response") return in.user_message->id;
  return in.trigger_message_id;
}

// Phase C: the stored attempt must carry the same call facts as the input.
AiResult<void> check_prepare_replay(Session& s, const AICallAttempt& a, const PrepareInput& in,
                                    const std::vector<std::string>& ids) {
  std::vector<std::string> stored_ids;
  // Stored ids are gathered in the order the attempt lists them. The vector comparison below is
  // sensitive to order and length: stored [a, b] against input [a] or [b, a] is a conflict.
  for (const auto& f : a.authorized_file_refs) stored_ids.push_back(f.file_ref_id);
  // The comparison covers what identifies the call. started_at is left out, so repeating the
  // request with a later start time still counts as the same call.
  bool same = a.id == in.attempt_id && a.conversation_id == in.conversation_id && a.purpose == in.purpose &&
              a.trigger_message_id == input_trigger_message(in) &&
              a.trigger_call_attempt_id == in.trigger_call_attempt_id && a.provider == in.provider &&
              a.model == in.model && a.context_package_id == in.context_package_id &&
              a.context_package_version == in.context_package_version &&
              json_values_equal(a.context_source_refs, in.context_source_refs) &&
              json_values_equal(a.warnings, in.warnings) && same_optional_json(a.budget_summary, in.budget_summary) &&
              a.prompt_package_id == in.prompt_package_id && a.prompt_created_at == in.prompt_created_at &&
              stored_ids == ids;
  if (!same)
    return std::unexpected(ai_durable_error("AI_DURABLE_IDEMPOTENCY_CONFLICT",
                                            "request identity was replayed with different call facts"));
  if (!in.user_message) return {};
  // The attempt row holds only the message id, so role and content are compared with the stored
  // message. Reusing the id with edited text is a conflict, not a replay.
  auto stored = read_stored_message(s, in.user_message->id);
  if (!stored) return std::unexpected(stored.error());
  if (stored->role != "user" || stored->content != in.user_message->content)
    return std::unexpected(ai_durable_error("AI_DURABLE_IDEMPOTENCY_CONFLICT",
                                            "request identity was replayed with a different user message"));
  return {};
}

// Only for purposes with an existing trigger. A chat_response must not come here, because
// everything except action_draft_generation takes the parse_draft path and dereferences
// trigger_message_id.
AiResult<void> check_trigger(Session& s, const PrepareInput& in) {
  if (in.purpose == "action_draft_generation")
    return check_action_draft_trigger(s, in.conversation_id, *in.trigger_message_id, *in.trigger_call_attempt_id);
  return check_parse_draft_trigger(s, in.conversation_id, *in.trigger_message_id, in.context_source_refs);
}

AiResult<void> record_new_attempt(Session& s, const PrepareInput& in, const std::vector<std::string>& ids) {
  if (auto c = require_conversation_exists(s, in.conversation_id); !c) return std::unexpected(c.error());
  // Attachments are resolved ahead of the inserts below, so an id that fails here returns before a
  // message or attempt is written. The result is kept for the last step.
  auto authorizations = resolve_attachment_authorizations(s, ids);
  if (!authorizations) return std::unexpected(authorizations.error());
  std::string trigger;
  if (in.purpose == "chat_response") {
    // The message goes in before the attempt because the attempt row needs its id as trigger.
    auto m = insert_ai_message(s, in.conversation_id, "user", *in.user_message);
    if (!m) return std::unexpected(m.error());
    trigger = m->id;
  } else {
    if (auto r = check_trigger(s, in); !r) return r;
    trigger = *in.trigger_message_id;
  }
  // The number is taken per conversation, after the checks that can still refuse the call, and
  // goes straight into the attempt row.
  auto sequence = next_conversation_sequence(s, SequenceTable::call_attempts, in.conversation_id);
  if (!sequence) return std::unexpected(sequence.error());
  auto columns = encode_attempt_json_columns(in.context_source_refs, in.warnings, in.budget_summary);
  if (!columns) return std::unexpected(columns.error());
  // The values are matched to fields by position. Several neighbours are plain strings, so
  // swapping two of them could still compile and store them in the wrong fields.
  auto inserted = insert_started_call_attempt(
      s, {in.attempt_id, in.request_id, in.conversation_id, *sequence, in.purpose, trigger, in.trigger_call_attempt_id,
          in.provider, in.model, in.context_package_id, in.context_package_version, std::move(*columns),
          in.prompt_package_id, in.prompt_created_at, in.started_at});
  if (!inserted) return std::unexpected(ai_pre_provider_write_error(inserted.error()));
  // These rows carry the attempt id and its start time, so they follow the attempt insert.
  return insert_attempt_file_ref_authorizations(s, in.attempt_id, in.started_at, *authorizations);
}

}  // namespace

shell::Reply db_prepare_ai_call_attempt(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_prepare_ai_call_attempt_struct,
                              [](Session& s, const PrepareInput& in) -> CommandOutcome {
    // Runs before the gate is entered, so malformed input is refused without looking up any stored
    // attempt.
    auto ids = check_phase_a(in);
    if (!ids) return std::unexpected(ids.error());
    return prepare_then_pre_gate(s, ai_pre_provider_write_error, in.conversation_id, in.started_at,
                                 [&]() -> AiResult<bool> {
      // This lookup picks the path: a known request id is only compared and inserts nothing, an
      // unknown one is recorded. Looking up first keeps a repeated request from inserting its
      // message again.
      auto stored = find_call_attempt_by_request_id(s, in.request_id);
      if (!stored) return std::unexpected(stored.error());
      if (*stored) {
        if (auto r = check_prepare_replay(s, **stored, in, *ids); !r) return std::unexpected(r.error());
        // False reports a replay and true a newly recorded attempt; the caller needs the
        // difference to authorize at most one provider call.
        return false;
      }
      if (auto r = record_new_attempt(s, in, *ids); !r) return std::unexpected(r.error());
      return true;
    });
  });
}

}  // namespace db::ai

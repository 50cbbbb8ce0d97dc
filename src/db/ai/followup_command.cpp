// Approving a context request: the approval message, the follow-up call attempt with exactly the
// approved material and file-body authorizations, and the request's decision, in one transaction.
// A repeated approval finds the request decided and is refused.
#include "db/ai/attachments.h"
#include "db/ai/call_attempt_checks.h"
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/context_requests.h"
#include "db/ai/followup_contributions.h"

namespace db::ai {
namespace {

using FollowupInput = PrepareAIContextRequestFollowupInput;

// Keeps the database's own message under the one code that stands for a failed prepare.
AiError prepare_failed(const DbError& e) { return ai_durable_error("AI_CONTEXT_REQUEST_PREPARE_FAILED", e.message); }
AiError followup_invalid(std::string_view message) {
  return ai_durable_error("AI_CONTEXT_REQUEST_FOLLOWUP_INVALID", message);
}

// Everything that needs no table; returns the normalized file reference ids.
AiResult<std::vector<std::string>> check_input(const FollowupInput& in) {
  if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
  // One id serves as both attempt id and request id, so the two lookups in approve search for the
  // same value in two different ways.
  if (in.attempt_id != in.request_id)
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT",
                                            "Context Request follow-up requires one canonical CallAttempt/request identity"));
  // source_in_effect treats every purpose other than parse_draft as a chat, so a new purpose added
  // here needs its own rule there.
  if (in.purpose != "chat_response" && in.purpose != "parse_draft")
    return std::unexpected(followup_invalid("Context Request follow-up purpose is outside the covered consumer set"));
  if (!in.context_source_refs.is_array() || !in.warnings.is_array())
    return std::unexpected(followup_invalid("Context Request follow-up provenance is invalid"));
  if (auto r = check_attempt_provenance(in.context_source_refs, in.warnings, in.budget_summary, in.purpose); !r)
    return std::unexpected(r.error());
  // Both encodings here run only for their error and the text is dropped; approve encodes
  // approved_refs again when it stores them.
  if (auto r = encode_ai_json_field(in.expected_reviewed_candidates, "expectedReviewedCandidates"); !r)
    return std::unexpected(r.error());
  if (auto r = encode_ai_json_field(in.approved_refs, "approvedRefs"); !r) return std::unexpected(r.error());
  // Approval is all or nothing: with three reviewed refs, approving two of them ends here. approve
  // later compares the reviewed set with the stored one, and the two comparisons together tie the
  // approved refs to the stored row.
  if (!json_values_equal(in.approved_refs, in.expected_reviewed_candidates))
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_REVIEW_MISMATCH",
                                            "The approved Context Request refs must exactly match the reviewed set"));
  // approve gets this normalized list, not the raw input, and the contribution check compares it
  // position by position with ascending sets, so its order matters.
  return normalize_attachment_file_ref_ids(in.authorized_file_ref_ids);
}

// A chat request stays answerable only while its answer is the one in effect for the newest
// user turn; a parse request only needs its own settled answer.
bool source_in_effect(const FollowupInput& in, const AIContextRequest& request, const AICallAttempt& source,
                      const std::vector<AIMessage>& messages, const std::vector<AICallAttempt>& attempts) {
  if (source.purpose != in.purpose) return false;
  // Later turns do not matter for a parse: the source must have succeeded and its result must be
  // the very message that carried the request.
  if (in.purpose == "parse_draft")
    return source.status == "succeeded" && source.result_message_id == request.source_message_id;
  // If the user has sent another turn since, latest_turn_id no longer equals the source's trigger
  // message and the request is stale. The bare latest_turn_id test makes a conversation without a
  // turn fail instead of comparing an absent value.
  auto projection = project_effective_conversation(in.conversation_id, messages, attempts);
  return projection.effective_assistant_message_id == request.source_message_id &&
         projection.effective_source_attempt_id == request.source_call_attempt_id &&
         projection.latest_turn_id && source.trigger_message_id == projection.latest_turn_id;
}

// Runs inside the transaction that prepare_then_pre_gate handles. Every check comes before the
// first insert; then the message, the attempt, its file authorizations and the decision are
// written in that order, because later rows carry ids of earlier ones.
AiResult<void> approve(Session& s, const FollowupInput& in, const std::vector<std::string>& ids) {
  // Only the success of this read matters; the row itself is not used.
  if (auto c = read_ai_conversation_row(s, in.conversation_id); !c)
    return std::unexpected(ai_durable_error("AI_DURABLE_READ_FAILED", c.error().message));
  auto request = read_conversation_context_request(s, in.conversation_id, in.context_request_id);
  if (!request) return std::unexpected(request.error());
  // Gives a repeated approval its clear error early. The UPDATE at the end tests the state again
  // as it writes.
  if (request->state != "PENDING")
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_TERMINAL_CONFLICT",
                                            "This Context Request already has a terminal decision"));
  if (!json_values_equal(request->reviewed_candidates, in.expected_reviewed_candidates))
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_REVIEW_MISMATCH",
                                            "The canonical reviewed Context Request set has changed"));
  auto messages = list_conversation_messages(s, in.conversation_id);
  if (!messages) return std::unexpected(messages.error());
  auto attempts = list_conversation_call_attempts(s, in.conversation_id);
  if (!attempts) return std::unexpected(attempts.error());
  // The iterator points into *attempts, so that vector must stay unchanged for as long as source
  // is used. Searching the conversation's own list also means a source attempt from another
  // conversation is not found.
  auto source = std::ranges::find(*attempts, request->source_call_attempt_id, &AICallAttempt::id);
  if (source == attempts->end())
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_STALE", "Context Request source attempt is missing"));
  if (!source_in_effect(in, *request, *source, *messages, *attempts))
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_STALE",
                                            "The Context Request source is no longer the effective latest Conversation "
                                            "result"));
  // Returns the file ids the call may carry; the authorizations written below come from this
  // result and not from the raw input.
  auto authorized = check_context_request_followup_contributions(s, in, *request, *source, ids);
  if (!authorized) return std::unexpected(authorized.error());
  // Must run before the insert below, since the new attempt is itself a started one and would be
  // found here.
  auto active = conversation_has_started_attempt(s, in.conversation_id);
  if (!active) return std::unexpected(active.error());
  if (*active)
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_ACTIVE_CONFLICT",
                                            "Another canonical AI invocation is already active"));
  auto by_id = read_call_attempt(s, in.attempt_id);
  if (!by_id) return std::unexpected(by_id.error());
  auto by_request = find_call_attempt_by_request_id(s, in.request_id);
  if (!by_request) return std::unexpected(by_request.error());
  // A hit by either lookup refuses the approval, so an existing attempt is never reused for this
  // request.
  if (*by_id || *by_request)
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT",
                                            "The proposed Context Request follow-up identity is already in use"));
  // Resolved before any write, so an id that cannot be resolved stops the approval while nothing
  // has been inserted yet.
  auto records = resolve_attachment_authorizations(s, *authorized);
  if (!records) return std::unexpected(records.error());
  // Comes before the attempt and the decision because both refer to action_message_id.
  auto message = insert_context_request_action_message(s, in.conversation_id, in.action_message_id,
                                                       "APPROVE_CONTEXT_REQUEST", in.context_request_id, in.started_at);
  if (!message) return std::unexpected(message.error());
  auto sequence = next_conversation_sequence(s, SequenceTable::call_attempts, in.conversation_id);
  if (!sequence) return std::unexpected(sequence.error());
  auto columns = encode_attempt_json_columns(in.context_source_refs, in.warnings, in.budget_summary);
  if (!columns) return std::unexpected(columns.error());
  // The encoded columns are moved into the row and must not be used afterwards. The source
  // attempt's id goes in as well, which links the follow-up to the call that asked for context.
  auto inserted = insert_started_call_attempt(
      s, {in.attempt_id, in.request_id, in.conversation_id, *sequence, in.purpose, in.action_message_id,
          request->source_call_attempt_id, in.provider, in.model, in.context_package_id, in.context_package_version,
          std::move(*columns), in.prompt_package_id, in.prompt_created_at, in.started_at});
  if (!inserted) return std::unexpected(prepare_failed(inserted.error()));
  // Follows the attempt insert because these rows are stored under its id.
  if (auto r = insert_attempt_file_ref_authorizations(s, in.attempt_id, in.started_at, *records); !r) return r;
  auto approved = encode_ai_json_field(in.approved_refs, "approvedRefs");
  if (!approved) return std::unexpected(approved.error());
  // Message, attempt and decision all take started_at as their time. The state='PENDING' condition
  // makes the decision a compare-and-set: a request decided meanwhile matches no row and is not
  // overwritten.
  auto changed = execute_cached(
      s,
      "UPDATE ai_context_requests SET state='APPROVED',decision_action_message_id=?1,decision_type='APPROVE',"
      "decision_at=?2,decision_reason=NULL,approved_refs_json=?3,followup_call_attempt_id=?4 "
      "WHERE id=?5 AND conversation_id=?6 AND state='PENDING'",
      {in.action_message_id, in.started_at, *approved, in.attempt_id, in.context_request_id, in.conversation_id});
  if (!changed) return std::unexpected(prepare_failed(changed.error()));
  // Zero changed rows means the request was no longer pending; the error keeps the message and
  // attempt written above from standing without a decision.
  if (*changed != 1)
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_TERMINAL_CONFLICT",
                                            "Context Request decision changed before approval could commit"));
  return {};
}

}  // namespace

// check_input runs before prepare_then_pre_gate, so malformed input is refused before approve
// reads a table. The inner lambda borrows in and ids by reference, and both outlive the call.
shell::Reply db_prepare_ai_context_request_followup(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_prepare_ai_context_request_followup_struct,
                              [](Session& s, const FollowupInput& in) -> CommandOutcome {
    auto ids = check_input(in);
    if (!ids) return std::unexpected(ids.error());
    return prepare_then_pre_gate(s, prepare_failed, in.conversation_id, in.started_at, [&]() -> AiResult<bool> {
      if (auto r = approve(s, in, *ids); !r) return std::unexpected(r.error());
      return true;
    });
  });
}

}  // namespace db::ai

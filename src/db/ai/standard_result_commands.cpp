// The decisions on a stored standard result before its effect: edit the visible payload, dismiss,
// claim for execution, and end as stale or failed. Each recognises its own committed repeat and
// then writes nothing.
#include "db/ai/call_attempt_checks.h"
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/standard_result_terms.h"
#include "db/ai/standard_results.h"

namespace db::ai {
namespace {

AiError result_error(std::string_view code, std::string_view message) { return ai_durable_error(code, message); }

// The immediate transaction takes the write lock before the command reads the row. No other
// connection can change the row between the checks in memory and the UPDATE that follows them.
std::expected<Transaction, AiError> begin(Session& s) {
  auto tx = Transaction::begin_immediate(s.connection());
  if (!tx) return std::unexpected(standard_result_write_error(tx.error()));
  return std::move(*tx);
}

}  // namespace

// Searches the list of this conversation's results, so an id stored under another conversation
// ends in AI_STANDARD_RESULT_NOT_FOUND just like an unknown id. The commands call it inside their
// transaction, which makes the state they judge the state they update.
AiResult<AIStandardResult> read_conversation_standard_result(Session& s, std::string_view conversation_id,
                                                             std::string_view result_id) {
  return record_by_id(list_conversation_standard_results(s, conversation_id), result_id,
                      ai_durable_error("AI_STANDARD_RESULT_NOT_FOUND",
                                       "The Standard Result does not belong to this Conversation"));
}

// Keeps the database's message but gives it one durable code. The commands also pass this function
// on as the error mapper for their commit and update steps.
AiError standard_result_write_error(const DbError& e) {
  return ai_durable_error("AI_STANDARD_RESULT_WRITE_FAILED", e.message);
}

// Decides from action and target alone whether a result may be claimed for execution; disposition
// and authorization are left to the caller. A DELETE_SUGGESTION is refused at once, whatever its
// target.
bool is_claimable_standard_result(const AIStandardResult& r) {
  if (r.action == "DELETE_SUGGESTION") return false;
  auto module = member_text(r.target, "module");
  auto type = member_text(r.target, "entityType");
  if (!module || !type) return false;
  static constexpr std::string_view record_modules[] = {
      "task",          "review",     "finding",    "experiment",      "experimentRun", "literature",
      "resultItem",    "outputGap",  "outputCandidate", "researchOutput"};
  // Route is the one module whose entity type has a different name. So route with routeNode
  // passes, task with task passes, but route with route or task with review does not.
  bool known = (*module == "route" && *type == "routeNode") ||
               (*module == *type && std::ranges::find(record_modules, *module) != std::end(record_modules));
  if (!known) return false;
  if (r.action == "CREATE" || r.action == "UPDATE") return true;
  if (r.action != "NEW_MANUSCRIPT") return false;
  // A review manuscript is accepted without looking at its channel. The other modules need a
  // channel that is_supported_manuscript_owner_channel accepts for them.
  if (*module == "review") return true;
  return is_supported_manuscript_owner_channel(*module, member_text(r.target, "manuscriptChannel"));
}

// Replaces the visible payload, its fingerprint and the validation issues together, provided the
// stored fingerprint is still the one the caller last saw.
shell::Reply db_update_ai_standard_result_draft(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_update_ai_standard_result_draft_input,
                              [](Session& s, const UpdateAIStandardResultDraftInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    // Shape checks and JSON encoding come before the transaction, so malformed input is refused
    // without taking the write lock.
    if (!in.visible_payload.is_object() || !in.validation_issues.is_array())
      return std::unexpected(result_error("AI_STANDARD_RESULT_INVALID",
                                          "Visible payload must be an object and validation issues must be an array"));
    auto payload = encode_ai_json_field(in.visible_payload, "visiblePayload");
    if (!payload) return std::unexpected(payload.error());
    auto issues = encode_ai_json_field(in.validation_issues, "validationIssues");
    if (!issues) return std::unexpected(issues.error());
    auto tx = begin(s);
    if (!tx) return std::unexpected(tx.error());
    auto result = read_conversation_standard_result(s, in.conversation_id, in.result_id);
    if (!result) return std::unexpected(result.error());
    // A claimed result is still PENDING and differs by its authorization id alone, so both fields
    // must be tested. Without the second test an edit could change the visible payload while its
    // effect is being executed.
    if (result->disposition != "PENDING" || result->authorization_id)
      return std::unexpected(result_error("AI_STANDARD_RESULT_TERMINAL_CONFLICT",
                                          "Only an unclaimed pending Standard Result can be edited"));
    // A different fingerprint means either that this very edit has already committed or that
    // another edit came first. If an edit from A to B is sent twice, the second call expects A and
    // finds B; it succeeds when payload, fingerprint, issues and time all equal the request. If it
    // finds C, the edit is stale.
    if (result->visible_payload_fingerprint != in.expected_visible_payload_fingerprint) {
      bool repeat = json_values_equal(result->visible_payload, in.visible_payload) &&
                    result->visible_payload_fingerprint == in.visible_payload_fingerprint &&
                    json_values_equal(result->validation_issues, in.validation_issues) &&
                    result->updated_at == in.updated_at;
      if (!repeat)
        return std::unexpected(result_error("AI_STANDARD_RESULT_STALE_EDIT",
                                            "The Standard Result visible payload changed before this edit"));
      return commit_and_snapshot(s, *tx, in.conversation_id, standard_result_write_error);
    }
    // The WHERE clause repeats the conditions checked above, so the update itself is the
    // compare-and-set. A row that no longer meets them gives the stale-edit error passed here.
    return finish_compare_and_set(
        s, *tx,
        "UPDATE ai_standard_results SET visible_payload_json=?1,visible_payload_fingerprint=?2,"
        "validation_issues_json=?3,updated_at=?4 WHERE id=?5 AND conversation_id=?6 AND disposition='PENDING' "
        "AND authorization_id IS NULL AND visible_payload_fingerprint=?7",
        {*payload, in.visible_payload_fingerprint, *issues, in.updated_at, in.result_id, in.conversation_id,
         in.expected_visible_payload_fingerprint},
        standard_result_write_error,
        result_error("AI_STANDARD_RESULT_STALE_EDIT", "The Standard Result changed before this edit could commit"),
        in.conversation_id, in.updated_at);
  });
}

// Ends an unclaimed result without any effect. The caller names the fingerprint it saw, so a
// payload edited in the meantime is not dismissed by mistake.
shell::Reply db_dismiss_ai_standard_result(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_decide_ai_standard_result_input,
                              [](Session& s, const DecideAIStandardResultInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    auto tx = begin(s);
    if (!tx) return std::unexpected(tx.error());
    auto result = read_conversation_standard_result(s, in.conversation_id, in.result_id);
    if (!result) return std::unexpected(result.error());
    // This test must precede the PENDING check, which would refuse a row that is already
    // dismissed. The decision time identifies the repeat: the same dismissal with another time is
    // a conflict.
    if (result->disposition == "DISMISSED" && result->decided_at == in.decided_at)
      return commit_and_snapshot(s, *tx, in.conversation_id, standard_result_write_error);
    if (result->disposition != "PENDING" || result->authorization_id ||
        result->visible_payload_fingerprint != in.expected_visible_payload_fingerprint)
      return std::unexpected(result_error("AI_STANDARD_RESULT_TERMINAL_CONFLICT",
                                          "Only the exact unclaimed pending Standard Result can be dismissed"));
    // The first parameter fills both decided_at and updated_at, and decided_at is what a later
    // repeat is compared with.
    return finish_compare_and_set(
        s, *tx,
        "UPDATE ai_standard_results SET disposition='DISMISSED',decided_at=?1,updated_at=?1 WHERE id=?2 AND "
        "conversation_id=?3 AND disposition='PENDING' AND authorization_id IS NULL AND visible_payload_fingerprint=?4",
        {in.decided_at, in.result_id, in.conversation_id, in.expected_visible_payload_fingerprint},
        standard_result_write_error,
        result_error("AI_STANDARD_RESULT_TERMINAL_CONFLICT", "The Standard Result changed before dismissal could commit"),
        in.conversation_id, in.decided_at);
  });
}

// Claims a result by storing the authorization id, the start time and the confirmed payload while
// the disposition stays PENDING. Settling and failing later compare their authorization id with
// the one stored here, and editing and dismissing are refused from now on.
shell::Reply db_begin_ai_standard_result_confirmation(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_begin_ai_standard_result_confirmation_input,
                              [](Session& s, const BeginAIStandardResultConfirmationInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    if (!in.confirmed_payload.is_object())
      return std::unexpected(
          result_error("AI_STANDARD_RESULT_INVALID", "The confirmed Standard Result payload must be an object"));
    auto payload = encode_ai_json_field(in.confirmed_payload, "confirmedPayload");
    if (!payload) return std::unexpected(payload.error());
    auto tx = begin(s);
    if (!tx) return std::unexpected(tx.error());
    auto result = read_conversation_standard_result(s, in.conversation_id, in.result_id);
    if (!result) return std::unexpected(result.error());
    // A target without these texts gets the required-text error. Left to
    // is_claimable_standard_result, it would come out as a confirmation conflict instead.
    for (auto key : {"module", "entityType"})
      if (auto t = require_standard_result_text(result->target, key); !t) return std::unexpected(t.error());
    bool claimable = is_claimable_standard_result(*result);
    // The disposition is not part of this comparison. Since settling and failing leave the claim
    // columns as they are, a resent claim is still recognised after the result has ended.
    bool repeat = result->authorization_id == in.authorization_id && result->confirmation_started_at == in.started_at &&
                  result->confirmed_payload && json_values_equal(*result->confirmed_payload, in.confirmed_payload) &&
                  result->confirmed_payload_fingerprint == in.confirmed_payload_fingerprint;
    if (repeat) return commit_and_snapshot(s, *tx, in.conversation_id, standard_result_write_error);
    // The claim also names the parse attempt that produced the result, so a result from another
    // attempt is refused even if its visible payload has the same fingerprint.
    if (result->disposition != "PENDING" || result->authorization_id ||
        result->parse_call_attempt_id != in.parse_call_attempt_id ||
        result->visible_payload_fingerprint != in.expected_visible_payload_fingerprint || !claimable)
      return std::unexpected(result_error("AI_STANDARD_RESULT_CONFIRMATION_CONFLICT",
                                          "The exact executable pending Standard Result could not be claimed"));
    // The action list repeats in SQL that a DELETE_SUGGESTION cannot be claimed. The module and
    // channel rules are checked in memory only, on the row read in this same transaction.
    return finish_compare_and_set(
        s, *tx,
        "UPDATE ai_standard_results SET confirmation_started_at=?1,authorization_id=?2,confirmed_payload_json=?3,"
        "confirmed_payload_fingerprint=?4,updated_at=?1 WHERE id=?5 AND conversation_id=?6 AND "
        "parse_call_attempt_id=?7 AND disposition='PENDING' AND authorization_id IS NULL AND "
        "visible_payload_fingerprint=?8 AND action IN ('CREATE','UPDATE','NEW_MANUSCRIPT')",
        {in.started_at, in.authorization_id, *payload, in.confirmed_payload_fingerprint, in.result_id,
         in.conversation_id, in.parse_call_attempt_id, in.expected_visible_payload_fingerprint},
        standard_result_write_error,
        result_error("AI_STANDARD_RESULT_CONFIRMATION_CONFLICT",
                     "The Standard Result changed before confirmation could begin"),
        in.conversation_id, in.started_at);
  });
}

// Ends a pending result as STALE or FAILED, whether or not it was claimed. An absent authorization
// id stands for an unclaimed result, a present one must be the id stored by the claim.
shell::Reply db_fail_ai_standard_result(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_fail_ai_standard_result_input,
                              [](Session& s, const FailAIStandardResultInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    // The other two final dispositions have their own commands: DISMISSED needs an unclaimed
    // result and CONFIRMED needs a matching receipt.
    if (in.disposition != "STALE" && in.disposition != "FAILED")
      return std::unexpected(
          result_error("AI_STANDARD_RESULT_INVALID", "Only STALE or FAILED may terminate a failed Standard Result"));
    if (in.authorization_id)
      if (auto r = validate_ai_text_field(*in.authorization_id, "authorizationId", 200); !r)
        return std::unexpected(r.error());
    auto tx = begin(s);
    if (!tx) return std::unexpected(tx.error());
    auto result = read_conversation_standard_result(s, in.conversation_id, in.result_id);
    if (!result) return std::unexpected(result.error());
    const AiError refused = result_error("AI_STANDARD_RESULT_TERMINAL_CONFLICT",
                                         "The Standard Result cannot be failed with this authorization identity");
    // A result already in the requested disposition is either this same request or a different
    // failure. The latter is refused, so the first recorded code, message and time stay in place.
    if (result->disposition == in.disposition) {
      bool repeat = result->authorization_id == in.authorization_id && result->failure_code == in.failure_code &&
                    result->failure_message == in.failure_message && result->decided_at == in.failed_at;
      if (!repeat) return std::unexpected(refused);
      return commit_and_snapshot(s, *tx, in.conversation_id, standard_result_write_error);
    }
    // Two empty optionals compare equal, so an unclaimed result is failed by a request without an
    // id. If the claim stored "a1", a request with "a2" or with no id is refused.
    if (result->disposition != "PENDING" || result->authorization_id != in.authorization_id)
      return std::unexpected(refused);
    // The id is compared with IS because = is never true for NULL in SQL. With = an unclaimed
    // result could not be failed at all.
    return finish_compare_and_set(
        s, *tx,
        "UPDATE ai_standard_results SET disposition=?1,decided_at=?2,failure_code=?3,failure_message=?4,updated_at=?2 "
        "WHERE id=?5 AND conversation_id=?6 AND disposition='PENDING' AND authorization_id IS ?7",
        {in.disposition, in.failed_at, in.failure_code, in.failure_message, in.result_id, in.conversation_id,
         optional_value(in.authorization_id)},
        standard_result_write_error,
        result_error("AI_STANDARD_RESULT_TERMINAL_CONFLICT",
                     "The Standard Result changed before failure correlation could commit"),
        in.conversation_id, in.failed_at);
  });
}

}  // namespace db::ai

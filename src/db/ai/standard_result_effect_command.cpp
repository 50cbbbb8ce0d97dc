// Settling a claimed standard result with the receipt of its executed effect: CONFIRMED only when
// the receipt proves exactly the claimed effect, and a repeat of the committed settlement writes
// nothing.
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/effect_receipts.h"
#include "db/ai/standard_result_terms.h"
#include "db/ai/standard_results.h"

namespace db::ai {
namespace {

using nlohmann::json;

AiError receipt_invalid() {
  return ai_durable_error("AI_STANDARD_RESULT_EFFECT_INVALID", "The durable Standard Result effect receipt is invalid");
}

// The experiment an experiment-run CREATE must have been created under: the target's, or the one
// its batch-local parent proposal created; read inside the settlement's transaction.
AiResult<std::optional<std::string>> expected_parent_experiment(Session& s, const AIStandardResult& r) {
  // An empty optional is not an error here; it tells the receipt check that no parent experiment
  // could be determined. An error is returned when the conversation cannot be read or when
  // created_parent_experiment reports one.
  if (!member_is(r.target, "module", "experimentRun") || r.action != "CREATE") return std::optional<std::string>();
  // A parent id written in the target wins, and the reference to a proposal of the same batch is
  // not looked at.
  if (auto parent = member_text(r.target, "parentExperimentId")) return std::optional<std::string>(std::string(*parent));
  auto reference = parent_proposal_reference(r);
  if (!reference) return std::optional<std::string>();
  // The child's whole conversation is read, as a snapshot: a part that cannot be read ends the
  // settlement here, before anything is written.
  auto conversation = read_ai_conversation_snapshot(s, r.conversation_id);
  if (!conversation) return std::unexpected(conversation.error());
  auto project = member_text(r.target, "projectId");
  const AIStandardResult* parent = nullptr;
  for (const auto& x : conversation->standard_results) {
    if (!is_parent_proposal_candidate(r, project, *reference, x)) continue;
    // Two candidates for one reference make the parent ambiguous, so the search gives up with an
    // empty value instead of taking the first.
    if (parent) return std::optional<std::string>();
    parent = &x;
  }
  if (!parent) return std::optional<std::string>();
  return created_parent_experiment(*parent, project);
}

// Expects a receipt whose canonicalReadback is known to exist, because the const operator[] of the
// JSON library has no defined result for a missing key. The command checks this before it calls.
bool receipt_matches(const json& receipt, const EffectClaim& claim) {
  const AIStandardResult& r = claim.result;
  auto readback_project = member_text(receipt["canonicalReadback"], "projectId");
  auto target_project = member_text(r.target, "projectId");
  // The receipt's own operation picks the correlation, but the return below also demands that it
  // equal the stored action. A receipt cannot choose the manuscript check for a CREATE and pass.
  bool correlated = member_is(receipt, "operation", "NEW_MANUSCRIPT")
                        ? correlate_manuscript_effect(receipt, r, claim.authorization_id)
                        : correlate_record_effect(receipt, claim);
  return member_is(receipt, "operation", r.action) && readback_project && target_project &&
         *readback_project == *target_project &&
         check_standard_result_parent_settlement(r, claim.authorization_id, receipt) && correlated;
}

}  // namespace

// Judges the receipt's form first, then opens the transaction, works out the expected parent and
// correlates the receipt with the stored claim. The repeat test and the update come last.
shell::Reply db_settle_ai_standard_result_effect(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_settle_ai_standard_result_effect_input,
                              [](Session& s, const SettleAIStandardResultEffectInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    const json& receipt = in.effect_receipt;
    // The slots follow the order of keys: 0 module, 1 entityType, 2 entityId, 3 operation, 4
    // service. The checks below use these indices, so a reordered list must change them too.
    std::string_view texts[5];
    const char* keys[] = {"module", "entityType", "entityId", "operation", "service"};
    for (int k = 0; k < 5; ++k) {
      auto t = require_standard_result_text(receipt, keys[k]);
      if (!t) return std::unexpected(t.error());
      texts[k] = *t;
    }
    if (!is_known_effect_service(texts[0], texts[1], texts[3], texts[4])) return std::unexpected(receipt_invalid());
    const json* readback = member(receipt, "canonicalReadback");
    if (texts[2].size() > 200 || !readback || !readback->is_object()) return std::unexpected(receipt_invalid());
    auto encoded = encode_ai_json_field(receipt, "effectReceipt");
    if (!encoded) return std::unexpected(encoded.error());

    // The sibling results read for the parent lookup fall under this transaction as well, so the
    // parent cannot change before the settlement commits.
    auto tx = Transaction::begin_immediate(s.connection());
    if (!tx) return std::unexpected(standard_result_write_error(tx.error()));
    auto result = read_conversation_standard_result(s, in.conversation_id, in.result_id);
    if (!result) return std::unexpected(result.error());
    for (auto key : {"projectId", "module", "entityType"})
      if (auto t = require_standard_result_text(result->target, key); !t) return std::unexpected(t.error());
    auto parent = expected_parent_experiment(s, *result);
    if (!parent) return std::unexpected(parent.error());
    // This comes before the repeat test and the state test. A receipt that does not fit is
    // therefore reported as an invalid effect even when the result is unclaimed or already
    // settled.
    if (!receipt_matches(receipt, EffectClaim{*result, in.authorization_id, *parent}))
      return std::unexpected(ai_durable_error("AI_STANDARD_RESULT_EFFECT_INVALID",
                                              "The effect receipt does not match the durable Standard Result target and "
                                              "action"));
    // The receipts are compared as JSON values, so the stored text need not equal the new encoding
    // byte for byte.
    if (result->disposition == "CONFIRMED" && result->authorization_id == in.authorization_id &&
        result->effect_receipt && json_values_equal(*result->effect_receipt, receipt) &&
        result->decided_at == in.settled_at)
      return commit_and_snapshot(s, *tx, in.conversation_id, standard_result_write_error);
    // An unclaimed result has an empty authorization id, which equals no given id, so settling
    // cannot skip the claim.
    if (result->disposition != "PENDING" || result->authorization_id != in.authorization_id ||
        !result->confirmed_payload)
      return std::unexpected(ai_durable_error("AI_STANDARD_RESULT_CONFIRMATION_CONFLICT",
                                              "The Standard Result effect has no matching durable confirmation "
                                              "authorization"));
    // Here = suffices for the authorization id, because a row with NULL must not match.
    return finish_compare_and_set(
        s, *tx,
        "UPDATE ai_standard_results SET disposition='CONFIRMED',decided_at=?1,effect_receipt_json=?2,updated_at=?1 "
        "WHERE id=?3 AND conversation_id=?4 AND disposition='PENDING' AND authorization_id=?5",
        {in.settled_at, *encoded, in.result_id, in.conversation_id, in.authorization_id}, standard_result_write_error,
        ai_durable_error("AI_STANDARD_RESULT_CONFIRMATION_CONFLICT",
                         "The Standard Result changed before effect correlation could commit"),
        in.conversation_id, in.settled_at);
  });
}

}  // namespace db::ai

/*
 * Ends a provisioning attempt by changing the attempt, its literature projection, its claim and
 * the audit outbox in one transaction. Both public record functions go through run_terminal, which
 * matches the claim, calls the compare-and-set, syncs the projection, optionally releases the
 * claim and queues the audit row. The compare-and-set is where the allowed outcomes and the step
 * progress gate are enforced, so a direct caller gets those checks too, but not the claim check.
 * The digest function stands apart: it only reads, and reports structural trouble as data instead
 * of an error.
 */
#include "db/provisioning/terminal.h"

#include <algorithm>
#include <array>

#include "db/provisioning/initialization.h"
#include "db/provisioning/repository.h"
#include "db/schema/provisioning_vocabulary.h"

namespace db::provisioning {
namespace {

constexpr std::string_view cas_conflict = "PROVISIONING_OPERATION_CAS_CONFLICT";

std::unexpected<ProvisioningOperationError> terminal_refuse(std::string_view code, std::string_view message) {
  return std::unexpected(provisioning_error(code, message));
}

bool physical_effect(std::string_view e) {
  return e == "created" || e == "reused" || e == "updated" || e == "preserved";
}

// The boundary alone is not enough: the effect, the readback, the identity hash and all four times
// must be there as well. A row marked "converged" without started_at does not count.
bool step_converged(const ProvisioningStepProgress& s) {
  return s.is_required && s.boundary == "converged" && physical_effect(s.effect_outcome) &&
         s.readback_outcome == "verified" && s.observed_identity_hash && s.started_at && s.effect_observed_at &&
         s.readback_verified_at && s.converged_at;
}

// Ordinals must run from 0 without gaps in the order the list arrives: with three steps 0, 1, 2
// passes, while 0, 2, 1 or 1, 2, 3 fails. A step that is not required also breaks the structure.
bool plan_structure_holds(const ProvisioningStepPlan& plan, const std::vector<ProvisioningStepProgress>& steps) {
  if (static_cast<std::int64_t>(steps.size()) != plan.step_count) return false;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].step_ordinal != static_cast<std::int64_t>(i) || !steps[i].is_required) return false;
  return true;
}

// What differs between the ordinary and the recovery ending. release_claim has two effects: it
// decides whether the claim is given up, and when it is false the claim revision must also match
// the request.
struct TerminalTx {
  std::string_view begin_label, commit_label, claim_conflict;
  bool release_claim;
};

std::expected<TerminalOutcome, ProvisioningOperationError> run_terminal(Connection& conn,
                                                                        const ProvisioningTerminalRequest& request,
                                                                        const TerminalTx& tx) {
  if (!conn.execute_batch("BEGIN IMMEDIATE")) return std::unexpected(provisioning_database_error(tx.begin_label));
  auto prior = read_provisioning_attempt(conn, request.operation_id);
  if (!prior) return abandon(conn, prior.error());
  if (!*prior) return abandon(conn, provisioning_error("PROVISIONING_OPERATION_NOT_FOUND", "attempt not found"));
  auto claim = read_provisioning_active_claim(conn, request.operation_id);
  if (!claim) return abandon(conn, claim.error());
  if (!*claim || (*claim)->claim_id != request.claim_id || (*claim)->claim_owner_token != request.claim_owner_token ||
      (!tx.release_claim && (*claim)->claim_revision != request.expected_claim_revision)) {
    // Hands back the attempt and claim as read in this transaction, so the caller can see what it
    // lost to. current_claim is empty when no claim is active.
    auto error = provisioning_error(cas_conflict, tx.claim_conflict);
    error.current_attempt = **prior;
    error.current_claim = *claim;
    return abandon(conn, std::move(error));
  }
  auto updated = cas_provisioning_terminal_attempt(conn, request);
  if (!updated) return abandon(conn, updated.error());
  // Uses the attempt as it was read before the compare-and-set; the sync needs only its owner,
  // scope, channel and operation ids, and takes the new outcome from the request.
  if (auto synced = sync_terminal_literature_projection(conn, **prior, request); !synced)
    return abandon(conn, synced.error());
  if (tx.release_claim)
    if (auto released = release_provisioning_active_claim(conn, **claim); !released)
      return abandon(conn, released.error());
  // Queued before COMMIT, so an attempt ended here cannot be committed without its pending audit
  // row.
  auto outbox = insert_provisioning_pending_audit_outbox(conn, request.operation_id, request.terminal_at);
  if (!outbox) return abandon(conn, outbox.error());
  if (!conn.execute_batch("COMMIT")) return abandon(conn, provisioning_database_error(tx.commit_label));
  return TerminalOutcome{std::move(*updated), std::move(*outbox)};
}

}  // namespace

// Looks for the row whose four fields all equal the request, then applies that row's extra
// condition. No two rows share the same four fields, so the first match settles the answer.
bool is_frozen_terminal_tuple(const ProvisioningTerminalRequest& r) {
  struct Row {
    std::string_view phase, status, classification, action;
    int condition;  // 0 none, 1 passed verification, 2 partial kind present
  };
  // Keep the 12 equal to the number of rows. A smaller list would still compile and leave an empty
  // row that accepts a request whose four fields are empty.
  static constexpr std::array<Row, 12> rows = {{
      {"completed", "terminal-completed", "completed", "none", 1},
      {"failed", "terminal-failed", "retryable", "retry", 0},
      {"failed", "terminal-failed", "repair-required", "repair", 0},
      {"partial", "terminal-partial", "retryable", "retry", 2},
      {"partial", "terminal-partial", "repair-required", "repair", 2},
      {"failed", "terminal-recovery-required", "provisioning-recovery-required", "recover", 2},
      {"partial", "terminal-recovery-required", "provisioning-recovery-required", "recover", 2},
      {"blocked", "terminal-lifecycle-required", "lifecycle-decision-required", "lifecycle-decision", 0},
      {"failed", "terminal-lifecycle-required", "lifecycle-decision-required", "lifecycle-decision", 0},
      {"blocked", "terminal-blocked", "repair-required", "repair", 0},
      {"blocked", "terminal-blocked", "blocked", "stop", 0},
      {"failed", "terminal-blocked", "blocked", "stop", 0},
  }};
  for (const auto& row : rows) {
    if (row.phase != r.phase || row.status != r.operation_status || row.classification != r.result_classification ||
        row.action != r.next_action)
      continue;
    // "passed" has to be stated: a completed request that leaves final_verification_outcome at its
    // default "not-run" is refused.
    if (row.condition == 1) return r.final_verification_outcome == "passed";
    // Only presence is tested, not the value. Rows with condition 0 do not look at partial_kind,
    // so a plain failure may carry one.
    if (row.condition == 2) return r.partial_kind.has_value();
    return true;
  }
  return false;
}

// The structure is checked for every ending, but full convergence only for "terminal-completed".
// With 3 of 4 steps converged, a completed ending is refused while "terminal-partial" gets a
// summary with 4 steps and 3 converged.
std::expected<StepProgressTerminalSummary, ProvisioningOperationError> check_attempt_terminal_progress(
    Connection& conn, std::string_view operation_id, std::string_view terminal_operation_status) {
  auto plan = read_provisioning_attempt_plan(conn, operation_id);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return terminal_refuse("structural-progress-corruption", "Attempt has no immutable Plan");
  auto steps = list_provisioning_attempt_steps(conn, operation_id);
  if (!steps) return std::unexpected(steps.error());
  if (!plan_structure_holds(**plan, *steps))
    return terminal_refuse("structural-progress-corruption", "Plan and required Step structure is inconsistent");
  auto converged = std::count_if(steps->begin(), steps->end(), step_converged);
  if (terminal_operation_status == "terminal-completed" && converged != static_cast<std::int64_t>(steps->size()))
    return terminal_refuse("terminal-progress-incomplete", "completed terminal requires every required Step converged");
  return StepProgressTerminalSummary{std::string(operation_id), (*plan)->step_count,
                                     static_cast<std::int64_t>(steps->size()), converged};
}

std::expected<AttemptStepProgressDigest, ProvisioningOperationError> summarize_attempt_step_progress(
    Connection& conn, std::string_view operation_id) {
  auto plan = read_provisioning_attempt_plan(conn, operation_id);
  if (!plan) return std::unexpected(plan.error());
  auto steps = list_provisioning_attempt_steps(conn, operation_id);
  if (!steps) return std::unexpected(steps.error());
  AttemptStepProgressDigest digest{std::string(operation_id), std::nullopt, 0, 0, std::nullopt};
  // Without a plan there is nothing to compare the steps with, so the counts stay 0 and no
  // boundary is reported, even if step rows exist.
  if (!*plan) {
    digest.structure_issue = "active-attempt-plan-missing";
    return digest;
  }
  // A broken structure is noted but does not stop the count, so the digest still shows how far the
  // steps got.
  if (!plan_structure_holds(**plan, *steps)) digest.structure_issue = "plan-step-structure-invalid";
  digest.step_count = static_cast<std::int64_t>(steps->size());
  const auto& order = db::schema::provisioning_vocabulary::step_boundary;
  // Ranks open steps by their position in step_boundary, so the order of that vocabulary is what
  // "furthest" means. -1 stands for no open step.
  std::ptrdiff_t furthest = -1;
  for (const auto& s : *steps) {
    // Goes by the boundary alone, which is looser than step_converged, so this count can be higher
    // than the one from the terminal gate.
    if (s.boundary == "converged") {
      ++digest.converged_step_count;
      continue;
    }
    furthest = std::max(furthest, std::find(order.begin(), order.end(), s.boundary) - order.begin());
  }
  digest.furthest_open_boundary = std::string(furthest < 0 ? std::string_view("converged") : order[furthest]);
  return digest;
}

// Checks run from cheapest to dearest: the request itself, then the stored state, then the steps.
// Failures are returned without ending the transaction, which belongs to the caller.
std::expected<ProvisioningOperationAttempt, ProvisioningOperationError> cas_provisioning_terminal_attempt(
    Connection& conn, const ProvisioningTerminalRequest& r) {
  if (!is_frozen_terminal_tuple(r))
    return terminal_refuse("PROVISIONING_OPERATION_INVALID_INPUT", "terminal tuple is not part of the frozen taxonomy");
  auto current = read_provisioning_attempt(conn, r.operation_id);
  if (!current) return std::unexpected(current.error());
  if (!*current) return terminal_refuse("PROVISIONING_OPERATION_NOT_FOUND", "attempt not found");
  const auto& a = **current;
  // Since the stored status must be "active" and the expected one must equal it, a request
  // expecting any other status always conflicts.
  if (a.operation_status != "active" || a.revision != r.expected_revision || a.phase != r.expected_phase ||
      r.expected_operation_status != a.operation_status) {
    auto error = provisioning_error(cas_conflict, "attempt expected revision or state no longer matches");
    error.current_attempt = a;
    return std::unexpected(std::move(error));
  }
  if (auto gate = check_attempt_terminal_progress(conn, r.operation_id, r.operation_status); !gate)
    return std::unexpected(gate.error());
  // The WHERE clause repeats the checked state, so the row changes only if it still holds. ?17 is
  // used twice, giving updated_at and terminal_at the same time, and an absent optional writes
  // NULL over what was there.
  auto changed = conn.execute(
      "UPDATE manuscript_provisioning_operation_attempts SET phase=?1, operation_status=?2, "
      "result_classification=?3, next_action=?4, partial_kind=?5, original_cause_code=?6, folder_effect=?7, "
      "manuscript_effect=?8, file_ref_effect=?9, binding_effect=?10, default_folder_file_ref_id=?11, "
      "default_manuscript_file_ref_id=?12, binding_id=?13, final_verification_outcome=?14, inspector_version=?15, "
      "verifier_version=?16, revision=revision+1, updated_at=?17, terminal_at=?17 WHERE operation_id=?18 AND "
      "revision=?19 AND phase=?20 AND operation_status=?21",
      {r.phase, r.operation_status, r.result_classification, r.next_action, value_or_null(r.partial_kind),
       value_or_null(r.original_cause_code), r.folder_effect, r.manuscript_effect, r.file_ref_effect, r.binding_effect,
       value_or_null(r.default_folder_file_ref_id), value_or_null(r.default_manuscript_file_ref_id), value_or_null(r.binding_id),
       r.final_verification_outcome, value_or_null(r.inspector_version), value_or_null(r.verifier_version), r.terminal_at,
       r.operation_id, r.expected_revision, r.expected_phase, r.expected_operation_status});
  if (!changed) return std::unexpected(provisioning_database_error("CAS terminal attempt"));
  // Read in both outcomes: after success it is the returned row with its new revision, after a
  // conflict it shows the caller the current state.
  auto after = read_provisioning_attempt(conn, r.operation_id);
  if (!after) return std::unexpected(after.error());
  if (*changed == 1) {
    if (!*after) return terminal_refuse("PROVISIONING_OPERATION_NOT_FOUND", "terminal readback missing");
    return std::move(**after);
  }
  auto error = provisioning_error(cas_conflict, "attempt CAS affected no row");
  error.current_attempt = *after;
  return std::unexpected(std::move(error));
}

std::expected<void, ProvisioningOperationError> sync_terminal_literature_projection(
    Connection& conn, const ProvisioningOperationAttempt& a, const ProvisioningTerminalRequest& r) {
  if (a.owner_type != "literature" || a.scope_kind == "channel") return {};
  // Parameters ?1 to ?9 mean the same in both uses. The text ends in "AND " because each branch
  // must append its own test that this operation is still the current one for the row.
  constexpr std::string_view update =
      "UPDATE manuscript_provisioning_literature_child_states SET revision=revision+1, child_summary_status=?1, "
      "result_classification=?2, next_action=?3, default_readiness=?4, final_verification_outcome=?5, "
      "original_cause_code=?6, updated_at=?7 WHERE aggregate_operation_id=?8 AND manuscript_channel=?9 AND ";
  if (a.scope_kind == "literature-child") {
    bool completed = r.operation_status == "terminal-completed";
    // Order matters: a failed ending with "not-run" gives "not-verified", while a failed ending
    // that did pass verification gives "not-ready".
    std::string readiness = completed && r.final_verification_outcome == "passed" ? "ready"
                            : r.final_verification_outcome == "not-run"            ? "not-verified"
                                                                                   : "not-ready";
    auto changed = conn.execute(
        std::string(update) + "current_operation_id=?10 AND current_operation_scope_kind='literature-child'",
        {std::string(completed ? "terminal-completed" : "terminal-unresolved"), r.result_classification,
         r.next_action, readiness, r.final_verification_outcome, value_or_null(r.original_cause_code), r.terminal_at,
         value_or_null(a.aggregate_operation_id), value_or_null(a.manuscript_channel), a.operation_id});
    if (!changed) return std::unexpected(provisioning_database_error("sync terminal Literature projection"));
    // Zero rows means the projection now points to another operation, or the attempt has no
    // aggregate id or channel, since NULL equals nothing in SQL. Refusing makes run_terminal
    // abandon the attempt change as well.
    if (*changed != 1) return terminal_refuse("literature-projection-conflict", "terminal Literature projection authority changed");
    return {};
  }
  // An aggregate attempt covers both channels, and each is judged by its own steps. With the
  // outline at 4 of 4 and the notes at 2 of 4, the outline becomes "terminal-completed" and ready,
  // while the notes become "terminal-unresolved" with the request's classification.
  for (std::string channel : {"literature_outline", "dedicated_notes"}) {
    auto stmt = conn.prepare(
        "SELECT COUNT(*), SUM(CASE WHEN boundary='converged' THEN 1 ELSE 0 END) FROM "
        "manuscript_provisioning_step_progress WHERE operation_id=?1 AND step_scope=?2");
    if (!stmt || !stmt->bind_all({a.operation_id, channel}) || !stmt->step().value_or(false))
      return std::unexpected(provisioning_database_error("read aggregate Literature progress"));
    // Both numbers must be 4, so three rows that have all converged do not count as complete. With
    // no rows the SUM is NULL, but the count of 0 already fails.
    bool all = stmt->column_int(0) == 4 && stmt->column_int(1) == 4;
    std::vector<Value> params =
        all ? std::vector<Value>{std::string("terminal-completed"), std::string("completed"), std::string("none"),
                                 std::string("ready"), std::string("passed"), nullptr}
            : std::vector<Value>{std::string("terminal-unresolved"), r.result_classification, r.next_action,
                                 std::string("not-ready"), std::string("not-passed"), value_or_null(r.original_cause_code)};
    // Completes the list as ?7, ?8 and ?9. The operation id serves as both aggregate and current
    // operation, which is why the appended condition reuses ?8.
    params.insert(params.end(), {r.terminal_at, a.operation_id, channel});
    auto changed = conn.execute(
        std::string(update) + "current_operation_id=?8 AND current_operation_scope_kind='literature-aggregate'", params);
    if (!changed) return std::unexpected(provisioning_database_error("sync aggregate Literature projection"));
    // The first channel may already be updated when the second is refused, so the caller has to
    // roll back on error.
    if (*changed != 1)
      return terminal_refuse("literature-projection-conflict", "aggregate terminal Literature projection authority changed");
  }
  return {};
}

std::expected<TerminalOutcome, ProvisioningOperationError> record_provisioning_attempt_terminal(
    Connection& conn, const ProvisioningTerminalRequest& request) {
  return run_terminal(conn, request,
                      {"begin terminal transaction", "commit terminal transaction",
                       "attempt or claim expected revision/owner no longer matches", true});
}

std::expected<TerminalOutcome, ProvisioningOperationError> record_provisioning_recovery_terminal(
    Connection& conn, const ProvisioningTerminalRequest& request) {
  // Tested before a transaction is opened. The phase is left to the taxonomy check, which admits
  // "failed" or "partial" here, and only with a partial_kind.
  if (request.operation_status != "terminal-recovery-required" ||
      request.result_classification != "provisioning-recovery-required" || request.next_action != "recover")
    return terminal_refuse("PROVISIONING_OPERATION_INVALID_INPUT",
                  "retained Claim requires the frozen recovery-required terminal tuple");
  return run_terminal(conn, request,
                      {"begin retained recovery terminal transaction", "commit retained recovery terminal transaction",
                       "attempt or retained claim expected revision/owner no longer matches", false});
}

}  // namespace db::provisioning

/*
 * Moves one stored step to its next boundary inside a single write transaction. A move is first
 * turned into the complete state it would leave behind, and that target is compared with the
 * stored state to recognise a repeat before revision and legality are checked. The write is an
 * UPDATE guarded by the revision and boundary just read, and a second read supplies the row that
 * is returned. The attempt must be active and the caller must match its claim before the step
 * itself is looked at.
 */
#include "db/provisioning/step_progress.h"

#include "db/provisioning/initialization.h"
#include "db/provisioning/repository.h"
#include "db/provisioning/row_steps.h"
#include "provisioning/identity/scope.h"

namespace db::provisioning {
namespace {

using std::optional;
using std::string;

// Holds just the facts a move can set, which keeps progress_revision and updated_at out of the
// equality test that finds repeats. state_of and target_of fill it by position, so reordering
// fields means changing their braced lists too.
struct StepState {
  string boundary, effect_outcome, readback_outcome;
  optional<string> observed_identity_hash, resource_record_id, started_at, effect_observed_at, readback_verified_at,
      converged_at;
  bool operator==(const StepState&) const = default;
};

StepState state_of(const ProvisioningStepProgress& s) {
  return {s.boundary,   s.effect_outcome,        s.readback_outcome,     s.observed_identity_hash, s.resource_record_id,
          s.started_at, s.effect_observed_at, s.readback_verified_at, s.converged_at};
}

// Fails for "unobserved" and "no-effect-proven", so ObserveEffect cannot record either of them.
bool physical(std::string_view e) { return e == "created" || e == "reused" || e == "updated" || e == "preserved"; }

// The state a move leads to from the stored row.
StepState target_of(const StepProgressTransition& move, const StepState& s, const string& at) {
  struct Visitor {
    const StepState& s;
    const string& at;
    StepState operator()(const transition::Start&) const {
      return {"started", "unobserved", "not-run", std::nullopt, std::nullopt, at, std::nullopt, std::nullopt, std::nullopt};
    }
    // Takes nothing from the request's time, so a repeat with a later recorded_at still equals the
    // stored row and counts as replayed. The other moves stamp that time, so their repeats must
    // carry the same one.
    StepState operator()(const transition::ProveNoEffect&) const {
      return {"started", "no-effect-proven", "verified-absent", std::nullopt, std::nullopt, s.started_at,
              std::nullopt, std::nullopt, std::nullopt};
    }
    StepState operator()(const transition::ObserveEffect& o) const {
      return {"effect-observed", o.effect_outcome, "effect-observed", o.observed_identity_hash, o.resource_record_id,
              s.started_at, at, std::nullopt, std::nullopt};
    }
    // Starts from a copy so the identity hash, record id and earlier times survive the move.
    StepState operator()(const transition::VerifyReadback&) const {
      StepState t = s;
      t.boundary = "readback-verified";
      t.readback_outcome = "verified";
      t.readback_verified_at = at;
      t.converged_at = std::nullopt;
      return t;
    }
    StepState operator()(const transition::Converge&) const {
      StepState t = s;
      t.boundary = "converged";
      t.readback_outcome = "verified";
      t.converged_at = at;
      return t;
    }
  };
  return std::visit(Visitor{s, at}, move);
}

// The case numbers are positions in StepProgressTransition: 0 Start, 1 ProveNoEffect, 2
// ObserveEffect, 3 VerifyReadback, and default for Converge. Reordering the variant would silently
// swap these rules, and a sixth alternative would fall into the Converge rule.
bool legal_from(const StepProgressTransition& move, const StepState& s) {
  switch (move.index()) {
    case 0: return s.boundary == "intended" && s.effect_outcome == "unobserved" && s.readback_outcome == "not-run";
    case 1:
      return s.boundary == "started" && s.effect_outcome == "unobserved" && s.readback_outcome != "effect-observed" &&
             s.readback_outcome != "verified" && s.readback_outcome != "verified-absent";
    // A step proven to have no effect also sits at "started", but its effect_outcome is
    // "no-effect-proven", so it can no longer record an effect.
    case 2: return s.boundary == "started" && s.effect_outcome == "unobserved";
    case 3: return s.boundary == "effect-observed" && s.readback_outcome == "effect-observed";
    default: return s.boundary == "readback-verified" && s.readback_outcome == "verified";
  }
}

}  // namespace

std::expected<optional<ProvisioningStepProgress>, ProvisioningOperationError> read_provisioning_step_progress(
    Connection& conn, std::string_view operation_id, std::string_view plan_id, std::string_view step_id) {
  const auto failure = std::unexpected(provisioning_database_error("read scoped Step Progress"));
  auto stmt = conn.prepare_cached(string(step_select_list) + " WHERE operation_id=?1 AND plan_id=?2 AND step_id=?3");
  if (!stmt || !stmt->bind_all({string(operation_id), string(plan_id), string(step_id)})) return failure;
  return first_row(*stmt, read_step_row, failure.error());
}

std::expected<StepProgressOutcome, ProvisioningOperationError> record_provisioning_step_progress(
    Connection& conn, const StepProgressRequest& r, optional<std::int64_t> expected_claim_revision,
    const StepProgressTransition& move) {
  auto refuse = [](std::string_view code, std::string_view message) {
    return std::unexpected(provisioning_error(code, message));
  };
  // Checked before BEGIN, so a plain return is enough here; later failures go through abandon
  // because a transaction is open.
  if (!is_provisioning_timestamp(r.recorded_at)) return refuse("progress-payload-conflict", "Progress timestamp is invalid");
  // IMMEDIATE takes the write lock up front, so no other connection can change the attempt, claim
  // or step between the reads below and the UPDATE.
  if (!conn.execute_batch("BEGIN IMMEDIATE")) return std::unexpected(provisioning_database_error("begin Progress CAS"));
  auto attempt = read_provisioning_attempt(conn, r.operation_id);
  if (!attempt) return abandon(conn, attempt.error());
  if (!*attempt) return abandon(conn, provisioning_error("PROVISIONING_OPERATION_NOT_FOUND", "Attempt missing"));
  if ((*attempt)->operation_status != "active")
    return abandon(conn, provisioning_error("attempt-not-active", "Progress requires an active Attempt"));
  string claim_key = r.operation_id;
  // A literature child works under the claim of its aggregate, so only the claim lookup switches
  // key; the step is still read under the child's own operation id.
  if ((*attempt)->scope_kind == "literature-child") {
    if (!(*attempt)->aggregate_operation_id)
      return abandon(conn, provisioning_error("structural-progress-corruption",
                                              "Literature child has no aggregate Claim authority"));
    claim_key = *(*attempt)->aggregate_operation_id;
  }
  auto claim = read_provisioning_active_claim(conn, claim_key);
  if (!claim) return abandon(conn, claim.error());
  if (!*claim) return abandon(conn, provisioning_error("claim-holder-mismatch", "active Claim missing"));
  // The claim id and owner token must match in every case. The claim revision is compared only if
  // the caller supplied one.
  if ((*claim)->claim_id != r.claim_id || (*claim)->claim_owner_token != r.claim_owner_token ||
      (expected_claim_revision && (*claim)->claim_revision != *expected_claim_revision))
    return abandon(conn, provisioning_error("claim-holder-mismatch", "active Claim identity or holder does not match"));
  auto step = read_provisioning_step_progress(conn, r.operation_id, r.plan_id, r.step_id);
  if (!step) return abandon(conn, step.error());
  if (!*step) return abandon(conn, provisioning_error("step-identity-mismatch", "scoped Step identity not found"));
  const auto& stored = **step;
  // Checked ahead of the repeat test, so malformed facts are refused whatever the row holds. A
  // missing resource_record_id is accepted, but a present one must be 1 to 128 bytes long.
  if (const auto* observe = std::get_if<transition::ObserveEffect>(&move)) {
    if (!physical(observe->effect_outcome) || !::provisioning::identity::is_identity_hash(observe->observed_identity_hash) ||
        (observe->resource_record_id &&
         (observe->resource_record_id->empty() || observe->resource_record_id->size() > 128)))
      return abandon(conn, provisioning_error("progress-payload-conflict", "observed effect facts are invalid"));
  }
  StepState current = state_of(stored);
  StepState target = target_of(move, current, r.recorded_at);
  // Tested before the revision, because a retry still carries the old one. If a move took the row
  // from revision 3 to 4, sending it again with 3 lands here and returns the stored row instead of
  // a conflict.
  if (target == current) {
    if (!conn.execute_batch("COMMIT"))
      return abandon(conn, provisioning_database_error("commit idempotent Progress read"));
    return StepProgressOutcome{stored, true};
  }
  if (stored.progress_revision != r.expected_progress_revision)
    return abandon(conn, provisioning_error("progress-revision-conflict", "Progress revision no longer matches"));
  // Catches, for example, a second Start with a different recorded_at: the boundary is already
  // "started" but the facts differ. ProveNoEffect is exempt because it legitimately stays at
  // "started".
  if (target.boundary == current.boundary && !std::holds_alternative<transition::ProveNoEffect>(move))
    return abandon(conn, provisioning_error("progress-payload-conflict",
                                            "same boundary already contains different structured facts"));
  if (!legal_from(move, current))
    return abandon(conn, provisioning_error("progress-transition-invalid",
                                            "Progress boundary transition is not legal"));
  // The WHERE clause repeats the checked revision and boundary, so a row that no longer has them
  // is left alone and the count is 0.
  auto changed = conn.execute(
      "UPDATE manuscript_provisioning_step_progress SET boundary=?1, effect_outcome=?2, readback_outcome=?3, "
      "observed_identity_hash=?4, resource_record_id=?5, started_at=?6, effect_observed_at=?7, "
      "readback_verified_at=?8, converged_at=?9, progress_revision=progress_revision+1, updated_at=?10 WHERE "
      "operation_id=?11 AND plan_id=?12 AND step_id=?13 AND progress_revision=?14 AND boundary=?15",
      {target.boundary, target.effect_outcome, target.readback_outcome, value_or_null(target.observed_identity_hash),
       value_or_null(target.resource_record_id), value_or_null(target.started_at), value_or_null(target.effect_observed_at),
       value_or_null(target.readback_verified_at), value_or_null(target.converged_at), r.recorded_at, r.operation_id, r.plan_id,
       r.step_id, r.expected_progress_revision, current.boundary});
  if (!changed) return abandon(conn, provisioning_database_error("apply narrow Progress CAS"));
  if (*changed != 1)
    return abandon(conn, provisioning_error("progress-revision-conflict", "Progress CAS affected no row"));
  // The revision is incremented in SQL, so the row is read again, still inside the transaction, to
  // return what was really stored.
  auto after = read_provisioning_step_progress(conn, r.operation_id, r.plan_id, r.step_id);
  if (!after) return abandon(conn, after.error());
  if (!*after) return abandon(conn, provisioning_error("structural-progress-corruption", "Step vanished after CAS"));
  if (!conn.execute_batch("COMMIT")) return abandon(conn, provisioning_database_error("commit Progress CAS"));
  return StepProgressOutcome{std::move(**after), false};
}

}  // namespace db::provisioning

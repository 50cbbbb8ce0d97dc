/*
 * Starts a retry or repair attempt that follows an earlier, finished one. The request is checked,
 * a plan is derived from it into Context, and the attempt, claim, plan, steps and, for a
 * literature aggregate, two child rows are written in one immediate transaction. Stored rows are
 * then read back and compared with that plan. An operation id that already exists takes the replay
 * path, which only reads and ends in a rollback. A new attempt is committed only after its rows
 * pass the first comparison, and a second one after the commit must pass before success is
 * reported.
 */
#include "db/provisioning/chained_initialization.h"

#include <algorithm>
#include <array>
#include <sqlite3.h>

#include "core/uuid.h"
#include "db/provisioning/precondition.h"
#include "db/provisioning/repository.h"
#include "provisioning/identity/contracts.h"

namespace db::provisioning {
namespace {

using K = ChainedOutcomeKind;
using Kind = pid::ProvisioningFailureKind;

// chained_outcome_name indexes this table with the numeric value of the kind, so the order must
// follow the enum's declaration. A kind added in the middle of the enum without its name here
// would shift the names of the kinds after it.
constexpr std::array<std::string_view, 19> outcome_names = {
    "Initialized", "AuthoritativeExisting", "TerminalExisting", "RecoveryRequiredExisting", "IdentityConflict",
    "PredecessorNotFound", "PredecessorRevisionMismatch", "PredecessorNotCurrentLeaf", "PredecessorActionMismatch",
    "PredecessorRecoveryRequired", "RetryNotAllowed", "RepairNotAllowed", "ActiveClaimConflict",
    "DurableAuthorityStale", "RepositoryBusy", "RepositoryUnavailable", "KnownNotCommitted",
    "ProvisioningRecoveryRequired", "InternalInvariantFailure"};

// The contract supplies the template kind and the step list; `ids` holds the plan id, the
// fingerprint and the step skeletons derived from the request and that list.
struct ComputedStepPlan {
  pid::ProvisioningContractDescriptor contract;
  pid::PlanIdentities ids;
};

// The plan of the call, and whether it follows an attempt that ended asking for recovery.
struct Context {
  // Held by reference, so the request must outlive the context.
  const ChainedInitializationRequest& request;
  // Empty until within_transaction derives it. Helpers that compare rows with the plan may run
  // only after that point.
  ComputedStepPlan plan;
  // Set only on the path that creates a new attempt; a replay leaves it false.
  bool after_recovery = false;
};

ChainedInitializationOutcome outcome(K kind) { return {kind, std::nullopt}; }

// The channel as a bound parameter: a scope with no channel word is stored as NULL.
Value channel_value(const pid::ProvisioningScope& scope) {
  auto word = pid::channel_word(scope.manuscript_channel);
  return word ? Value(std::string(*word)) : Value(nullptr);
}
// The same mapping for comparison with records already read, where a missing channel is an empty
// optional.
std::optional<std::string> channel_text(const pid::ProvisioningScope& scope) {
  auto word = pid::channel_word(scope.manuscript_channel);
  return word ? std::optional<std::string>(std::string(*word)) : std::nullopt;
}

// Checks the form of the request without touching the database. An operation cannot be its own
// predecessor, the expected revision may be 0 but not negative, and the parent hash is tested only
// when present. An intent other than retry or repair fails too.
bool request_valid(const ChainedInitializationRequest& r) {
  return pid::check_provisioning_owner_scope(r.scope) == pid::OwnerScopeCheck::valid &&
         pid::is_provisioning_identifier(r.operation_id) && pid::is_provisioning_identifier(r.predecessor_operation_id) &&
         r.operation_id != r.predecessor_operation_id && r.predecessor_expected_revision >= 0 &&
         pid::is_provisioning_identifier(r.authorization_id) && is_provisioning_timestamp(r.requested_at) &&
         pid::is_identity_hash(r.canonical_resource_identity_hash) &&
         pid::is_identity_hash(r.canonical_placement_identity_hash) &&
         (!r.parent_shared_identity_hash || pid::is_identity_hash(*r.parent_shared_identity_hash)) &&
         (r.intent == pid::Intent::retry || r.intent == pid::Intent::repair);
}

// The channel is compared as an optional, so an attempt stored without one matches only a scope
// that has no channel word.
bool attempt_matches_request_scope(const ProvisioningOperationAttempt& a, const ChainedInitializationRequest& r) {
  return a.owner_type == pid::word(r.scope.owner_type) && a.owner_id == r.scope.owner_id &&
         a.scope_kind == pid::word(r.scope.scope_kind) && a.manuscript_channel == channel_text(r.scope);
}

std::string_view trigger_of(pid::Intent intent) {
  return intent == pid::Intent::retry ? "explicit-retry" : "explicit-repair";
}

// Ties a stored attempt and its plan to the request field by field. started_at must equal
// requested_at, so a caller that repeats a call has to send the original timestamp; a fresh one no
// longer matches. The attempt's status and revision are left out because they may move on while it
// runs, and the plan fingerprint is left to the callers.
bool existing_attempt_matches_request(const ProvisioningOperationAttempt& a, const ProvisioningStepPlan& p,
                                      const Context& c) {
  const auto& r = c.request;
  return attempt_matches_request_scope(a, r) && a.intent == pid::word(r.intent) &&
         a.trigger_kind == trigger_of(r.intent) && a.previous_operation_id == r.predecessor_operation_id &&
         a.started_at == r.requested_at && p.operation_id == r.operation_id && p.plan_id == c.plan.ids.plan_id &&
         p.plan_version == 1 && p.plan_template_kind == pid::word(c.plan.contract.plan_template_kind) &&
         p.owner_type == a.owner_type && p.owner_id == a.owner_id && p.scope_kind == a.scope_kind &&
         p.manuscript_channel == a.manuscript_channel && p.intent == a.intent &&
         p.canonical_resource_identity_hash == r.canonical_resource_identity_hash &&
         p.canonical_placement_identity_hash == r.canonical_placement_identity_hash &&
         p.parent_shared_identity_hash == r.parent_shared_identity_hash && p.planner_version == pid::chained_planner_version;
}

// Compares position by position, so the stored steps must arrive in the order of the plan's
// skeletons. An empty list fails even against an empty plan. Boundary, outcomes and progress
// revision are not examined, which lets an attempt already under way match as well.
bool steps_match_plan(const std::vector<ProvisioningStepProgress>& steps, const Context& c) {
  const auto& skeletons = c.plan.ids.steps;
  if (steps.empty() || steps.size() != skeletons.size()) return false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const auto& k = skeletons[i];
    if (s.step_id != k.step_id || s.step_ordinal != k.step_ordinal || s.step_kind != pid::word(k.step_kind) ||
        s.step_scope != pid::word(k.step_scope) || s.plan_id != c.plan.ids.plan_id || s.step_version != 1 ||
        !s.is_required)
      return false;
  }
  return true;
}

// nullopt means the read failed, false that the rows differ from the plan or have moved on. True
// can hold only until the first progress on a step, so this check suits a newly created attempt
// and has no place in a replay.
std::optional<bool> steps_are_untouched_skeletons(Connection& conn, const Context& c) {
  auto steps = list_provisioning_attempt_steps(conn, c.request.operation_id);
  if (!steps) return std::nullopt;
  if (!steps_match_plan(*steps, c)) return false;
  for (const auto& s : *steps)
    if (s.boundary != "intended" || s.effect_outcome != "unobserved" || s.readback_outcome != "not-run" ||
        s.progress_revision != 0)
      return false;
  return true;
}

// Expects exactly two child rows, one for each channel that write_rows inserts; other scopes pass
// without a query. Both queries require a child to name the aggregate as its current operation.
// The pristine one also requires the initial values: if one of the two children has reached
// revision 1, it counts 1 and the result is false. nullopt means the query failed.
std::optional<bool> literature_children(Connection& conn, const Context& c, bool pristine) {
  if (c.request.scope.scope_kind != pid::ScopeKind::literature_aggregate) return true;
  std::string sql = pristine ? "SELECT COUNT(*) FROM manuscript_provisioning_literature_child_states\n"
                               "             WHERE aggregate_operation_id=?1 AND owner_type='literature' AND owner_id=?2\n"
                               "               AND current_operation_id=?1\n"
                               "               AND current_operation_scope_kind='literature-aggregate'\n"
                               "               AND revision=0 AND child_summary_status='assigned'\n"
                               "               AND result_classification IS NULL AND next_action IS NULL\n"
                               "               AND default_readiness='not-verified' AND final_verification_outcome='not-run'"
                             : "SELECT COUNT(*) FROM manuscript_provisioning_literature_child_states\n"
                               "         WHERE aggregate_operation_id=?1 AND owner_type='literature' AND owner_id=?2\n"
                               "           AND current_operation_id=?1\n"
                               "           AND current_operation_scope_kind='literature-aggregate'";
  auto count = conn.query_int(sql, {c.request.operation_id, c.request.scope.owner_id});
  if (!count) return std::nullopt;
  return *count == 2;
}

// Builds the authority from what the database holds, not from values in memory. A failed read
// gives repository_unavailable. A missing row, or steps, children or a claim that do not fit,
// gives provisioning_recovery_required. An attempt, plan or root id that contradicts the request
// gives internal_invariant_failure. It serves a new attempt both before and after its commit, and
// a replay.
std::expected<ChainedInitializationAuthority, K> read_back_chained_authority(Connection& conn, const Context& c) {
  const auto& r = c.request;
  auto attempt = read_provisioning_attempt(conn, r.operation_id);
  if (!attempt) return std::unexpected(K::repository_unavailable);
  if (!*attempt) return std::unexpected(K::provisioning_recovery_required);
  auto plan = read_provisioning_attempt_plan(conn, r.operation_id);
  if (!plan) return std::unexpected(K::repository_unavailable);
  if (!*plan) return std::unexpected(K::provisioning_recovery_required);
  const auto& a = **attempt;
  const auto& p = **plan;
  if (!existing_attempt_matches_request(a, p, c) || p.plan_identity_fingerprint != c.plan.ids.plan_identity_fingerprint ||
      p.step_count != static_cast<std::int64_t>(c.plan.ids.steps.size()))
    return std::unexpected(K::internal_invariant_failure);
  auto predecessor = read_provisioning_attempt(conn, r.predecessor_operation_id);
  if (!predecessor) return std::unexpected(K::repository_unavailable);
  if (!*predecessor) return std::unexpected(K::provisioning_recovery_required);
  // The root id is handed down the chain, and a predecessor without one is itself the root. If A
  // has no root id, B follows A and C follows B, then both B and C carry A.
  std::string root = (*predecessor)->root_operation_id.value_or((*predecessor)->operation_id);
  if (a.root_operation_id != root) return std::unexpected(K::internal_invariant_failure);
  auto steps = list_provisioning_attempt_steps(conn, r.operation_id);
  if (!steps) return std::unexpected(K::repository_unavailable);
  if (!steps_match_plan(*steps, c)) return std::unexpected(K::provisioning_recovery_required);
  auto children = literature_children(conn, c, false);
  if (!children) return std::unexpected(K::repository_unavailable);
  if (!*children) return std::unexpected(K::provisioning_recovery_required);
  auto claim = read_provisioning_active_claim(conn, r.operation_id);
  if (!claim) return std::unexpected(K::repository_unavailable);
  // Status and claim must agree: an active attempt has a claim and any other has none. Both other
  // pairings are refused.
  if ((a.operation_status == "active") != claim->has_value()) return std::unexpected(K::provisioning_recovery_required);
  return ChainedInitializationAuthority{a.operation_id,
                                        r.predecessor_operation_id,
                                        root,
                                        a.revision,
                                        *claim ? std::optional<std::string>((*claim)->claim_id) : std::nullopt,
                                        p.plan_id,
                                        p.plan_identity_fingerprint,
                                        p.precondition_snapshot_hash,
                                        p.step_count};
}

K not_allowed(pid::Intent intent) { return intent == pid::Intent::retry ? K::retry_not_allowed : K::repair_not_allowed; }

// Translates failures met while creating a new attempt. An invalid operation state takes its
// outcome from the intent, and kinds not listed fall to internal_invariant_failure. The replay
// path does not use this mapping: there an invalid state means durable_authority_stale.
K map_failure_kind(Kind kind, pid::Intent intent) {
  switch (kind) {
    case Kind::durable_authority_stale: return K::durable_authority_stale;
    case Kind::durable_identity_conflict: return K::predecessor_not_current_leaf;
    case Kind::durable_not_found: return K::predecessor_not_found;
    case Kind::durable_invalid_operation_state: return not_allowed(intent);
    case Kind::durable_repository_unavailable: return K::repository_unavailable;
    default: return K::internal_invariant_failure;
  }
}

// A retry needs a partial or failed predecessor marked retryable, while a repair may also follow a
// blocked one. With after_recovery set a repair passes at once, because within_transaction has
// already tested the status and next action in order to set the flag.
bool predecessor_allows_intent(const ProvisioningOperationAttempt& p, pid::Intent intent, bool after_recovery) {
  if (intent == pid::Intent::retry)
    return (p.operation_status == "terminal-partial" || p.operation_status == "terminal-failed") &&
           p.result_classification == "retryable" && p.next_action == "retry";
  if (after_recovery) return true;
  return (p.operation_status == "terminal-failed" || p.operation_status == "terminal-partial" ||
          p.operation_status == "terminal-blocked") &&
         p.result_classification == "repair-required" && p.next_action == "repair";
}

// The retry authority gate: no predecessor step may be started with its effect in doubt.
std::expected<void, Kind> authorize(Connection& conn, const ProvisioningAttemptIdentity& identity, bool after_recovery) {
  // The intent and the recovery flag go to the reader, which can refuse the predecessor before its
  // steps are looked at.
  auto predecessor = read_chained_predecessor(conn, identity, pid::word(identity.intent), after_recovery);
  if (!predecessor) return std::unexpected(predecessor.error());
  // The three conditions must hold together: a started step whose readback has run passes, and so
  // does one still at "intended". A repair skips this loop.
  if (identity.intent == pid::Intent::retry)
    for (const auto& s : predecessor->steps)
      if (s.boundary == "started" && s.effect_outcome == "unobserved" && s.readback_outcome == "not-run")
        return std::unexpected(Kind::durable_invalid_operation_state);
  return {};
}

// Counts the claims that overlap the requested scope. Outside literature that means the same owner
// and channel. A literature aggregate collides with any claim of its owner, while a narrower
// literature scope collides with an aggregate claim or one on its own channel, so work on two
// different channels can go on side by side.
std::expected<std::int64_t, DbError> conflicting_claims(Connection& conn, const ChainedInitializationRequest& r,
                                                        std::string_view ignored_operation) {
  // A predecessor's retained claim (after recovery) is not a conflict: this transaction releases it.
  std::vector<Value> params;
  std::string sql;
  if (r.scope.owner_type != pid::OwnerType::literature) {
    sql = "SELECT COUNT(*) FROM manuscript_provisioning_active_claims\n"
          "             WHERE owner_type=?1 AND owner_id=?2 AND manuscript_channel=?3";
    params = {std::string(pid::word(r.scope.owner_type)), r.scope.owner_id, channel_value(r.scope)};
  } else if (r.scope.scope_kind == pid::ScopeKind::literature_aggregate) {
    sql = "SELECT COUNT(*) FROM manuscript_provisioning_active_claims\n"
          "                 WHERE owner_type='literature' AND owner_id=?1";
    params = {r.scope.owner_id};
  } else {
    sql = "SELECT COUNT(*) FROM manuscript_provisioning_active_claims\n"
          "                 WHERE owner_type='literature' AND owner_id=?1\n"
          "                   AND (scope_kind='literature-aggregate' OR manuscript_channel=?2)";
    params = {r.scope.owner_id, channel_value(r.scope)};
  }
  auto count = conn.query_int(sql, params);
  // An empty id means that no claim is to be left out; the count, or its error, is returned
  // unchanged.
  if (!count || ignored_operation.empty()) return count;
  auto retained = conn.query_int("SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE operation_id=?1",
                                 {std::string(ignored_operation)});
  if (!retained) return retained;
  // The predecessor has the same scope as the request, so its claim is expected in the first
  // count. One retained claim and no other gives 1 - 1 = 0 and lets the repair go on; a second
  // claim gives 2 - 1 = 1 and stays a conflict.
  return *count - *retained;
}

// Must run inside the caller's transaction. It neither begins nor rolls back, so a failure midway
// leaves rows that only the caller's rollback removes. The attempt goes in first, then the claim,
// plan, steps and children, and the first failed insert stops the rest.
std::expected<void, K> write_rows(Connection& conn, const RuntimeContext& context, const Context& c,
                                  const std::string& root, const std::string& snapshot_hash) {
  const auto& r = c.request;
  // The id and the clock are obtained before the first write, so a failure of either leaves the
  // transaction unchanged. A context without a clock is treated like a failed clock read.
  auto uuid = core::new_uuid_v4();
  if (!uuid) return std::unexpected(K::internal_invariant_failure);
  auto now = context.wall_clock ? context.wall_clock->now_unix_ms() : std::unexpected(core::heartbeat_failed_code);
  if (!now) return std::unexpected(K::repository_unavailable);
  const std::string owner_type(pid::word(r.scope.owner_type)), scope_kind(pid::word(r.scope.scope_kind));
  // Keeps only success or failure. The database error is dropped, so a failed insert reaches the
  // caller as internal_invariant_failure, whatever its cause.
  auto run = [&](std::string_view sql, const std::vector<Value>& params) {
    return conn.execute(sql, params).has_value();
  };
  // Released before the new claim is inserted, so the two never stand side by side on the scope. A
  // predecessor that holds no claim is accepted, but one whose claim cannot be released stops the
  // write.
  if (c.after_recovery) {
    auto retained = read_provisioning_active_claim(conn, r.predecessor_operation_id);
    if (!retained) return std::unexpected(K::repository_unavailable);
    if (*retained && !release_provisioning_active_claim(conn, **retained)) return std::unexpected(K::internal_invariant_failure);
  }
  // The request's timestamp becomes started_at, which existing_attempt_matches_request later
  // compares on a replay. In the claim it also fills claimed_at and last_progress_at, while
  // last_heartbeat_at takes the wall clock, as Unix milliseconds in text form.
  bool ok =
      run("INSERT INTO manuscript_provisioning_operation_attempts (\n"
          "               operation_id,scope_kind,owner_type,owner_id,manuscript_channel,\n"
          "               aggregate_operation_id,intent,trigger_kind,phase,operation_status,\n"
          "               revision,previous_operation_id,root_operation_id,\n"
          "               final_verification_outcome,facts_schema_version,started_at,updated_at\n"
          "             ) VALUES (\n"
          "               ?1,?2,?3,?4,?5,NULL,?6,?7,'preflight','active',\n"
          "               0,?8,?9,'not-run',1,?10,?10\n"
          "             )",
          {r.operation_id, scope_kind, owner_type, r.scope.owner_id, channel_value(r.scope),
           std::string(pid::word(r.intent)), std::string(trigger_of(r.intent)), r.predecessor_operation_id, root,
           r.requested_at}) &&
      run("INSERT INTO manuscript_provisioning_active_claims (\n"
          "               claim_id,scope_kind,owner_type,owner_id,manuscript_channel,\n"
          "               operation_id,claim_owner_token,claim_revision,\n"
          "               claimed_at,last_heartbeat_at,last_progress_at\n"
          "             ) VALUES (?1,?2,?3,?4,?5,?6,?7,0,?8,?9,?8)",
          {"claim-" + *uuid, scope_kind, owner_type, r.scope.owner_id, channel_value(r.scope), r.operation_id,
           context.process_instance_id, r.requested_at, std::to_string(*now)}) &&
      run("INSERT INTO manuscript_provisioning_step_plans (\n"
          "               plan_id,operation_id,plan_version,plan_template_kind,\n"
          "               plan_identity_fingerprint,precondition_snapshot_hash,fingerprint_profile,\n"
          "               owner_type,owner_id,scope_kind,manuscript_channel,intent,\n"
          "               canonical_resource_identity_hash,canonical_placement_identity_hash,\n"
          "               parent_shared_identity_hash,step_count,planner_version,created_at\n"
          "             ) VALUES (\n"
          "               ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18\n"
          "             )",
          {c.plan.ids.plan_id, r.operation_id, std::int64_t{1},
           std::string(pid::word(c.plan.contract.plan_template_kind)), c.plan.ids.plan_identity_fingerprint,
           snapshot_hash, std::string("restricted-jcs-sha256-v1"), owner_type, r.scope.owner_id, scope_kind,
           channel_value(r.scope), std::string(pid::word(r.intent)), r.canonical_resource_identity_hash,
           r.canonical_placement_identity_hash, value_or_null(r.parent_shared_identity_hash),
           static_cast<std::int64_t>(c.plan.ids.steps.size()), std::string(pid::chained_planner_version),
           r.requested_at});
  // The literals for boundary, outcomes and progress revision are the ones
  // steps_are_untouched_skeletons tests for. The two must change together, or a new attempt would
  // fail its own check and be rolled back.
  for (std::size_t i = 0; ok && i < c.plan.ids.steps.size(); ++i) {
    const auto& s = c.plan.ids.steps[i];
    ok = run("INSERT INTO manuscript_provisioning_step_progress (\n"
             "               step_id,plan_id,operation_id,step_ordinal,step_kind,step_scope,\n"
             "               step_version,is_required,boundary,effect_outcome,readback_outcome,\n"
             "               effect_facts_schema_version,progress_revision,created_at,updated_at\n"
             "             ) VALUES (\n"
             "               ?1,?2,?3,?4,?5,?6,1,1,'intended','unobserved','not-run',1,0,?7,?7\n"
             "             )",
             {s.step_id, c.plan.ids.plan_id, r.operation_id, s.step_ordinal, std::string(pid::word(s.step_kind)),
              std::string(pid::word(s.step_scope)), r.requested_at});
  }
  // Two channels, matching the count of 2 that literature_children expects. These initial values
  // must likewise agree with its pristine query.
  if (ok && r.scope.scope_kind == pid::ScopeKind::literature_aggregate)
    for (std::string channel : {"literature_outline", "dedicated_notes"})
      if (ok)
        ok = run("INSERT INTO manuscript_provisioning_literature_child_states (\n"
                 "               aggregate_operation_id,owner_type,owner_id,manuscript_channel,\n"
                 "               current_operation_id,current_operation_scope_kind,revision,\n"
                 "               child_summary_status,default_readiness,final_verification_outcome,updated_at\n"
                 "             ) VALUES (\n"
                 "               ?1,'literature',?2,?3,?1,'literature-aggregate',0,\n"
                 "               'assigned','not-verified','not-run',?4\n"
                 "             )",
                 {r.operation_id, r.scope.owner_id, channel, r.requested_at});
  if (!ok) return std::unexpected(K::internal_invariant_failure);
  return {};
}

// Answers a repeated call for a stored operation id without writing. A request or fingerprint that
// differs from the stored plan is an identity conflict. The precondition is then captured anew and
// its hash compared with the one saved at creation, so a change in the captured state since then
// gives durable_authority_stale. Only after that are the remaining rows read back.
ChainedInitializationOutcome replay(Connection& conn, const ProvisioningOperationAttempt& attempt, const Context& c) {
  auto plan = read_provisioning_attempt_plan(conn, c.request.operation_id);
  if (!plan) return outcome(K::repository_unavailable);
  if (!*plan) return outcome(K::provisioning_recovery_required);
  if (!existing_attempt_matches_request(attempt, **plan, c) ||
      (*plan)->plan_identity_fingerprint != c.plan.ids.plan_identity_fingerprint)
    return outcome(K::identity_conflict);
  // Recapture the precondition of the stored attempt, deleted rows allowed.
  ProvisioningAttemptIdentity identity{attempt.operation_id, c.request.scope, attempt.previous_operation_id,
                                       c.request.intent};
  auto capture = capture_provisioning_durable_precondition(conn, identity, true);
  if (!capture) {
    if (capture.error() == Kind::durable_repository_unavailable) return outcome(K::repository_unavailable);
    if (capture.error() == Kind::durable_invalid_operation_state) return outcome(K::durable_authority_stale);
    return outcome(K::provisioning_recovery_required);
  }
  if (capture->snapshot_hash != (*plan)->precondition_snapshot_hash) return outcome(K::durable_authority_stale);
  auto authority = read_back_chained_authority(conn, c);
  if (!authority) return outcome(authority.error());
  // The test for "terminal-recovery-required" must precede the prefix test, since that status also
  // starts with "terminal-" and would otherwise be reported as terminal_existing. A status that is
  // neither active nor terminal counts as needing recovery.
  K kind = attempt.operation_status == "active"                     ? K::authoritative_existing
           : attempt.operation_status == "terminal-recovery-required" ? K::recovery_required_existing
           : attempt.operation_status.starts_with("terminal-")        ? K::terminal_existing
                                                                      : K::provisioning_recovery_required;
  if (kind == K::provisioning_recovery_required) return outcome(kind);
  return {kind, std::move(*authority)};
}

// Decides the outcome but leaves commit and rollback to the caller. The checks of a new attempt
// come before write_rows, so a refused request has changed nothing, while a failure found by the
// later read-back relies on the caller's rollback.
ChainedInitializationOutcome within_transaction(Connection& conn, const RuntimeContext& context, Context& c) {
  const auto& r = c.request;
  auto existing = read_provisioning_attempt(conn, r.operation_id);
  if (!existing) return outcome(K::repository_unavailable);
  auto contract = pid::provisioning_contract_descriptor(r.scope, r.descriptor_key);
  if (!contract) return outcome(K::identity_conflict);
  // Comes before the replay branch, so an intent the contract does not list is refused even when
  // the operation is already stored.
  if (std::find(contract->allowed_intents.begin(), contract->allowed_intents.end(), r.intent) ==
      contract->allowed_intents.end())
    return outcome(not_allowed(r.intent));
  // The authorization id, descriptor key and expected predecessor revision are not compared in
  // existing_attempt_matches_request. On a replay they count only through the plan identities
  // derived from this text.
  pid::ChainedPlanIdentity identity{{r.operation_id, r.scope, r.descriptor_key, r.canonical_resource_identity_hash,
                                     r.canonical_placement_identity_hash, r.parent_shared_identity_hash,
                                     contract->plan_template_kind, contract->steps},
                                    r.authorization_id,
                                    r.intent,
                                    r.predecessor_operation_id,
                                    r.predecessor_expected_revision};
  auto text = pid::chained_plan_identity_text(identity);
  if (!text) return outcome(K::internal_invariant_failure);
  c.plan = {*contract, pid::derive_plan_identities(r.operation_id, *text, contract->steps)};
  // The plan above has to exist first, because replay compares against it. The checks below must
  // not run for a stored operation: its own active claim, for one, would be counted as a conflict.
  if (*existing) return replay(conn, **existing, c);

  auto predecessor = read_provisioning_attempt(conn, r.predecessor_operation_id);
  if (!predecessor) return outcome(K::repository_unavailable);
  if (!*predecessor) return outcome(K::predecessor_not_found);
  const auto& p = **predecessor;
  if (!attempt_matches_request_scope(p, r)) return outcome(K::identity_conflict);
  // Pins the predecessor to the state the caller saw: an expected revision of 3 against a stored 4
  // is refused.
  if (p.revision != r.predecessor_expected_revision) return outcome(K::predecessor_revision_mismatch);
  // A repair may follow an attempt that ended asking for recovery; a retry may not.
  c.after_recovery = r.intent == pid::Intent::repair && p.operation_status == "terminal-recovery-required" &&
                     p.next_action == "recover";
  // Separates the reasons for a refusal. A predecessor waiting for recovery is named first, then
  // one whose next action differs from the intent, such as "retry" when a repair is requested. If
  // the action fits but the status or classification does not, predecessor_allows_intent refuses
  // it afterwards.
  if (!c.after_recovery) {
    if (p.operation_status == "terminal-recovery-required" || p.next_action == "recover")
      return outcome(K::predecessor_recovery_required);
    if (p.next_action != std::string(pid::word(r.intent))) return outcome(K::predecessor_action_mismatch);
  }
  if (!predecessor_allows_intent(p, r.intent, c.after_recovery)) return outcome(not_allowed(r.intent));
  // A predecessor may be followed by one operation only; refusing a second keeps the chain from
  // forking.
  auto others = predecessor_has_no_other_child(conn, r.predecessor_operation_id, r.operation_id);
  if (!others) return outcome(K::repository_unavailable);
  if (!*others) return outcome(K::predecessor_not_current_leaf);
  // The predecessor's claim is left out of the count only after recovery. In the other cases a
  // claim it still holds blocks the request.
  auto claims = conflicting_claims(conn, r, c.after_recovery ? std::string_view(p.operation_id) : std::string_view());
  if (!claims) return outcome(K::repository_unavailable);
  if (*claims != 0) return outcome(K::active_claim_conflict);
  ProvisioningAttemptIdentity durable{r.operation_id, r.scope, r.predecessor_operation_id, r.intent};
  if (auto gate = authorize(conn, durable, c.after_recovery); !gate) return outcome(map_failure_kind(gate.error(), r.intent));
  // The last argument is false here and true in replay: a new attempt may not rest on deleted
  // rows, while a stored one can still be answered after a deletion.
  auto capture = capture_provisioning_durable_precondition(conn, durable, false);
  if (!capture) return outcome(map_failure_kind(capture.error(), r.intent));
  auto snapshot_hash = verify_durable_precondition_capture(*capture, r.operation_id, r.scope, r.intent);
  if (!snapshot_hash) return outcome(K::internal_invariant_failure);

  std::string root = p.root_operation_id.value_or(p.operation_id);
  if (auto written = write_rows(conn, context, c, root, *snapshot_hash); !written) return outcome(written.error());
  // This first read-back happens while the transaction is open, so a mismatch can still be undone.
  auto authority = read_back_chained_authority(conn, c);
  if (!authority) return outcome(authority.error());
  // read_back_chained_authority returns the stored snapshot hash without comparing it, so the
  // comparison with the hash just captured is made here.
  if (authority->root_operation_id != root || authority->precondition_snapshot_hash != *snapshot_hash)
    return outcome(K::internal_invariant_failure);
  auto untouched = steps_are_untouched_skeletons(conn, c);
  auto pristine = literature_children(conn, c, true);
  // An empty optional, meaning a failed read, counts as a mismatch: a new attempt is not committed
  // on unconfirmed rows.
  if (!untouched.value_or(false) || !pristine.value_or(false)) return outcome(K::internal_invariant_failure);
  return {K::initialized, std::move(*authority)};
}

}  // namespace

std::string_view chained_outcome_name(ChainedOutcomeKind kind) { return outcome_names[static_cast<std::size_t>(kind)]; }

// The connection must have no open transaction. SQLite refuses a nested BEGIN, and that error
// would come back as repository_unavailable.
ChainedInitializationOutcome initialize_provisioning_chained_attempt(Connection& conn, const RuntimeContext& context,
                                                                     const ChainedInitializationRequest& request) {
  if (!request_valid(request)) return outcome(K::identity_conflict);
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) {
    // The low byte of an extended SQLite code is its primary code. SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 255 = 5, which is SQLITE_BUSY.
    int primary = begun.error().code & 0xff;
    return outcome(primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? K::repository_busy : K::repository_unavailable);
  }
  Context c{request, {}, false};
  auto result = within_transaction(conn, context, c);
  if (result.kind != K::initialized) {
    rollback_if_in_transaction(conn);  // replays write nothing either
    return result;
  }
  if (auto committed = conn.execute_batch("COMMIT"); !committed) {
    // After a busy, locked or constraint error the commit is known not to have happened, and the
    // caller is told so. With any other error that is not certain, so the outcome asks for
    // recovery.
    int primary = committed.error().code & 0xff;
    rollback_if_in_transaction(conn);
    return outcome(primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CONSTRAINT
                       ? K::known_not_committed
                       : K::provisioning_recovery_required);
  }
  // The deferred transaction gives the reads below one common snapshot. The rows are already
  // committed at this point, so a failure from here on must not be reported as not committed; it
  // becomes provisioning_recovery_required.
  if (!conn.execute_batch("BEGIN DEFERRED")) return outcome(K::provisioning_recovery_required);
  auto authority = read_back_chained_authority(conn, c);
  auto untouched = steps_are_untouched_skeletons(conn, c);
  auto pristine = literature_children(conn, c, true);
  // Nothing was written in this transaction, so the rollback merely ends it; the authority is
  // already held in memory.
  rollback_if_in_transaction(conn);
  if (!authority || !untouched.value_or(false) || !pristine.value_or(false))
    return outcome(K::provisioning_recovery_required);
  return {K::initialized, std::move(*authority)};
}

}  // namespace db::provisioning

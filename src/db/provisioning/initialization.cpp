/*
 * Turns a root request into durable rows in two layers. The mainline entry checks the request,
 * looks up the descriptor and derives the plan identities before it takes the write lock; it then
 * captures the precondition, inserts and commits, and rolls back on every error after the lock is
 * held. The insertion layer validates its input again, counts competing claims, writes the rows
 * and reads them back, but leaves the transaction to its caller. An atomic hook pointer is the
 * only process-wide state here, and it lets a test fail a chosen write.
 */
#include "db/provisioning/initialization.h"

#include <atomic>
#include <set>
#include <sqlite3.h>

#include "core/uuid.h"
#include "db/provisioning/precondition.h"
#include "db/provisioning/repository.h"
#include "provisioning/identity/contracts.h"

namespace db::provisioning {
namespace {

// Atomic because a test may store a hook while another thread is writing; null turns injection
// off.
std::atomic<InitializationFaultHook> fault_hook{nullptr};

// The pointer is loaded once, so the null test and the call use the same hook even if another
// thread replaces it in between.
bool fault_injected(std::string_view label) {
  auto hook = fault_hook.load();
  return hook && !hook(label);
}

std::unexpected<ProvisioningOperationError> refuse(std::string_view code, std::string_view message) {
  return std::unexpected(provisioning_error(code, message));
}

// An absent channel is bound as SQL NULL, which an equality test in a query never matches.
Value channel_value(const std::optional<pid::ManuscriptChannel>& channel) {
  auto word = pid::channel_word(channel);
  return word ? Value(std::string(*word)) : Value(nullptr);
}

// check_initial_attempt_identity compares trigger_kind with these words, so an input must carry
// the exact word of its intent.
std::string_view initialization_trigger_of(pid::Intent intent) {
  switch (intent) {
    case pid::Intent::create_default: return "owner-create";
    case pid::Intent::retry: return "explicit-retry";
    case pid::Intent::repair: return "explicit-repair";
    case pid::Intent::recover: return "explicit-recovery";
  }
  return "";
}

bool check_initial_attempt_identity(const ProvisioningInitialAttemptInput& in) {
  using pid::ManuscriptChannel;
  using pid::OwnerType;
  using pid::ScopeKind;
  // Stays false unless one of the two scope shapes fits. A literature needs a channel other than
  // primary, while other owners need exactly primary: an experiment with primary passes, a
  // literature with primary fails. A channel scope without a channel, or an aggregate with one,
  // matches neither branch and is refused.
  bool scope_ok = false;
  if (in.scope_kind == ScopeKind::channel && in.manuscript_channel)
    scope_ok = in.owner_type == OwnerType::literature ? *in.manuscript_channel != ManuscriptChannel::primary
                                                      : *in.manuscript_channel == ManuscriptChannel::primary;
  else if (in.scope_kind == ScopeKind::literature_aggregate)
    scope_ok = in.owner_type == OwnerType::literature && !in.manuscript_channel;
  // The input must not name an aggregate operation, because the rows written here are always those
  // of an attempt standing on its own. The owner id limit counts bytes, not characters.
  return scope_ok && !in.aggregate_operation_id && in.trigger_kind == initialization_trigger_of(in.intent) &&
         !in.operation_id.empty() && !in.claim_id.empty() && !in.owner_id.empty() && in.owner_id.size() <= 128 &&
         is_provisioning_timestamp(in.created_at);
}

bool check_plan_header(const ProvisioningInitialAttemptInput& in) {
  // These five hashes are mandatory; the parent hash is checked separately because it may be
  // absent, though never malformed.
  for (const auto* hash : {&in.plan_id, &in.plan_identity_fingerprint, &in.precondition_snapshot_hash,
                           &in.canonical_resource_identity_hash, &in.canonical_placement_identity_hash})
    if (!pid::is_identity_hash(*hash)) return false;
  if (in.parent_shared_identity_hash && !pid::is_identity_hash(*in.parent_shared_identity_hash)) return false;
  // The declared count must equal the number of skeletons and may not exceed 32, so a header
  // saying 3 with 2 skeletons is refused. A plan with zero steps passes only for the recover
  // intent.
  return in.plan_version == 1 && in.step_count == static_cast<std::int64_t>(in.steps.size()) && in.step_count <= 32 &&
         (in.step_count > 0 || in.intent == pid::Intent::recover) && !in.planner_version.empty() &&
         in.planner_version.size() <= 64;
}

bool check_skeletons(const std::vector<ProvisioningStepSkeleton>& steps) {
  std::set<std::string> ids;
  std::set<std::pair<pid::StepScope, pid::StepKind>> pairs;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // The ordinal must equal the position in the vector: 0, 1, 2 passes, while 0, 2 fails at the
    // second element. The set insertions detect duplicates through their returned flag, so a step
    // id may occur once, and a step kind may recur only under a different scope.
    if (s.step_ordinal != static_cast<std::int64_t>(i) || s.step_version != 1 || !pid::is_identity_hash(s.step_id) ||
        !ids.insert(s.step_id).second || !pairs.insert({s.step_scope, s.step_kind}).second)
      return false;
  }
  return true;
}

// Runs one write; a failure (or an injected fault) is the database error with `label`.
std::expected<void, ProvisioningOperationError> write(Connection& conn, std::string_view label, std::string_view sql,
                                                      const std::vector<Value>& params) {
  auto done = conn.execute(sql, params);
  // The hook is asked only after the statement has succeeded. An injected fault therefore leaves
  // the row in the open transaction, and the caller's rollback has to remove it.
  if (!done || fault_injected(label)) return std::unexpected(provisioning_database_error(label));
  return {};
}

// Counts the claims that would overlap the new one; how wide the search goes depends on the owner
// and scope.
std::expected<std::int64_t, ProvisioningOperationError> count_claim_conflicts(Connection& conn,
                                                                               const ProvisioningInitialAttemptInput& in) {
  std::expected<std::int64_t, DbError> count;
  // An aggregate covers the whole literature, so any claim on that literature conflicts. A single
  // channel conflicts with its own channel or with an aggregate, whose claim has no channel and
  // must be found by scope_kind. A claim on one channel thus leaves the other channel free but
  // blocks an aggregate.
  if (in.owner_type == pid::OwnerType::literature && in.scope_kind == pid::ScopeKind::literature_aggregate)
    count = conn.query_int(
        "SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE owner_type='literature' AND owner_id=?1",
        {in.owner_id});
  else if (in.owner_type == pid::OwnerType::literature)
    count = conn.query_int(
        "SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE owner_type='literature' AND owner_id=?1 "
        "AND (scope_kind='literature-aggregate' OR manuscript_channel=?2)",
        {in.owner_id, channel_value(in.manuscript_channel)});
  else
    count = conn.query_int(
        "SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE owner_type=?1 AND owner_id=?2 AND "
        "manuscript_channel=?3",
        {std::string(pid::word(in.owner_type)), in.owner_id, channel_value(in.manuscript_channel)});
  // A failed count must end the insertion; taking it as zero would let a second claim through.
  if (!count) return std::unexpected(provisioning_database_error("read active claim conflict"));
  return *count;
}

}  // namespace

void set_initialization_fault_hook(InitializationFaultHook hook) { fault_hook.store(hook); }

void rollback_if_in_transaction(Connection& conn) {
  // SQLite reports autocommit as 0 only inside a transaction. After some errors it has already
  // rolled back by itself, and then a further ROLLBACK would merely fail.
  if (conn.is_open() && sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.execute_batch("ROLLBACK");
}

// The error is taken by value before the rollback runs, so the cause reported is that of the
// failed write.
std::unexpected<ProvisioningOperationError> abandon(Connection& conn, ProvisioningOperationError error) {
  rollback_if_in_transaction(conn);
  return std::unexpected(std::move(error));
}

// Gives all four parts or an error. Because the claim is required too, an attempt whose claim has
// been released is reported as not found.
std::expected<AtomicDurableAttempt, ProvisioningOperationError> read_atomic_durable_attempt(
    Connection& conn, std::string_view operation_id) {
  auto attempt = read_provisioning_attempt(conn, operation_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return refuse("PROVISIONING_OPERATION_NOT_FOUND", "atomic Attempt missing");
  auto claim = read_provisioning_active_claim(conn, operation_id);
  if (!claim) return std::unexpected(claim.error());
  if (!*claim) return refuse("PROVISIONING_OPERATION_NOT_FOUND", "atomic Claim missing");
  auto plan = read_provisioning_attempt_plan(conn, operation_id);
  if (!plan) return std::unexpected(plan.error());
  // A missing plan gets a different code from a missing attempt or claim: those two were just
  // found, so the stored record is only partly there.
  if (!*plan) return refuse("structural-progress-corruption", "atomic Plan missing");
  auto steps = list_provisioning_attempt_steps(conn, operation_id);
  if (!steps) return std::unexpected(steps.error());
  // The double dereference moves each record out of its optional inside the expected.
  return AtomicDurableAttempt{std::move(**attempt), std::move(**claim), std::move(**plan), std::move(*steps)};
}

// Works in a fixed order: pure input checks, clock, claim count, inserts, readback. Refusals up to
// the claim count leave no rows behind, while a later error may leave some in the open
// transaction, so the caller must roll back and not commit.
std::expected<AtomicDurableAttempt, ProvisioningOperationError> insert_provisioning_initial_attempt(
    Connection& conn, const RuntimeContext& context, const ProvisioningInitialAttemptInput& in) {
  // Refused before any other check, which leaves create_default and recover as the intents that
  // can be inserted here.
  if (in.intent == pid::Intent::retry || in.intent == pid::Intent::repair)
    return refuse("plan-identity-mismatch", "ordinary Retry/Repair must use the sealed-token chained initializer");
  if (!check_initial_attempt_identity(in))
    return refuse("plan-identity-mismatch", "attempt, owner, scope, channel or intent identity is invalid");
  if (!check_plan_header(in))
    return refuse("plan-structure-invalid", "immutable Plan identity, version, hash or step count is invalid");
  if (!check_skeletons(in.steps))
    return refuse("plan-structure-invalid", "Step skeleton identity, ordinal, version or uniqueness is invalid");
  // A missing clock is treated like a failing one. The time is read before the first write because
  // the claim row needs it.
  auto now = context.wall_clock ? context.wall_clock->now_unix_ms() : std::unexpected(core::heartbeat_failed_code);
  if (!now) return refuse(provisioning_database_error_code, "repository ownership clock unavailable");

  // The count stays true until the insert only because the caller holds the write lock. Without
  // it, another connection could add a claim between the two.
  auto conflicts = count_claim_conflicts(conn, in);
  if (!conflicts) return std::unexpected(conflicts.error());
  if (*conflicts > 0) return refuse("active-claim-conflict", "resource already has an active durable claim");

  // Converted once so that the attempt, claim and plan rows carry the same owner, scope and
  // channel text.
  const std::string owner_type(pid::word(in.owner_type));
  const std::string scope_kind(pid::word(in.scope_kind));
  auto channel_word = pid::channel_word(in.manuscript_channel);
  std::optional<std::string> channel = channel_word ? std::optional<std::string>(*channel_word) : std::nullopt;
  // The helper's own error comes first. If r holds success inside this branch, the hook failed the
  // insert and a database error is made up for it.
  if (auto r = insert_provisioning_operation_attempt(
          conn, {in.operation_id, scope_kind, owner_type, in.owner_id, channel, std::nullopt,
                 std::string(pid::word(in.intent)), in.trigger_kind, in.created_at});
      !r || fault_injected("insert operation attempt"))
    return std::unexpected(r ? provisioning_database_error("insert operation attempt") : r.error());
  // The last value is the clock reading in milliseconds as decimal text, separate from created_at,
  // which comes from the request.
  if (auto r = insert_provisioning_active_claim(conn, {in.claim_id, scope_kind, owner_type, in.owner_id, channel,
                                                       in.operation_id, context.process_instance_id, in.created_at,
                                                       std::to_string(*now)});
      !r || fault_injected("insert active claim"))
    return std::unexpected(r ? provisioning_database_error("insert active claim") : r.error());
  // Parameters are positional, so the eighteen values must keep the order of the column list. The
  // header is written before the steps, which refer to its plan_id.
  if (auto r = write(conn, "insert immutable Plan Header",
                     "INSERT INTO manuscript_provisioning_step_plans (plan_id, operation_id, plan_version, "
                     "plan_template_kind, plan_identity_fingerprint, precondition_snapshot_hash, fingerprint_profile, "
                     "owner_type, owner_id, scope_kind, manuscript_channel, intent, canonical_resource_identity_hash, "
                     "canonical_placement_identity_hash, parent_shared_identity_hash, step_count, planner_version, "
                     "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                     "?18)",
                     {in.plan_id, in.operation_id, in.plan_version, std::string(pid::word(in.plan_template_kind)),
                      in.plan_identity_fingerprint, in.precondition_snapshot_hash,
                      std::string("restricted-jcs-sha256-v1"), owner_type, in.owner_id, scope_kind, value_or_null(channel),
                      std::string(pid::word(in.intent)), in.canonical_resource_identity_hash,
                      in.canonical_placement_identity_hash, value_or_null(in.parent_shared_identity_hash), in.step_count,
                      in.planner_version, in.created_at});
      !r)
    return std::unexpected(r.error());
  // Each step starts as intended, with nothing observed or read back and revision 0. The one
  // timestamp, ?8, fills both created_at and updated_at.
  for (const auto& s : in.steps)
    if (auto r = write(conn, "insert intended Step skeleton",
                       "INSERT INTO manuscript_provisioning_step_progress (step_id, plan_id, operation_id, "
                       "step_ordinal, step_kind, step_scope, step_version, is_required, boundary, effect_outcome, "
                       "readback_outcome, effect_facts_schema_version, progress_revision, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 'intended', 'unobserved', 'not-run', 1, 0, ?8, ?8)",
                       {s.step_id, in.plan_id, in.operation_id, s.step_ordinal, std::string(pid::word(s.step_kind)),
                        std::string(pid::word(s.step_scope)), s.step_version, in.created_at});
        !r)
      return std::unexpected(r.error());
  // Only an aggregate gets these rows. ?1 is used twice, so at first each channel's current
  // operation is the aggregate itself.
  if (in.scope_kind == pid::ScopeKind::literature_aggregate)
    for (std::string_view projection_channel : {"literature_outline", "dedicated_notes"})
      if (auto r = write(conn, "insert Literature assignment projection",
                         "INSERT INTO manuscript_provisioning_literature_child_states (aggregate_operation_id, "
                         "owner_type, owner_id, manuscript_channel, current_operation_id, "
                         "current_operation_scope_kind, revision, child_summary_status, result_classification, "
                         "next_action, default_readiness, final_verification_outcome, original_cause_code, "
                         "updated_at) VALUES (?1, 'literature', ?2, ?3, ?1, 'literature-aggregate', 0, 'assigned', "
                         "NULL, NULL, 'not-verified', 'not-run', NULL, ?4)",
                         {in.operation_id, in.owner_id, std::string(projection_channel), in.created_at});
          !r)
        return std::unexpected(r.error());

  // Runs in the same transaction, so it sees the rows just written before they are committed.
  auto record = read_atomic_durable_attempt(conn, in.operation_id);
  if (!record) return record;
  bool complete = record->plan.plan_id == in.plan_id && record->steps.size() == in.steps.size() &&
                  record->plan.step_count == static_cast<std::int64_t>(in.steps.size());
  // Steps must come back in ordinal order without gaps: a list read as 0, 2 fails at index 1. The
  // loop stops at the first mismatch, and the size comparison above keeps an empty recover plan
  // valid.
  for (std::size_t i = 0; complete && i < record->steps.size(); ++i)
    complete = record->steps[i].step_ordinal == static_cast<std::int64_t>(i) && record->steps[i].is_required;
  if (!complete) return refuse("structural-progress-corruption", "atomic durable attempt readback is incomplete");
  return record;
}

std::expected<AtomicDurableAttempt, std::string> initialize_provisioning_mainline_attempt(
    Connection& conn, const RuntimeContext& context, const MainlineRootInitializationRequest& request) {
  // Used only until BEGIN has succeeded, while there is no transaction to end; later errors go
  // through abandon.
  auto fail = [](std::string_view code) { return std::unexpected(std::string(code)); };
  const auto& scope = request.scope;
  if (pid::check_provisioning_owner_scope(scope) != pid::OwnerScopeCheck::valid)
    return fail("PROVISIONING_MAINLINE_SCOPE_CONFLICT");
  if (!pid::is_provisioning_identifier(request.operation_id) || !is_provisioning_timestamp(request.created_at) ||
      !pid::is_identity_hash(request.canonical_resource_identity_hash) ||
      !pid::is_identity_hash(request.canonical_placement_identity_hash) ||
      (request.parent_shared_identity_hash && !pid::is_identity_hash(*request.parent_shared_identity_hash)))
    return fail("PROVISIONING_MAINLINE_IDENTITY_INVALID");
  // The template kind and the steps come from this descriptor, not from the request, so a key that
  // does not fit the scope ends the call here.
  auto descriptor = pid::provisioning_contract_descriptor(scope, request.descriptor_key);
  if (!descriptor) return fail("PROVISIONING_MAINLINE_DESCRIPTOR_CONFLICT");
  // The identity base holds neither the creation time nor the precondition hash, so those two do
  // not enter the plan identity text.
  pid::PlanIdentityBase plan{request.operation_id,
                             scope,
                             request.descriptor_key,
                             request.canonical_resource_identity_hash,
                             request.canonical_placement_identity_hash,
                             request.parent_shared_identity_hash,
                             descriptor->plan_template_kind,
                             descriptor->steps};
  auto text = pid::root_plan_identity_text(plan);
  if (!text) return fail("PROVISIONING_MAINLINE_PLAN_ENCODING_FAILED");
  auto ids = pid::derive_plan_identities(request.operation_id, *text, descriptor->steps);

  // IMMEDIATE takes the write lock at once, so the precondition captured below cannot be changed
  // by another writer before the commit. Every failure of this statement is reported as busy, and
  // no rollback follows because this call opened nothing.
  if (!conn.execute_batch("BEGIN IMMEDIATE")) return fail("PROVISIONING_MAINLINE_REPOSITORY_BUSY");
  // Hides the namespace function of the same name within this body, since errors here are plain
  // strings.
  auto abandon = [&](std::string code) {
    rollback_if_in_transaction(conn);
    return std::unexpected(std::move(code));
  };
  // A root attempt has no predecessor, and the false passed below makes deleted owner, binding or
  // managed root rows end the call.
  ProvisioningAttemptIdentity identity{request.operation_id, scope, std::nullopt, pid::Intent::create_default};
  auto capture = capture_provisioning_durable_precondition(conn, identity, false);
  if (!capture) return abandon(pid::provisioning_failure_kind_text(capture.error()));
  // Confirms that the capture belongs to this operation, scope and intent, then yields the hash
  // that is stored in the plan header.
  auto snapshot_hash =
      verify_durable_precondition_capture(*capture, request.operation_id, scope, pid::Intent::create_default);
  if (!snapshot_hash) return abandon(pid::provisioning_failure_kind_text(snapshot_hash.error()));
  auto uuid = core::new_uuid_v4();
  if (!uuid) return abandon(pid::provisioning_failure_kind_text(pid::ProvisioningFailureKind::durable_internal_failure));

  // The trigger word has to agree with create_default or the insertion refuses the input. The step
  // count is taken from the same list that fills steps below, so the two agree.
  ProvisioningInitialAttemptInput input{.operation_id = request.operation_id,
                                        .claim_id = "claim-" + *uuid,
                                        .owner_id = scope.owner_id,
                                        .trigger_kind = "owner-create",
                                        .created_at = request.created_at,
                                        .plan_id = ids.plan_id,
                                        .plan_identity_fingerprint = ids.plan_identity_fingerprint,
                                        .precondition_snapshot_hash = *snapshot_hash,
                                        .canonical_resource_identity_hash = request.canonical_resource_identity_hash,
                                        .canonical_placement_identity_hash = request.canonical_placement_identity_hash,
                                        .parent_shared_identity_hash = request.parent_shared_identity_hash,
                                        .planner_version = std::string(pid::root_planner_version),
                                        .plan_version = pid::plan_version,
                                        .step_count = static_cast<std::int64_t>(ids.steps.size()),
                                        .steps = {},
                                        .aggregate_operation_id = std::nullopt,
                                        .plan_template_kind = descriptor->plan_template_kind,
                                        .scope_kind = scope.scope_kind,
                                        .manuscript_channel = scope.manuscript_channel,
                                        .intent = pid::Intent::create_default,
                                        .owner_type = scope.owner_type};
  for (const auto& s : ids.steps) input.steps.push_back({s.step_id, s.step_ordinal, 1, s.step_scope, s.step_kind});
  auto record = insert_provisioning_initial_attempt(conn, context, input);
  if (!record) return abandon(record.error().code);
  // Unlike the write labels, this one is asked before its statement, so an injected fault leaves
  // the transaction open. A failed COMMIT can leave it open as well, and abandon ends it in both
  // cases.
  if (fault_injected("commit") || !conn.execute_batch("COMMIT")) return abandon("PROVISIONING_MAINLINE_COMMIT_FAILED");
  return std::move(*record);
}

}  // namespace db::provisioning

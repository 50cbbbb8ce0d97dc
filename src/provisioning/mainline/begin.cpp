/*
 * Turns a begin request into one durable attempt for its owner scope. The lease, the input's
 * identities and the lease's scope are checked before a connection is opened; then the newest leaf
 * attempt of the scope is looked up. With no leaf a root attempt is created; otherwise the leaf's
 * plan, status, claim and next action decide whether it is answered as it stands or continued by a
 * chained attempt. Custody of the expected paths is inspected ahead of every write, and each
 * successful path ends in build_mainline_operation_result.
 */
#include "provisioning/mainline/begin.h"

#include <sqlite3.h>

#include "db/provisioning/chained_initialization.h"
#include "db/provisioning/repository.h"
#include "db/provisioning/terminal.h"
#include "provisioning/mainline/checks.h"
#include "provisioning/mainline/custody.h"
#include "provisioning/mainline/result.h"
#include "provisioning/mainline/terminal_outcome.h"

namespace provisioning::mainline {
namespace {

namespace dbp = ::db::provisioning;
using Attempt = dbp::ProvisioningOperationAttempt;

// A leaf is an attempt that no other attempt names as its predecessor. The channel is compared
// with IS, not =, because a scope without a channel binds NULL and = would then match no row. If
// several leaves exist, the latest start wins, and the operation id settles equal start times so
// that the choice is stable.
constexpr std::string_view leaf_query =
    "SELECT candidate.operation_id FROM manuscript_provisioning_operation_attempts candidate WHERE "
    "candidate.owner_type=?1 AND candidate.owner_id=?2 AND candidate.scope_kind=?3 AND "
    "candidate.manuscript_channel IS ?4 AND NOT EXISTS (SELECT 1 FROM manuscript_provisioning_operation_attempts "
    "child WHERE child.previous_operation_id=candidate.operation_id) ORDER BY candidate.started_at DESC, "
    "candidate.operation_id DESC LIMIT 1";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Returns nullopt when the scope has no attempt yet, which is the case that leads to a root. Every
// database failure, and an id that is not stored as text, is reported under the one read code.
std::expected<std::optional<std::string>, std::string> find_leaf(db::Connection& conn,
                                                                const pid::ProvisioningScope& scope) {
  constexpr std::string_view read_failed = "PROVISIONING_MAINLINE_READ_FAILED";
  auto statement = conn.prepare_cached(leaf_query);
  if (!statement) return fail(read_failed);
  auto channel = pid::channel_word(scope.manuscript_channel);
  // The values are bound in the order of ?1 to ?4 in leaf_query.
  if (!statement->bind_all({std::string(pid::word(scope.owner_type)), scope.owner_id,
                            std::string(pid::word(scope.scope_kind)),
                            channel ? db::Value(std::string(*channel)) : db::Value(nullptr)}))
    return fail(read_failed);
  auto row = statement->step();
  if (!row) return fail(read_failed);
  if (!*row) return std::nullopt;
  if (statement->column_type(0) != SQLITE_TEXT) return fail(read_failed);
  return statement->column_text(0);
}

// An absent row is an error here, unlike in find_leaf: callers pass an id they have just been
// given, so there must be an attempt behind it.
std::expected<Attempt, std::string> read_attempt(db::Connection& conn, std::string_view operation_id) {
  auto attempt = dbp::read_provisioning_attempt(conn, operation_id);
  if (!attempt) return std::unexpected(provisioning_operation_error_code(attempt.error()));
  if (!*attempt) return fail("PROVISIONING_MAINLINE_ATTEMPT_MISSING");
  return std::move(**attempt);
}

// State shared by the steps of one begin call. Apart from the scope it holds references only, so
// it must not outlive the environment, input and connection it was built from.
struct Begin {
  const MainlineEnvironment& env;
  const MainlineBeginInput& input;
  pid::ProvisioningScope scope;
  db::Connection& conn;

  std::expected<void, std::string> inspect(const std::optional<std::string>& operation_id) {
    return inspect_mainline_custody(conn, operation_id, scope, input.expected_directory_path,
                                    input.expected_manuscript_paths);
  }

  MainlineAnswer root() {
    // With no operation id there is no chain that could explain an entry on disk, so an existing
    // folder or manuscript must be accounted for by file refs.
    if (auto r = inspect(std::nullopt); !r) return std::unexpected(r.error());
    dbp::MainlineRootInitializationRequest request{pid::root_operation_id(scope, input.canonical_resource_identity_hash),
                                                   scope,
                                                   mainline_descriptor_key(scope),
                                                   input.canonical_resource_identity_hash,
                                                   input.canonical_placement_identity_hash,
                                                   input.parent_shared_identity_hash,
                                                   mainline_now(env.context)};
    auto created = dbp::initialize_provisioning_mainline_attempt(conn, env.context, request);
    if (!created) return std::unexpected(created.error());
    // The last argument is false only for a newly created root; answers that resume or continue an
    // existing chain pass true.
    return build_mainline_operation_result(conn, created->attempt, false);
  }

  // Adds an attempt after the leaf. The leaf must be in its final stored form, since both its id
  // and its revision go into the request.
  MainlineAnswer chain(const Attempt& leaf, pid::Intent intent) {
    // The leaf's id lets the inspection accept entries that earlier attempts of the chain left on
    // disk.
    if (auto r = inspect(leaf.operation_id); !r) return std::unexpected(r.error());
    dbp::ChainedInitializationRequest request;
    // The id is built from the leaf, its revision, the intent and the resource hash, with no clock
    // value among them; the request time is passed separately.
    request.operation_id =
        pid::chained_operation_id(leaf.operation_id, leaf.revision, intent, input.canonical_resource_identity_hash);
    request.scope = scope;
    request.predecessor_operation_id = leaf.operation_id;
    // Names the revision this decision was based on, so the initialiser can tell whether the leaf
    // has changed since it was read.
    request.predecessor_expected_revision = leaf.revision;
    request.intent = intent;
    request.authorization_id = "a3-mounted-mainline-continuation";
    request.descriptor_key = mainline_descriptor_key(scope);
    request.canonical_resource_identity_hash = input.canonical_resource_identity_hash;
    request.canonical_placement_identity_hash = input.canonical_placement_identity_hash;
    request.parent_shared_identity_hash = input.parent_shared_identity_hash;
    request.requested_at = mainline_now(env.context);
    auto outcome = dbp::initialize_provisioning_chained_attempt(conn, env.context, request);
    using K = dbp::ChainedOutcomeKind;
    switch (outcome.kind) {
      case K::initialized:
      case K::authoritative_existing:
      // In these three cases an attempt exists to answer with. It may not be the one requested, so
      // the id reported by the authority is preferred and the requested id is the fallback.
      case K::terminal_existing: {
        auto next = read_attempt(conn, outcome.authority ? outcome.authority->operation_id : request.operation_id);
        if (!next) return std::unexpected(next.error());
        return build_mainline_operation_result(conn, *next, true);
      }
      case K::recovery_required_existing:
        return fail("PROVISIONING_MAINLINE_RECOVERY_REQUIRED");
      default:
        return std::unexpected("PROVISIONING_MAINLINE_CHAIN_INIT_" + std::string(dbp::chained_outcome_name(outcome.kind)));
    }
  }

  // An attempt left active by an ended process can never be finished: it is ended as needing
  // repair (with the claim as read), so that the repair chained next can take up the scope.
  std::expected<Attempt, std::string> end_for_repair(const Attempt& leaf, const dbp::ProvisioningActiveClaim& claim,
                                                     const dbp::ProvisioningStepPlan& plan) {
    // The steps are read before the terminal record is written because the record is built from
    // the leaf, its claim and the progress of its steps.
    auto steps = dbp::list_provisioning_attempt_steps(conn, leaf.operation_id);
    if (!steps) return std::unexpected(provisioning_operation_error_code(steps.error()));
    auto r = not_completed_tuple(leaf, claim, scope.scope_kind, *steps, mainline_now(env.context));
    // The verdict is set on top of the general not-completed record, and the original cause keeps
    // the reason: a claim held by another process instance.
    set_verdict(r, TerminalVerdict::repair_required);
    r.original_cause_code = "PROVISIONING_MAINLINE_ACTIVE_CLAIM_CONFLICT";
    auto binding = read_terminal_binding(conn, plan);
    if (!binding) return std::unexpected(binding.error());
    apply_binding(r, *binding);
    auto written = dbp::record_provisioning_attempt_terminal(conn, r);
    if (!written) return std::unexpected(provisioning_operation_error_code(written.error()));
    // The attempt as written is returned, not the one passed in, because the chained request needs
    // the revision that the terminal write produced.
    return std::move(written->first);
  }

  // Decides how to go on from an existing leaf. Only the identity comparison applies to every
  // status; the custody checks depend on the branch taken.
  MainlineAnswer leaf(const std::string& operation_id) {
    auto leaf = read_attempt(conn, operation_id);
    if (!leaf) return std::unexpected(leaf.error());
    auto plan = dbp::read_provisioning_attempt_plan(conn, operation_id);
    if (!plan) return std::unexpected(provisioning_operation_error_code(plan.error()));
    if (!*plan) return fail("PROVISIONING_MAINLINE_PLAN_MISSING");
    const auto& p = **plan;
    // A leaf may only be resumed or continued for the same resource, placement and parent. A
    // parent hash present on one side and absent on the other counts as a difference too.
    if (p.canonical_resource_identity_hash != input.canonical_resource_identity_hash ||
        p.canonical_placement_identity_hash != input.canonical_placement_identity_hash ||
        p.parent_shared_identity_hash != input.parent_shared_identity_hash)
      return fail("PROVISIONING_MAINLINE_IDENTITY_CONFLICT");

    const auto& status = leaf->operation_status;
    if (status == "active") {
      if (auto r = inspect(leaf->operation_id); !r) return std::unexpected(r.error());
      auto claim = dbp::read_provisioning_active_claim(conn, operation_id);
      if (!claim) return std::unexpected(provisioning_operation_error_code(claim.error()));
      if (!*claim) return fail("PROVISIONING_MAINLINE_ACTIVE_CLAIM_MISSING");
      // The claim belongs to this very process instance, so the attempt is still in progress here
      // and is handed back unchanged, with nothing written.
      if ((*claim)->claim_owner_token == env.context.process_instance_id)
        return build_mainline_operation_result(conn, *leaf, true);
      auto ended = end_for_repair(*leaf, **claim, p);
      if (!ended) return std::unexpected(ended.error());
      // chain inspects custody again, now from the ended attempt.
      return chain(*ended, pid::Intent::repair);
    }
    if (status == "terminal-completed") {
      // A completed leaf is answered only if the disk, file refs and bindings still agree with it.
      // The first check refuses entries nobody accounts for, the second demands that everything
      // expected is present.
      if (auto r = inspect(leaf->operation_id); !r) return std::unexpected(r.error());
      if (auto r = verify_mainline_ready_custody(conn, scope, input.expected_directory_path,
                                                 input.expected_manuscript_paths);
          !r)
        return std::unexpected(r.error());
      return build_mainline_operation_result(conn, *leaf, true);
    }
    // A missing next action becomes the empty string, which matches none of the actions below and
    // so ends as blocked.
    const auto action = leaf->next_action.value_or("");
    if (action == "retry") return chain(*leaf, pid::Intent::retry);
    // A recovery-required leaf keeps its claim and nothing else ever releases it: a repair chained
    // after it (which drops that claim) is the only way on for its scope.
    if (action == "repair" || action == "recover") return chain(*leaf, pid::Intent::repair);
    return fail("PROVISIONING_MAINLINE_CONTINUATION_BLOCKED");
  }
};

}  // namespace

MainlineAnswer provisioning_mainline_begin(const MainlineEnvironment& env, const MainlineBeginInput& input) {
  // The cheap refusals come first, and the lease scope is compared only after the identity check
  // because it needs the decoded scope.
  if (!env.registry) return fail(authorities::authority_lease_error_code(authorities::AuthorityLeaseError::internal_failure));
  if (auto r = validate_mainline_authority(*env.registry, env.window, input.authority); !r)
    return std::unexpected(r.error());
  auto scope = check_mainline_begin_identity(input);
  if (!scope) return std::unexpected(scope.error());
  if (auto r = check_mainline_authority_scope(input.authority.requests, *scope); !r) return std::unexpected(r.error());
  if (!env.open_connection) return fail(provider_failed);
  auto conn = env.open_connection();
  if (!conn) return fail(provider_failed);

  // The connection stays owned by this function; begin borrows it until the answer has been built.
  Begin begin{env, input, *scope, *conn};
  auto leaf = find_leaf(*conn, *scope);
  if (!leaf) return std::unexpected(leaf.error());
  return *leaf ? begin.leaf(**leaf) : begin.root();
}

}  // namespace provisioning::mainline

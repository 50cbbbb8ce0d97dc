/*
 * Ends an active provisioning attempt and answers with its stored record. Authority is checked
 * before a connection is opened; plan, attempt, placement and claim follow, and a failure among
 * these returns a bare error text before a terminal outcome is recorded. From step verification
 * on, a failed check is gathered as a fact instead, and the terminal outcome drawn from those
 * facts decides what the attempt becomes. An attempt that is no longer active is answered from its
 * rows and marked as resumed.
 */
#include "provisioning/mainline/finish.h"

#include <algorithm>

#include "core/text.h"
#include "db/provisioning/repository.h"
#include "provisioning/mainline/checks.h"
#include "provisioning/mainline/custody.h"
#include "provisioning/mainline/result.h"
#include "provisioning/mainline/terminal_outcome.h"
#include "provisioning/mainline/verification.h"

namespace provisioning::mainline {
namespace {

namespace dbp = ::db::provisioning;

std::unexpected<std::string> finish_fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Two layers are unwrapped: a repository error keeps its own code, while a successful read that
// found no row becomes the missing-plan error.
std::expected<dbp::ProvisioningStepPlan, std::string> read_plan(db::Connection& conn, std::string_view operation_id) {
  auto plan = dbp::read_provisioning_attempt_plan(conn, operation_id);
  if (!plan) return std::unexpected(provisioning_operation_error_code(plan.error()));
  if (!*plan) return finish_fail("PROVISIONING_MAINLINE_PLAN_MISSING");
  return std::move(**plan);
}

// Inspection runs first and accepts absent entries but no unexplained ones; verification then
// demands that everything is there. When both would fail, the caller sees the inspection's error.
std::expected<void, std::string> check_ready_custody(db::Connection& conn, const std::string& operation_id,
                                                     const pid::ProvisioningScope& scope,
                                                     const MainlineFinishInput& input) {
  if (auto r = inspect_mainline_custody(conn, operation_id, scope, input.expected_directory_path,
                                        input.expected_manuscript_paths);
      !r)
    return r;
  return verify_mainline_ready_custody(conn, scope, input.expected_directory_path, input.expected_manuscript_paths);
}

}  // namespace

MainlineAnswer provisioning_mainline_finish(const MainlineEnvironment& env, const MainlineFinishInput& input) {
  if (!env.registry) return finish_fail(authorities::authority_lease_error_code(authorities::AuthorityLeaseError::internal_failure));
  if (auto r = validate_mainline_authority(*env.registry, env.window, input.authority); !r)
    return std::unexpected(r.error());
  if (!env.open_connection) return finish_fail(provider_failed);
  auto opened = env.open_connection();
  if (!opened) return finish_fail(provider_failed);
  auto& conn = *opened;
  const auto& operation_id = input.operation_id;

  auto first_plan = read_plan(conn, operation_id);
  if (!first_plan) return std::unexpected(first_plan.error());
  if (auto r = check_mainline_authority_scope(input.authority.requests, plan_scope(*first_plan)); !r)
    return std::unexpected(r.error());
  if (core::trim_white_space(operation_id).empty()) return finish_fail("PROVISIONING_MAINLINE_OPERATION_ID_INVALID");

  auto attempt = dbp::read_provisioning_attempt(conn, operation_id);
  if (!attempt) return std::unexpected(provisioning_operation_error_code(attempt.error()));
  if (!*attempt) return finish_fail("PROVISIONING_MAINLINE_ATTEMPT_MISSING");
  // This second reading supplies the scope, the placement hash and the plan used from here on; the
  // first served the authority check.
  auto plan = read_plan(conn, operation_id);
  if (!plan) return std::unexpected(plan.error());
  const auto scope = plan_scope(*plan);
  // The paths come from the caller, so they are held against the plan's placement hash before a
  // custody check relies on them.
  if (auto r = pid::check_mainline_placement(scope.scope_kind, scope.manuscript_channel, input.expected_directory_path,
                                             identity_paths(input.expected_manuscript_paths),
                                             plan->canonical_placement_identity_hash);
      !r)
    return std::unexpected(r.error());

  const auto& status = (*attempt)->operation_status;
  // A completed attempt is checked against the disk and the file references again, so asking twice
  // can yield a custody error although the stored status still says completed.
  if (status == "terminal-completed") {
    if (auto r = check_ready_custody(conn, operation_id, scope, input); !r) return std::unexpected(r.error());
    return build_mainline_operation_result(conn, **attempt, true);
  }
  if (status != "active") return build_mainline_operation_result(conn, **attempt, true);

  auto claim = dbp::read_provisioning_active_claim(conn, operation_id);
  if (!claim) return std::unexpected(provisioning_operation_error_code(claim.error()));
  if (!*claim) return finish_fail("PROVISIONING_MAINLINE_ACTIVE_CLAIM_MISSING");
  // The claim belongs to one process instance; a process with a different instance id cannot close
  // the attempt.
  if ((*claim)->claim_owner_token != env.context.process_instance_id)
    return finish_fail("PROVISIONING_MAINLINE_ACTIVE_CLAIM_CONFLICT");

  auto steps = dbp::list_provisioning_attempt_steps(conn, operation_id);
  if (!steps) return std::unexpected(provisioning_operation_error_code(steps.error()));
  VerificationContext context{conn, env.context, *plan, input, std::move(*steps), **claim};
  auto verified = verify_mainline_observed_steps(context);

  // Verification records step progress, so the rows moved into the context may be out of date; the
  // outcome is judged on what is stored now.
  auto fresh = dbp::list_provisioning_attempt_steps(conn, operation_id);
  if (!fresh) return std::unexpected(provisioning_operation_error_code(fresh.error()));
  OutcomeFacts facts;
  if (!verified) facts.verification_failure = verified.error();
  facts.effect_outcome_unknown = input.effect_outcome_unknown;
  facts.ready = input.ready;
  facts.all_converged = std::all_of(fresh->begin(), fresh->end(), [](const auto& s) { return s.boundary == "converged"; });
  facts.cause_code = input.cause_code;
  // Custody matters only while completion is still possible. A failure here is not returned: it
  // turns the reported ready into a rejected one.
  if (verified && !input.effect_outcome_unknown && input.ready && facts.all_converged)
    if (auto r = check_ready_custody(conn, operation_id, scope, input); !r) facts.ready_evidence_failure = r.error();

  auto ended = record_mainline_terminal_outcome(conn, mainline_now(env.context), **attempt, **claim, *plan, *fresh,
                                                facts);
  if (!ended) return std::unexpected(ended.error());
  return build_mainline_operation_result(conn, *ended, false);
}

}  // namespace provisioning::mainline

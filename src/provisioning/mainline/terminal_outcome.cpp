/*
 * Decides how an attempt ends and writes that ending through the repository. The stored steps are
 * first condensed into a request for an attempt that did not complete; the gathered facts then
 * pick one outcome, which overwrites the parts of the request that differ. Only converged steps
 * count as effects, and the binding ids are read from the database instead of being taken from the
 * steps. The helpers that summarize steps touch no database.
 */
#include "provisioning/mainline/terminal_outcome.h"

#include <algorithm>
#include <cstddef>

#include "db/provisioning/repository.h"
#include "manuscripts/bindings.h"
#include "provisioning/mainline/environment.h"

namespace provisioning::mainline {
namespace {

namespace dbp = ::db::provisioning;

bool is_kind(const dbp::ProvisioningStepProgress& s, pid::StepKind kind) { return s.step_kind == pid::word(kind); }

// Serves the outcomes that must not rely on the attempt row the caller read earlier; a row that
// has vanished is an error here.
std::expected<dbp::ProvisioningOperationAttempt, std::string> read_again(db::Connection& conn,
                                                                         std::string_view operation_id) {
  auto attempt = dbp::read_provisioning_attempt(conn, operation_id);
  if (!attempt) return std::unexpected(provisioning_operation_error_code(attempt.error()));
  if (!*attempt) return std::unexpected(std::string("PROVISIONING_MAINLINE_ATTEMPT_MISSING"));
  return std::move(**attempt);
}

// Partial with a real effect, else failed; the classification and action are the caller's.
void set_partial_or_failed(dbp::ProvisioningTerminalRequest& r, pid::ScopeKind scope_kind, const Steps& steps,
                           bool partial_kind_always) {
  bool made = effect_made(steps);
  r.phase = made ? "partial" : "failed";
  r.operation_status = made ? "terminal-partial" : "terminal-failed";
  // A failed attempt normally carries no partial kind. Recovery passes true, so it names one even
  // when no step converged, for example physical-only for a channel.
  if (made || partial_kind_always) r.partial_kind = classify_partial_kind(scope_kind, steps);
}

}  // namespace

// Gives one word for several steps, and a single creation outweighs the rest: reused then created
// gives created, reused alone gives reused. A converged step with another outcome, such as
// updated, also counts as reused; steps that have not converged are ignored.
std::string summarize_step_effect(const Steps& steps, std::initializer_list<pid::StepKind> kinds) {
  bool any = false;
  for (const auto& s : steps) {
    if (s.boundary != "converged" || std::none_of(kinds.begin(), kinds.end(), [&](auto k) { return is_kind(s, k); }))
      continue;
    if (s.effect_outcome == "created") return "created";
    any = true;
  }
  return any ? "reused" : "none";
}

bool step_converged(const Steps& steps, pid::StepKind kind) {
  return std::any_of(steps.begin(), steps.end(),
                     [&](const auto& s) { return is_kind(s, kind) && s.boundary == "converged"; });
}

// The furthest stage reached wins, so the tests run from binding back to files: with a converged
// file reference and a converged binding the answer is binding-written-not-verified. An aggregate
// scope is multi-channel whatever its steps say.
std::string classify_partial_kind(pid::ScopeKind scope_kind, const Steps& steps) {
  if (scope_kind == pid::ScopeKind::literature_aggregate) return "multi-channel";
  if (step_converged(steps, pid::StepKind::establish_binding)) return "binding-written-not-verified";
  if (step_converged(steps, pid::StepKind::register_folder_fileref) ||
      step_converged(steps, pid::StepKind::register_manuscript_fileref))
    return "file-ref-registered";
  return "physical-only";
}

// Reused and preserved entries count too, so an attempt that created nothing can still end as
// partial instead of failed.
bool effect_made(const Steps& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const auto& s) {
    return s.boundary == "converged" && (s.effect_outcome == "created" || s.effect_outcome == "reused" ||
                                         s.effect_outcome == "updated" || s.effect_outcome == "preserved");
  });
}

// All three conditions must hold for the same step; a started step whose readback has run is not
// in doubt.
bool effect_in_doubt(const Steps& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const auto& s) {
    return s.boundary == "started" && s.effect_outcome == "unobserved" && s.readback_outcome == "not-run";
  });
}

// The expected phase and revisions are copied from the attempt and claim given, so those rows must
// be current when this is called. Classification and next action stay unset until set_verdict
// fills them.
dbp::ProvisioningTerminalRequest not_completed_tuple(const dbp::ProvisioningOperationAttempt& attempt,
                                                     const dbp::ProvisioningActiveClaim& claim,
                                                     pid::ScopeKind scope_kind, const Steps& steps, std::string now) {
  dbp::ProvisioningTerminalRequest r;
  r.operation_id = attempt.operation_id;
  r.claim_id = claim.claim_id;
  r.claim_owner_token = claim.claim_owner_token;
  r.expected_phase = attempt.phase;
  r.expected_operation_status = "active";
  r.expected_revision = attempt.revision;
  r.expected_claim_revision = claim.claim_revision;
  set_partial_or_failed(r, scope_kind, steps, false);
  r.folder_effect = summarize_step_effect(steps, {pid::StepKind::ensure_directory});
  r.manuscript_effect = summarize_step_effect(steps, {pid::StepKind::ensure_manuscript});
  r.file_ref_effect =
      summarize_step_effect(steps, {pid::StepKind::register_folder_fileref, pid::StepKind::register_manuscript_fileref});
  r.binding_effect = step_converged(steps, pid::StepKind::establish_binding) ? "updated" : "none";
  r.final_verification_outcome = "not-run";
  r.inspector_version = std::string(mainline_version);
  r.terminal_at = std::move(now);
  return r;
}

// An aggregate plan is represented by the binding of its literature_outline channel. Having no
// binding is not an error: the ids come back empty, and callers test binding_id to tell.
std::expected<TerminalBinding, std::string> read_terminal_binding(db::Connection& conn,
                                                                  const dbp::ProvisioningStepPlan& plan) {
  std::string channel = plan.scope_kind == "literature-aggregate" ? "literature_outline"
                                                                   : plan.manuscript_channel.value_or("");
  auto binding = manuscripts::read_validated_manuscript_binding(conn, plan.owner_type, plan.owner_id, channel);
  if (!binding) return std::unexpected(binding.error());
  if (!*binding) return TerminalBinding{};
  return TerminalBinding{(*binding)->default_folder_file_ref_id, (*binding)->default_manuscript_file_ref_id,
                         (*binding)->id};
}

void apply_binding(dbp::ProvisioningTerminalRequest& request, const TerminalBinding& binding) {
  request.default_folder_file_ref_id = binding.default_folder_file_ref_id;
  request.default_manuscript_file_ref_id = binding.default_manuscript_file_ref_id;
  request.binding_id = binding.binding_id;
}

void set_verdict(dbp::ProvisioningTerminalRequest& request, TerminalVerdict verdict) {
  struct Words {
    const char* classification;
    const char* next_action;
  };
  // Indexed by the numeric value of the verdict, so the rows must stay in the order of the
  // enumerators; a new verdict needs its row at the matching place.
  static constexpr Words words[] = {{"retryable", "retry"},
                                    {"repair-required", "repair"},
                                    {"provisioning-recovery-required", "recover"},
                                    {"completed", "none"}};
  const Words& w = words[static_cast<std::size_t>(verdict)];
  request.result_classification = w.classification;
  request.next_action = w.next_action;
}

std::expected<dbp::ProvisioningOperationAttempt, std::string> record_mainline_terminal_outcome(
    db::Connection& conn, std::string now, const dbp::ProvisioningOperationAttempt& attempt,
    const dbp::ProvisioningActiveClaim& claim, const dbp::ProvisioningStepPlan& plan, const Steps& steps,
    const OutcomeFacts& facts) {
  // The scope kind only steers the partial kind here, so an unknown word is treated as a channel
  // instead of stopping the write.
  auto scope_kind = pid::decode_scope_kind(plan.scope_kind).value_or(pid::ScopeKind::channel);
  // The outcomes exclude one another in a fixed order: verification failure, unknown effect,
  // rejected ready, completed, and last an attempt not reported ready. With both ready and
  // effect_outcome_unknown set, recovery wins; with ready set but one step not converged, ready is
  // rejected.
  const bool recovery = !facts.verification_failure && facts.effect_outcome_unknown;
  const bool ready_rejected = !facts.verification_failure && !recovery && facts.ready &&
                              (!facts.all_converged || facts.ready_evidence_failure);
  const bool completed = !facts.verification_failure && !recovery && !ready_rejected && facts.ready;

  dbp::ProvisioningOperationAttempt read = attempt;
  // The request built below copies phase and revision from this row, so these two outcomes take
  // them from a fresh reading.
  if (recovery || ready_rejected) {
    auto again = read_again(conn, attempt.operation_id);
    if (!again) return std::unexpected(again.error());
    read = std::move(*again);
  }
  auto r = not_completed_tuple(read, claim, scope_kind, steps, std::move(now));
  // Retry is the starting verdict; the branches below replace it where another action is due.
  set_verdict(r, TerminalVerdict::retryable);

  if (facts.verification_failure) {
    // A refused or failed binding read counts as no binding here: the verification failure is the news.
    auto binding = read_terminal_binding(conn, plan).value_or(TerminalBinding{});
    apply_binding(r, binding);
    // The stored binding overrides what the steps suggested: a converged binding step without a
    // readable binding is reported as none.
    r.binding_effect = binding.binding_id ? "updated" : "none";
    r.original_cause_code = facts.verification_failure;
    r.final_verification_outcome = "not-passed";
    // A step whose Start committed but whose effect was never observed refuses a retry for good;
    // only a repair may continue after it.
    if (effect_in_doubt(steps)) set_verdict(r, TerminalVerdict::repair_required);
  } else if (ready_rejected) {
    r.phase = "partial";
    r.operation_status = "terminal-partial";
    r.partial_kind = "binding-written-not-verified";
    r.binding_effect = "updated";
    // The dereference relies on how ready_rejected was computed: if all steps converged, it can
    // only be true because ready_evidence_failure holds a value.
    r.original_cause_code = facts.all_converged ? *facts.ready_evidence_failure
                                                : std::string("PROVISIONING_MAINLINE_READY_EVIDENCE_INCOMPLETE");
    r.final_verification_outcome = "not-passed";
  } else {
    // Unlike after a verification failure, an error reading the binding returns here, before the
    // terminal write.
    auto binding = read_terminal_binding(conn, plan);
    if (!binding) return std::unexpected(binding.error());
    apply_binding(r, *binding);
    if (recovery) {
      set_partial_or_failed(r, scope_kind, steps, true);
      // Must follow set_partial_or_failed, which writes its own status. The phase it chose,
      // partial or failed, is kept.
      r.operation_status = "terminal-recovery-required";
      set_verdict(r, TerminalVerdict::recovery_required);
      r.binding_effect = binding->binding_id ? "updated" : "none";
      r.original_cause_code = facts.cause_code.value_or("PROVISIONING_MAINLINE_EFFECT_OUTCOME_UNKNOWN");
      r.final_verification_outcome = "not-verified";
    } else if (completed) {
      r.phase = "completed";
      r.operation_status = "terminal-completed";
      set_verdict(r, TerminalVerdict::completed);
      // The base request names a partial kind as soon as one effect converged, which a completed
      // attempt must not carry.
      r.partial_kind.reset();
      r.final_verification_outcome = "passed";
      r.verifier_version = std::string(mainline_version);
    } else {
      // Not reported ready and nothing unknown: the status derived from the steps and the retry
      // verdict stand, and only a cause is added.
      r.original_cause_code = facts.cause_code.value_or("PROVISIONING_MAINLINE_PARTIAL");
    }
  }

  // Recovery has its own repository call; the other outcomes share one. Either way the attempt
  // returned by the write goes back to the caller, which builds its answer from it.
  auto written = recovery ? dbp::record_provisioning_recovery_terminal(conn, r)
                          : dbp::record_provisioning_attempt_terminal(conn, r);
  if (!written) return std::unexpected(provisioning_operation_error_code(written.error()));
  return std::move(written->first);
}

}  // namespace provisioning::mainline

// How a provisioning attempt ends: the effect summaries of its steps, the partial kind, and the
// terminal tuple finish (or begin, for an attempt of an ended process) writes.
#pragma once
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "db/provisioning/records.h"
#include "db/provisioning/terminal.h"
#include "provisioning/identity/scope.h"

namespace provisioning::mainline {

namespace pid = ::provisioning::identity;
using Steps = std::vector<db::provisioning::ProvisioningStepProgress>;

// Of the converged rows of these kinds: "none" without any, "created" if one created, else "reused".
std::string summarize_step_effect(const Steps& steps, std::initializer_list<pid::StepKind> kinds);
// "multi-channel", "binding-written-not-verified", "file-ref-registered" or "physical-only".
std::string classify_partial_kind(pid::ScopeKind scope_kind, const Steps& steps);
// Some row converged with created, reused, updated or preserved.
bool effect_made(const Steps& steps);
bool step_converged(const Steps& steps, pid::StepKind kind);
// A row whose Start committed while nothing was observed: its effect is in doubt.
bool effect_in_doubt(const Steps& steps);

// The tuple of an attempt that did not complete: partial with a real effect, else failed. Binding
// effect and ids follow the established binding; the caller sets cause and action.
db::provisioning::ProvisioningTerminalRequest not_completed_tuple(
    const db::provisioning::ProvisioningOperationAttempt& attempt,
    const db::provisioning::ProvisioningActiveClaim& claim, pid::ScopeKind scope_kind, const Steps& steps,
    std::string now);

// The binding the terminal tuple names: literature_outline for an aggregate, else the plan's channel.
struct TerminalBinding {
  std::optional<std::string> default_folder_file_ref_id, default_manuscript_file_ref_id, binding_id;
};
std::expected<TerminalBinding, std::string> read_terminal_binding(db::Connection& conn,
                                                                  const db::provisioning::ProvisioningStepPlan& plan);
void apply_binding(db::provisioning::ProvisioningTerminalRequest& request, const TerminalBinding& binding);

// A result's classification with the next action it calls for; the two are only set together.
enum class TerminalVerdict { retryable, repair_required, recovery_required, completed };
void set_verdict(db::provisioning::ProvisioningTerminalRequest& request, TerminalVerdict verdict);

}  // namespace provisioning::mainline

namespace provisioning::mainline {

// What finish gathered before it ends the attempt.
struct OutcomeFacts {
  std::optional<std::string> verification_failure;
  bool effect_outcome_unknown = false;
  bool ready = false;
  bool all_converged = false;
  std::optional<std::string> ready_evidence_failure;
  std::optional<std::string> cause_code;
};

// Decides the outcome, writes it in one terminal transaction and answers the stored attempt
// (resumed false). `attempt` is the row finish read at its start; `steps` the rows read after the
// verification. Errors: a repository code, "PROVISIONING_MAINLINE_ATTEMPT_MISSING" or a binding text.
std::expected<db::provisioning::ProvisioningOperationAttempt, std::string> record_mainline_terminal_outcome(
    db::Connection& conn, std::string now, const db::provisioning::ProvisioningOperationAttempt& attempt,
    const db::provisioning::ProvisioningActiveClaim& claim, const db::provisioning::ProvisioningStepPlan& plan,
    const Steps& steps, const OutcomeFacts& facts);

}  // namespace provisioning::mainline

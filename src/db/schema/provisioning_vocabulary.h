// The closed vocabularies of the provisioning operation records, each listed once, in their fixed
// order. The table CHECK constraints and the readers both take their words from here.
#pragma once
#include <array>
#include <string_view>

namespace db::schema::provisioning_vocabulary {

// The names of the provisioning tables.
inline constexpr const char* attempts_table = "manuscript_provisioning_operation_attempts";
inline constexpr const char* claims_table = "manuscript_provisioning_active_claims";
// The copy and replace statements of migration 41 contain this name as literal text, so a change
// here has to be made there as well.
inline constexpr const char* child_states_table = "manuscript_provisioning_literature_child_states";
inline constexpr const char* outbox_table = "manuscript_provisioning_audit_outbox";

// Words and their order go straight into CHECK text that is later compared as text. Adding,
// removing or reordering a word in a list used that way makes verification fail on existing
// tables.
inline constexpr std::array<std::string_view, 3> scope_kind = {"channel", "literature-aggregate", "literature-child"};
// The scopes without `channel`, for the operation a literature child row currently points to.
inline constexpr std::array<std::string_view, 2> literature_child_scope_kind = {"literature-aggregate",
                                                                               "literature-child"};
// Some words have capitals inside. Literals keep their case when CHECK clauses are compared, and
// SQLite's default text comparison is case-sensitive, so `experimentrun` would be refused.
inline constexpr std::array<std::string_view, 9> owner_type = {
    "experiment", "experimentRun", "literature", "review", "resultItem",
    "finding",    "outputCandidate", "outputGap", "researchOutput"};
inline constexpr std::array<std::string_view, 3> manuscript_channel = {"primary", "literature_outline",
                                                                      "dedicated_notes"};
// The three channel names plus `literature-aggregate`, which is written with a hyphen while the
// channels use underscores.
inline constexpr std::array<std::string_view, 4> step_scope = {"primary", "literature-aggregate",
                                                              "literature_outline", "dedicated_notes"};
inline constexpr std::array<std::string_view, 4> intent = {"create-default", "retry", "repair", "recover"};
inline constexpr std::array<std::string_view, 4> trigger_kind = {"owner-create", "explicit-retry", "explicit-repair",
                                                                "explicit-recovery"};
// Position carries meaning: a new working phase belongs before `completed`, and
// `active_phase_count` must grow with it.
inline constexpr std::array<std::string_view, 11> phase = {
    "preflight",     "inspection", "physical-create-or-reuse", "file-ref-register", "binding-write",
    "authoritative-readback", "final-verification", "completed", "blocked", "partial", "failed"};
// The first seven phases are the working (active) phases.
inline constexpr std::size_t active_phase_count = 7;
// Migration 41 reduces these to three summary words: `active` becomes `assigned`,
// `terminal-completed` stays, and the other five become `terminal-unresolved`.
inline constexpr std::array<std::string_view, 7> operation_status = {
    "active",           "terminal-completed", "terminal-failed", "terminal-partial",
    "terminal-blocked", "terminal-recovery-required", "terminal-lifecycle-required"};
inline constexpr std::array<std::string_view, 6> result_classification = {
    "completed", "retryable", "repair-required", "provisioning-recovery-required", "lifecycle-decision-required",
    "blocked"};
// Lines up index by index with `result_classification`, from `completed` and `none` to `blocked`
// and `stop`; the child table's CHECK writes out the same pairs.
inline constexpr std::array<std::string_view, 6> next_action = {"none",    "retry", "repair", "recover",
                                                               "lifecycle-decision", "stop"};
inline constexpr std::array<std::string_view, 5> partial_kind = {
    "physical-only", "file-ref-registered", "binding-written-not-verified", "multi-channel",
    "parent-ready-child-failed"};
inline constexpr std::array<std::string_view, 3> resource_effect = {"none", "created", "reused"};
inline constexpr std::array<std::string_view, 4> binding_effect = {"none", "created", "reused", "updated"};
inline constexpr std::array<std::string_view, 4> final_verification_outcome = {"not-run", "passed", "not-passed",
                                                                              "not-verified"};
inline constexpr std::array<std::string_view, 3> default_readiness = {"ready", "not-ready", "not-verified"};
inline constexpr std::array<std::string_view, 3> literature_child_summary_status = {"assigned", "terminal-completed",
                                                                                   "terminal-unresolved"};
inline constexpr std::array<std::string_view, 3> delivery_status = {"pending", "delivered", "failed"};
inline constexpr std::array<std::string_view, 5> plan_template_kind = {
    "managed-primary", "experiment-primary", "experiment-run-primary", "literature-aggregate", "literature-channel"};
// The plan table's default and CHECK repeat this text as a literal instead of using the constant,
// so both places have to change together.
inline constexpr std::string_view fingerprint_profile = "restricted-jcs-sha256-v1";
// A unique index allows each kind once per scope within a plan.
inline constexpr std::array<std::string_view, 7> step_kind = {
    "ensure-directory",           "ensure-manuscript",        "register-folder-fileref",
    "register-manuscript-fileref", "establish-binding",       "converge-default-current",
    "converge-owner-metadata"};
// Listed in order of progress; each later boundary requires one more timestamp on the step row.
inline constexpr std::array<std::string_view, 5> step_boundary = {"intended", "started", "effect-observed",
                                                                 "readback-verified", "converged"};
// The step table accepts `created`, `reused`, `updated` and `preserved` from boundary
// `effect-observed` onwards, and the other two only before it.
inline constexpr std::array<std::string_view, 6> effect_outcome = {"unobserved", "created",   "reused",
                                                                  "updated",    "preserved", "no-effect-proven"};
// `wrong-type`, `identity-mismatch`, `containment-failed`, `conflict` and `unavailable` are
// accepted only while a step is at `started`, and `verified-absent` only together with
// `no-effect-proven`.
inline constexpr std::array<std::string_view, 9> readback_outcome = {
    "not-run", "effect-observed", "verified", "verified-absent", "wrong-type",
    "identity-mismatch", "containment-failed", "conflict", "unavailable"};

}  // namespace db::schema::provisioning_vocabulary

/*
 * Turns rows of the provisioning tables into typed records, refusing a row whose contents do not
 * hold together. Each select list fixes a column order, and the matching reader picks columns out
 * by zero-based position, so the two have to change together. A reader first pulls its columns
 * through one ColumnReader, then asks it once for a storage error, and only then trusts the
 * values. Attempt, claim and outbox rows stop at that point; plan, step and child-projection rows
 * go on to hash or timestamp form, numeric ranges, vocabulary words and rules between fields. The
 * first failed check ends the read with a RowError that carries a column index and a fixed reason.
 */
#include "db/provisioning/records.h"

#include <algorithm>

#include "core/time.h"
#include "db/column_reader.h"
#include "db/schema/provisioning_vocabulary.h"
#include "provisioning/identity/scope.h"

namespace db::provisioning {
namespace {

namespace vocab = db::schema::provisioning_vocabulary;
using ::provisioning::identity::is_identity_hash;

// These reasons are fixed words that never contain the offending value. The last one is shared by
// plan, step and child rows for range and cross-field failures, despite its step wording.
constexpr std::string_view storage_invalid = "storage-type-invalid";
constexpr std::string_view hash_invalid = "hash-vocabulary-invalid";
constexpr std::string_view timestamp_invalid = "timestamp-invalid";
constexpr std::string_view enum_invalid = "enum-decode-invalid";
constexpr std::string_view facts_invalid = "step-progress-facts-invalid";

// The column is the zero-based position in the select list, not a position in the table. The
// reason is copied into a std::string, so the error owns its text.
std::unexpected<RowError> refuse(int column, std::string_view reason) {
  return std::unexpected(RowError{column, std::string(reason)});
}

// A column of the wrong storage class (NULL where a value is required included) refuses the row.
std::optional<RowError> storage_error(const ColumnReader& r) {
  // The reader is asked after the reads rather than after each one, so a record filled before this
  // check may hold meaningless values and must not be returned or tested until it passes.
  if (!r.error()) return std::nullopt;
  return RowError{r.error_index(), std::string(storage_invalid)};
}

// N is deduced, so vocabulary arrays of different lengths share this one search. The match is
// exact, including case.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Both bounds are inclusive and count bytes, not characters, so multi-byte UTF-8 text reaches the
// upper limit sooner.
bool bytes_between(std::string_view text, std::size_t lo, std::size_t hi) {
  return text.size() >= lo && text.size() <= hi;
}

// Decides whether scope kind, owner type and channel can occur together. For example, "channel"
// with a "literature" owner accepts "dedicated_notes" but not "primary", while any other owner
// type accepts only "primary".
bool scope_rule(std::string_view scope_kind, std::string_view owner_type, const std::optional<std::string>& channel) {
  if (scope_kind == "channel") {
    if (!channel) return false;
    return owner_type == "literature" ? (*channel == "literature_outline" || *channel == "dedicated_notes")
                                      : *channel == "primary";
  }
  if (scope_kind == "literature-aggregate") return owner_type == "literature" && !channel;
  // Reached by every scope kind not named above, so the caller must have checked scope_kind
  // against the vocabulary first; an unknown word would otherwise be judged by this rule.
  return owner_type == "literature" && channel && (*channel == "literature_outline" || *channel == "dedicated_notes");
}

// Filled by position in read_step_row, so the field order matters: five adjacent bools can be
// swapped without a compile error. Each bool says whether an optional column is present, not what
// it holds.
struct StepFacts {
  std::string_view boundary, effect, readback;
  bool hash, started, observed, verified, converged;
};

// Treats the boundary as a ladder: each later rung requires the timestamps of the earlier ones and
// forbids those of the rungs still ahead. For example, "readback-verified" needs the hash and the
// started, observed and verified stamps, and is refused if the converged stamp is already set.
bool step_facts_valid(const StepFacts& f) {
  // The four outcomes that count as a settled effect; from "effect-observed" onward one of them is
  // required, so "unobserved" and "no-effect-proven" cannot pass there.
  const bool physical = f.effect == "created" || f.effect == "reused" || f.effect == "updated" || f.effect == "preserved";
  if (f.boundary == "intended")
    return f.effect == "unobserved" && f.readback == "not-run" && !f.hash && !f.started && !f.observed &&
           !f.verified && !f.converged;
  if (f.boundary == "started") {
    // Both "started" outcomes need exactly this stamp pattern. They differ in the readback
    // allowed: an unobserved effect may carry a failed or unrun readback, while "no-effect-proven"
    // needs "verified-absent".
    bool stamps = f.started && !f.observed && !f.verified && !f.converged;
    if (f.effect == "unobserved")
      return stamps && (f.readback == "not-run" || f.readback == "wrong-type" || f.readback == "identity-mismatch" ||
                        f.readback == "containment-failed" || f.readback == "conflict" || f.readback == "unavailable");
    return stamps && f.effect == "no-effect-proven" && f.readback == "verified-absent";
  }
  if (f.boundary == "effect-observed")
    return physical && f.readback == "effect-observed" && f.hash && f.started && f.observed && !f.verified &&
           !f.converged;
  if (f.boundary == "readback-verified")
    return physical && f.readback == "verified" && f.hash && f.started && f.observed && f.verified && !f.converged;
  if (f.boundary == "converged")
    return physical && f.readback == "verified" && f.hash && f.started && f.observed && f.verified && f.converged;
  return false;
}

// Checks that a child's summary status agrees with its result fields. An assigned child must have
// neither classification nor action; its readiness and outcome are not examined here.
bool child_facts_valid(std::string_view status, const std::optional<std::string>& classification,
                       const std::optional<std::string>& action, std::string_view readiness,
                       std::string_view outcome) {
  if (status == "assigned") return !classification && !action;
  // An empty optional compares unequal to any word, so a missing classification or action fails
  // here without a separate null test.
  if (status == "terminal-completed")
    return classification == "completed" && action == "none" && readiness == "ready" && outcome == "passed";
  if (status != "terminal-unresolved" || !classification || !action) return false;
  // Both words are looked up again because the pairing below compares positions, and a word that
  // is not found would give the end position instead of a real index.
  auto c = std::find(vocab::result_classification.begin(), vocab::result_classification.end(), *classification);
  auto a = std::find(vocab::next_action.begin(), vocab::next_action.end(), *action);
  if (c == vocab::result_classification.end() || a == vocab::next_action.end()) return false;
  // "completed" belongs to the terminal-completed branch alone, so an unresolved child may not
  // claim it even with a matching action.
  if (*classification == "completed") return false;
  // retryable/retry, repair-required/repair, recovery/recover, lifecycle/lifecycle-decision,
  // blocked/stop: equal positions once "completed"/"none" lead both lists.
  return c - vocab::result_classification.begin() == a - vocab::next_action.begin();
}

}  // namespace

// The 31 columns map to indexes 0 to 30 in read_attempt_row. Adding a column in the middle shifts
// every later index, and neighbouring text columns would then be swapped without a storage error.
// The text ends at the table name, leaving room for a WHERE or ORDER BY clause.
const std::string_view attempt_select_list =
    "SELECT operation_id,scope_kind,owner_type,owner_id,manuscript_channel,aggregate_operation_id,intent,"
    "trigger_kind,phase,operation_status,result_classification,next_action,original_cause_code,partial_kind,"
    "revision,previous_operation_id,root_operation_id,folder_effect,manuscript_effect,file_ref_effect,"
    "binding_effect,default_folder_file_ref_id,default_manuscript_file_ref_id,binding_id,"
    "final_verification_outcome,inspector_version,verifier_version,facts_schema_version,started_at,updated_at,"
    "terminal_at FROM manuscript_provisioning_operation_attempts";
const std::string_view claim_select_list =
    "SELECT claim_id,scope_kind,owner_type,owner_id,manuscript_channel,operation_id,claim_owner_token,"
    "claim_revision,claimed_at,last_heartbeat_at,last_progress_at,stale_observed_at,stale_observed_by_token "
    "FROM manuscript_provisioning_active_claims";
const std::string_view outbox_select_list =
    "SELECT operation_id,delivery_status,revision,delivery_attempt_count,operation_log_id,error_code,created_at,"
    "updated_at,delivered_at FROM manuscript_provisioning_audit_outbox";
// Order here differs from the order in which read_plan_row assigns fields, so match by index:
// operation_id is column 1 although it is assigned last.
const std::string_view plan_select_list =
    "SELECT plan_id, operation_id, plan_version, plan_template_kind, plan_identity_fingerprint, "
    "precondition_snapshot_hash, fingerprint_profile, owner_type, owner_id, scope_kind, manuscript_channel, intent, "
    "canonical_resource_identity_hash, canonical_placement_identity_hash, parent_shared_identity_hash, step_count, "
    "planner_version, created_at FROM manuscript_provisioning_step_plans";
const std::string_view step_select_list =
    "SELECT step_id,plan_id,operation_id,step_ordinal,step_kind,step_scope,step_version,is_required,boundary,"
    "effect_outcome,readback_outcome,observed_identity_hash,resource_record_id,effect_facts_schema_version,"
    "progress_revision,created_at,updated_at,started_at,effect_observed_at,readback_verified_at,converged_at "
    "FROM manuscript_provisioning_step_progress";
const std::string_view child_projection_select_list =
    "SELECT aggregate_operation_id,owner_type,owner_id,manuscript_channel,current_operation_id,"
    "current_operation_scope_kind,revision,child_summary_status,result_classification,next_action,"
    "default_readiness,final_verification_outcome,original_cause_code,updated_at "
    "FROM manuscript_provisioning_literature_child_states";

// The length test comes first, which also keeps back() from being called on empty text. The
// shortest accepted form has 20 bytes, such as 2024-01-01T00:00:00Z; the same instant written with
// +00:00 is refused because the final byte must be Z.
bool is_provisioning_timestamp(std::string_view text) {
  return bytes_between(text, 20, 40) && text.back() == 'Z' && core::is_rfc3339_date_time(text);
}

// Only storage classes are checked, so the status, phase and effect words in the returned attempt
// have not been compared with the vocabulary.
std::expected<ProvisioningOperationAttempt, RowError> read_attempt_row(const Statement& s) {
  ColumnReader r(s);
  // Values go in by position, so this list must follow both the member order of the record and the
  // select list. Braced initialisers are evaluated left to right, so the columns are read in
  // ascending order.
  ProvisioningOperationAttempt a{
      r.text(0),      r.text(1),      r.text(2),      r.text(3),      r.opt_text(4),  r.opt_text(5),
      r.text(6),      r.text(7),      r.text(8),      r.text(9),      r.opt_text(10), r.opt_text(11),
      r.opt_text(12), r.opt_text(13), r.integer(14),  r.opt_text(15), r.opt_text(16), r.text(17),
      r.text(18),     r.text(19),     r.text(20),     r.opt_text(21), r.opt_text(22), r.opt_text(23),
      r.text(24),     r.opt_text(25), r.opt_text(26), r.integer(27),  r.text(28),     r.text(29),
      r.opt_text(30)};
  if (auto failed = storage_error(r)) return std::unexpected(*failed);
  return a;
}

// As with attempts, timestamps and words come back unchecked; only the storage class of each
// column is verified.
std::expected<ProvisioningActiveClaim, RowError> read_claim_row(const Statement& s) {
  ColumnReader r(s);
  ProvisioningActiveClaim c{r.text(0),    r.text(1),  r.text(2),      r.text(3),     r.opt_text(4),
                            r.text(5),    r.text(6),  r.integer(7),   r.text(8),     r.text(9),
                            r.text(10),   r.opt_text(11), r.opt_text(12)};
  if (auto failed = storage_error(r)) return std::unexpected(*failed);
  return c;
}

std::expected<ProvisioningAuditOutboxEntry, RowError> read_outbox_row(const Statement& s) {
  ColumnReader r(s);
  ProvisioningAuditOutboxEntry e{r.text(0),     r.text(1), r.integer(2), r.integer(3), r.opt_text(4),
                                 r.opt_text(5), r.text(6), r.text(7),    r.opt_text(8)};
  if (auto failed = storage_error(r)) return std::unexpected(*failed);
  return e;
}

// Accepts a plan only when its hashes, creation time, ranges, words and scope combination all
// pass. Later checks rely on earlier ones, so keep the storage check first and the vocabulary
// checks ahead of scope_rule.
std::expected<ProvisioningStepPlan, RowError> read_plan_row(const Statement& s) {
  ColumnReader r(s);
  ProvisioningStepPlan p;
  p.plan_id = r.text(0);
  p.plan_version = r.integer(2);
  p.plan_template_kind = r.text(3);
  p.plan_identity_fingerprint = r.text(4);
  p.precondition_snapshot_hash = r.text(5);
  // Held in a local because the record does not keep it; it is only compared with the single
  // accepted profile at the end.
  std::string profile = r.text(6);
  p.canonical_resource_identity_hash = r.text(12);
  p.canonical_placement_identity_hash = r.text(13);
  p.parent_shared_identity_hash = r.opt_text(14);
  p.owner_type = r.text(7);
  p.owner_id = r.text(8);
  p.scope_kind = r.text(9);
  p.manuscript_channel = r.opt_text(10);
  p.intent = r.text(11);
  p.step_count = r.integer(15);
  p.planner_version = r.text(16);
  p.created_at = r.text(17);
  p.operation_id = r.text(1);
  if (auto failed = storage_error(r)) return std::unexpected(*failed);
  // Each hash travels with its column number so that a refusal names the right one. The first
  // entry spells out std::pair to fix the element type for the bare braces after it.
  for (auto [column, hash] : {std::pair{0, &p.plan_id}, {4, &p.plan_identity_fingerprint},
                              {5, &p.precondition_snapshot_hash}, {12, &p.canonical_resource_identity_hash},
                              {13, &p.canonical_placement_identity_hash}})
    if (!is_identity_hash(*hash)) return refuse(column, hash_invalid);
  if (p.parent_shared_identity_hash && !is_identity_hash(*p.parent_shared_identity_hash))
    return refuse(14, hash_invalid);
  if (!is_provisioning_timestamp(p.created_at)) return refuse(17, timestamp_invalid);
  // Several columns share this check, and a failure in any of them is reported as column 2. A
  // step_count of 32 passes and 33 does not, which fits the step ordinals 0 to 31 accepted by
  // read_step_row.
  if (p.step_count < 0 || p.step_count > 32 || p.plan_version != 1 || !bytes_between(p.owner_id, 1, 128) ||
      !bytes_between(p.planner_version, 1, 64))
    return refuse(2, facts_invalid);
  if (!in(vocab::owner_type, p.owner_type)) return refuse(7, enum_invalid);
  if (!in(vocab::scope_kind, p.scope_kind)) return refuse(9, enum_invalid);
  if (p.manuscript_channel && !in(vocab::manuscript_channel, *p.manuscript_channel)) return refuse(10, enum_invalid);
  if (!in(vocab::intent, p.intent)) return refuse(11, enum_invalid);
  // A plan without steps is accepted only for the "recover" intent. Both this and a bad scope
  // combination are reported against column 9.
  if (!scope_rule(p.scope_kind, p.owner_type, p.manuscript_channel) || (p.step_count == 0 && p.intent != "recover"))
    return refuse(9, facts_invalid);
  if (!in(vocab::plan_template_kind, p.plan_template_kind)) return refuse(3, enum_invalid);
  if (profile != vocab::fingerprint_profile) return refuse(6, enum_invalid);
  return p;
}

// Accepts one step row if its own fields are consistent. Whether its ordinal fits the plan's
// step_count, or its plan exists, is not examined here.
std::expected<ProvisioningStepProgress, RowError> read_step_row(const Statement& s) {
  ColumnReader r(s);
  ProvisioningStepProgress p;
  p.step_id = r.text(0);
  p.step_ordinal = r.integer(3);
  p.step_kind = r.text(4);
  p.step_scope = r.text(5);
  p.step_version = r.integer(6);
  // Only the value 1 is accepted below, so the flag is checked and then dropped instead of being
  // stored.
  std::int64_t required = r.integer(7);
  p.boundary = r.text(8);
  p.effect_outcome = r.text(9);
  p.readback_outcome = r.text(10);
  p.observed_identity_hash = r.opt_text(11);
  p.resource_record_id = r.opt_text(12);
  p.effect_facts_schema_version = r.integer(13);
  p.progress_revision = r.integer(14);
  p.created_at = r.text(15);
  p.updated_at = r.text(16);
  p.started_at = r.opt_text(17);
  p.effect_observed_at = r.opt_text(18);
  p.readback_verified_at = r.opt_text(19);
  p.converged_at = r.opt_text(20);
  p.plan_id = r.text(1);
  p.operation_id = r.text(2);
  if (auto failed = storage_error(r)) return std::unexpected(*failed);
  if (!is_identity_hash(p.step_id)) return refuse(0, hash_invalid);
  if (p.observed_identity_hash && !is_identity_hash(*p.observed_identity_hash)) return refuse(11, hash_invalid);
  if (!is_provisioning_timestamp(p.created_at)) return refuse(15, timestamp_invalid);
  if (!is_provisioning_timestamp(p.updated_at)) return refuse(16, timestamp_invalid);
  // The counter moves in step with the pointer list, which must keep the select order 17 to 20. A
  // malformed readback_verified_at is the third entry and is therefore reported as column 19.
  // Absent stamps are skipped but still counted.
  int column = 17;
  for (const auto* stamp : {&p.started_at, &p.effect_observed_at, &p.readback_verified_at, &p.converged_at}) {
    if (*stamp && !is_provisioning_timestamp(**stamp)) return refuse(column, timestamp_invalid);
    ++column;
  }
  if (required != 1 || p.step_ordinal < 0 || p.step_ordinal > 31 || p.step_version != 1 ||
      p.effect_facts_schema_version != 1 || p.progress_revision < 0 ||
      (p.resource_record_id && !bytes_between(*p.resource_record_id, 1, 128)))
    return refuse(7, facts_invalid);
  if (!in(vocab::step_boundary, p.boundary)) return refuse(8, enum_invalid);
  if (!in(vocab::effect_outcome, p.effect_outcome)) return refuse(9, enum_invalid);
  if (!in(vocab::readback_outcome, p.readback_outcome)) return refuse(10, enum_invalid);
  // Passes the presence of the hash and stamps, not their values, so nothing here compares the
  // times with one another. The words were checked just above, so a refusal at this point means a
  // bad combination.
  if (!step_facts_valid({p.boundary, p.effect_outcome, p.readback_outcome, p.observed_identity_hash.has_value(),
                         p.started_at.has_value(), p.effect_observed_at.has_value(),
                         p.readback_verified_at.has_value(), p.converged_at.has_value()}))
    return refuse(8, facts_invalid);
  if (!in(vocab::step_kind, p.step_kind)) return refuse(4, enum_invalid);
  if (!in(vocab::step_scope, p.step_scope)) return refuse(5, enum_invalid);
  return p;
}

// Accepts a literature child's current state only if its words are known and its summary status
// agrees with its result fields.
std::expected<LiteratureChildProjection, RowError> read_child_projection_row(const Statement& s) {
  ColumnReader r(s);
  LiteratureChildProjection c;
  c.owner_type = r.text(1);
  c.owner_id = r.text(2);
  c.manuscript_channel = r.text(3);
  c.current_operation_scope_kind = r.text(5);
  c.revision = r.integer(6);
  c.child_summary_status = r.text(7);
  c.result_classification = r.opt_text(8);
  c.next_action = r.opt_text(9);
  c.default_readiness = r.text(10);
  c.final_verification_outcome = r.text(11);
  c.original_cause_code = r.opt_text(12);
  c.updated_at = r.text(13);
  c.aggregate_operation_id = r.text(0);
  c.current_operation_id = r.text(4);
  if (auto failed = storage_error(r)) return std::unexpected(*failed);
  if (!is_provisioning_timestamp(c.updated_at)) return refuse(13, timestamp_invalid);
  if (!in(vocab::owner_type, c.owner_type)) return refuse(1, enum_invalid);
  if (!in(vocab::manuscript_channel, c.manuscript_channel)) return refuse(3, enum_invalid);
  // Uses a vocabulary specific to children rather than the general scope_kind list that plans are
  // checked against.
  if (!in(vocab::literature_child_scope_kind, c.current_operation_scope_kind)) return refuse(5, enum_invalid);
  if (!in(vocab::literature_child_summary_status, c.child_summary_status)) return refuse(7, enum_invalid);
  if (c.result_classification && !in(vocab::result_classification, *c.result_classification))
    return refuse(8, enum_invalid);
  if (c.next_action && !in(vocab::next_action, *c.next_action)) return refuse(9, enum_invalid);
  if (!in(vocab::default_readiness, c.default_readiness)) return refuse(10, enum_invalid);
  if (!in(vocab::final_verification_outcome, c.final_verification_outcome)) return refuse(11, enum_invalid);
  // "primary" and other owner types can pass the vocabulary checks above but are refused here,
  // since these rows describe literature channels only. A null cause code is fine, an empty one is
  // not. All of these failures are reported as column 7.
  if (c.revision < 0 || c.manuscript_channel == "primary" || c.owner_type != "literature" ||
      !bytes_between(c.owner_id, 1, 128) || (c.original_cause_code && !bytes_between(*c.original_cause_code, 1, 128)) ||
      !child_facts_valid(c.child_summary_status, c.result_classification, c.next_action, c.default_readiness,
                         c.final_verification_outcome))
    return refuse(7, facts_invalid);
  return c;
}

// The message is the label plus a fixed phrase, so a label of "read plan" gives "read plan:
// bounded SQLite operation failure". No SQLite error text or code is included.
ProvisioningOperationError provisioning_database_error(std::string_view label) {
  return {std::string(label) + ": bounded SQLite operation failure", std::nullopt, std::nullopt,
          std::string(provisioning_database_error_code)};
}

// The code comes first in the parameters but last in the returned error. Both parameters are
// string views, so swapped arguments would still compile.
ProvisioningOperationError provisioning_error(std::string_view code, std::string_view message) {
  return {std::string(message), std::nullopt, std::nullopt, std::string(code)};
}

}  // namespace db::provisioning

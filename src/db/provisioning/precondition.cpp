/*
 * Builds a hashed snapshot of the database state on which a provisioning attempt is about to rest.
 * The capture reads the owner, file refs, bindings, managed root and earlier attempt, encodes them
 * and hashes the bytes; the verification then ties that capture to one operation, scope, intent
 * and process. The earlier attempt is either the one open end of the scope's history or a named
 * predecessor that must meet the rules of its intent. Values of an unexpected column type are
 * errors and are not converted. The reads agree with each other only if the caller holds a
 * transaction around them.
 */
#include "db/provisioning/precondition.h"

#include <sqlite3.h>

#include "authorities/save_as_target.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "db/column_reader.h"
#include "db/managed_root_setting.h"
#include "db/provisioning/repository.h"
#include "db/provisioning/row_steps.h"
#include "provisioning/identity/contracts.h"
#include "provisioning/identity/plan_identity.h"

namespace db::provisioning {
namespace {

using pid::ProvisioningFailureKind;
using Kind = ProvisioningFailureKind;

std::unexpected<Kind> fail(Kind kind) { return std::unexpected(kind); }

// Yields SQL NULL for a scope without a channel, which the prior attempt query has to test with IS
// NULL.
Value precondition_channel_value(const pid::ProvisioningScope& scope) {
  auto word = pid::channel_word(scope.manuscript_channel);
  return word ? Value(std::string(*word)) : Value(nullptr);
}

// Compares the stored words with the words of the enums. An absent channel equals only an absent
// one, so an aggregate attempt does not match a channel scope of the same literature.
bool same_scope(const ProvisioningOperationAttempt& a, const pid::ProvisioningScope& scope) {
  auto channel = pid::channel_word(scope.manuscript_channel);
  return a.owner_type == pid::word(scope.owner_type) && a.owner_id == scope.owner_id &&
         a.scope_kind == pid::word(scope.scope_kind) &&
         a.manuscript_channel == (channel ? std::optional<std::string>(std::string(*channel)) : std::nullopt);
}

struct OwnerStatement {
  std::string_view sql;
  // Its length is also the index of the deleted_at column, so it must have one entry for each
  // column before that one.
  std::vector<bool> optional;  // one per identity part
};

// In each statement the identity columns come first and deleted_at last. The column order becomes
// the order of identity_parts in the snapshot, so reordering a SELECT changes what is hashed.
std::optional<OwnerStatement> owner_statement(pid::OwnerType type) {
  using O = pid::OwnerType;
  switch (type) {
    case O::experiment:
      return OwnerStatement{"SELECT project_id,task_id,deleted_at FROM experiments WHERE id=?1", {false, true}};
    case O::experiment_run:
      return OwnerStatement{
          "SELECT experiment_id,project_id,route_id,task_id,deleted_at FROM experiment_runs WHERE id=?1",
          {false, true, true, true}};
    case O::literature:
      return OwnerStatement{"SELECT primary_project_id,deleted_at FROM literatures WHERE id=?1", {true}};
    // There is no row to read for this type; the reader then returns an empty owner without a
    // query, and the capture goes on.
    case O::review:
      return std::nullopt;
    // Seven identity columns precede deleted_at. The source type and source id are required, while
    // the route, task, experiment and run may be NULL.
    case O::result_item:
      return OwnerStatement{
          "SELECT project_id,route_id,task_id,experiment_id,experiment_run_id, source_type,source_id,deleted_at "
          "FROM result_items WHERE id=?1",
          {false, true, true, true, true, false, false}};
    case O::finding:
      return OwnerStatement{"SELECT project_id,route_id,task_id,experiment_id,deleted_at FROM findings WHERE id=?1",
                            {false, true, true, true}};
    case O::output_candidate:
      return OwnerStatement{"SELECT project_id,route_id,task_id,deleted_at FROM output_candidates WHERE id=?1",
                            {false, true, true}};
    case O::output_gap:
      return OwnerStatement{
          "SELECT project_id,related_task_id,related_route_node_id,deleted_at FROM output_gaps WHERE id=?1",
          {false, true, true}};
    case O::research_output:
      return OwnerStatement{"SELECT project_id,task_id,experiment_id,deleted_at FROM outputs WHERE id=?1",
                            {false, true, true}};
  }
  return std::nullopt;
}

// A column that must hold text, or an optional one (NULL gives the empty text).
std::optional<std::string> text_column(const Statement& s, int i, bool optional) {
  // The type is asked before the text because fetching text can make SQLite convert the value. An
  // integer in a text column is thus refused and not returned as digits.
  int type = s.column_type(i);
  if (type == SQLITE_NULL && optional) return std::string();
  if (type != SQLITE_TEXT) return std::nullopt;
  return s.column_text(i);
}

// Has three outcomes besides read errors: an empty optional when the owner type has no statement,
// durable_not_found when the row is missing, and otherwise the owner, whose deleted flag is left
// for the caller to judge.
std::expected<std::optional<pid::PreconditionOwner>, Kind> read_precondition_owner_row(
    Connection& conn, const pid::ProvisioningScope& scope) {
  auto statement = owner_statement(scope.owner_type);
  if (!statement) return std::optional<pid::PreconditionOwner>();
  auto stmt = conn.prepare(statement->sql);
  if (!stmt || !stmt->bind(1, scope.owner_id)) return fail(Kind::durable_repository_unavailable);
  auto has_row = stmt->step();
  if (!has_row) return fail(Kind::durable_repository_unavailable);
  if (!*has_row) return fail(Kind::durable_not_found);
  pid::PreconditionOwner owner{scope.owner_id, {}, false, scope.owner_type};
  int i = 0;
  // After the loop, i points at deleted_at: for an experiment two parts are read from columns 0
  // and 1, leaving i at 2.
  for (bool optional : statement->optional) {
    auto part = text_column(*stmt, i++, optional);
    if (!part) return fail(Kind::durable_repository_unavailable);
    owner.identity_parts.push_back(std::move(*part));
  }
  // A bad flag column shows up in error(), so that must be checked after the read and before the
  // owner is used.
  ColumnReader columns(*stmt);
  owner.deleted = columns.deleted_flag(i);
  if (columns.error()) return fail(Kind::durable_repository_unavailable);
  return owner;
}

// Every row of `sql` bound to the scope (owner type, owner id, whether every channel counts as
// for a literature aggregate, and the channel), through `reader`.
template <class Reader>
std::expected<std::vector<RowRecord<Reader>>, Kind> scope_rows(Connection& conn, std::string_view sql,
                                                               const pid::ProvisioningScope& scope, Reader reader) {
  // ?3 is 1 for an aggregate and makes the channel test irrelevant; otherwise it is 0 and only
  // rows of the bound channel match.
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->bind_all({std::string(pid::word(scope.owner_type)), scope.owner_id,
                                std::int64_t{scope.scope_kind == pid::ScopeKind::literature_aggregate},
                                precondition_channel_value(scope)}))
    return fail(Kind::durable_repository_unavailable);
  return all_rows(*stmt, reader, Kind::durable_repository_unavailable, Kind::durable_repository_unavailable);
}

// Deleted rows are selected as well, with their flag. The ordering by role and id gives the
// snapshot a fixed row order, so the hash does not depend on how SQLite happens to walk the table.
constexpr std::string_view file_refs_sql =
    "SELECT file_role,id,manuscript_channel,resource_kind,location_mode, path_identity_key,schema_version,"
    "deleted_at FROM file_refs WHERE owner_type=?1 AND owner_id=?2 AND file_role IN ('defaultFolder','manuscript') "
    "AND (?3=1 OR manuscript_channel=?4) ORDER BY file_role,id";

std::expected<pid::PreconditionFileRef, Kind> file_ref_row(const Statement& stmt) {
  pid::PreconditionFileRef ref;
  // The order must follow the first six columns of file_refs_sql, because the loop pairs them by
  // index.
  std::string* texts[] = {&ref.file_role, &ref.id, &ref.manuscript_channel, &ref.resource_kind, &ref.location_mode,
                          &ref.path_identity_key};
  for (int i = 0; i < 6; ++i) {
    auto t = text_column(stmt, i, false);
    if (!t) return fail(Kind::durable_repository_unavailable);
    *texts[i] = std::move(*t);
  }
  // The type test comes first since SQLite would turn text or NULL into a number when asked for an
  // integer.
  if (stmt.column_type(6) != SQLITE_INTEGER) return fail(Kind::durable_repository_unavailable);
  ref.schema_version = stmt.column_int(6);
  ColumnReader columns(stmt);
  ref.deleted = columns.deleted_flag(7);
  if (columns.error()) return fail(Kind::durable_repository_unavailable);
  return ref;
}

// Returns deleted bindings too; whether they stop the capture is decided there and not in the
// query.
constexpr std::string_view bindings_sql =
    "SELECT id,manuscript_channel,default_folder_file_ref_id, default_manuscript_file_ref_id,current_file_ref_id,"
    "schema_version,deleted_at FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2 AND (?3=1 OR "
    "manuscript_channel=?4) ORDER BY manuscript_channel,id";

// Reads the columns by position: id and channel at 0 and 1, the three file ref ids at 2 to 4, the
// schema version at 5 and the deleted flag at 6.
std::expected<pid::PreconditionBinding, Kind> binding_row(const Statement& stmt) {
  auto id = text_column(stmt, 0, false);
  auto channel = text_column(stmt, 1, false);
  if (!id || !channel || stmt.column_type(5) != SQLITE_INTEGER) return fail(Kind::durable_repository_unavailable);
  ColumnReader columns(stmt);
  pid::PreconditionBinding b{*id, *channel, std::nullopt, std::nullopt, std::nullopt, stmt.column_int(5),
                             columns.deleted_flag(6)};
  if (columns.error()) return fail(Kind::durable_repository_unavailable);
  std::optional<std::string>* refs[] = {&b.default_folder_file_ref_id, &b.default_manuscript_file_ref_id,
                                        &b.current_file_ref_id};
  // A NULL reference stays absent, unlike an optional owner part, which becomes empty text. Any
  // other type than text fails the whole read.
  for (int i = 0; i < 3; ++i) {
    int type = stmt.column_type(2 + i);
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_TEXT) return fail(Kind::durable_repository_unavailable);
    *refs[i] = stmt.column_text(2 + i);
  }
  return b;
}

// An unset managed root is a valid state and gives an empty optional, which differs from a setting
// that could not be read.
std::expected<std::optional<pid::PreconditionManagedRoot>, Kind> read_precondition_managed_root_row(Connection& conn) {
  auto setting = read_managed_root_setting(conn);
  if (!setting) return fail(Kind::durable_repository_unavailable);
  if (!*setting) return std::optional<pid::PreconditionManagedRoot>();
  auto& s = **setting;
  return pid::PreconditionManagedRoot{std::move(s.id), std::move(s.configured_root), s.schema_version, s.deleted};
}

// Checks the form of an identity without touching the database. A retry or repair must name a
// predecessor, a create_default must not, and a recover may do either.
bool identity_valid(const ProvisioningAttemptIdentity& id) {
  using pid::Intent;
  if (pid::check_provisioning_owner_scope(id.scope) != pid::OwnerScopeCheck::valid) return false;
  if (id.operation_id.empty() || id.operation_id.size() > 128) return false;
  if (id.predecessor_operation_id) {
    // An operation cannot follow itself, as that would make the chain a loop.
    if (*id.predecessor_operation_id == id.operation_id || id.intent == Intent::create_default) return false;
  } else if (id.intent == Intent::retry || id.intent == Intent::repair) {
    return false;
  }
  return true;
}

// Turns a repository error into a failure kind but keeps a missing attempt as an empty optional,
// so each caller picks the kind for that case.
std::expected<std::optional<ProvisioningOperationAttempt>, Kind> read_attempt_kind(Connection& conn,
                                                                                  std::string_view operation_id) {
  auto attempt = read_provisioning_attempt(conn, operation_id);
  if (!attempt) return fail(Kind::durable_repository_unavailable);
  return std::move(*attempt);
}

}  // namespace

// An attempt without a stored root counts as its own root, so the summary of the first attempt in
// a chain names its own operation id twice.
pid::DurableAttemptSummary summarize_provisioning_attempt(const ProvisioningOperationAttempt& a) {
  return {a.operation_id, a.root_operation_id.value_or(a.operation_id), a.phase, a.operation_status,
          a.final_verification_outcome, a.result_classification, a.next_action, a.revision};
}

// Keeps the order of the given steps. The outcome details go in as digests, each computed together
// with the boundary or readback they belong to.
std::vector<pid::DurableStepSummary> summarize_provisioning_steps(const std::vector<ProvisioningStepProgress>& steps) {
  std::vector<pid::DurableStepSummary> out;
  out.reserve(steps.size());
  for (const auto& s : steps)
    out.push_back({s.step_id, s.step_kind, s.step_scope, s.boundary,
                   pid::step_effect_digest(s.boundary, s.effect_outcome, s.resource_record_id),
                   pid::step_readback_digest(s.readback_outcome, s.observed_identity_hash), s.step_ordinal,
                   s.progress_revision});
  return out;
}

// The new operation is left out of the count, so the answer is the same before and after its own
// row has been inserted. That lets a check made before the write be repeated afterwards.
std::expected<bool, Kind> predecessor_has_no_other_child(Connection& conn, std::string_view predecessor_id,
                                                        std::string_view new_operation_id) {
  auto count = conn.query_int(
      "SELECT COUNT(*) FROM manuscript_provisioning_operation_attempts WHERE previous_operation_id=?1 AND "
      "operation_id<>?2",
      {std::string(predecessor_id), std::string(new_operation_id)});
  if (!count) return fail(Kind::durable_repository_unavailable);
  return *count == 0;
}

// Loads the attempt that a retry or repair continues and proves that it may be continued: same
// scope, finished, asking for the expected action, not already followed by another attempt, and
// with at least one step.
std::expected<ChainedPredecessor, Kind> read_chained_predecessor(Connection& conn,
                                                                 const ProvisioningAttemptIdentity& identity,
                                                                 std::string_view expected_next_action,
                                                                 bool accept_recover) {
  if (!identity.predecessor_operation_id) return fail(Kind::durable_invalid_operation_state);
  auto attempt = read_attempt_kind(conn, *identity.predecessor_operation_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return fail(Kind::durable_not_found);
  const auto& a = **attempt;
  if (!same_scope(a, identity.scope)) return fail(Kind::durable_invalid_operation_state);
  // Normally the stored next action must equal the expected one. With accept_recover, a repair may
  // also follow an attempt that asks for "recover", but only in status terminal-recovery-required;
  // a retry of that same attempt is still refused.
  bool action_ok = a.next_action == std::string(expected_next_action) ||
                   (accept_recover && expected_next_action == "repair" && a.next_action == "recover" &&
                    a.operation_status == "terminal-recovery-required");
  if (!action_ok || a.operation_status == "active") return fail(Kind::durable_invalid_operation_state);
  auto only = predecessor_has_no_other_child(conn, a.operation_id, identity.operation_id);
  if (!only) return std::unexpected(only.error());
  // A second follower would fork the chain, so this is a conflict between operations and not a bad
  // state of the predecessor.
  if (!*only) return fail(Kind::durable_identity_conflict);
  auto steps = list_provisioning_attempt_steps(conn, a.operation_id);
  if (!steps) return fail(Kind::durable_repository_unavailable);
  if (steps->empty()) return fail(Kind::durable_invalid_operation_state);
  // Here a refers into attempt, so the move has to come after its last use.
  return ChainedPredecessor{std::move(**attempt), std::move(*steps)};
}

// Takes one of three paths: without a predecessor it looks for the scope's current leaf, a retry
// or repair goes through read_chained_predecessor, and a recover applies its own stricter test.
std::expected<ProvisioningPriorAttemptState, Kind> read_provisioning_prior_attempt_state(
    Connection& conn, const ProvisioningAttemptIdentity& identity) {
  using pid::Intent;
  const auto& scope = identity.scope;
  if (!identity.predecessor_operation_id) {
    // A leaf is an attempt that no other attempt names as its previous one; the new operation
    // counts neither as a candidate nor as a child. The channel needs the IS NULL branch because
    // an equality with NULL is never true. Two rows are enough to tell one leaf from several,
    // hence the limit.
    auto stmt = conn.prepare(
        "SELECT operation_id FROM manuscript_provisioning_operation_attempts AS candidate WHERE owner_type=?1 AND "
        "owner_id=?2 AND scope_kind=?3 AND ((?4 IS NULL AND manuscript_channel IS NULL) OR manuscript_channel=?4) AND "
        "operation_id<>?5 AND NOT EXISTS (SELECT 1 FROM manuscript_provisioning_operation_attempts AS child WHERE "
        "child.previous_operation_id=candidate.operation_id AND child.operation_id<>?5) ORDER BY started_at "
        "DESC,operation_id LIMIT 2");
    if (!stmt || !stmt->bind_all({std::string(pid::word(scope.owner_type)), scope.owner_id,
                                  std::string(pid::word(scope.scope_kind)), precondition_channel_value(scope),
                                  identity.operation_id}))
      return fail(Kind::durable_repository_unavailable);
    std::vector<std::string> leaves;
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return fail(Kind::durable_repository_unavailable);
      if (!*has_row) break;
      if (stmt->column_type(0) != SQLITE_TEXT) return fail(Kind::durable_repository_unavailable);
      leaves.push_back(stmt->column_text(0));
    }
    // With two leaves, say two separate roots in the same scope, it is undecided which one is
    // current, so the capture stops instead of taking the newer one.
    if (leaves.size() > 1) return fail(Kind::durable_identity_conflict);
    // No earlier attempt is a normal start: predecessor, leaf and steps all stay empty.
    if (leaves.empty()) return ProvisioningPriorAttemptState{};
    auto leaf = read_attempt_kind(conn, leaves[0]);
    if (!leaf) return std::unexpected(leaf.error());
    if (!*leaf) return fail(Kind::durable_not_found);
    // The leaf is recorded only as the current state. This operation does not continue it, so
    // there is no predecessor and its steps are not loaded.
    return ProvisioningPriorAttemptState{std::nullopt, summarize_provisioning_attempt(**leaf), {}};
  }
  // identity_valid refuses this too, but this function can be called without going through the
  // capture.
  if (identity.intent == Intent::create_default) return fail(Kind::durable_invalid_operation_state);
  if (identity.intent == Intent::retry || identity.intent == Intent::repair) {
    // The last argument is true only for a repair, which is what lets it follow an attempt that
    // asks for recovery.
    auto predecessor = read_chained_predecessor(conn, identity, pid::word(identity.intent == Intent::retry
                                                                              ? pid::Intent::retry
                                                                              : pid::Intent::repair),
                                                identity.intent == Intent::repair);
    if (!predecessor) return std::unexpected(predecessor.error());
    auto summary = summarize_provisioning_attempt(predecessor->attempt);
    // The predecessor was shown to have no other follower, so it is the current leaf as well and
    // one summary fills both places.
    return ProvisioningPriorAttemptState{summary, summary, summarize_provisioning_steps(predecessor->steps)};
  }
  // recover
  auto attempt = read_attempt_kind(conn, *identity.predecessor_operation_id);
  if (!attempt) return std::unexpected(attempt.error());
  if (!*attempt) return fail(Kind::durable_not_found);
  const auto& a = **attempt;
  // A recover with a predecessor starts from success: the earlier attempt must be completed,
  // verified as passed and ask for nothing further. A failed attempt is refused here and belongs
  // to retry or repair.
  if (!same_scope(a, scope) || a.operation_status != "terminal-completed" || a.result_classification != "completed" ||
      a.next_action != "none" || a.final_verification_outcome != "passed")
    return fail(Kind::durable_invalid_operation_state);
  auto only = predecessor_has_no_other_child(conn, a.operation_id, identity.operation_id);
  if (!only) return std::unexpected(only.error());
  // Another follower is reported as an invalid state here, where the retry and repair path reports
  // an identity conflict.
  if (!*only) return fail(Kind::durable_invalid_operation_state);
  auto steps = list_provisioning_attempt_steps(conn, a.operation_id);
  if (!steps) return fail(Kind::durable_repository_unavailable);
  auto summary = summarize_provisioning_attempt(a);
  return ProvisioningPriorAttemptState{summary, summary, summarize_provisioning_steps(*steps)};
}

// Reads first and assembles last, so an error at any point returns no partial capture. With
// allow_deleted_rows, deleted rows are recorded with their flag instead of ending the call.
std::expected<DurablePreconditionCapture, Kind> capture_provisioning_durable_precondition(
    Connection& conn, const ProvisioningAttemptIdentity& identity, bool allow_deleted_rows) {
  if (!identity_valid(identity)) return fail(Kind::durable_invalid_operation_state);
  auto owner = read_precondition_owner_row(conn, identity.scope);
  if (!owner) return std::unexpected(owner.error());
  // The first test covers owner types that have no row to read, for which there is no flag to look
  // at.
  if (*owner && (*owner)->deleted && !allow_deleted_rows) return fail(Kind::durable_invalid_operation_state);
  auto refs = scope_rows(conn, file_refs_sql, identity.scope, file_ref_row);
  if (!refs) return std::unexpected(refs.error());
  auto bindings = scope_rows(conn, bindings_sql, identity.scope, binding_row);
  if (!bindings) return std::unexpected(bindings.error());
  auto root = read_precondition_managed_root_row(conn);
  if (!root) return std::unexpected(root.error());
  // Covers bindings and the managed root. Deleted file refs do not stop the capture in either
  // mode; their flag goes into the snapshot.
  if (!allow_deleted_rows) {
    for (const auto& b : *bindings)
      if (b.deleted) return fail(Kind::durable_invalid_operation_state);
    if (*root && (*root)->deleted) return fail(Kind::durable_invalid_operation_state);
  }
  auto prior = read_provisioning_prior_attempt_state(conn, identity);
  if (!prior) return std::unexpected(prior.error());

  DurablePreconditionCapture capture;
  auto& s = capture.snapshot;
  s.scope = identity.scope;
  s.file_refs = std::move(*refs);
  s.prior_steps = std::move(prior->prior_steps);
  s.owner = std::move(*owner);
  // Without any rows the field stays absent and is not set to an empty list.
  if (!bindings->empty()) s.bindings = std::move(*bindings);
  s.managed_root = std::move(*root);
  s.predecessor = std::move(prior->predecessor);
  s.current_leaf = std::move(prior->current_leaf);
  s.intent = identity.intent;
  // All snapshot fields must be set by now, since the hash covers just these bytes.
  auto bytes = pid::encode_durable_precondition_snapshot(s);
  if (!bytes) return fail(Kind::durable_internal_failure);
  auto generation = authorities::observation_process_generation();
  auto capture_id = core::new_uuid_v4();
  if (!generation || !capture_id) return fail(Kind::durable_internal_failure);
  // The operation id, process generation and capture id stay outside the encoded snapshot and so
  // do not affect the hash. They are kept beside it for the verification to compare.
  capture.operation_id = identity.operation_id;
  capture.scope = identity.scope;
  // The hash is taken before the next line moves the bytes away; swapping the two would hash a
  // moved-from string.
  capture.snapshot_hash = core::sha256_hex_lower(*bytes);
  capture.canonical_json = std::move(*bytes);
  capture.domain = std::string(pid::precondition_domain);
  capture.version = 1;
  capture.process_generation = std::move(*generation);
  capture.capture_id = std::move(*capture_id);
  capture.intent = identity.intent;
  return capture;
}

// Ties a capture to the operation that is about to use it and returns the hash stored in it. It
// compares the labels around the snapshot and does not read the database again.
std::expected<std::string, Kind> verify_durable_precondition_capture(const DurablePreconditionCapture& c,
                                                                    std::string_view operation_id,
                                                                    const pid::ProvisioningScope& scope,
                                                                    pid::Intent intent) {
  // Asked anew and compared with the stored value, so a capture made under another process
  // generation is refused.
  auto generation = authorities::observation_process_generation();
  // generation is tested before it is dereferenced, so a failed lookup counts as a mismatch. The
  // scope is compared field by field: a capture for one channel does not serve another channel of
  // the same owner.
  bool ok = c.domain == pid::precondition_domain && c.version == 1 && generation &&
            c.process_generation == *generation && c.operation_id == operation_id && c.intent == intent &&
            c.scope.owner_type == scope.owner_type && c.scope.owner_id == scope.owner_id &&
            c.scope.scope_kind == scope.scope_kind && c.scope.manuscript_channel == scope.manuscript_channel &&
            c.capture_id != "00000000-0000-0000-0000-000000000000";
  // Every mismatch gives the same kind, so the caller learns that the capture does not fit but not
  // which field differed.
  if (!ok) return fail(Kind::durable_identity_conflict);
  return c.snapshot_hash;
}

}  // namespace db::provisioning

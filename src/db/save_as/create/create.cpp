/*
 * Admits a new save-as operation into the database, or says why it can't. The proposed record is
 * first checked without the database against the one allowed starting state. Then, inside a single
 * write transaction, two guards look for an earlier operation that still holds the same source,
 * the row is inserted, and it is read back before the commit. Refusals come in three kinds:
 * invalid input, an identity held by another operation, and a lost response when the database
 * fails to answer.
 */
#include "db/save_as/create/create.h"

#include <sqlite3.h>

#include "core/time.h"
#include "db/save_as/create/values.h"
#include "db/save_as/create/record/row.h"

namespace db::save_as {
namespace {

using Rejected = std::unexpected<SaveAsAuthorityRejection>;
// Sent as the expected value when a creation intent is refused, next to the actual state of the
// record. A change to the stage or states that is_canonical_intent demands has to be repeated
// here.
constexpr std::string_view canonical_state = "pre_d1_claimed/not_started/not_started/not_required@0";

// A new record must carry its claim token and claiming process, an operation generation of at
// least 1 and a well-formed snapshot hash. Revisions and observation counters start at 0, and
// whatever later steps produce, such as D1 proof, the target reference, fence token or terminal
// time, must still be absent.
bool is_canonical_intent(const SaveAsOperationRecord& p) {
  return p.revision == 0 && p.commit_fence_revision == 0 && p.operation_generation > 0 &&
         !p.producer_process_generation.empty() && p.stage == SaveAsOperationStage::pre_d1_claimed &&
         p.d1_commit_state == SaveAsCommitState::not_started && p.d2_commit_state == SaveAsCommitState::not_started &&
         p.reconciliation_state == SaveAsReconciliationState::not_required && !p.blocking_code && p.claim_token &&
         p.claim_revision == 0 && p.claim_process_generation && p.observation_generation == 0 &&
         p.observation_revision == 0 && is_lower_hex_64(p.snapshot_sha256) && !p.d1_physical_identity_hash &&
         !p.d1_readback_sha256 && !p.d1_readback_revision && !p.d1_byte_length && !p.d1_proof_generation &&
         !p.target_file_ref_id && !p.d2_readback_revision && !p.containment_fence_token &&
         !p.reconciliation_result_code && !p.reconciliation_resolved_at && !p.terminal_at;
}

// No expected value is given; `actual` carries the id of the operation that holds the identity, if
// it is known.
SaveAsAuthorityRejection identity_conflict(std::string_view code, std::string_view reason, std::optional<std::string> actual) {
  return build_save_as_rejection("conflict", code, reason, "identity", std::nullopt, std::move(actual), false);
}

SaveAsAuthorityRejection input_invalid(std::string_view reason, std::string_view field_class,
                                       std::optional<std::string> expected = std::nullopt,
                                       std::optional<std::string> actual = std::nullopt) {
  auto r = build_save_as_rejection("validation", "SAVE_AS_J0_INPUT_INVALID", reason, field_class, std::move(expected),
                                   std::move(actual), false);
  // Turns the reread request off: this refusal concerns the submitted record, so reading the
  // stored operation again would not help the caller.
  r.must_reread = false;
  return r;
}

// The first operation id a guard query finds, nullopt for none.
std::expected<std::optional<std::string>, DbError> first_id(Connection& conn, std::string_view sql,
                                                            const std::vector<Value>& params) {
  // No row means that the guard found nothing. A row whose value is not text, NULL included, is an
  // error, so a damaged id can't pass for a free source.
  auto v = conn.query_value(sql, params);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  if (auto* s = std::get_if<std::string>(&**v)) return std::optional(*s);
  return std::unexpected(DbError{SQLITE_MISMATCH, "operation id is not text"});
}

// Primary key or the active-target unique index: someone else holds the identity.
bool is_identity_conflict(const DbError& e) {
  // These are SQLite's extended result codes. Other constraint failures, such as CHECK or NOT
  // NULL, do not count as identity conflicts.
  return e.code == SQLITE_CONSTRAINT_PRIMARYKEY || e.code == SQLITE_CONSTRAINT_UNIQUE;
}

}  // namespace

// Needs no connection. The operation id is checked first and has a rejection of its own, so the
// state comparison runs only for a well-formed id.
std::optional<SaveAsAuthorityRejection> check_save_as_creation_intent(const SaveAsOperationRecord& p) {
  if (!is_canonical_operation_id(p.operation_id)) return operation_id_rejection();
  if (!is_canonical_intent(p))
    return input_invalid("create intent is not the exact canonical pre_d1_claimed composite state", "state",
                         std::string(canonical_state), format_save_as_composite_state(p));
  return std::nullopt;
}

// Takes the record by value because its timestamps are replaced before it is stored.
std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> create_save_as_operation(
    Connection& conn, SaveAsOperationRecord p, const core::WallClock& clock) {
  if (auto refused = check_save_as_creation_intent(p)) return Rejected(*refused);
  // Timestamps sent by the caller are overwritten, and both start out equal. If the clock can't be
  // read, the Unix epoch is used and creation goes on.
  p.created_at = p.updated_at = core::format_iso8601_ms(clock.now_unix_ms().value_or(0));
  // The write lock is taken before the guards run. Otherwise another connection could add a
  // conflicting operation between a guard's query and the insert.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return Rejected(build_save_as_response_loss_rejection("could not begin J0 create transaction"));

  // This guard compares file references only, so a source without one skips it. The guard further
  // down can also match by path identity.
  if (p.source_file_ref_id) {
    auto found = first_id(conn,
                          "SELECT operation_id FROM manuscript_save_as_operations WHERE owner_type=?1 AND owner_id=?2 "
                          "AND channel=?3 AND source_file_ref_id=?4 AND stage IN ('d2_commit_unknown', "
                          "'d2_reconciliation_contained', 'd2_reconciliation_conflict') "
                          "ORDER BY updated_at, operation_id COLLATE BINARY LIMIT 1",
                          {p.owner_type, p.owner_id, p.channel, *p.source_file_ref_id});
    if (!found) return Rejected(build_save_as_response_loss_rejection("could not inspect unresolved D2 source guard"));
    if (*found)
      return Rejected(identity_conflict("D2_UNKNOWN_SOURCE_UNRESOLVED", "source FileRef already has an unresolved bare D2 operation",
                               **found));
  }

  // SQLite can't prepare a query that names a missing table, so the presence of both tables is
  // checked first. A count of 0 or 1 skips the guard and lets creation continue.
  auto tables = conn.query_int(
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('manuscript_save_as_finalizations', "
      "'manuscript_save_as_candidate_custody')");
  if (!tables) return Rejected(build_save_as_response_loss_rejection("could not inspect containment authority"));
  if (*tables == 2) {
    // Only a stale operation whose presentation completed freezes its source: an operation
    // blocked before any finalization row leaves the source free.
    auto found = first_id(
        conn,
        "SELECT operation.operation_id FROM manuscript_save_as_operations AS operation "
        "LEFT JOIN manuscript_save_as_finalizations AS finalization ON finalization.operation_id = operation.operation_id "
        "JOIN manuscript_save_as_candidate_custody AS custody ON custody.operation_id = operation.operation_id "
        "WHERE operation.owner_type=?1 AND operation.owner_id=?2 AND operation.channel=?3 "
        "AND ((?4 IS NOT NULL AND operation.source_file_ref_id=?4) OR operation.source_path_identity_key=?5) "
        "AND operation.stage='reconciliation_blocked' AND operation.reconciliation_state='blocked' "
        "AND custody.current_custody_authority='resolved' AND custody.custody_state='process_generation_retired' "
        "AND operation.blocking_code='SAVE_AS_OPERATION_STALE' "
        "AND finalization.finalization_state='presentation_completed' "
        "ORDER BY operation.updated_at, operation.operation_id COLLATE BINARY LIMIT 1",
        {p.owner_type, p.owner_id, p.channel, value_or_null(p.source_file_ref_id), p.source_path_identity_key});
    // A failed guard query refuses the creation instead of treating the source as free. A match
    // may come from the file reference or, with a null or different reference, from the source
    // path key within the same owner and channel.
    if (!found) return Rejected(build_save_as_response_loss_rejection("could not inspect interrupted source guard"));
    if (*found)
      return Rejected(identity_conflict("SAVE_AS_J0_CLAIM_CONFLICT",
                               "source FileRef is frozen by an interrupted Save As operation pending explicit "
                               "reconciliation",
                               **found));
  }

  // The values must keep the order of save_as_operation_columns. Three columns are literals
  // without a parameter: both revisions are 0, and the blocking code is NULL between ?34 and ?35.
  // A new column therefore needs a change to the column list, the placeholders and the bound
  // values together.
  auto inserted = conn.execute(
      "INSERT INTO manuscript_save_as_operations (" + save_as_operation_columns() +
          ") VALUES (?1,0,0,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,"
          "?26,?27,?28,?29,?30,?31,?32,?33,?34,NULL,?35,?36,?37,?38,?39,?40,?41,?42)",
      {p.operation_id,
       p.operation_generation,
       p.producer_process_generation,
       p.owner_type,
       p.owner_id,
       p.channel,
       p.source_window_role,
       value_or_null(p.source_file_ref_id),
       p.source_path_identity_key,
       p.source_revision,
       p.source_runtime_generation,
       p.snapshot_sha256,
       p.snapshot_byte_length,
       p.encoding_contract_version,
       p.newline_contract_version,
       p.target_display_path,
       p.target_path_identity_key,
       p.target_location_mode,
       p.target_parent_path_identity_key,
       p.target_parent_physical_identity_hash,
       value_or_null(p.d1_physical_identity_hash),
       value_or_null(p.d1_readback_sha256),
       value_or_null(p.d1_readback_revision),
       value_or_null(p.d1_byte_length),
       value_or_null(p.d1_proof_generation),
       value_or_null(p.target_file_ref_id),
       value_or_null(p.d2_readback_revision),
       value_or_null(p.containment_fence_token),
       value_or_null(p.reconciliation_result_code),
       value_or_null(p.reconciliation_resolved_at),
       std::string(text_of(p.stage)),
       std::string(text_of(p.d1_commit_state)),
       std::string(text_of(p.d2_commit_state)),
       std::string(text_of(p.reconciliation_state)),
       value_or_null(p.claim_token),
       value_or_null(p.claim_revision),
       value_or_null(p.claim_process_generation),
       value_or_null(p.observation_generation),
       value_or_null(p.observation_revision),
       p.created_at,
       p.updated_at,
       value_or_null(p.terminal_at)});
  if (!inserted) {
    // A uniqueness failure does not say which row holds the identity, so no actual id is given.
    // Any other insert error is reported as rejected input.
    if (is_identity_conflict(inserted.error()))
      return Rejected(identity_conflict("SAVE_AS_J0_CLAIM_CONFLICT", "operation or target identity is already durably claimed",
                               std::nullopt));
    return Rejected(input_invalid("durable create rejected the proposed canonical record", "input"));
  }
  if (*inserted != 1) return Rejected(build_save_as_response_loss_rejection("J0 create did not affect exactly one row"));
  // The caller gets the row as the database stored it, not the proposed record. Reading it before
  // the commit means that a failed readback returns while nothing has been made permanent.
  auto row = read_present_save_as_operation(conn, p.operation_id, "J0 create readback");
  if (!row) return Rejected(row.error());
  // When the commit reports failure, the caller has no confirmation either way and needs to read
  // the operation back by its id to learn whether it exists.
  if (!tx->commit()) return Rejected(build_save_as_response_loss_rejection("J0 create commit response was lost"));
  return std::move(*row);
}

}  // namespace db::save_as

/*
 * Reads and writes single rows of the provisioning tables through the caller's connection. The
 * lookups by operation id share one helper, which appends the filter to a canonical select list
 * and passes the first row to the strict reader for that record type. The inserts write fixed
 * starting values as SQL literals and bind only what differs per row. Releasing a claim and
 * queuing an audit entry check their own outcome, the first by the number of rows deleted, the
 * second by reading the new row back.
 */
#include "db/provisioning/repository.h"

#include "db/provisioning/row_steps.h"

namespace db::provisioning {
namespace {

// The row of one operation through `reader`, or absent.
template <typename Reader>
OperationResult<std::optional<RowRecord<Reader>>> read_of_operation(Connection& conn, std::string_view select_list,
                                                                    std::string_view operation_id, Reader reader,
                                                                    std::string_view label) {
  // The filter is appended as text, so a select list passed here has to end where a WHERE clause
  // can follow.
  auto stmt = conn.prepare_cached(std::string(select_list) + " WHERE operation_id=?1");
  if (!stmt || !stmt->bind(1, std::string(operation_id))) return std::unexpected(provisioning_database_error(label));
  // The error is built before stepping because first_row returns the caller's value unchanged.
  // Prepare, bind, step and a refused row therefore all surface under the same label, and only a
  // query without rows gives an empty optional.
  return first_row(*stmt, reader, provisioning_database_error(label));
}

}  // namespace

OperationResult<std::optional<ProvisioningOperationAttempt>> read_provisioning_attempt(Connection& conn,
                                                                                      std::string_view operation_id) {
  return read_of_operation(conn, attempt_select_list, operation_id, read_attempt_row, "read operation attempt");
}

OperationResult<std::optional<ProvisioningActiveClaim>> read_provisioning_active_claim(Connection& conn,
                                                                                      std::string_view operation_id) {
  return read_of_operation(conn, claim_select_list, operation_id, read_claim_row, "read active claim");
}

OperationResult<std::optional<ProvisioningStepPlan>> read_provisioning_attempt_plan(Connection& conn,
                                                                                   std::string_view operation_id) {
  return read_of_operation(conn, plan_select_list, operation_id, read_plan_row, "read Attempt Plan");
}

OperationResult<std::vector<ProvisioningStepProgress>> list_provisioning_attempt_steps(Connection& conn,
                                                                                      std::string_view operation_id) {
  // step_id breaks ties between equal ordinals, so repeated reads list the steps in the same
  // order.
  auto stmt = conn.prepare_cached(std::string(step_select_list) + " WHERE operation_id=?1 ORDER BY step_ordinal, step_id");
  if (!stmt) return std::unexpected(provisioning_database_error("prepare Attempt Step query"));
  if (!stmt->bind(1, std::string(operation_id))) return std::unexpected(provisioning_database_error("query Attempt Steps"));
  // One error serves both failure arguments of all_rows, so a failed step of the query is also
  // reported as a decode failure.
  const auto decode_failure = provisioning_database_error("decode Attempt Steps");
  return all_rows(*stmt, read_step_row, decode_failure, decode_failure);
}

OperationResult<void> insert_provisioning_operation_attempt(Connection& conn, const NewAttemptRow& r) {
  // ?9 fills both started_at and updated_at, so a new attempt has equal timestamps. Columns not
  // named here, such as result_classification, root_operation_id and terminal_at, are left to the
  // table's defaults. The value list follows the parameter numbers, so a new column means
  // renumbering both together.
  auto done = conn.execute(
      "INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
      "manuscript_channel, aggregate_operation_id, intent, trigger_kind, phase, operation_status, revision, "
      "folder_effect, manuscript_effect, file_ref_effect, binding_effect, final_verification_outcome, "
      "facts_schema_version, started_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'preflight', 'active', "
      "0, 'none', 'none', 'none', 'none', 'not-run', 1, ?9, ?9)",
      {r.operation_id, r.scope_kind, r.owner_type, r.owner_id, value_or_null(r.manuscript_channel),
       value_or_null(r.aggregate_operation_id), r.intent, r.trigger_kind, r.started_at});
  if (!done) return std::unexpected(provisioning_database_error("insert operation attempt"));
  return {};
}

OperationResult<void> insert_provisioning_active_claim(Connection& conn, const NewClaimRow& r) {
  // ?8 is used twice: last_progress_at starts at the claim time, while last_heartbeat_at has its
  // own value, ?9. The stale check later measures from the later of these two.
  auto done = conn.execute(
      "INSERT INTO manuscript_provisioning_active_claims (claim_id, scope_kind, owner_type, owner_id, "
      "manuscript_channel, operation_id, claim_owner_token, claim_revision, claimed_at, last_heartbeat_at, "
      "last_progress_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?8)",
      {r.claim_id, r.scope_kind, r.owner_type, r.owner_id, value_or_null(r.manuscript_channel), r.operation_id,
       r.claim_owner_token, r.claimed_at, r.last_heartbeat_at});
  if (!done) return std::unexpected(provisioning_database_error("insert active claim"));
  return {};
}

OperationResult<void> release_provisioning_active_claim(Connection& conn, const ProvisioningActiveClaim& c) {
  // The revision in the filter ties the delete to the state the caller last read. If the caller
  // holds revision 3 and the row has moved on to 4, nothing matches and the claim stays in place.
  auto deleted = conn.execute(
      "DELETE FROM manuscript_provisioning_active_claims WHERE claim_id=?1 AND operation_id=?2 AND "
      "claim_owner_token=?3 AND claim_revision=?4",
      {c.claim_id, c.operation_id, c.claim_owner_token, c.claim_revision});
  if (!deleted) return std::unexpected(provisioning_database_error("CAS release claim"));
  // A statement that ran but did not delete exactly one row gets its own code, so callers can tell
  // a lost race from a database failure.
  if (*deleted != 1) return std::unexpected(provisioning_error("PROVISIONING_OPERATION_CAS_CONFLICT", "claim CAS affected no row"));
  return {};
}

OperationResult<ProvisioningAuditOutboxEntry> insert_provisioning_pending_audit_outbox(Connection& conn,
                                                                                      std::string_view operation_id,
                                                                                      std::string_view created_at) {
  auto done = conn.execute(
      "INSERT INTO manuscript_provisioning_audit_outbox (operation_id, delivery_status, revision, "
      "delivery_attempt_count, created_at, updated_at) VALUES (?1, 'pending', 0, 0, ?2, ?2)",
      {std::string(operation_id), std::string(created_at)});
  if (!done) return std::unexpected(provisioning_database_error("insert pending audit outbox"));
  // Reading back on the same connection sees the uncommitted insert and passes the stored row
  // through the strict reader, so the caller receives only an entry that later reads would accept
  // too.
  auto entry = read_of_operation(conn, outbox_select_list, operation_id, read_outbox_row, "read pending audit outbox");
  if (!entry) return std::unexpected(entry.error());
  // An absent row is a normal answer for the lookups above, but straight after a successful insert
  // it is treated as a database error.
  if (!*entry) return std::unexpected(provisioning_database_error("read pending audit outbox"));
  return std::move(**entry);
}

}  // namespace db::provisioning

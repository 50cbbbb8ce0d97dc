/*
 * Turns the outbox row of a finished attempt into an operation log row and records the result on
 * the outbox row, inside one write transaction. Control runs from a check of the action's own
 * fields, through a fresh read of the outbox row and the attempt under the lock, to the log
 * insert, a guarded outbox update and a last read for the caller. The log row takes the operation
 * id as its own id, which lets a repeated delivery find the row of an earlier one. A log insert
 * that fails does not end the call: it is stored as a failed delivery.
 */
#include "db/provisioning/audit_delivery.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/json.h"
#include "db/provisioning/initialization.h"
#include "db/provisioning/repository.h"
#include "db/provisioning/row_steps.h"

namespace db::provisioning {
namespace {

using nlohmann::json;

// Sorted compact JSON of texts and nulls; a stored text that is not valid UTF-8 keeps its member,
// its bad bytes written as U+FFFD, rather than emptying the object.
std::string compact(const json& object) {
  if (auto canonical = core::restricted_canonical_json(object)) return std::move(*canonical);
  return core::dump_json(object);
}

}  // namespace

std::expected<std::optional<ProvisioningAuditOutboxEntry>, ProvisioningOperationError> read_provisioning_audit_outbox(
    Connection& conn, std::string_view operation_id) {
  // One error value serves prepare and bind and is also handed to first_row, so the caller cannot
  // tell these stages apart.
  const auto failure = std::unexpected(provisioning_database_error("read audit outbox"));
  auto stmt = conn.prepare(
      "SELECT operation_id, delivery_status, revision, delivery_attempt_count,\n"
      "                    operation_log_id, error_code, created_at, updated_at, delivered_at\n"
      "             FROM manuscript_provisioning_audit_outbox WHERE operation_id=?1");
  if (!stmt || !stmt->bind(1, std::string(operation_id))) return failure;
  return first_row(*stmt, read_outbox_row, failure.error());
}

std::expected<ProvisioningAuditDeliveryOutcome, ProvisioningOperationError> deliver_provisioning_audit_outbox(
    Connection& conn, const ProvisioningAuditDeliveryAction& action, std::string_view expected_status) {
  // Tested before the transaction opens, so a mismatched action takes no write lock. Agreement
  // alone is not enough: "delivered" on both sides is still refused.
  if (action.expected_delivery_status != expected_status || (expected_status != "pending" && expected_status != "failed"))
    return std::unexpected(
        provisioning_error(outbox_delivery_conflict, "outbox delivery action does not match expected status"));
  // IMMEDIATE takes the write lock at once, so no other connection can change the outbox row or
  // the attempt between the checks below and the update.
  if (!conn.execute_batch("BEGIN IMMEDIATE")) return std::unexpected(provisioning_database_error("begin audit delivery"));
  auto row = read_provisioning_audit_outbox(conn, action.operation_id);
  if (!row) return abandon(conn, row.error());
  if (!*row) return abandon(conn, provisioning_error("PROVISIONING_OPERATION_NOT_FOUND", "audit outbox not found"));
  // Catches a delivery made since the caller read the row. A failed try moves pending at revision
  // 0 to failed at revision 1, so an action still holding pending and 0 stops here.
  if ((*row)->revision != action.expected_revision || (*row)->delivery_status != expected_status)
    return abandon(conn, provisioning_error(outbox_delivery_conflict, "outbox revision or status changed"));
  auto attempt = read_provisioning_attempt(conn, action.operation_id);
  if (!attempt) return abandon(conn, attempt.error());
  if (!*attempt)
    return abandon(conn, provisioning_error("PROVISIONING_OPERATION_NOT_FOUND", "terminal attempt not found"));
  const auto& a = **attempt;
  // A literature-child attempt is refused whatever its status, an active one whatever its scope.
  if (a.operation_status == "active" || a.scope_kind == "literature-child")
    return abandon(conn, provisioning_error(outbox_delivery_conflict,
                                            "only terminal root or aggregate attempts produce user audit"));

  std::string target = compact({{"entityId", a.owner_id},
                                {"entityType", a.owner_type},
                                {"manuscriptChannel", core::json_or_null(a.manuscript_channel)},
                                {"operationId", a.operation_id}});
  std::string feedback = compact({{"classification", core::json_or_null(a.result_classification)},
                                  {"nextAction", core::json_or_null(a.next_action)},
                                  {"originalCauseCode", core::json_or_null(a.original_cause_code)},
                                  {"partialKind", core::json_or_null(a.partial_kind)},
                                  {"status", a.operation_status}});
  std::string summary = "Manuscript provisioning " + a.operation_status + " for " + a.owner_type + ".";
  bool recoverable =
      a.operation_status == "terminal-recovery-required" || a.operation_status == "terminal-lifecycle-required";
  // With OR IGNORE a row that breaks a uniqueness, NOT NULL or CHECK constraint is skipped and the
  // statement still succeeds. Success here therefore does not prove that the log row exists; the
  // query that follows settles it.
  auto inserted = conn.execute(
      "INSERT OR IGNORE INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
      "related_entities, feedback, warnings, errors, skipped, is_recoverable, actor_id, actor_label, refresh_keys, "
      "schema_version, created_at, updated_at, deleted_at) VALUES (?1, 'provisioning', 'system', 'provisioning', ?2, "
      "'medium', ?3, ?4, '[]', ?5, '[]', '[]', '[]', ?6, 'local-user', 'Local user', '[\"operationLog.changed\"]', 1, "
      "?7, ?7, NULL)",
      {action.operation_id, std::string(a.operation_status == "terminal-completed" ? "success" : "partial"), target,
       summary, feedback, std::int64_t{recoverable}, action.now});
  bool delivered = false;
  if (inserted) {
    // An id held by another module's row or by a deleted one finds nothing, which leaves
    // `delivered` false.
    auto found = conn.query_value(
        "SELECT id FROM operation_logs\n                     WHERE id=?1 AND module='provisioning' AND deleted_at IS NULL",
        {action.operation_id});
    if (!found) return abandon(conn, provisioning_database_error("verify idempotent OperationLog"));
    delivered = found->has_value();
  }
  // The WHERE clause repeats the revision, status and attempt count read above, so the update
  // applies only to that exact state. Both counters rise on failure as well as on success:
  // revision 2 with 1 attempt becomes revision 3 with 2. The log id and delivery time are set only
  // on delivery, the error code only on failure.
  auto changed = conn.execute(
      "UPDATE manuscript_provisioning_audit_outbox\n             SET delivery_status=?1, revision=revision+1,\n"
      "                 delivery_attempt_count=delivery_attempt_count+1,\n"
      "                 operation_log_id=?2, error_code=?3, updated_at=?4, delivered_at=?5\n"
      "             WHERE operation_id=?6 AND revision=?7 AND delivery_status=?8\n"
      "               AND delivery_attempt_count=?9",
      {std::string(delivered ? "delivered" : "failed"), delivered ? Value(action.operation_id) : Value(nullptr),
       delivered ? Value(nullptr) : Value(std::string(provisioning_database_error_code)), action.now,
       delivered ? Value(action.now) : Value(nullptr), action.operation_id, action.expected_revision,
       std::string(expected_status), (*row)->delivery_attempt_count});
  if (!changed) return abandon(conn, provisioning_database_error("CAS audit outbox"));
  if (*changed != 1) return abandon(conn, provisioning_error(outbox_delivery_conflict, "outbox CAS affected no row"));
  // Read again before the commit, so the returned entry holds the stored revision, counter and
  // times and not values rebuilt in memory.
  auto after = read_provisioning_audit_outbox(conn, action.operation_id);
  if (!after) return abandon(conn, after.error());
  if (!*after) return abandon(conn, provisioning_error("PROVISIONING_OPERATION_NOT_FOUND", "outbox vanished"));
  if (!conn.execute_batch("COMMIT")) return abandon(conn, provisioning_database_error("commit audit delivery"));
  return ProvisioningAuditDeliveryOutcome{std::move(**after), delivered};
}

}  // namespace db::provisioning

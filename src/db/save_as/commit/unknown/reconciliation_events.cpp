// Receipt, action event and system event inserts of D2 reconciliation.
#include "db/save_as/commit/unknown/reconciliation_events.h"

namespace db::save_as {

// Writes the receipt first and the event second. If the event fails, the receipt is already in the
// open transaction, so the caller must not commit after an error.
std::expected<void, DbError> record_d2_reconciliation_action(Connection& conn, const SaveAsOperationRecord& before,
                                                             const SaveAsOperationRecord& after,
                                                             const ReconciliationAction& a) {
  // The expected revisions come from `before`, and the resulting stage, revisions and target
  // reference from `after`. A containment may record 4 and 2 as expected with 5 and 3 as
  // resulting; a dismissal passes one row twice and records equal pairs.
  auto receipt = conn.execute(
      "INSERT INTO save_as_reconciliation_action_receipts (operation_id, action_type, action_id, "
      "expected_operation_revision, expected_fence_revision, actor_process_generation, result_code, "
      "resulting_operation_stage, resulting_operation_revision, resulting_fence_revision, target_file_ref_id, "
      "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
      {before.operation_id, std::string(a.action_type), std::string(a.action_id), before.revision,
       before.commit_fence_revision, std::string(a.actor_process_generation), std::string(a.result_code),
       std::string(text_of(after.stage)), after.revision, after.commit_fence_revision,
       after.target_file_ref_id ? Value(*after.target_file_ref_id) : Value(nullptr), std::string(a.created_at)});
  if (!receipt) return std::unexpected(receipt.error());
  // Operation op1 contained under action a7 gets "save-as:op1:containment:a7". Because the action
  // type is part of the id, a dismissal that reuses a7 for the same operation still gets an event
  // id of its own.
  const std::string event_id =
      "save-as:" + before.operation_id + ":" + std::string(a.action_type) + ":" + std::string(a.action_id);
  auto event = conn.execute(
      "INSERT INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, action_type, action_id, "
      "resulting_fence_revision, actor_process_generation, created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      {event_id, before.operation_id, std::string(a.event_type), std::string(a.action_type), std::string(a.action_id),
       after.commit_fence_revision, std::string(a.actor_process_generation), std::string(a.created_at)});
  if (!event) return std::unexpected(event.error());
  return {};
}

// Action type and action id are stored as NULL, since no command action stands behind the event.
// The fence revision takes their place in the id, so the same event type can be recorded again
// once the fence has moved, say from 3 to 4.
std::expected<void, DbError> record_d2_system_audit_event(Connection& conn, const SaveAsOperationRecord& op,
                                                          std::string_view event_type,
                                                          std::string_view actor_process_generation,
                                                          std::string_view created_at) {
  const std::string event_id =
      "save-as:" + op.operation_id + ":" + std::to_string(op.commit_fence_revision) + ":" + std::string(event_type);
  auto inserted = conn.execute(
      "INSERT OR IGNORE INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type, action_type, "
      "action_id, resulting_fence_revision, actor_process_generation, created_at) "
      "VALUES (?1,?2,?3,NULL,NULL,?4,?5,?6)",
      {event_id, op.operation_id, std::string(event_type), op.commit_fence_revision,
       std::string(actor_process_generation), std::string(created_at)});
  // An ignored insert is not an error, so success does not tell the caller whether a new event was
  // stored. SQLite's OR IGNORE also skips a row that breaks a NOT NULL or CHECK constraint, not
  // just a duplicate.
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace db::save_as

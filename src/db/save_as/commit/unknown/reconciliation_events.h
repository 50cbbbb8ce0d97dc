// The two writers of D2 reconciliation history: an action's receipt with its audit event, and
// a system event that belongs to no action. Both run inside the caller's open transaction and
// return the database error unchanged.
#pragma once
#include <expected>
#include <string_view>

#include "db/database.h"
#include "db/save_as/create/record/record.h"

namespace db::save_as {

struct ReconciliationAction {
  std::string_view action_type;  // containment, confirm, dismiss_notice or conflict
  std::string_view action_id;
  std::string_view actor_process_generation;
  std::string_view result_code;
  std::string_view event_type;
  std::string_view created_at;
};

// Plain inserts: a second receipt of the same (operation, type, action id) fails on the unique
// constraint, which the commands avoid by probing first.
std::expected<void, DbError> record_d2_reconciliation_action(Connection& conn, const SaveAsOperationRecord& before,
                                                             const SaveAsOperationRecord& after,
                                                             const ReconciliationAction& action);

// INSERT OR IGNORE of "save-as:{operation}:{fence revision}:{event type}": an event repeated for
// the same operation, fence revision and type leaves the first one as it was.
std::expected<void, DbError> record_d2_system_audit_event(Connection& conn, const SaveAsOperationRecord& operation,
                                                          std::string_view event_type,
                                                          std::string_view actor_process_generation,
                                                          std::string_view created_at);

}  // namespace db::save_as

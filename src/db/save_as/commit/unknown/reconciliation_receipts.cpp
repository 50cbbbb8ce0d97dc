// Receipts and audit events of D2 reconciliation.
#include "db/save_as/commit/unknown/reconciliation_receipts.h"

#include <sqlite3.h>

#include "db/column_reader.h"

namespace db::save_as {

std::expected<bool, DbError> save_as_reconciliation_receipt_exists(Connection& conn, std::string_view operation_id,
                                                                   std::string_view action_type,
                                                                   std::string_view action_id) {
  auto n = conn.query_int(
      "SELECT EXISTS(SELECT 1 FROM save_as_reconciliation_action_receipts "
      "WHERE operation_id=?1 AND action_type=?2 AND action_id=?3)",
      {std::string(operation_id), std::string(action_type), std::string(action_id)});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

std::expected<std::optional<std::string>, DbError> read_containment_actor_generation(Connection& conn,
                                                                                     std::string_view operation_id) {
  auto st = conn.prepare(
      "SELECT actor_process_generation FROM save_as_reconciliation_action_receipts "
      "WHERE operation_id=?1 AND action_type='containment' ORDER BY created_at DESC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, std::string(operation_id)); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || st->column_is_null(0)) return std::optional<std::string>();
  if (st->column_type(0) != SQLITE_TEXT) return std::unexpected(column_type_error());
  return std::optional<std::string>(st->column_text(0));
}

}  // namespace db::save_as

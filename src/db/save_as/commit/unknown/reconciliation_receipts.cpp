// Receipts and audit events of D2 reconciliation.
#include "db/save_as/commit/unknown/reconciliation_receipts.h"

#include <variant>

#include "db/column_reader.h"

namespace db::save_as {

// SELECT EXISTS yields one row holding 0 or 1, so an absent receipt comes back as false and an
// error means that the query itself failed.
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

// Looks at receipts of type containment only, so an operation that went straight into conflict has
// no containment actor here.
std::expected<std::optional<std::string>, DbError> read_containment_actor_generation(Connection& conn,
                                                                                     std::string_view operation_id) {
  auto value = conn.query_value(
      "SELECT actor_process_generation FROM save_as_reconciliation_action_receipts "
      "WHERE operation_id=?1 AND action_type='containment' ORDER BY created_at DESC LIMIT 1",
      {std::string(operation_id)});
  if (!value) return std::unexpected(value.error());
  // Two kinds of absence are folded into one: no matching row, and a row whose column is NULL. A
  // value that is neither NULL nor text is reported as a column type error below.
  if (!*value || std::holds_alternative<std::nullptr_t>(**value)) return std::optional<std::string>();
  if (auto* text = std::get_if<std::string>(&**value)) return std::optional<std::string>(std::move(*text));
  return std::unexpected(column_type_error());
}

}  // namespace db::save_as

// The two read-only listings behind the interface's notices of interrupted save-as operations.
#include "db/save_as/commit/d2.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"

namespace db::save_as {
namespace {

// Brings the limit into 1 to 1000: 0 gives 1, 20 stays 20 and 5000 gives 1000. The minimum is
// taken before the cast, since a huge unsigned value could turn negative, and SQLite reads a
// negative LIMIT as no limit.
std::int64_t effective_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 1000));
}

// The rows as one JSON array text, each row written as it is read.
std::expected<std::string, std::string> list(const shell::Shell& shell, const std::string& sql, std::uint64_t limit) {
  const std::int64_t bound = effective_limit(limit);
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  // Failures to prepare, bind, step or map a row share this one text, and the rows gathered so far
  // are dropped. A failed open returns its own error instead.
  const std::string loss = "SAVE_AS_J0_RESPONSE_LOSS";
  auto st = conn->prepare(sql);
  if (!st || !st->bind(1, bound)) return std::unexpected(loss);
  std::string rows = "[";
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(loss);
    if (!*more) break;
    auto row = map_save_as_operation_row(*st);
    if (!row) return std::unexpected(loss);
    // The text starts as "[", so a size above 1 means that a row has already been written and a
    // comma is due. With no rows the result is "[]".
    if (rows.size() > 1) rows.push_back(',');
    append_save_as_operation_json(*row, rows);
  }
  rows.push_back(']');
  return rows;
}

}  // namespace

std::expected<std::string, std::string> list_visible_save_as_d2_containment(
    const shell::Shell& shell, std::uint64_t limit) {
  // A dismissal under any action id hides the operation. The oldest update comes first, so the
  // limit cuts off the newest rows, and the operation id breaks ties to keep the order stable.
  static const std::string sql =
      "SELECT " + save_as_operation_columns() +
      " FROM manuscript_save_as_operations AS operation"
      " WHERE operation.stage IN ('d2_reconciliation_contained','d2_reconciliation_conflict')"
      " AND NOT EXISTS (SELECT 1 FROM save_as_reconciliation_action_receipts AS receipt"
      " WHERE receipt.operation_id=operation.operation_id AND receipt.action_type='dismiss_notice')"
      " ORDER BY operation.updated_at, operation.operation_id COLLATE BINARY LIMIT ?1";
  return list(shell, sql, limit);
}

std::expected<std::string, std::string> list_reconciled_terminal_save_as_d2_operations(
    const shell::Shell& shell, std::uint64_t limit) {
  // Dismissal receipts play no part here: an operation in this stage is listed whether or not its
  // notice was dismissed earlier.
  static const std::string sql = "SELECT " + save_as_operation_columns() +
                                 " FROM manuscript_save_as_operations WHERE stage='d2_reconciled_terminal'"
                                 " ORDER BY updated_at, operation_id COLLATE BINARY LIMIT ?1";
  return list(shell, sql, limit);
}

}  // namespace db::save_as

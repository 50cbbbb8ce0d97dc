/*
 * Builds the reconciliation listing from two queries over the same table, one by reconciliation
 * state and one by stage, then merges them in memory. Both go through one helper that appends to a
 * shared vector, so the combined result has to be sorted and cut again.
 */
#include "db/save_as/create/readback.h"

#include <algorithm>
#include <tuple>

#include "db/save_as/create/record/row.h"

namespace db::save_as {
namespace {

std::expected<void, std::string> run_list(Connection& conn, std::string_view where, std::int64_t limit,
                                          std::vector<SaveAsOperationRecord>& out) {
  const std::string loss = "SAVE_AS_J0_RESPONSE_LOSS";
  // `where` is spliced into the SQL text, so it must be a fixed fragment, and one with a top-level
  // OR would need its own parentheses because AND binds tighter.
  auto stmt = conn.prepare("SELECT " + save_as_operation_columns() +
                           " FROM manuscript_save_as_operations\n"
                           " WHERE " + std::string(where) + "\n"
                           "   AND NOT EXISTS (\n"
                           "     SELECT 1 FROM manuscript_save_as_finalizations AS finalization\n"
                           "      WHERE finalization.operation_id = manuscript_save_as_operations.operation_id\n"
                           "        AND finalization.finalization_state = 'presentation_completed'\n"
                           "   )\n"
                           " ORDER BY updated_at ASC, operation_id COLLATE BINARY ASC LIMIT ?1");
  if (!stmt || !stmt->bind(1, limit)) return std::unexpected(loss);
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(loss);
    if (!*row) return {};
    auto record = map_save_as_operation_row(*stmt);
    if (!record) return std::unexpected(loss);
    out.push_back(std::move(*record));
  }
}

}  // namespace

std::expected<std::vector<SaveAsOperationRecord>, std::string> list_reconcilable_save_as_operations(
    Connection& conn, std::uint64_t limit) {
  // Clamping comes before the cast, so a huge unsigned value cannot turn into a negative LIMIT,
  // which SQLite reads as no limit.
  const std::int64_t effective = limit == 0 ? 1 : limit >= 1000 ? 1000 : static_cast<std::int64_t>(limit);
  std::vector<SaveAsOperationRecord> out;
  if (auto r = run_list(conn, "reconciliation_state IN ('pending','claimed')", effective, out); !r)
    return std::unexpected(r.error());
  if (auto r = run_list(conn, "stage IN ('d2_confirmed','r3_activation_pending','p4_presentation_pending')",
                        effective, out);
      !r)
    return std::unexpected(r.error());
  // Uses the same keys as the ORDER BY. Each query may return up to the full limit: with limit 2,
  // rows timed 1,4 and 2,3 merge to 1,2,3,4 and are cut to 1,2.
  std::ranges::stable_sort(out, [](const SaveAsOperationRecord& a, const SaveAsOperationRecord& b) {
    return std::tie(a.updated_at, a.operation_id) < std::tie(b.updated_at, b.operation_id);
  });
  if (out.size() > static_cast<std::size_t>(effective)) out.resize(static_cast<std::size_t>(effective));
  return out;
}

}  // namespace db::save_as

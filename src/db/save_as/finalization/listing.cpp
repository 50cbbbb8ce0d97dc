// The two read-only finalization commands and the interrupted list; all read without a
// transaction.
#include <algorithm>

#include "db/save_as/finalization/record/codes.h"
#include "db/save_as/finalization/finalization.h"

namespace db::save_as {

std::int64_t finalization_list_bound(std::uint64_t limit) {
  // Gives 1 for 0, 250 for 250 and 1000 for 5000. The minimum is taken while the value is
  // unsigned, so a huge limit cannot turn negative in the cast; SQLite reads a negative LIMIT as
  // no limit.
  return limit == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 1000));
}

// An operation without a finalization row gives an empty optional, not an error.
std::expected<std::optional<SaveAsFinalizationRecord>, std::string> readback_save_as_finalization(
    Connection& conn, std::string_view operation_id) {
  return read_save_as_finalization_row(conn, operation_id);
}

std::expected<std::vector<SaveAsFinalizationRecord>, std::string> list_pending_save_as_finalizations(
    Connection& conn, std::uint64_t limit) {
  // Contained and reconciled operations keep a finalization at presentation_completed, so the
  // state list alone would still return them; the NOT EXISTS test on the operation's stage removes
  // them. The oldest come first, with the id deciding between equal times.
  return select_save_as_finalizations(
      conn,
      "WHERE finalization_state IN (\n"
      "'presentation_completed','lifecycle_install_pending','lifecycle_prepared',\n"
      "'lifecycle_installed','finalization_pending','lifecycle_rejected',\n"
      "'revoke_pending','revoked','compensation_pending'\n"
      ")\n"
      "AND NOT EXISTS (\n"
      "SELECT 1 FROM manuscript_save_as_operations AS operation\n"
      "WHERE operation.operation_id=manuscript_save_as_finalizations.operation_id\n"
      "AND operation.stage IN ('reconciliation_blocked','finalization_compensated')\n"
      ")\n"
      "ORDER BY updated_at ASC, operation_id COLLATE BINARY ASC LIMIT ?1",
      finalization_list_bound(limit));
}

// Lists what containment has fenced and reconciliation has yet to close. All three rows must
// agree, and the joins drop an operation that lacks any of them.
std::expected<std::vector<SaveAsFinalizationRecord>, std::string> list_interrupted_save_as_finalizations(
    Connection& conn, std::uint64_t limit) {
  const std::string unknown(code::finalization_response_unknown);
  auto st = conn.prepare(
      "SELECT finalization.operation_id FROM manuscript_save_as_finalizations AS finalization\n"
      "JOIN manuscript_save_as_operations AS operation\n"
      "ON operation.operation_id=finalization.operation_id\n"
      "JOIN manuscript_save_as_candidate_custody AS custody\n"
      "ON custody.operation_id=finalization.operation_id\n"
      "WHERE finalization.finalization_state='presentation_completed'\n"
      "AND operation.stage='reconciliation_blocked'\n"
      "AND operation.reconciliation_state='blocked'\n"
      "AND operation.blocking_code='SAVE_AS_OPERATION_STALE'\n"
      "AND custody.current_custody_authority='resolved'\n"
      "AND custody.custody_state='process_generation_retired'\n"
      "ORDER BY finalization.updated_at ASC,\n"
      "finalization.operation_id COLLATE BINARY ASC LIMIT ?1");
  // Bind runs only if prepare succeeded; either failure gives the same code.
  if (!st || !st->bind(1, finalization_list_bound(limit))) return std::unexpected(unknown);
  // Ids are gathered until the query is done, and the full records are then read one by one in the
  // same order.
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(unknown);
    if (!*row) break;
    ids.push_back(st->column_text(0));
  }
  std::vector<SaveAsFinalizationRecord> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto record = read_save_as_finalization_row(conn, id);
    if (!record) return std::unexpected(record.error());
    // With no transaction around the two reads, a row can vanish after its id was listed. The
    // whole call then fails instead of returning a shorter list.
    if (!*record) return std::unexpected(unknown);
    out.push_back(std::move(**record));
  }
  return out;
}

}  // namespace db::save_as

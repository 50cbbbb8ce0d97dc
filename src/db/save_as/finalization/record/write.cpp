/*
 * Holds the steps a finalization writer goes through: open an immediate transaction and read the
 * row, change it under a revision check, read it back, commit. Control passes from
 * begin_guarded_row to the caller's guard and then to update_read_back_and_commit, or straight to
 * read_back_and_commit after an insert. Errors return before the commit, so the transaction rolls
 * back and no partial change stays.
 */
#include "db/save_as/finalization/record/write.h"

#include "core/uuid.h"
#include "db/save_as/finalization/record/codes.h"

namespace db::save_as {

// Reads before committing, so a row that cannot be read back or mapped undoes the write instead of
// leaving it stored behind an error. A failed read passes on its own error text; missing_code
// covers the row that is absent.
FinalizationOutcome read_back_and_commit(Connection& conn, Transaction& tx, std::string_view operation_id,
                                         std::string_view missing_code, std::string_view commit_code) {
  auto row = read_save_as_finalization_row(conn, operation_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(missing_code);
  if (!tx.commit()) return fail(commit_code);
  return std::move(**row);
}

FinalizationOutcome read_back_and_commit(Connection& conn, Transaction& tx, std::string_view operation_id) {
  return read_back_and_commit(conn, tx, operation_id, code::finalization_response_unknown,
                              code::finalization_response_unknown);
}

FinalizationOutcome update_read_back_and_commit(Connection& conn, Transaction& tx, std::string_view sql,
                                                const std::vector<Value>& params, std::string_view operation_id,
                                                std::string_view conflict_code) {
  auto changed = conn.execute(sql, params);
  if (!changed) return fail(code::finalization_response_unknown);
  // Zero changed rows means that the WHERE clause of the statement no longer matched, which is a
  // conflict and not a storage failure.
  if (*changed != 1) return fail(conflict_code);
  return read_back_and_commit(conn, tx, operation_id);
}

std::expected<GuardedFinalizationRow, std::string> begin_guarded_row(Connection& conn, std::string_view operation_id) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return fail(code::finalization_response_unknown);
  auto existing = read_present_finalization_row(conn, operation_id);
  if (!existing) return std::unexpected(existing.error());
  // The transaction moves out together with the row, so the write lock is held for as long as the
  // caller keeps the result, and the row stays current until then.
  return GuardedFinalizationRow{std::move(*tx), std::move(*existing)};
}

// Both `set` and `from` are spliced in as text and must be fixed by the code. `set` sits between
// two commas, so it needs none at either end. It neither commits nor judges the count: a result of
// 0 means the stage or revision no longer matched, and the caller must act on it.
std::expected<std::int64_t, DbError> end_save_as_operation(Connection& conn, std::string_view set,
                                                           std::string_view from, const std::string& at,
                                                           const std::string& operation_id,
                                                           std::int64_t expected_revision) {
  const std::string sql = "UPDATE manuscript_save_as_operations SET revision=revision+1,\n" + std::string(set) +
                          ",updated_at=?1,terminal_at=?1\nWHERE operation_id=?2 AND revision=?3 AND stage='" +
                          std::string(from) + "'";
  return conn.execute(sql, {at, operation_id, expected_revision});
}

std::expected<std::string, std::string> fresh_token() {
  auto token = core::new_uuid_v4();
  if (!token) return fail(code::finalization_response_unknown);
  return *token;
}

}  // namespace db::save_as

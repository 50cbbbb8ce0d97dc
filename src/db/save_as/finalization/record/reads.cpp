/*
 * Reads the finalization, operation and custody rows for the finalization commands and turns each
 * failure into the code text the command answers with. The finalization reads share one column
 * list and one row mapper, so a single row and a list are decoded alike. Nothing here opens a
 * transaction: a writer that needs the values to stay true until its update must begin one first.
 * Absence is a normal result for the plain finalization read and an error for the reads that
 * require a row.
 */
#include "db/save_as/finalization/record/reads.h"

#include <sqlite3.h>

#include "db/save_as/create/record/row.h"
#include "db/save_as/finalization/record/codes.h"

namespace db::save_as {
namespace {

std::string unknown() { return std::string(code::finalization_response_unknown); }
std::string custody_conflict() { return std::string(code::finalization_custody_conflict); }

}  // namespace

// Has three results the caller must tell apart: an error, success with an empty optional, and
// success with a row. Code that creates the row relies on the empty case meaning that the query
// ran and found nothing.
std::expected<std::optional<SaveAsFinalizationRecord>, std::string> read_save_as_finalization_row(
    Connection& conn, std::string_view operation_id) {
  auto st = conn.prepare("SELECT " + std::string(save_as_finalization_columns()) +
                         " FROM manuscript_save_as_finalizations WHERE operation_id=?1");
  if (!st || !st->bind(1, std::string(operation_id))) return std::unexpected(unknown());
  auto row = st->step();
  if (!row) return std::unexpected(unknown());
  // The step worked but gave no row, so this is a success holding an empty optional, not an error.
  if (!*row) return std::optional<SaveAsFinalizationRecord>();
  auto record = map_save_as_finalization_row(*st);
  if (!record) return std::unexpected(unknown());
  return record;
}

FinalizationOutcome read_present_finalization_row(Connection& conn, std::string_view operation_id) {
  auto row = read_save_as_finalization_row(conn, operation_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(code::finalization_not_found));
  // The first dereference opens the expected and the second the optional; both were checked above.
  return std::move(**row);
}

// The failure code is a parameter because commands with different code families share this read.
// The underlying read error is dropped in favour of it, while a missing operation has the same
// code for every caller.
std::expected<SaveAsOperationRecord, std::string> read_finalizing_operation(Connection& conn,
                                                                            std::string_view operation_id,
                                                                            std::string_view unknown_code) {
  auto row = read_save_as_operation_row(conn, operation_id);
  if (!row) return std::unexpected(std::string(unknown_code));
  if (!*row) return std::unexpected(std::string(code::operation_not_found));
  return std::move(**row);
}

std::expected<SaveAsCustodyIdentity, std::string> read_save_as_custody_identity(Connection& conn,
                                                                               std::string_view operation_id) {
  auto st = conn.prepare(
      "SELECT receipt_id,owner_type,owner_id,channel,candidate_file_ref_id,\n"
      "current_custody_authority\n"
      "FROM manuscript_save_as_candidate_custody WHERE operation_id=?1");
  if (!st || !st->bind(1, std::string(operation_id))) return std::unexpected(custody_conflict());
  auto row = st->step();
  if (!row || !*row) return std::unexpected(custody_conflict());
  // All types are checked before any text is fetched. SQLite would convert an integer to text
  // without complaint, which would hide a wrong type, and a conversion can make a later type query
  // unreliable. The bound 6, the SELECT list and the order of the struct's members must change
  // together.
  for (int i = 0; i < 6; ++i)
    if (st->column_type(i) != SQLITE_TEXT) return std::unexpected(custody_conflict());
  return SaveAsCustodyIdentity{st->column_text(0), st->column_text(1), st->column_text(2),
                               st->column_text(3), st->column_text(4), st->column_text(5)};
}

std::expected<std::string, std::string> read_save_as_custody_state(Connection& conn, std::string_view operation_id) {
  auto st = conn.prepare(
      "SELECT custody_state FROM manuscript_save_as_candidate_custody\n"
      "WHERE operation_id=?1");
  if (!st || !st->bind(1, std::string(operation_id))) return std::unexpected(custody_conflict());
  auto row = st->step();
  if (!row || !*row || st->column_type(0) != SQLITE_TEXT) return std::unexpected(custody_conflict());
  return st->column_text(0);
}

// The clause is joined into the SQL as text, so it must come from the code and never from input;
// the one variable part is bound as ?1. No matching rows give an empty vector.
std::expected<std::vector<SaveAsFinalizationRecord>, std::string> select_save_as_finalizations(
    Connection& conn, std::string_view where, std::int64_t bound) {
  auto st = conn.prepare("SELECT " + std::string(save_as_finalization_columns()) +
                         " FROM manuscript_save_as_finalizations\n" + std::string(where));
  if (!st || !st->bind(1, bound)) return std::unexpected(unknown());
  std::vector<SaveAsFinalizationRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(unknown());
    if (!*row) return out;
    auto record = map_save_as_finalization_row(*st);
    // One row that does not map fails the whole call, so a caller never takes a partial list for a
    // complete one.
    if (!record) return std::unexpected(unknown());
    out.push_back(std::move(*record));
  }
}

}  // namespace db::save_as

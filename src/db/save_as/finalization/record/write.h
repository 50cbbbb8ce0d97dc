// The write pattern that the finalization writers share: after the guard and the compare-and-set
// statements, read the finalization row back inside the transaction, then commit. A path that
// returns without committing leaves the transaction to roll back (db::Transaction).
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/save_as/create/values.h"
#include "db/save_as/finalization/record/reads.h"

namespace db::save_as {


// The row read back and committed. A failed read or a missing row answer `missing_code`; a failed
// COMMIT answers `commit_code`.
FinalizationOutcome read_back_and_commit(Connection& conn, Transaction& tx, std::string_view operation_id,
                                         std::string_view missing_code, std::string_view commit_code);
// The finalization family's form: every failure is "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN".
FinalizationOutcome read_back_and_commit(Connection& conn, Transaction& tx, std::string_view operation_id);

// One compare-and-set of the finalization row, which must change exactly one row (else
// `conflict_code`), then the read-back and the commit.
FinalizationOutcome update_read_back_and_commit(Connection& conn, Transaction& tx, std::string_view sql,
                                                const std::vector<Value>& params, std::string_view operation_id,
                                                std::string_view conflict_code);

// A writer's write transaction and the row it guards, read inside it.
struct GuardedFinalizationRow {
  Transaction tx;
  SaveAsFinalizationRecord row;
};
// BEGIN IMMEDIATE, then the operation's row. "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN" when the
// transaction cannot start, the read's own error, "SAVE_AS_FINALIZATION_NOT_FOUND" without a row.
std::expected<GuardedFinalizationRow, std::string> begin_guarded_row(Connection& conn, std::string_view operation_id);

// Ends the operation row: moves it from stage `from` with `set` (the new stage and whatever else
// changes with it), raises its revision and stamps updated_at and terminal_at with `at`, when it
// still has `expected_revision`. Answers the number of rows changed.
std::expected<std::int64_t, DbError> end_save_as_operation(Connection& conn, std::string_view set,
                                                           std::string_view from, const std::string& at,
                                                           const std::string& operation_id,
                                                           std::int64_t expected_revision);

// Retires the candidate's custody together with the process generation that held it. The caller
// appends its own guard after it; binds ?1 the time, ?2 the operation, ?3 the expected custody
// revision, ?4 the receipt.
inline constexpr std::string_view retire_custody_sql =
    "UPDATE manuscript_save_as_candidate_custody SET revision=revision+1,\n"
    "current_custody_authority='resolved',custody_state='process_generation_retired',\n"
    "runtime_handle=NULL,cleanup_claim_token=NULL,last_attempt_at=?1,\n"
    "final_close_result='process_generation_retired',\n"
    "resolved_reason='process_generation_retired',updated_at=?1,resolved_at=?1\n"
    "WHERE operation_id=?2 AND revision=?3 AND receipt_id=?4\n";

// A fresh version-4 UUID; the kernel's failure counts as a lost response.
std::expected<std::string, std::string> fresh_token();

}  // namespace db::save_as

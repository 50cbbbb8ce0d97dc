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

// A fresh version-4 UUID; the kernel's failure counts as a lost response.
std::expected<std::string, std::string> fresh_token();

}  // namespace db::save_as

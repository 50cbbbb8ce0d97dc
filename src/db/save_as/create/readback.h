// The two read-only views of save-as operations: one row back by id, and the operations that
// still need settling, oldest first.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/save_as/create/record/record.h"

namespace db::save_as {

// Reconciliation open (pending or claimed) or past the second phase but not ended, leaving out
// an operation while its finalization stands in presentation_completed. `limit` 0 reads as 1,
// anything above 1000 as 1000. Every failure is "SAVE_AS_J0_RESPONSE_LOSS".
std::expected<std::vector<SaveAsOperationRecord>, std::string> list_reconcilable_save_as_operations(
    Connection& conn, std::uint64_t limit);

}  // namespace db::save_as

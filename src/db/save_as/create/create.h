// Opening a save-as operation: its first durable row, in the one canonical creation state,
// refused where an earlier operation must be settled first.
#pragma once
#include <expected>

#include "core/clock.h"
#include "db/database.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/create/record/rejection.h"

namespace db::save_as {

// Checks, guards, insert and read-back; the stored record as read back.
std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> create_save_as_operation(
    Connection& conn, SaveAsOperationRecord proposal, const core::WallClock& clock);

// The creation checks before any database work: the operation id, then the canonical state.
std::optional<SaveAsAuthorityRejection> check_save_as_creation_intent(const SaveAsOperationRecord& proposal);

}  // namespace db::save_as

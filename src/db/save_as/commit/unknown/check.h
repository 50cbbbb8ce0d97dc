// What an unknown D2 left behind, tested in a fixed order where the first finding decides: the
// target's bytes against the first-phase proof, then a file reference at the target, a
// competing live operation, a finalization row and a custody receipt.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "db/database.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/create/record/rejection.h"

namespace db::save_as {

// nullopt, or D2_UNKNOWN_IDENTITY_INCOMPLETE, _PHYSICAL_TARGET_MISSING or _PHYSICAL_PROOF_MISMATCH.
// Reads the target file (bounded at the snapshot length + 1) and no database.
std::optional<std::string_view> check_d2_physical_proof(const SaveAsOperationRecord& operation);

// nullopt or one D2_UNKNOWN_* code; a storage rejection when a query fails. Runs inside the
// caller's write transaction.
std::expected<std::optional<std::string_view>, SaveAsAuthorityRejection> inspect_d2_reconciliation(
    Connection& conn, const SaveAsOperationRecord& operation);

}  // namespace db::save_as

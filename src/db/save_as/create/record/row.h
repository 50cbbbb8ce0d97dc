// The one read of a save-as operation row, and the mapping of a result row whose columns are
// save_as_operation_columns() in order.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/create/record/rejection.h"

namespace db::save_as {

// The 45 column names in declaration order, joined by ", ".
const std::string& save_as_operation_columns();

// Fails when a column has the wrong storage class or an enum column an unknown text.
std::expected<SaveAsOperationRecord, DbError> map_save_as_operation_row(const Statement& row);

// On the caller's connection (plain or in its transaction); begins and commits nothing. Absent
// when no row has that id; every other failure is "SAVE_AS_J0_RESPONSE_LOSS".
std::expected<std::optional<SaveAsOperationRecord>, std::string> read_save_as_operation_row(
    Connection& conn, std::string_view operation_id);

// The operation row, which must exist, on the caller's open transaction. Its faults are
// storage rejections "{readback} failed" and "{readback} returned no row".
std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> read_present_save_as_operation(
    Connection& conn, std::string_view operation_id, std::string_view readback);

}  // namespace db::save_as

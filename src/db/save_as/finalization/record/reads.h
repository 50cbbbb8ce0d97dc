// The shared reads of the finalization commands, each on the caller's connection and inside its
// transaction when there is one.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/finalization/record/record.h"

namespace db::save_as {

// A finalization command's answer: the row, or the error text the page receives.
using FinalizationOutcome = std::expected<SaveAsFinalizationRecord, std::string>;

// None when the operation has no finalization row; any storage or type failure is
// "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN".
std::expected<std::optional<SaveAsFinalizationRecord>, std::string> read_save_as_finalization_row(
    Connection& conn, std::string_view operation_id);

// The same for a row that must exist: the read's error, or "SAVE_AS_FINALIZATION_NOT_FOUND".
FinalizationOutcome read_present_finalization_row(Connection& conn, std::string_view operation_id);

// The operation row, which must exist: `unknown_code` when it cannot be read,
// "SAVE_AS_OPERATION_NOT_FOUND" when there is none.
std::expected<SaveAsOperationRecord, std::string> read_finalizing_operation(Connection& conn,
                                                                            std::string_view operation_id,
                                                                            std::string_view unknown_code);

struct SaveAsCustodyIdentity {
  std::string receipt_id;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string candidate_file_ref_id;
  std::string current_custody_authority;
};
// No row, a storage failure or a column that is not text: "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT".
std::expected<SaveAsCustodyIdentity, std::string> read_save_as_custody_identity(Connection& conn,
                                                                               std::string_view operation_id);

// The custody row's custody_state, with the same failure as the custody identity.
std::expected<std::string, std::string> read_save_as_custody_state(Connection& conn, std::string_view operation_id);

// The finalization rows of `where` (a fixed clause after FROM) bound to `bound`, in its order.
std::expected<std::vector<SaveAsFinalizationRecord>, std::string> select_save_as_finalizations(
    Connection& conn, std::string_view where, std::int64_t bound);

}  // namespace db::save_as

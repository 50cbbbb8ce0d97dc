// The answer of the D2 write commands: the operation as re-read in the transaction, the file
// reference its target id names (deleted or not), and the command's state word.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/create/record/rejection.h"
#include "db/save_as/commit/target_file_ref.h"

namespace db::save_as {

struct SaveAsD2CommandResult {
  SaveAsOperationRecord operation;
  std::optional<SaveAsTargetFileRef> file_ref;
  std::string state;
};

nlohmann::ordered_json serialize_save_as_d2_result(const SaveAsD2CommandResult& result);

// Inside the caller's open transaction; every failure is a storage rejection.
std::expected<SaveAsD2CommandResult, SaveAsAuthorityRejection> read_save_as_d2_result(Connection& conn,
                                                                                      std::string_view operation_id,
                                                                                      std::string_view state);

// The first phase's proof as D2 requires it: a lower-case 64-digit identity hash, a read-back
// digest and length equal to the snapshot's, and a proof generation above 0.
bool save_as_d1_proof_is_complete(const SaveAsOperationRecord& operation);

}  // namespace db::save_as

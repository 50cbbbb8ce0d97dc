// The target file reference of a save-as: the `file_refs` row that makes the saved manuscript a
// manuscript of its owner, its one read shape, its lookup and the exact-target rule.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/file_ref_row.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/create/record/rejection.h"

namespace db::save_as {

// Twenty columns of one `file_refs` row, in read and serialisation order: the shared ten, then
// the row's own.
struct SaveAsTargetFileRef : FileRefRow {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> candidate_request_id;
  std::optional<std::string> candidate_occurred_at;
  std::int64_t schema_version = 0;
  std::string source;
  nlohmann::ordered_json custom_fields = nlohmann::ordered_json::array();  // unparsable text reads as []
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

nlohmann::ordered_json serialize_save_as_target_file_ref(const SaveAsTargetFileRef& ref);

// The first manuscript file row of the operation's owner, channel and target path identity
// key, deleted or not and of either location mode; nullopt when there is none.
std::expected<std::optional<SaveAsTargetFileRef>, DbError> find_save_as_target_file_ref(
    Connection& conn, const SaveAsOperationRecord& operation);
// The row with that id, deleted or not.
std::expected<std::optional<SaveAsTargetFileRef>, DbError> read_save_as_d2_file_ref(Connection& conn,
                                                                                     std::string_view id);
// Live, same owner, channel, location mode and path identity key, a manuscript file. Id, path,
// title, file type and source are not compared.
bool save_as_target_file_ref_is_exact(const SaveAsTargetFileRef& ref, const SaveAsOperationRecord& operation);

struct RegisteredTargetFileRef {
  SaveAsTargetFileRef file_ref;
  std::string_view disposition;  // "created" or "reused"
};
// Adopts the exact target row or inserts "save-as-d2-{operation id}" at `timestamp`, inside the
// caller's write transaction (which the caller rolls back on a rejection).
std::expected<RegisteredTargetFileRef, SaveAsAuthorityRejection> register_save_as_target_file_ref(
    Connection& conn, const SaveAsOperationRecord& operation, const std::string& timestamp);

}  // namespace db::save_as

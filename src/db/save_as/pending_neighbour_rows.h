// TEMPORARY: stands in for the operation record reader until they land
// beside this module; replaced by them, not kept.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::save_as {

// Filled by aggregate initialization in read_save_as_operation_row, so the member order has to
// follow its SELECT list; swapping two strings would still compile and mix up their values.
struct SaveAsOperationRecord {
  std::string operation_id;
  std::int64_t revision = 0;
  std::int64_t operation_generation = 0;
  std::string producer_process_generation;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::optional<std::string> source_file_ref_id;
  std::string source_path_identity_key;
  std::string target_path_identity_key;
  std::optional<std::string> target_file_ref_id;
  std::string stage;
  std::string reconciliation_state;
  std::optional<std::string> blocking_code;
  std::string updated_at;
  std::optional<std::string> terminal_at;
};
// An error means the query failed, while success with an empty optional means no operation has
// that id; callers have to test both levels.
std::expected<std::optional<SaveAsOperationRecord>, std::string> read_save_as_operation_row(Connection& conn,
                                                                                           std::string_view id);
nlohmann::ordered_json serialize_save_as_operation_record(const SaveAsOperationRecord& r);

}  // namespace db::save_as

// What a review lifecycle action row adds to the input that prepared it: its revision, the
// committed planning pair and its outcome. Both action records (soft delete or restore, and the
// permanent delete) carry it; record_fields.h lists its keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace db::reviews {

struct ActionProgress {
  std::int64_t revision = 0;
  std::optional<std::string> committed_planning_epoch;
  std::optional<std::string> committed_planning_revision;
  std::string current_stage;
  std::optional<std::string> terminal_result;
  std::optional<std::string> last_error_code;
  bool last_error_retryable = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;
};

}  // namespace db::reviews

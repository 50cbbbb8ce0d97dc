// What a review lifecycle action row adds to the input that prepared it: its revision, the
// committed planning pair and its outcome. Both action records (soft delete or restore, and the
// permanent delete) carry it and list it through the field lists below (core/field_list.h).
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

// The committed planning pair, listed after the planned revision.
inline constexpr auto committed_planning_fields = [](auto& r, auto&& v) {
  v("committedPlanningEpoch", r.committed_planning_epoch);
  v("committedPlanningRevision", r.committed_planning_revision);
};

// The stage and outcome, the last columns of the row.
inline constexpr auto outcome_fields = [](auto& r, auto&& v) {
  v("currentStage", r.current_stage);
  v("terminalResult", r.terminal_result);
  v("lastErrorCode", r.last_error_code);
  v("lastErrorRetryable", r.last_error_retryable);
  v("createdAt", r.created_at);
  v("updatedAt", r.updated_at);
  v("terminalAt", r.terminal_at);
};

}  // namespace db::reviews

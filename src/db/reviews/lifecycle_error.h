// The one rejection value of the review lifecycle commands: {code, message, retryable}.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace db::reviews {

struct ReviewLifecycleError {
  std::string code;
  std::string message;
  bool retryable = false;

  // The JSON object the page receives, members in the order code, message, retryable.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ReviewLifecycleError&) const = default;
};

inline constexpr std::string_view storage_failure_code = "review_lifecycle_storage_failure";

ReviewLifecycleError new_review_lifecycle_error(std::string_view code, std::string_view message, bool retryable);
// Only the storage failure is retryable; every other code is a conflict of input or state.
ReviewLifecycleError lifecycle_conflict(std::string_view code, std::string_view message);
// A failed COMMIT: the database's text alone.
ReviewLifecycleError storage_failure_from_database_error(std::string_view error_text);
// A fixed prefix ending in ": " followed by the database's text.
ReviewLifecycleError storage_failure_with_context(std::string_view prefix, std::string_view error_text);
// A storage failure with a fixed message (a row missing after its own write).
ReviewLifecycleError storage_failure(std::string_view message);
ReviewLifecycleError pending_conflict_error(std::string_view message);
ReviewLifecycleError action_not_found();
ReviewLifecycleError stage_conflict(std::string_view message);

}  // namespace db::reviews

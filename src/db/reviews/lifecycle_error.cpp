/*
 * Builds the rejection values of the lifecycle commands. The helpers all end in
 * new_review_lifecycle_error: the storage helpers share one code and pass retryable true, while
 * the conflict helpers go through lifecycle_conflict, which fixes it to false.
 */
#include "db/reviews/lifecycle_error.h"

#include <nlohmann/json.hpp>

namespace db::reviews {

nlohmann::ordered_json ReviewLifecycleError::to_json() const {
  // ordered_json keeps insertion order, so these assignments set the member order the page
  // receives.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code;
  out["message"] = message;
  out["retryable"] = retryable;
  return out;
}

ReviewLifecycleError new_review_lifecycle_error(std::string_view code, std::string_view message, bool retryable) {
  return {std::string(code), std::string(message), retryable};
}

ReviewLifecycleError lifecycle_conflict(std::string_view code, std::string_view message) {
  return new_review_lifecycle_error(code, message, false);
}

ReviewLifecycleError storage_failure_from_database_error(std::string_view error_text) {
  return new_review_lifecycle_error(storage_failure_code, error_text, true);
}

// The parts are joined with nothing between them: "complete begin failed: " and "disk full" give
// "complete begin failed: disk full".
ReviewLifecycleError storage_failure_with_context(std::string_view prefix, std::string_view error_text) {
  return new_review_lifecycle_error(storage_failure_code, std::string(prefix) + std::string(error_text), true);
}

ReviewLifecycleError storage_failure(std::string_view message) {
  return new_review_lifecycle_error(storage_failure_code, message, true);
}

ReviewLifecycleError pending_conflict_error(std::string_view message) {
  return lifecycle_conflict("review_lifecycle_pending_conflict", message);
}

// A conflict and not a storage failure, so the caller is told not to retry.
ReviewLifecycleError action_not_found() { return lifecycle_conflict("review_lifecycle_action_not_found", "action not found"); }

ReviewLifecycleError stage_conflict(std::string_view message) {
  return lifecycle_conflict("review_lifecycle_stage_conflict", message);
}

}  // namespace db::reviews

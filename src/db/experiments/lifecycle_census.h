// The dependency census of one experiment or experiment run: what still refers to it, what a
// hard metadata delete would remove with it, and a digest that changes whenever any of that does.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::experiments {

inline constexpr std::string_view owner_experiment = "experiment";
inline constexpr std::string_view owner_experiment_run = "experimentRun";

// "experiments" or "experiment_runs" for the two owner words (compared exactly), else
// "LIFECYCLE_OWNER_NOT_FOUND".
std::expected<std::string_view, std::string> lifecycle_owner_table(std::string_view owner_type);

struct LifecycleDependency {
  std::string kind;
  std::int64_t count = 0;
};

struct LifecyclePreflightReport {
  std::string owner_type;
  std::string owner_id;
  bool deleted = false;
  std::string owner_revision;
  std::optional<std::string> deleted_at;
  std::vector<LifecycleDependency> blocking_dependencies;  // kinds counted at least once, fixed order
  std::vector<LifecycleDependency> cleanable_relations;
  std::vector<std::string> binding_ids;  // ascending
  std::vector<std::string> file_ref_ids;
  std::vector<std::string> representative_relation_ids;
  std::uint64_t binding_count = 0;
  std::uint64_t file_ref_count = 0;
  std::int64_t metric_count = 0;
  std::uint64_t representative_relation_count = 0;
  std::string state_digest;  // 16 lower-case hex digits
};

// Runs the census on `conn` as it is (begins, commits and closes nothing); reads only. The
// report is whole or absent. Errors: "LIFECYCLE_OWNER_NOT_FOUND", "LIFECYCLE_BINDING_INVALID",
// "LIFECYCLE_FILE_REF_INVALID", "LIFECYCLE_TRANSACTION_FAILED: {database message}".
std::expected<LifecyclePreflightReport, std::string> build_lifecycle_preflight_report(Connection& conn,
                                                                                      std::string_view owner_type,
                                                                                      std::string_view owner_id);

// The code that refuses a hard delete of the report's owner, or nullopt when nothing blocks.
std::optional<std::string_view> lifecycle_blocking_code(const LifecyclePreflightReport& report);

// FNV-1a 64 of the parts joined by NUL, as 16 hex digits.
std::string compute_lifecycle_state_digest(const std::vector<std::string>& parts);

// "LIFECYCLE_TRANSACTION_FAILED: {message}", the failure every lifecycle step reports for the database.
std::string lifecycle_transaction_failed(std::string_view message);

// The report as the commands send it: keys in declaration order, physicalFileActionCount 0.
nlohmann::ordered_json lifecycle_report_json(const LifecyclePreflightReport& report);

}  // namespace db::experiments

// Soft delete and restore of experiment and run metadata, the operation log row every lifecycle
// mutation writes, and the result they all answer with. No file on disk is touched.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::experiments {

struct LifecycleMutationInput {
  std::string owner_type;
  std::string owner_id;
  std::string occurred_at;   // stored verbatim
  std::string operation_id;  // the log row's id is "operation-log-" + this
};

struct LifecycleMutationResult {
  std::string owner_type;
  std::string owner_id;
  bool changed = false;
  std::optional<std::string> operation_log_id;  // absent when nothing was written
};

struct LifecycleOperationLogDetail {
  std::string_view previous_lifecycle_state;
  std::string_view new_lifecycle_state;
  std::uint64_t representative_cleanup_count = 0;
  std::uint64_t binding_cleanup_count = 0;
  std::uint64_t file_ref_cleanup_count = 0;
  std::optional<std::string> preflight_correlation_id;
};

enum class LifecycleMutationMode { soft_delete, restore };

// Sets the 5 s busy time-out and opens BEGIN IMMEDIATE. Error: "LIFECYCLE_TRANSACTION_FAILED: {db}".
std::expected<Transaction, std::string> begin_lifecycle_transaction(Connection& conn);

// Inserts the lifecycle log row inside the caller's open transaction and returns its id.
// Error: "LIFECYCLE_TRANSACTION_FAILED: {db}" (a reused operation id included).
std::expected<std::string, std::string> write_lifecycle_operation_log(Connection& conn,
                                                                      const LifecycleMutationInput& owner,
                                                                      std::string_view operation_type,
                                                                      const LifecycleOperationLogDetail& detail);

// The shared body of soft delete and restore on the command's connection: one immediate
// transaction, the owner row and its log row, rolled back on every failure. A soft delete of an
// owner already deleted answers `changed` false and writes nothing.
std::expected<LifecycleMutationResult, std::string> apply_lifecycle_mutation(Connection& conn,
                                                                             const LifecycleMutationInput& input,
                                                                             LifecycleMutationMode mode);

// {status, ownerType, ownerId, changed, operationLogId, physicalFileActionCount} in that order.
nlohmann::ordered_json lifecycle_mutation_json(const LifecycleMutationResult& result);

}  // namespace db::experiments

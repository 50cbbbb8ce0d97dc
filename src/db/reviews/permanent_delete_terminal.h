// The audit row of a finalized permanent delete and the readback of everything the deletion
// leaves behind. All run inside the finalization's transaction on its connection.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"
#include "db/reviews/permanent_delete_records.h"

namespace db::reviews {

struct PermanentDeleteFinalizationResult {
  ReviewPermanentDeleteActionRecord action;
  std::vector<std::string> deleted_binding_ids;
  std::vector<std::string> terminal_file_ref_ids;
  std::string operation_log_id;
  std::string recycle_entry_id;
  bool prior_success = false;

  nlohmann::ordered_json to_json() const;
};

// A stored target revision: optional sign, digits, within signed 64 bits, not below zero.
std::expected<std::int64_t, std::string> parse_permanent_delete_target_revision(std::string_view text);

// Inserts the action's operation-log row once; a repeat finds the identical row and answers its
// id without writing.
std::expected<std::string, std::string> insert_review_permanent_delete_operation_log(Connection& conn,
                                                                                     std::string_view lifecycle_action_id,
                                                                                     std::string_view terminal_at);
// The action's operation-log row: absent, its id when identical to the expected row, or an error.
std::expected<std::optional<std::string>, std::string> read_permanent_delete_operation_log(
    Connection& conn, const ReviewPermanentDeleteActionRecord& action);

std::expected<PermanentDeleteFinalizationResult, std::string> read_permanent_delete_terminal_state(
    Connection& conn, const ReviewPermanentDeleteActionRecord& action,
    const std::vector<StoredPermanentDeleteTarget>& targets, bool prior_success);

}  // namespace db::reviews

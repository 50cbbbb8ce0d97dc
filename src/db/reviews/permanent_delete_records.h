// A permanent-delete action as the rest of its path sees it: the action row as a record, its
// pinned targets, and the readers of both. The two readers run on the caller's connection and
// transaction; the two readbacks open their own connection and read without a transaction.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"
#include "db/reviews/action_progress.h"
#include "db/reviews/permanent_delete_inventory.h"

namespace shell {
class Shell;
}

namespace db::reviews {

// What prepare is given; the action row keeps it unchanged.
struct PreparePermanentDeleteInput {
  std::string lifecycle_action_id, review_id, project_id;
  // The review and planning state the plan was confirmed against.
  std::string expected_review_updated_at, expected_review_deleted_at, expected_planning_epoch,
      expected_planning_revision, planned_committed_planning_revision;
  // The recycle entry of the soft delete, and the confirmed plan.
  std::string source_delete_action_id, exact_recycle_entry_id;
  std::int64_t expected_recycle_entry_revision = 0, impact_plan_version = 0;
  std::string impact_digest, impact_plan_json, confirmed_at;
  // The deterministic effect identities.
  std::string planning_effect_id, operation_log_effect_id, binding_cleanup_effect_id, file_ref_cleanup_effect_id,
      recycle_terminal_effect_id;

  bool operator==(const PreparePermanentDeleteInput&) const = default;
};

// The prepared input as the row keeps it, with its type and the action's progress.
struct ReviewPermanentDeleteActionRecord : PreparePermanentDeleteInput, ActionProgress {
  std::string operation_type;

  // The 31 keys in column order; absent optional values are written as null.
  nlohmann::ordered_json to_json() const;
};

// A planned target as stored, with the list it stood in as its kind.
struct StoredPermanentDeleteTarget : PermanentDeleteTarget {
  std::string target_kind;

  nlohmann::ordered_json to_json() const;
};

struct ReviewPermanentDeleteActionReadback {
  ReviewPermanentDeleteActionRecord action;
  std::vector<StoredPermanentDeleteTarget> targets;

  nlohmann::ordered_json to_json() const;
};

using PermanentActionRead = std::expected<std::optional<ReviewPermanentDeleteActionRecord>, std::string>;
using PermanentReadback = std::expected<std::optional<ReviewPermanentDeleteActionReadback>, std::string>;

// Absent when no permanent-delete action has the id (an action of another type included).
PermanentActionRead read_review_permanent_delete_action(Connection& conn, std::string_view lifecycle_action_id);
// Bindings, then file references, entity links and change logs, each by target id bytes.
std::expected<std::vector<StoredPermanentDeleteTarget>, std::string> read_review_permanent_delete_targets(
    Connection& conn, std::string_view lifecycle_action_id);

PermanentReadback readback_review_permanent_delete_action(const shell::Shell& shell, std::string_view lifecycle_action_id);
// The review's one non-terminal permanent-delete action, or absent.
PermanentReadback read_pending_review_permanent_delete_action(const shell::Shell& shell, std::string_view review_id);

}  // namespace db::reviews

// The confirmed impact plan of a permanent delete: its canonical text and digest check, and the
// reader that takes the parsed text apart into its members and targets.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/reviews/permanent_delete_inventory.h"

namespace db::reviews {

struct ConfirmedImpactPlan {
  std::int64_t impact_plan_version = 0;
  std::string lifecycle_action_id;
  std::string review_id;
  std::string project_id;
  std::string exact_recycle_entry_id;
  std::string source_delete_action_id;
  std::int64_t expected_recycle_entry_revision = 0;
  std::string expected_planning_epoch;
  std::string expected_planning_revision;
  std::string expected_review_updated_at;
  std::string expected_review_deleted_at;
  std::vector<PermanentDeleteTarget> binding_targets;
  std::vector<PermanentDeleteTarget> file_ref_targets;
  std::vector<PermanentDeleteTarget> entity_link_targets;
  std::vector<PermanentDeleteTarget> change_log_targets;
  bool physical_files_preserved = false;
};

// One plan target with the kind of the list it stands in.
struct KindedTarget {
  std::string_view kind;
  const PermanentDeleteTarget* target;
};
// Bindings, then file references, entity links and change logs, each list in plan order.
std::vector<KindedTarget> plan_target_sequence(const ConfirmedImpactPlan& plan);

// Parses the plan text and requires it to be its own canonical form (members in byte order of
// their names at every depth) and to hash to `digest` (lower-case SHA-256). Errors are the
// prepare codes "impact_plan_json_invalid", "impact_plan_json_invalid: {writer message}" and
// "impact_plan_digest_mismatch".
std::expected<nlohmann::json, std::string> parse_canonical_impact_plan(std::string_view text, std::string_view digest);

// Exactly the sixteen members, typed; targets keep their seven and skip any other member. The
// error is the reader's own wording.
std::expected<ConfirmedImpactPlan, std::string> read_confirmed_impact_plan(const nlohmann::json& value);

}  // namespace db::reviews

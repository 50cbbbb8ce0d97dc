#include "db/reviews/permanent_delete_plan.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/record_frame.h"
#include "core/sha256.h"
#include "db/reviews/record_fields.h"

namespace db::reviews {
namespace {

namespace field = core::field;
constexpr auto R = core::Presence::required;

// The stored plan is read strictly: exact array lengths, faults in the order the fields are listed.
constexpr auto strict = core::RecordFamily::declared_order;

std::expected<PermanentDeleteTarget, std::string> read_target(const nlohmann::json& value) {
  return core::decode_record_as<PermanentDeleteTarget>(
      value, "PermanentDeleteTarget", strict,
      [](PermanentDeleteTarget& t) { return core::bound_fields(t, permanent_delete_target_fields); });
}

}  // namespace

std::vector<KindedTarget> plan_target_sequence(const ConfirmedImpactPlan& plan) {
  std::vector<KindedTarget> out;
  auto add = [&out](std::string_view kind, const std::vector<PermanentDeleteTarget>& list) {
    for (const auto& t : list) out.push_back({kind, &t});
  };
  add("binding", plan.binding_targets);
  add("file_ref", plan.file_ref_targets);
  add("entity_link", plan.entity_link_targets);
  add("change_log", plan.change_log_targets);
  return out;
}

std::expected<nlohmann::json, std::string> parse_canonical_impact_plan(std::string_view text, std::string_view digest) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("impact_plan_json_invalid"));
  auto canonical = core::restricted_canonical_json(value, core::CanonicalKeyOrder::utf8_bytes);
  if (!canonical)
    return std::unexpected("impact_plan_json_invalid: " + std::string(core::canonical_json_error_text(canonical.error())));
  if (*canonical != text || core::sha256_hex_lower(*canonical) != digest)
    return std::unexpected(std::string("impact_plan_digest_mismatch"));
  return value;
}

std::expected<ConfirmedImpactPlan, std::string> read_confirmed_impact_plan(const nlohmann::json& value) {
  return core::decode_record_as<ConfirmedImpactPlan>(
      value, "ConfirmedImpactPlan", strict,
      [](ConfirmedImpactPlan& p) {
        return core::RecordFields{{"impactPlanVersion", R, field::i64(p.impact_plan_version)},
                      {"lifecycleActionId", R, field::text(p.lifecycle_action_id)},
                      {"reviewId", R, field::text(p.review_id)},
                      {"projectId", R, field::text(p.project_id)},
                      {"exactRecycleEntryId", R, field::text(p.exact_recycle_entry_id)},
                      {"sourceDeleteActionId", R, field::text(p.source_delete_action_id)},
                      {"expectedRecycleEntryRevision", R, field::i64(p.expected_recycle_entry_revision)},
                      {"expectedPlanningEpoch", R, field::text(p.expected_planning_epoch)},
                      {"expectedPlanningRevision", R, field::text(p.expected_planning_revision)},
                      {"expectedReviewUpdatedAt", R, field::text(p.expected_review_updated_at)},
                      {"expectedReviewDeletedAt", R, field::text(p.expected_review_deleted_at)},
                      {"bindingTargets", R, field::list(p.binding_targets, read_target)},
                      {"fileRefTargets", R, field::list(p.file_ref_targets, read_target)},
                      {"entityLinkTargets", R, field::list(p.entity_link_targets, read_target)},
                      {"changeLogTargets", R, field::list(p.change_log_targets, read_target)},
                      {"physicalFilesPreserved", R, field::boolean(p.physical_files_preserved)}};
      },
      {.refuse_unknown = true});
}

}  // namespace db::reviews

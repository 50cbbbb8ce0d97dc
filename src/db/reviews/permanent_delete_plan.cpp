#include "db/reviews/permanent_delete_plan.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/record_reader.h"
#include "core/sha256.h"

namespace db::reviews {
namespace {

using core::RecordReader;

std::expected<PermanentDeleteTarget, std::string> read_target(const nlohmann::json& value) {
  auto r = RecordReader::open(value, "PermanentDeleteTarget",
                              {"targetId", "expectedRevision", "ownerType", "ownerId", "manuscriptChannel",
                               "disposition", "reason"});
  if (!r) return std::unexpected(r.error());
  PermanentDeleteTarget t;
  auto fail = [](const std::string& e) { return std::unexpected(e); };
  if (auto v = r->text(0); v) t.target_id = std::move(*v); else return fail(v.error());
  if (auto v = r->text(1); v) t.expected_revision = std::move(*v); else return fail(v.error());
  if (auto v = r->opt_text(2); v) t.owner_type = std::move(*v); else return fail(v.error());
  if (auto v = r->opt_text(3); v) t.owner_id = std::move(*v); else return fail(v.error());
  if (auto v = r->opt_text(4); v) t.manuscript_channel = std::move(*v); else return fail(v.error());
  if (auto v = r->text(5); v) t.disposition = std::move(*v); else return fail(v.error());
  if (auto v = r->text(6); v) t.reason = std::move(*v); else return fail(v.error());
  return t;
}

std::expected<std::vector<PermanentDeleteTarget>, std::string> read_targets(const RecordReader& r, std::size_t i) {
  auto list = r.value(i);
  if (!list) return std::unexpected(list.error());
  if (!list->is_array()) return std::unexpected(core::invalid_type(*list, "a sequence"));
  std::vector<PermanentDeleteTarget> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto t = read_target(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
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
  auto r = RecordReader::open(value, "ConfirmedImpactPlan",
                              {"impactPlanVersion", "lifecycleActionId", "reviewId", "projectId",
                               "exactRecycleEntryId", "sourceDeleteActionId", "expectedRecycleEntryRevision",
                               "expectedPlanningEpoch", "expectedPlanningRevision", "expectedReviewUpdatedAt",
                               "expectedReviewDeletedAt", "bindingTargets", "fileRefTargets", "entityLinkTargets",
                               "changeLogTargets", "physicalFilesPreserved"});
  if (!r) return std::unexpected(r.error());
  for (const auto& visit : r->visits_in_key_order())
    if (!visit.field) return std::unexpected(r->unknown_field(visit.key));
  ConfirmedImpactPlan p;
  auto fail = [](const std::string& e) { return std::unexpected(e); };
  if (auto v = r->i64(0); v) p.impact_plan_version = *v; else return fail(v.error());
  std::string* texts_1_to_5[] = {&p.lifecycle_action_id, &p.review_id, &p.project_id, &p.exact_recycle_entry_id,
                                 &p.source_delete_action_id};
  for (std::size_t i = 1; i <= 5; ++i) {
    if (auto v = r->text(i); v) *texts_1_to_5[i - 1] = std::move(*v); else return fail(v.error());
  }
  if (auto v = r->i64(6); v) p.expected_recycle_entry_revision = *v; else return fail(v.error());
  std::string* texts_7_to_10[] = {&p.expected_planning_epoch, &p.expected_planning_revision,
                                  &p.expected_review_updated_at, &p.expected_review_deleted_at};
  for (std::size_t i = 7; i <= 10; ++i) {
    if (auto v = r->text(i); v) *texts_7_to_10[i - 7] = std::move(*v); else return fail(v.error());
  }
  std::vector<PermanentDeleteTarget>* lists[] = {&p.binding_targets, &p.file_ref_targets, &p.entity_link_targets,
                                                 &p.change_log_targets};
  for (std::size_t i = 11; i <= 14; ++i) {
    if (auto v = read_targets(*r, i); v) *lists[i - 11] = std::move(*v); else return fail(v.error());
  }
  if (auto v = r->boolean(15); v) p.physical_files_preserved = *v; else return fail(v.error());
  return p;
}

}  // namespace db::reviews

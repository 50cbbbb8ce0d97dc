/*
 * Turns the text of a confirmed impact plan into typed data in two steps.
 * parse_canonical_impact_plan first proves that the text is canonical and matches its digest, then
 * read_confirmed_impact_plan decodes the resulting JSON value. The decoded plan can be flattened
 * into one sequence of targets, which prepare uses to validate, store and compare them.
 */
#include "db/reviews/permanent_delete_plan.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/record_frame.h"
#include "core/sha256.h"
#include "db/reviews/record_fields.h"

namespace db::reviews {
namespace {

// The stored plan is read strictly: exact array lengths, faults in the order the fields are listed.
constexpr auto strict = core::RecordFamily::declared_order;

std::expected<PermanentDeleteTarget, std::string> read_target(const nlohmann::json& value) {
  return core::decode_record_as<PermanentDeleteTarget>(
      value, "PermanentDeleteTarget", strict,
      [](PermanentDeleteTarget& t) { return core::bound_fields(t, permanent_delete_target_fields); });
}

// The plan's members bind by type; its four target lists are read target by target.
struct PlanBind : core::FieldBind {
  using core::FieldBind::operator();
  // The using declaration above is needed because this overload would otherwise hide the base
  // class's call operators for the other member types.
  void operator()(std::string_view key, std::vector<PermanentDeleteTarget>& targets) {
    out.push_back({key, core::Presence::required, core::field::list(targets, read_target)});
  }
};

}  // namespace

// The entries point into the plan's own vectors, so the plan must outlive the result and its lists
// must not change meanwhile. Two bindings and one change log give binding, binding, change_log.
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
  // With exceptions turned off, bad syntax yields a discarded value, which the next line tests.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("impact_plan_json_invalid"));
  auto canonical = core::restricted_canonical_json(value, core::CanonicalKeyOrder::utf8_bytes);
  if (!canonical)
    return std::unexpected("impact_plan_json_invalid: " + std::string(core::canonical_json_error_text(canonical.error())));
  // A correct hash is not enough: {"b":1,"a":2} is refused even with its own digest, since the
  // canonical form puts "a" first. A repeated member name fails too, because parsing keeps just
  // one of them.
  if (*canonical != text || core::sha256_hex_lower(*canonical) != digest)
    return std::unexpected(std::string("impact_plan_digest_mismatch"));
  return value;
}

std::expected<ConfirmedImpactPlan, std::string> read_confirmed_impact_plan(const nlohmann::json& value) {
  return core::decode_record_as<ConfirmedImpactPlan>(
      value, "ConfirmedImpactPlan", strict,
      [](ConfirmedImpactPlan& p) { return core::bound_fields<PlanBind>(p, confirmed_impact_plan_fields); },
      {.refuse_unknown = true});
}

}  // namespace db::reviews

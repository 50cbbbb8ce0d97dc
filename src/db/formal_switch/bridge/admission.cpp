/*
 * Decides which owners, channels and review subtypes may take part in a formal switch and which
 * stable keys belong to each combination. The parse and admit functions turn request text into
 * enum values or a rejection code. The descriptor then looks up the key list for those values in
 * static tables, and the replacement check uses that list to test a caller's texts and put them in
 * order. The key order in the tables is thus also the order of the output and of the descriptor
 * text.
 */
#include "db/formal_switch/bridge/admission.h"

#include <algorithm>
#include <set>

namespace db::formal_switch {
namespace {

using O = ManuscriptOwnerType;

// Changing the keys or their order changes the descriptor text as well, while the identity stays
// the same until its version suffix is edited.
struct Combination {
  const char* identity;
  std::vector<std::string_view> keys;
};

// Returns a reference to a function-local static, so the key lists live until the process ends and
// views of them stay valid after the call. The channel matters for literature alone, where
// anything but literature_outline selects the dedicated notes.
const Combination& non_review(O owner, ManuscriptChannel channel) {
  static const Combination experiment{"vorlix.experiment.primary.formal-switch/v1",
                                      {"purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary",
                                       "conclusionAndNextSteps", "other"}};
  static const Combination run{"vorlix.experiment-run.primary.formal-switch/v1",
                               {"conditionSummary", "variableParameterSummary", "methodSummary", "resultSummary",
                                "conclusionNotes", "other"}};
  static const Combination outline{"vorlix.literature.literature-outline.formal-switch/v1",
                                   {"summary", "research_problem", "application_object", "method_overview",
                                    "main_conclusion", "limitations", "other"}};
  static const Combination notes{"vorlix.literature.dedicated-notes.formal-switch/v1",
                                 {"summary", "project_relevance", "related_objects", "reusable_methods",
                                  "comparable_conclusions", "other"}};
  static const Combination result_item{"vorlix.result-item.primary.formal-switch/v1",
                                       {"summary", "keyPhenomenon", "conditionBrief", "initialJudgement",
                                        "conversionValue", "other"}};
  static const Combination finding{"vorlix.finding.primary.formal-switch/v1",
                                   {"content", "supportingEvidence", "noveltyDifference", "reliabilityJudgement",
                                    "boundaryOrMissingEvidence", "other"}};
  static const Combination candidate{"vorlix.output-candidate.primary.formal-switch/v1",
                                     {"coreClaim", "outputType", "innovationContribution", "evidenceSummary",
                                      "risksAndGaps", "other"}};
  static const Combination gap{"vorlix.output-gap.primary.formal-switch/v1",
                               {"gapDescription", "gapType", "affectedObject", "strengtheningPlan",
                                "completionCriteria", "other"}};
  static const Combination output{"vorlix.research-output.primary.formal-switch/v1",
                                  {"summary", "outputType", "coreContribution", "sourceChainSummary", "archiveUsage",
                                   "other"}};
  switch (owner) {
    case O::experiment: return experiment;
    case O::experiment_run: return run;
    case O::literature: return channel == ManuscriptChannel::literature_outline ? outline : notes;
    case O::result_item: return result_item;
    case O::finding: return finding;
    case O::output_candidate: return candidate;
    case O::output_gap: return gap;
    case O::research_output:
    case O::review: break;
  }
  return output;
}

const std::vector<std::string_view>& review_keys(ReviewType type) {
  // Indexed by the numeric value of ReviewType, so the rows must stand in the order of the enum,
  // with values 0 to 4. Value 2, for instance, selects the row that starts with
  // comparison_summary. Reordering the enum would silently pair types with the wrong keys, and a
  // sixth type needs a sixth row.
  static const std::vector<std::string_view> keys[] = {
      {"stage_summary", "key_progress", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"},
      {"period_summary", "period_completed", "period_pending", "major_problems", "cause_analysis", "next_period_plan",
       "other"},
      {"comparison_summary", "comparison_targets", "key_differences", "main_conclusions", "anomalies_and_problems",
       "next_experiment_plan", "other"},
      {"literature_overview", "literature_scope", "method_differences", "consensus_and_divergence",
       "research_gaps_and_references", "next_reading_or_research_plan", "other"},
      {"custom_summary", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"}};
  return keys[static_cast<std::size_t>(type)];
}

}  // namespace

std::expected<ManuscriptOwnerType, std::string> parse_formal_switch_owner_type(std::string_view text) {
  auto parsed = parse_canonical_owner_type(text);
  if (!parsed) return std::unexpected("FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED");
  return *parsed;
}

// Literature and the other owners have separate channel sets: literature with "primary" is
// refused, and so is an experiment with "dedicated_notes". The match is exact, so differences in
// case or spacing are refused too.
std::expected<ManuscriptChannel, std::string> admit_formal_switch_owner_channel(ManuscriptOwnerType owner,
                                                                               std::string_view channel) {
  bool literature = owner == O::literature;
  if (channel == "primary" && !literature) return ManuscriptChannel::primary;
  if (literature && channel == "literature_outline") return ManuscriptChannel::literature_outline;
  if (literature && channel == "dedicated_notes") return ManuscriptChannel::dedicated_notes;
  return std::unexpected("FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED");
}

// Success has two forms: an empty optional for owners that have no subtype, and a type for
// reviews. For the former, presence alone is tested, so even an empty text is refused.
std::expected<std::optional<ReviewType>, std::string> admit_formal_switch_owner_subtype(
    ManuscriptOwnerType owner, const std::optional<std::string>& subtype) {
  if (owner != O::review) {
    if (subtype) return std::unexpected("FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
    return std::nullopt;
  }
  if (!subtype) return std::unexpected("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  auto type = parse_canonical_review_type(*subtype);
  if (!type) return std::unexpected("FORMAL_SWITCH_REVIEW_SUBTYPE_INVALID");
  return *type;
}

std::string_view formal_switch_review_type_text(ReviewType type) { return review_type_text(type); }

std::span<const std::string_view> formal_switch_stable_keys(ManuscriptOwnerType owner, ManuscriptChannel channel) {
  return non_review(owner, channel).keys;
}

// Builds a text of owner, channel, the subtype for a review, and then the stable keys, joined by
// "|". An output gap on the primary channel therefore ends in "|completionCriteria|other". Since
// the keys are part of it, the text differs as soon as a key is added, renamed or moved.
FormalSwitchOwnerDescriptor formal_switch_owner_descriptor(ManuscriptOwnerType owner, ManuscriptChannel channel,
                                                           std::optional<ReviewType> subtype) {
  FormalSwitchOwnerDescriptor d;
  std::string text = std::string(owner_type_text(owner)) + "|" + std::string(manuscript_channel_text(channel));
  if (owner == O::review && subtype) {
    d.identity = "review/primary/" + std::string(review_type_text(*subtype)) + "/v1";
    d.stable_keys = review_keys(*subtype);
    text += "|" + std::string(review_type_text(*subtype));
  } else {
    const Combination& c = non_review(owner, channel);
    d.identity = c.identity;
    d.stable_keys = c.keys;
  }
  for (auto key : d.stable_keys) text += "|" + std::string(key);
  d.text = std::move(text);
  return d;
}

std::expected<std::vector<KeyedText>, std::string> admit_formal_switch_replacement_set(
    ManuscriptOwnerType owner, ManuscriptChannel channel, std::optional<ReviewType> subtype,
    std::span<const KeyedText> replacements) {
  // These tests repeat the subtype and channel rules for callers that come with enum values and
  // have not been through the text admission above.
  if (owner != O::review && subtype) return std::unexpected("FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN");
  if (owner == O::review && channel != ManuscriptChannel::primary)
    return std::unexpected("FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED");
  if (owner == O::review && !subtype) return std::unexpected("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  auto keys = formal_switch_owner_descriptor(owner, channel, subtype).stable_keys;
  std::set<std::string_view> given;
  for (const auto& r : replacements) given.insert(r.stable_key);
  // Three tests together demand exactly the expected keys, once each. Take six expected keys: five
  // entries fail on the count, six entries with one repeated give a set of five and fail the
  // second test, and six distinct entries with a foreign key fail because an expected one is
  // missing.
  bool same_set = replacements.size() == keys.size() && given.size() == replacements.size() &&
                  std::ranges::all_of(keys, [&](std::string_view k) { return given.contains(k); });
  if (!same_set) return std::unexpected("FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID");
  std::vector<KeyedText> out;
  for (auto key : keys) {
    // The result of find is dereferenced without a check because the set test has shown that the
    // key is present. Walking the expected keys gives the output their order, whatever order the
    // caller used.
    const auto& item = *std::ranges::find(replacements, key, &KeyedText::stable_key);
    out.push_back(item);
    // A missing result summary of an experiment becomes an empty text; for other keys and owners a
    // missing value is passed on as missing.
    if (owner == O::experiment && key == "resultSummary" && !out.back().value) out.back().value = "";
  }
  return out;
}

}  // namespace db::formal_switch

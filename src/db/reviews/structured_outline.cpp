// The outline contract of each review type, the canonical outline text, the descriptor identity
// and the lifecycle evidence derived from the review's lifecycle actions.
#include <array>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/reviews/row_columns.h"
#include "db/reviews/structured_state.h"

namespace db::reviews {
namespace {

// A review type with its section keys in the order an outline must list them. The views own no
// text; they point at string literals, which last as long as the program.
struct TypeContract {
  std::string_view type;
  std::vector<std::string_view> keys;
};

const std::array<TypeContract, 5>& contracts() {
  // Built once, on the first call, and constant afterwards, so the pointers find_contract returns
  // stay valid. Adding, removing or reordering a key changes which outlines
  // validate_review_outline_sections accepts for that type.
  static const std::array<TypeContract, 5> all = {{
      {"stage",
       {"stage_summary", "key_progress", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"}},
      {"periodic",
       {"period_summary", "period_completed", "period_pending", "major_problems", "cause_analysis", "next_period_plan",
        "other"}},
      {"experiment_comparison",
       {"comparison_summary", "comparison_targets", "key_differences", "main_conclusions", "anomalies_and_problems",
        "next_experiment_plan", "other"}},
      {"literature_comparison",
       {"literature_overview", "literature_scope", "method_differences", "consensus_and_divergence",
        "research_gaps_and_references", "next_reading_or_research_plan", "other"}},
      {"custom", {"custom_summary", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"}},
  }};
  return all;
}

// The match is exact and case-sensitive; an unknown type answers nullptr, which both callers turn
// into the same descriptor error.
const TypeContract* find_contract(std::string_view type) {
  for (const auto& c : contracts())
    if (c.type == type) return &c;
  return nullptr;
}

// [{"key":…,"content":…}, …] in outline order.
nlohmann::ordered_json sections_json(const std::vector<ReviewOutlineSectionRecord>& sections) {
  // ordered_json keeps insertion order, so "key" precedes "content" in the text; the plain json
  // type would sort "content" first and change the canonical form. No sections give [].
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& s : sections) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["key"] = s.key;
    item["content"] = s.content;
    array.push_back(std::move(item));
  }
  return array;
}

std::string evidence_read_failed(const std::string& e) { return "REVIEW_LIFECYCLE_EVIDENCE_READ_FAILED:" + e; }

}  // namespace

nlohmann::ordered_json ReviewStructuredState::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["reviewId"] = review_id;
  out["reviewType"] = review_type;
  out["descriptorIdentity"] = descriptor_identity;
  out["outlineSections"] = sections_json(outline_sections);
  out["structuredRevision"] = structured_revision;
  out["lifecycleEvidence"] = lifecycle_evidence;
  out["lifecycleStatus"] = lifecycle_status;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  return out;
}

// Only a type with a contract gets an identity: "stage" gives "review/primary/stage/v1", while
// "Stage" is an error.
std::expected<std::string, StateError> format_review_descriptor_identity(std::string_view review_type) {
  if (!find_contract(review_type)) return std::unexpected(StateError("REVIEW_DESCRIPTOR_IDENTITY_INVALID"));
  return "review/primary/" + std::string(review_type) + "/v1";
}

// Checks the owner id, the type, the number of sections and then each key, and answers the first
// failure. The review id only has to be more than white space and does not enter the text. Section
// contents may be empty, but must be valid UTF-8 to be encoded.
std::expected<std::string, StateError> validate_review_outline_sections(
    std::string_view review_id, std::string_view review_type, const std::vector<ReviewOutlineSectionRecord>& sections) {
  if (core::trim_white_space(review_id).empty()) return std::unexpected(StateError("REVIEW_STRUCTURED_OWNER_ID_INVALID"));
  const TypeContract* contract = find_contract(review_type);
  if (!contract) return std::unexpected(StateError("REVIEW_DESCRIPTOR_IDENTITY_INVALID"));
  if (sections.size() != contract->keys.size()) return std::unexpected(StateError("REVIEW_STRUCTURED_STATE_SHAPE_INVALID"));
  // The sizes are equal by now, so keys[i] is in range. Comparing by position rejects swapped and
  // repeated keys as well as unknown ones: a "custom" outline needs its six keys in exactly the
  // contract's order.
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].key != contract->keys[i]) return std::unexpected(StateError("REVIEW_STRUCTURED_STATE_SHAPE_INVALID"));
  const nlohmann::ordered_json array = sections_json(sections);
  // Minimal escaping (quote, backslash, control characters only), UTF-8 kept as it is.
  try {
    // An indent of -1 writes the array without line breaks or padding, and false leaves non-ASCII
    // characters unescaped. The strict handler throws on invalid UTF-8 and does not replace the
    // bytes, so the catch below reports it.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("REVIEW_STRUCTURED_STATE_ENCODING_FAILED:" + std::string(e.what()));
  }
}

// Summarizes the review's lifecycle as an evidence string and a status. A pending action takes
// precedence over all finished ones; without one, the newest action with a committed planning
// revision decides.
std::expected<ReviewLifecycleEvidence, StateError> derive_review_lifecycle_evidence(Connection& conn,
                                                                                    std::string_view review_id) {
  // "Newest" is the highest rowid: these rows are never rebuilt or vacuumed, so insertion order holds.
  std::string id, type, stage;
  std::int64_t revision = 0;
  std::optional<std::string> committed;
  // The outputs are filled in column order, so the SELECT list and the arguments must change
  // together. `committed` is optional because a pending action may have no committed planning
  // revision yet.
  auto pending = read_first_row_into(conn,
                                     "SELECT lifecycle_action_id,revision,operation_type,current_stage,"
                                     "committed_planning_revision FROM review_lifecycle_actions WHERE review_id=?1 AND "
                                     "terminal_result IS NULL ORDER BY rowid DESC LIMIT 1",
                                     {std::string(review_id)}, id, revision, type, stage, committed);
  if (!pending) return std::unexpected(evidence_read_failed(pending.error()));
  // Revision and stage are part of the string, so it changes with each move_stage. Id a1 at
  // revision 3, type review_restore, stage s1 and nothing committed gives
  // "review-lifecycle/v1:pending:a1:3:review_restore:s1:", where the last colon stays although
  // nothing follows it.
  if (*pending)
    return ReviewLifecycleEvidence{"review-lifecycle/v1:pending:" + id + ":" + std::to_string(revision) + ":" + type +
                                       ":" + stage + ":" + committed.value_or(""),
                                   "transition_pending"};
  // A plain string is enough here, since the query's IS NOT NULL rules out a missing value.
  std::string last_committed;
  auto last = read_first_row_into(conn,
                                  "SELECT lifecycle_action_id,revision,operation_type,committed_planning_revision "
                                  "FROM review_lifecycle_actions WHERE review_id=?1 AND committed_planning_revision IS "
                                  "NOT NULL ORDER BY rowid DESC LIMIT 1",
                                  {std::string(review_id)}, id, revision, type, last_committed);
  if (!last) return std::unexpected(evidence_read_failed(last.error()));
  // With nothing pending and nothing ever committed, the review counts as active.
  if (!*last) return ReviewLifecycleEvidence{"review-lifecycle/v1:none", "active"};
  std::string status;
  // The type of the last committed action gives the status. If a committed soft delete is followed
  // by a restore that ended without a committed planning revision, the query skips the restore and
  // the status remains "deleted". An unknown type is an error, not a default.
  if (type == "review_restore") status = "active";
  else if (type == "review_soft_delete") status = "deleted";
  else if (type == "review_permanent_delete") status = "permanently_deleted";
  else return std::unexpected(StateError("REVIEW_LIFECYCLE_EVIDENCE_INVALID"));
  return ReviewLifecycleEvidence{
      "review-lifecycle/v1:committed:" + id + ":" + std::to_string(revision) + ":" + type + ":" + last_committed,
      status};
}

}  // namespace db::reviews

/*
 * Decides whether the constraint descriptor frozen into a call attempt's source refs fits the
 * purpose of the call. check_constraint_provenance finds the descriptor, settles by purpose what
 * its absence means, then joins the lifecycle, category, marker, run and policy document rules, so
 * that a failure in any of them gives the same AI_CONSTRAINT_PROVENANCE_INVALID error. Versions
 * are read through non_negative_integer, which turns a missing or wrongly typed member into a
 * failed comparison. The answer depends only on the JSON and the purpose passed in; no session is
 * involved.
 */
#include "db/ai/constraint_provenance.h"

#include "core/text.h"
#include "db/ai/standard_result_terms.h"

namespace db::ai {
namespace {

// One of these keys is enough to make an entry a descriptor, whatever its field says. Adding a key
// here can therefore turn an entry that was ignored into a second descriptor and fail the call.
constexpr std::string_view descriptor_members[] = {
    "constraintCategory", "constraintLifecycle",  "constraintRef",          "constraintVersion",
    "sharedInvariantRef", "sharedInvariantVersion", "boundedPolicyRefs",    "boundedPolicyDocuments",
    "legacySourceMarker"};

// The one text accepted as a marker; a descriptor may also leave the member out.
constexpr std::string_view legacy_source_marker = "PRE_A3_ORDINARY_CHAT_SOURCE";

// A JSON integer without sign or fraction.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* v) {
  // The library counts unsigned numbers as integers too, so this refuses only a missing member, a
  // non-number or a float: 2.0 gives nullopt although it equals 2.
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed value can still be zero or more when the JSON was built in code, so 3 held as an int
  // passes and -1 does not.
  auto n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool non_blank_string(const nlohmann::json* v) {
  return v && v->is_string() && !core::trim_white_space(v->get_ref<const std::string&>()).empty();
}

AiError invalid_provenance() {
  return ai_durable_error("AI_CONSTRAINT_PROVENANCE_INVALID",
                          "covered CallAttempt constraint provenance is incomplete or incompatible");
}

// Two run authorizations count as no outline run, just like none, even if both name the outline
// channel.
bool is_literature_outline_run(const nlohmann::json& refs) {
  auto runs = collect_quick_analysis_run_authorization_refs(refs);
  return runs.size() == 1 && member_is(runs[0], "quickAnalysisOwnerType", "literature") &&
         member_is(runs[0], "quickAnalysisChannel", "literature_outline");
}

bool purpose_fits_category(const nlohmann::json& d, std::string_view purpose, std::string_view category) {
  const nlohmann::json* policy_refs = member(d, "boundedPolicyRefs");
  bool refs_array = policy_refs && policy_refs->is_array();
  // An empty policy list passes for a parse draft, since all_non_blank_strings is true for an
  // empty array; the normal question case below asks for at least one entry.
  if (purpose == "parse_draft" && category == "PARSE_DRAFT")
    return descriptor_has_constraint_ref(d, "vorlix.ai.constraint.parse_draft") && refs_array &&
           all_non_blank_strings(*policy_refs);
  if (purpose == "chat_response" && category == "NORMAL_QA")
    return descriptor_has_constraint_ref(d, "vorlix.ai.constraint.normal_qa") && refs_array && !policy_refs->empty() &&
           all_non_blank_strings(*policy_refs);
  if (purpose == "chat_response" && category == "QUICK_ANALYSIS") {
    // Quick analysis is the strictest case: constraint version 2 to 4, shared invariant at exactly
    // version 2, and a policy list that is present but empty. A missing list fails because
    // refs_array is then false.
    auto version = non_negative_integer(member(d, "constraintVersion"));
    return member_is(d, "constraintRef", "vorlix.ai.constraint.quick_analysis") && version && *version >= 2 &&
           *version <= 4 && member_is(d, "sharedInvariantRef", "vorlix.ai.constraint.shared_invariant") &&
           non_negative_integer(member(d, "sharedInvariantVersion")) == 2u && refs_array && policy_refs->empty();
  }
  return false;
}

bool quick_analysis_run_fits(const nlohmann::json& d, std::string_view purpose, std::string_view category,
                             bool literature_outline) {
  // True here means that this rule has nothing to say, not that the descriptor fits.
  if (purpose != "chat_response" || category != "QUICK_ANALYSIS") return true;
  auto version = non_negative_integer(member(d, "constraintVersion"));
  // Version 4 goes only with an outline run and version 3 only without one, while version 2 passes
  // with either. Other versions were already refused by purpose_fits_category, which the caller
  // runs first.
  if (version == 4u) return literature_outline;
  if (version == 3u) return !literature_outline;
  return true;
}

bool policy_documents_fit(const nlohmann::json& d, std::string_view purpose, std::string_view category,
                          bool literature_outline) {
  const nlohmann::json* docs = member(d, "boundedPolicyDocuments");
  if (!docs) return true;
  // At most one document is allowed, so looking at element 0 below covers the whole list.
  if (!docs->is_array() || docs->size() > 1) return false;
  if (docs->empty()) return true;
  const nlohmann::json& doc = (*docs)[0];
  const nlohmann::json* id = member(doc, "documentId");
  auto version = non_negative_integer(member(doc, "semanticVersion"));
  if (!id || !id->is_string() || !version) return false;
  const auto& name = id->get_ref<const std::string&>();
  bool parse = purpose == "parse_draft" && category == "PARSE_DRAFT";
  // The only document not tied to a purpose, category or run; versions 3, 4 and 5 pass.
  if (name == "vorlix.ai.policy.context_request") return *version >= 3 && *version <= 5;
  if (name == "vorlix.ai.policy.parse_semantic_correction") return *version == 1 && parse;
  if (name == "vorlix.ai.policy.literature_objective_outline")
    return *version == 1 && (parse || (purpose == "chat_response" && category == "QUICK_ANALYSIS")) &&
           literature_outline;
  return false;
}

}  // namespace

bool is_constraint_descriptor_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  if (member_is(entry, "field", "constraintDescriptor")) return true;
  for (auto key : descriptor_members)
    if (entry.contains(key)) return true;
  return false;
}

AiResult<std::optional<nlohmann::json>> find_constraint_descriptor(const nlohmann::json& refs) {
  if (!refs.is_array())
    return std::unexpected(ai_durable_error("AI_CONSTRAINT_PROVENANCE_INVALID",
                                            "contextSourceRefs must be an array for constraint correlation"));
  std::optional<nlohmann::json> found;
  for (const auto& entry : refs) {
    if (!is_constraint_descriptor_entry(entry)) continue;
    // The scan goes on after the first match just to catch a second one.
    if (found)
      return std::unexpected(ai_durable_error("AI_CONSTRAINT_PROVENANCE_INVALID",
                                              "covered calls must carry exactly one constraint descriptor"));
    // The entry is copied, so the result does not depend on refs staying alive.
    found = entry;
  }
  return found;
}

std::vector<nlohmann::json> collect_quick_analysis_run_authorization_refs(const nlohmann::json& entries) {
  std::vector<nlohmann::json> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries)
    if (member_is(e, "field", "quickAnalysisRunAuthorization")) out.push_back(e);
  return out;
}

bool descriptor_has_constraint_ref(const nlohmann::json& d, std::string_view expected_ref) {
  auto version = non_negative_integer(member(d, "constraintVersion"));
  auto shared_version = non_negative_integer(member(d, "sharedInvariantVersion"));
  // Versions start at 1 here: a present 0 is refused like a missing one.
  return member_is(d, "constraintRef", expected_ref) && version && *version > 0 &&
         non_blank_string(member(d, "sharedInvariantRef")) && shared_version && *shared_version > 0;
}

bool all_non_blank_strings(const nlohmann::json& array) {
  if (!array.is_array()) return false;
  for (const auto& e : array)
    if (!non_blank_string(&e)) return false;
  return true;
}

AiResult<void> check_constraint_provenance(const nlohmann::json& refs, std::string_view purpose) {
  auto found = find_constraint_descriptor(refs);
  if (!found) return std::unexpected(found.error());
  // The rule is turned round for action drafts: no descriptor succeeds and one descriptor fails.
  // The search above has already run, so refs that are not an array or hold two descriptors fail
  // for this purpose too.
  if (purpose == "action_draft_generation") {
    if (!*found) return {};
    return std::unexpected(ai_durable_error("AI_CONSTRAINT_PURPOSE_INCOMPATIBLE",
                                            "action_draft_generation is outside A3 descriptor coverage"));
  }
  if (!*found)
    return std::unexpected(ai_durable_error("AI_CONSTRAINT_DESCRIPTOR_MISSING",
                                            "covered calls require one frozen ACTIVE constraint descriptor"));
  // A reference into found, which must outlive the checks below.
  const nlohmann::json& d = **found;
  const nlohmann::json* category_member = member(d, "constraintCategory");
  std::string_view category =
      category_member && category_member->is_string() ? std::string_view(category_member->get_ref<const std::string&>())
                                                      : std::string_view("\x01");  // matches no category
  bool literature_outline = is_literature_outline_run(refs);
  const nlohmann::json* marker = member(d, "legacySourceMarker");
  // A purpose without a case in purpose_fits_category ends as false here, so a new purpose needs
  // its own case there.
  bool ok = member_is(d, "constraintLifecycle", "ACTIVE") && purpose_fits_category(d, purpose, category) &&
            (!marker || (marker->is_string() && marker->get_ref<const std::string&>() == legacy_source_marker)) &&
            quick_analysis_run_fits(d, purpose, category, literature_outline) &&
            policy_documents_fit(d, purpose, category, literature_outline);
  if (!ok) return std::unexpected(invalid_provenance());
  return {};
}

}  // namespace db::ai

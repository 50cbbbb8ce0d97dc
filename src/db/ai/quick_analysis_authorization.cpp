// The run authorization receipt of a Quick Analysis call: one typed entry among the context
// source refs, with a budget of one automatic context follow-up.
#include "core/text.h"
#include "db/ai/constraint_provenance.h"
#include "db/ai/followup_contributions.h"
#include "db/ai/standard_result_terms.h"

namespace db::ai {
namespace {

// Shared by all receipt failures below, whether a field is missing, malformed or contradictory.
// Only a refs value that is not an array gets a different code.
AiError source_stale(std::string_view message) { return ai_durable_error("AI_CONTEXT_REQUEST_SOURCE_STALE", message); }

// A non-blank text equal to its trimmed form; no length limit.
AiResult<std::string> require_quick_analysis_text(const nlohmann::json& entry, std::string_view key) {
  // A padded value is refused, not repaired: "run-1 " differs from its trimmed form and fails, as
  // does "   ". The returned string is a copy, independent of the JSON entry.
  auto t = member_text(entry, key);
  if (!t || t->empty() || core::trim_white_space_view(*t) != *t)
    return std::unexpected(source_stale("Quick Analysis run authorization provenance is incomplete"));
  return std::string(*t);
}

}  // namespace

// There are three outcomes: an error, an empty optional when the refs hold no receipt, and the
// filled receipt. Callers must tell the last two apart, since having no receipt is a success.
// Fields are read first, and their combination is judged at the end.
AiResult<std::optional<QuickAnalysisRunAuthorization>> check_quick_analysis_followup_provenance(
    const nlohmann::json& refs) {
  if (!refs.is_array())
    return std::unexpected(
        ai_durable_error("AI_CONTEXT_REQUEST_FOLLOWUP_INVALID", "Context Request follow-up provenance must be an array"));
  auto entries = collect_quick_analysis_run_authorization_refs(refs);
  if (entries.empty()) return std::optional<QuickAnalysisRunAuthorization>();
  // Two receipts are refused even if identical, so no choice between them is ever made.
  if (entries.size() > 1)
    return std::unexpected(
        source_stale("Quick Analysis follow-up provenance contains more than one run authorization receipt"));
  const nlohmann::json& e = entries[0];
  QuickAnalysisRunAuthorization a;
  auto run = require_quick_analysis_text(e, "quickAnalysisRunId");
  if (!run) return std::unexpected(run.error());
  a.run_id = *run;
  const nlohmann::json* remaining = member(e, "quickAnalysisAutoContextBudgetRemaining");
  // The pointer is dereferenced only after this check. Any non-negative integer passes here; a
  // value such as 2 is turned down later by the budget rule.
  if (!is_non_negative_integer(remaining))
    return std::unexpected(source_stale("Quick Analysis run authorization budget provenance is incomplete"));
  a.remaining_auto_context_budget = remaining->get<std::uint64_t>();
  // Each key is paired with the address of its field in the local receipt, so the loop can fill
  // them in place. The receipt may be moved only after the loop.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"quickAnalysisContextCapabilityState", &a.context_capability_state},
      {"quickAnalysisAuthorizationSource", &a.authorization_source},
      {"quickAnalysisProjectId", &a.project_id},
      {"quickAnalysisOwnerType", &a.owner_type},
      {"quickAnalysisOwnerId", &a.owner_id},
      {"quickAnalysisChannel", &a.channel},
      {"quickAnalysisSourceFileRefId", &a.source_file_ref_id},
      {"quickAnalysisSourceDirectoryFileRefId", &a.source_directory_file_ref_id},
      {"quickAnalysisWhitelistFingerprint", &a.whitelist_fingerprint}};
  for (const auto& [key, place] : texts) {
    auto t = require_quick_analysis_text(e, key);
    if (!t) return std::unexpected(t.error());
    *place = std::move(*t);
  }
  const nlohmann::json* limit = member(e, "quickAnalysisAutoContextBudgetLimit");
  // Remaining budget and state must agree: 1 goes with CONTEXT_ALLOWED and 0 with
  // CONTEXT_EXHAUSTED. A remaining 1 marked CONTEXT_EXHAUSTED fails, and so does 2 with either
  // state.
  bool budget = (a.remaining_auto_context_budget == 1 && a.context_capability_state == "CONTEXT_ALLOWED") ||
                (a.remaining_auto_context_budget == 0 && a.context_capability_state == "CONTEXT_EXHAUSTED");
  // The entry must also name its own run as entityId. The limit is tested for null before it is
  // dereferenced, so the order of these terms matters, and it must be the integer 1; a limit
  // written as 1.0 is a float and fails.
  bool valid = member_is(e, "module", "ai") && member_is(e, "entityType", "system") &&
               member_is(e, "entityId", a.run_id) && member_is(e, "sourceKind", "systemGenerated") &&
               member_is_bool(e, "isVerified", true) && limit && limit->is_number_integer() &&
               json_values_equal(*limit, nlohmann::json(1)) && budget &&
               (a.authorization_source == "USER_CLICKED_AI_ANALYSIS" ||
                a.authorization_source == "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION") &&
               is_supported_manuscript_owner_channel(a.owner_type, a.channel);
  if (!valid) return std::unexpected(source_stale("Quick Analysis run authorization provenance is invalid or unsupported"));
  return std::optional<QuickAnalysisRunAuthorization>(std::move(a));
}

}  // namespace db::ai

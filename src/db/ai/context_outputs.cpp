/*
 * Answers whether a parse draft attempt carries a single workflow entry with the exact kind,
 * phase, ids and counters, by finding the entry first and comparing its members afterwards.
 */
#include "db/ai/context_outputs.h"

#include "db/ai/standard_result_terms.h"

namespace db::ai {

bool parse_supplemental_context_fields(const AICallAttempt& a) {
  if (a.purpose != "parse_draft" || !a.context_source_refs.is_array()) return false;
  const nlohmann::json* entry = nullptr;
  for (const auto& e : a.context_source_refs) {
    if (!member_is(e, "field", "parseSupplementalContextWorkflow")) continue;
    // A second entry gives false even when the first one fits.
    if (entry) return false;
    entry = &e;
  }
  // Dereferences entry, so it may be called only behind the null test that opens the return
  // expression.
  auto integer_is = [&](std::string_view key, int n) {
    const nlohmann::json* v = member(*entry, key);
    return v && json_values_equal(*v, nlohmann::json(n));
  };
  return entry && member_is(*entry, "parseSupplementalContextWorkflowKind", "PARSE_DRAFT") &&
         member_is(*entry, "parseSupplementalContextPhase", "PHASE_A_ELIGIBLE") &&
         member_is(*entry, "parseSupplementalContextLogicalAttemptId", a.id) && member_is(*entry, "entityId", a.id) &&
         integer_is("parseSupplementalContextRequestLimit", 1) &&
         integer_is("parseSupplementalContextRequestRemaining", 1) &&
         integer_is("parseSupplementalContextAutomaticContinuationCount", 0);
}

}  // namespace db::ai

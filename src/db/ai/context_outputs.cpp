#include "db/ai/context_outputs.h"

namespace db::ai {
namespace {

AiError outputs_not_recordable() {
  return ai_durable_error("AI_DURABLE_INPUT_INVALID",
                          "Context Requests and Standard Result batches cannot be recorded by this version");
}

bool member_is_text(const nlohmann::json& o, const char* key, std::string_view text) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

bool member_is_integer(const nlohmann::json& o, const char* key, std::int64_t n) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) return n >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(n);
  return it->get<std::int64_t>() == n;
}

}  // namespace

bool parse_supplemental_context_fields(const AICallAttempt& a) {
  if (a.purpose != "parse_draft" || !a.context_source_refs.is_array()) return false;
  const nlohmann::json* entry = nullptr;
  for (const auto& e : a.context_source_refs) {
    if (!e.is_object() || !member_is_text(e, "field", "parseSupplementalContextWorkflow")) continue;
    if (entry) return false;
    entry = &e;
  }
  return entry && member_is_text(*entry, "parseSupplementalContextWorkflowKind", "PARSE_DRAFT") &&
         member_is_text(*entry, "parseSupplementalContextPhase", "PHASE_A_ELIGIBLE") &&
         member_is_text(*entry, "parseSupplementalContextLogicalAttemptId", a.id) &&
         member_is_text(*entry, "entityId", a.id) &&
         member_is_integer(*entry, "parseSupplementalContextRequestLimit", 1) &&
         member_is_integer(*entry, "parseSupplementalContextRequestRemaining", 1) &&
         member_is_integer(*entry, "parseSupplementalContextAutomaticContinuationCount", 0);
}

AiResult<void> insert_standard_result_batch(Session&, const AICallAttempt&, const NewAIStandardResultBatchInput&) {
  return std::unexpected(outputs_not_recordable());
}

AiResult<void> check_standard_result_batch_replay(Session&, const AICallAttempt&,
                                                  const SettleAICallAttemptSuccessInput& in) {
  if (in.standard_result_batch)
    return std::unexpected(ai_durable_error("AI_DURABLE_TERMINAL_CONFLICT",
                                            "CallAttempt Standard Result batch cannot be overwritten"));
  return {};
}

}  // namespace db::ai

/*
 * Defines the one accepted response contract for Standard Results and checks other contracts
 * against it. The canonical value is put together from fixed literals and two generated tuple
 * lists, then kept and handed out by reference. The check compares whole values, so a contract
 * passes by being equal to the canonical one, not by lying within its limits.
 */
#include "commands/ai/streaming/standard_result_contract.h"

#include "commands/ai_provider_configuration/safe_ai_error.h"

namespace ai::streaming {
namespace {

// Crosses 11 objects with three actions into 33 tuples, grouped by object; the first is
// "DATA_OPERATION.CREATE.route.routeNode".
std::vector<std::string> data_operation_tuples() {
  std::vector<std::string> out;
  for (const char* object : {"route.routeNode", "task.task", "review.review", "experiment.experiment",
                             "experimentRun.experimentRun", "literature.literature", "finding.finding",
                             "resultItem.resultItem", "outputCandidate.outputCandidate", "outputGap.outputGap",
                             "researchOutput.researchOutput"})
    for (const char* action : {"CREATE", "UPDATE", "DELETE"})
      out.push_back(std::string("DATA_OPERATION.") + action + "." + object);
  return out;
}

// Ten targets with two actions give 20 tuples, such as "CREATE.review.review.primary". Literature
// appears twice, with a different last part each time; routes and tasks have no entry, and there
// is no DELETE.
std::vector<std::string> manuscript_effect_tuples() {
  std::vector<std::string> out;
  for (const char* target :
       {"experiment.experiment.primary", "experimentRun.experimentRun.primary",
        "literature.literature.literature_outline", "literature.literature.dedicated_notes", "review.review.primary",
        "resultItem.resultItem.primary", "finding.finding.primary", "outputCandidate.outputCandidate.primary",
        "outputGap.outputGap.primary", "researchOutput.researchOutput.primary"})
    for (const char* action : {"CREATE", "UPDATE"}) out.push_back(std::string(action) + "." + target);
  return out;
}

ProviderStandardResultResponseContract make_canonical() {
  ProviderStandardResultResponseContract c;
  c.contract = "VORLIX_STANDARD_RESULT_OUTCOME_V2";
  c.output_serialization = {"ONE_COMPLETE_JSON_OBJECT", "FORBIDDEN", "FORBIDDEN", "FORBIDDEN", "FORBIDDEN"};
  auto& item = c.result_item_contract;
  item.exact_keys = {"category", "action", "target", "payload"};
  item.capability_selection_rule = "COPY_ONE_WHOLE_ALLOWED_CAPABILITY_TUPLE_WITHOUT_SUBSTITUTION";
  // The entries name no action, so their position counts: the first has no entityId, the other two
  // require it.
  item.target_exact_keys_by_action = {{"projectId", "entityType"},
                                      {"projectId", "entityType", "entityId"},
                                      {"projectId", "entityType", "entityId"}};
  item.manuscript_effects = {"manuscriptEffects",        {"CREATE", "UPDATE"}, {"channel", "body"}, 2,
                             manuscript_effect_tuples(), "SUBORDINATE_TO_ONE_PARENT_CARD_AND_ONE_USER_DECISION"};
  item.payload_rules = {"ONE_BOUNDED_MODULE_LOCAL_JSON_OBJECT", "TARGET_IDENTITY_FIELDS_FORBIDDEN_IN_PAYLOAD",
                        "ONLY_TYPED_VORLIX_BATCH_LOCAL_REFERENCES_ALLOWED"};
  c.allowed_capability_tuples = data_operation_tuples();
  c.min_results = 1;
  c.max_results = 8;
  c.context_request_contract = "VORLIX_CONTEXT_REQUEST_V1";
  return c;
}

}  // namespace

// Built on the first call, once even when threads race for it; later calls return the same object.
const ProviderStandardResultResponseContract& canonical_standard_result_contract() {
  static const ProviderStandardResultResponseContract canonical = make_canonical();
  return canonical;
}

// Any difference gives the same error, which does not tell which field differs.
std::expected<void, std::string> check_standard_result_contract(const ProviderStandardResultResponseContract& contract) {
  if (contract == canonical_standard_result_contract()) return {};
  return std::unexpected(safe_ai_error_json(
      "material_prompt_assembly_failed", "The typed Standard Result outcome contract is unknown or outside its exact bounds.",
      false));
}

}  // namespace ai::streaming

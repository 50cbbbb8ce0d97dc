// Reading the stream request, its prompt envelope and the typed contracts inside it; the check
// that admits only the one Standard Result contract.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/ai/streaming/prompt_envelope.h"
#include "commands/ai/streaming/standard_result_contract.h"

namespace {

using namespace ai::streaming;
using nlohmann::json;

// Leaves out executableBoundedPolicies, so the object form also shows what the reader fills in for
// an absent member: an empty list.
json descriptor() {
  return {{"category", "NORMAL_QA"},
          {"lifecycle", "ACTIVE"},
          {"constraintRef", "vorlix.ai.constraint.normal_qa"},
          {"constraintVersion", 16},
          {"sharedInvariantRef", "vorlix.ai.constraint.shared_invariant"},
          {"sharedInvariantVersion", 2},
          {"boundedPolicyRefs", {"vorlix.ai.policy.normal_qa.presentation"}}};
}

// A valid envelope without its optional members, such as outputDetailPreference,
// runScopedDirective and the two response contracts. The refusal table adds those one at a time,
// so a row's result can be put down to the member it adds.
json reader_envelope() {
  return {{"constraintDescriptor", descriptor()},
          {"constraintSegments",
           {{{"kind", "shared_invariant"}, {"ref", "vorlix.ai.constraint.shared_invariant"}, {"version", 2},
             {"text", "Be exact."}}}},
          {"researchContext", "研究背景"},
          {"conversationHistory", {{{"role", "user"}, {"content", "hi"}}}},
          {"userQuestion", "What now?"},
          {"currentCallAuthorizedMaterialRefs", {{{"ordinal", 1}, {"refId", "f1"}}}},
          {"finalPromptHardBudget", 45000}};
}

// The valid base that the tables edit. It has seven members; the eighth, responseFormat, is left
// out and must read as "no JSON object asked for". The receipt names the same file, "f1", as the
// envelope's one material reference.
json request() {
  return {{"promptEnvelope", reader_envelope()},
          {"expectedConfigurationRevision", 3},
          {"requestId", "a1"},
          {"conversationId", "c1"},
          {"triggerMessageId", "m1"},
          {"callAttemptId", "a1"},
          {"materialFreshnessReceipts", {{{"fileRefId", "f1"}, {"receiptVersion", "material-source-v1"},
                                          {"sourceToken", "ab"}}}}};
}

// Builds the one contract that the check admits. List order is part of the contract, so the loops
// below fix not just which tuples exist but where each one stands, and the edits in the last
// contract test rely on those positions.
json standard_contract() {
  json data = json::array(), effects = json::array();
  // Objects form the outer loop and actions the inner one, giving 11 times 3, or 33 tuples.
  // Entries 0 to 2 are therefore CREATE, UPDATE and DELETE of route.routeNode, and entry 2 is the
  // one that a later test gives a trailing blank.
  for (const char* object : {"route.routeNode", "task.task", "review.review", "experiment.experiment",
                             "experimentRun.experimentRun", "literature.literature", "finding.finding",
                             "resultItem.resultItem", "outputCandidate.outputCandidate", "outputGap.outputGap",
                             "researchOutput.researchOutput"})
    for (const char* action : {"CREATE", "UPDATE", "DELETE"})
      data.push_back(std::string("DATA_OPERATION.") + action + "." + object);
  // Ten targets with two actions each give 20 entries, each ending in a dot that waits for its
  // channel. Literature stands twice because it has two channels. The order differs from the data
  // list above: here resultItem comes before finding.
  for (const char* target : {"experiment.experiment", "experimentRun.experimentRun", "literature.literature",
                             "literature.literature", "review.review", "resultItem.resultItem", "finding.finding",
                             "outputCandidate.outputCandidate", "outputGap.outputGap", "researchOutput.researchOutput"})
    for (const char* action : {"CREATE", "UPDATE"}) effects.push_back(std::string(action) + "." + target + ".");
  // One channel for each target of the loop above, in the same order; the two lists must be
  // changed together.
  const char* channels[] = {"primary", "primary", "literature_outline", "dedicated_notes", "primary",
                            "primary", "primary", "primary",          "primary",         "primary"};
  // Two neighbouring entries share a target, so half the index finds the channel. Entry 4 gives 4
  // / 2 = 2 and becomes CREATE.literature.literature.literature_outline; entry 7 gives 3 and
  // becomes UPDATE.literature.literature.dedicated_notes.
  for (std::size_t i = 0; i < effects.size(); ++i) effects[i] = effects[i].get<std::string>() + channels[i / 2];
  return {{"contract", "VORLIX_STANDARD_RESULT_OUTCOME_V2"},
          {"outputSerialization",
           {{"responseType", "ONE_COMPLETE_JSON_OBJECT"}, {"markdownFences", "FORBIDDEN"},
            {"prosePrefixOrSuffix", "FORBIDDEN"}, {"multipleTopLevelObjects", "FORBIDDEN"},
            {"partialOrTruncatedJson", "FORBIDDEN"}}},
          {"resultItemContract",
           {{"exactKeys", {"category", "action", "target", "payload"}},
            {"capabilitySelectionRule", "COPY_ONE_WHOLE_ALLOWED_CAPABILITY_TUPLE_WITHOUT_SUBSTITUTION"},
            {"targetExactKeysByAction",
             {{"CREATE", {"projectId", "entityType"}},
              {"UPDATE", {"projectId", "entityType", "entityId"}},
              {"DELETE", {"projectId", "entityType", "entityId"}}}},
            {"manuscriptEffects",
             {{"payloadKey", "manuscriptEffects"}, {"allowedParentActions", {"CREATE", "UPDATE"}},
              {"exactEffectKeys", {"channel", "body"}}, {"maximumEffectsPerParent", 2},
              {"allowedCapabilityTuples", effects},
              {"presentation", "SUBORDINATE_TO_ONE_PARENT_CARD_AND_ONE_USER_DECISION"}}},
            {"payloadRules",
             {"ONE_BOUNDED_MODULE_LOCAL_JSON_OBJECT", "TARGET_IDENTITY_FIELDS_FORBIDDEN_IN_PAYLOAD",
              "ONLY_TYPED_VORLIX_BATCH_LOCAL_REFERENCES_ALLOWED"}}}},
          {"allowedCapabilityTuples", data},
          {"minResults", 1},
          {"maxResults", 8},
          {"contextRequestContract", "VORLIX_CONTEXT_REQUEST_V1"}};
}

// Applies `edit` to a copy of `base` at the JSON pointer `path` (a discarded value removes it).
json reader_with(json base, const std::string& path, json value) {
  // The base came in by value, so edits never reach the caller's document and calls can be nested
  // to make two changes.
  json::json_pointer p(path);
  // Removal goes through the parent, since a member can only be erased from the object that holds
  // it. Otherwise the assignment below replaces the value, or creates the member if it is missing,
  // which is how the tables add unknown keys.
  if (value.is_discarded())
    base[p.parent_pointer()].erase(p.back());
  else
    base[p] = std::move(value);
  return base;
}
// A marker for "take this member out". Null could not serve, because absent and null are different
// cases: a request without materialFreshnessReceipts reads, while one with null there is refused.
const json removed = json(json::value_t::discarded);

// The reader takes each record either as an object with named members or as an array with the
// values in a fixed order. The object form is read first and its defaults are checked, then the
// same request is written as arrays and must give equal records.
TEST(StreamRequestReader, ReadsTheObjectAndArrayFormsAlike) {
  auto read = deserialize_ai_text_stream_request(request());
  // The message after the check is evaluated only if the check fails, so error() is not called on
  // a successful read.
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto& e = read->prompt_envelope;
  EXPECT_EQ(e.constraint_descriptor.constraint_version, 16u);
  EXPECT_TRUE(e.constraint_descriptor.executable_bounded_policies.empty());
  // The request names no preference, so "STANDARD" is the value the reader supplies.
  EXPECT_EQ(e.output_detail_preference, "STANDARD");
  EXPECT_FALSE(e.run_scoped_directive.has_value());
  EXPECT_TRUE(e.constraint_segments.at(0).bounded_policy_refs.empty());
  EXPECT_EQ(e.current_call_authorized_material_refs.at(0).ref_id, "f1");
  EXPECT_EQ(read->material_freshness_receipts.at(0).source_token, "ab");
  EXPECT_FALSE(read->response_format_json_object);

  // Every record in array form: descriptor with six of its eight values, segment, message, ref.
  json env = reader_envelope();
  // Position alone tells the values apart, so all 15 places are filled and null stands for an
  // optional value that is not given. The descriptor may stop after six values because the two it
  // omits are trailing lists that default to empty.
  json array_env = json::array(
      {json::array({"NORMAL_QA", "ACTIVE", "vorlix.ai.constraint.normal_qa", 16,
                    "vorlix.ai.constraint.shared_invariant", 2}),
       json::array({json::array({"shared_invariant", nullptr, "vorlix.ai.constraint.shared_invariant", 2,
                                 json::array(), "Be exact."})}),
       "研究背景", nullptr, json::array({json::array({"user", "hi"})}), "What now?", "STANDARD", nullptr, nullptr,
       json::array({json::array({1, "f1"})}), nullptr, nullptr, nullptr, nullptr, 45000});
  // Eight places, in an order that differs from request(): the receipts come second, before the
  // revision. The null holds the place of the member that request() leaves out.
  json array_request = json::array({array_env, json::array({json::array({"f1", "material-source-v1", "ab"})}), 3,
                                    nullptr, "a1", "c1", "m1", "a1"});
  auto from_array = deserialize_ai_text_stream_request(array_request);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  // The short array descriptor carries no policy references, while the object form has one. It is
  // cleared here so that the comparison below covers all the remaining fields.
  read->prompt_envelope.constraint_descriptor.bounded_policy_refs.clear();
  EXPECT_EQ(from_array->prompt_envelope, read->prompt_envelope);
  EXPECT_EQ(from_array->material_freshness_receipts, read->material_freshness_receipts);
}

// Strictness depends on depth: an unknown key at the top level is skipped, but one in the
// envelope, a segment, a history message or a receipt is refused. The reader judges shape and not
// meaning, so an empty requestId, the role "system" and a budget of 45001 all read.
TEST(StreamRequestReader, RefusesWhatTheRecordsDoNotAllow) {
  // Number rows turn on the kind of number and not on its value: 45000.0 and 4.5e4 equal the valid
  // budget of 45000 and are still refused, because a fraction or an exponent makes them
  // floating-point. Digits in quotes are refused too; nothing is converted.
  struct Case {
    const char* name;
    // The whole document handed to the reader, mostly a valid request with one spot changed, so
    // that a refusal has a single cause.
    json value;
    const char* error;  // nullptr: reads
  };
  // The largest unsigned 64-bit value. It does not fit a signed integer, so it shows that the
  // revision is read over the full unsigned range.
  const std::string max = "18446744073709551615";
  // Braces need care when adding rows. A list of pairs that each start with a string becomes an
  // object, so {{"documentId", "d"}} is an object and draws "expected a sequence"; one more pair
  // of braces makes it an array with one object. Array forms report the full length they expect, 8
  // for a request and 15 for an envelope, even though a descriptor may stop early at six. With
  // both envelope and revision gone, the envelope is the one reported.
  const Case cases[] = {
      {"unknown top-level key skipped", reader_with(request(), "/promtEnvelope", 1), nullptr},
      {"unknown envelope key refused", reader_with(request(), "/promptEnvelope/promtText", 1), "unknown field `promtText`"},
      {"key differing in case", reader_with(request(), "/promptEnvelope/UserQuestion", "x"), "unknown field `UserQuestion`"},
      {"unknown segment key", reader_with(request(), "/promptEnvelope/constraintSegments/0/extra", 1),
       "unknown field `extra`"},
      {"unknown history key", reader_with(request(), "/promptEnvelope/conversationHistory/0/name", "x"),
       "unknown field `name`"},
      {"receipts absent", reader_with(request(), "/materialFreshnessReceipts", removed), nullptr},
      {"receipts null", reader_with(request(), "/materialFreshnessReceipts", nullptr), "invalid type: null"},
      {"receipt of two values", reader_with(request(), "/materialFreshnessReceipts/0", {"f1", "v"}),
       "invalid length 2, expected struct MaterialFreshnessReceipt with 3 elements"},
      {"receipt with extra member", reader_with(request(), "/materialFreshnessReceipts/0/x", "y"), "unknown field `x`"},
      {"revision missing", reader_with(request(), "/expectedConfigurationRevision", removed),
       "missing field `expectedConfigurationRevision`"},
      {"envelope missing wins over revision", reader_with(reader_with(request(), "/promptEnvelope", removed),
                                                   "/expectedConfigurationRevision", removed),
       "missing field `promptEnvelope`"},
      {"revision negative", reader_with(request(), "/expectedConfigurationRevision", -1), "invalid value: integer `-1`"},
      {"revision with fraction", reader_with(request(), "/expectedConfigurationRevision", 3.0), "invalid type: number"},
      {"revision at the top of u64", reader_with(request(), "/expectedConfigurationRevision", json::parse(max)), nullptr},
      {"requestId a number", reader_with(request(), "/requestId", 5), "invalid type: number"},
      {"requestId empty reads", reader_with(request(), "/requestId", ""), nullptr},
      {"response format other type", reader_with(request(), "/responseFormat", {{"type", "text"}}), "text"},
      {"request as text", json("x"), "expected struct AITextStreamRequest"},
      {"request array of seven", json::array({1, 2, 3, 4, 5, 6, 7}), "with 8 elements"},
      {"detail preference null", reader_with(request(), "/promptEnvelope/outputDetailPreference", nullptr),
       "invalid type: null"},
      {"material refs null", reader_with(request(), "/promptEnvelope/currentCallAuthorizedMaterialRefs", nullptr),
       "invalid type: null"},
      {"directive empty reads", reader_with(request(), "/promptEnvelope/runScopedDirective", ""), nullptr},
      {"budget as 45000.0", reader_with(request(), "/promptEnvelope/finalPromptHardBudget", 45000.0), "expected u64"},
      {"budget as 4.5e4", reader_with(request(), "/promptEnvelope/finalPromptHardBudget", json::parse("4.5e4")),
       "expected u64"},
      {"budget 45001 reads", reader_with(request(), "/promptEnvelope/finalPromptHardBudget", 45001), nullptr},
      {"empty follow-up state", reader_with(request(), "/promptEnvelope/contextRequestFollowupState", json::object()),
       "missing field `scope`"},
      {"null attachment reads", reader_with(request(), "/promptEnvelope/oneShotLocalAttachment", nullptr), nullptr},
      {"segment without text", reader_with(request(), "/promptEnvelope/constraintSegments/0/text", removed),
       "missing field `text`"},
      {"segment version as text", reader_with(request(), "/promptEnvelope/constraintSegments/0/version", "2"),
       "invalid type: string \"2\", expected u64"},
      {"history role system reads", reader_with(request(), "/promptEnvelope/conversationHistory/0/role", "system"), nullptr},
      {"envelope array of 14", reader_with(request(), "/promptEnvelope", json(std::vector<int>(14, 0))),
       "with 15 elements"},
      {"descriptor of five values", reader_with(request(), "/promptEnvelope/constraintDescriptor", {"a", "b", "c", 1, "d"}),
       "with 8 elements"},
      {"descriptor policies not an array",
       reader_with(request(), "/promptEnvelope/constraintDescriptor/executableBoundedPolicies", {{"documentId", "d"}}),
       "expected a sequence"},
      {"policy identity with extra key",
       reader_with(request(), "/promptEnvelope/constraintDescriptor/executableBoundedPolicies",
            {{{"documentId", "d"}, {"semanticVersion", 1}, {"x", 0}}}),
       "unknown field `x`"},
      {"capability limit 1.0",
       reader_with(request(), "/promptEnvelope/quickAnalysisContextCapability",
            {{"runId", "r"}, {"wholeRunBudgetLimit", 1.0}, {"remaining", 1}, {"state", "CONTEXT_ALLOWED"}}),
       "expected u64"},
      {"requestable ref of four values",
       reader_with(request(), "/promptEnvelope/contextRequestResponseContract",
            {"VORLIX_CONTEXT_REQUEST_V1", "<a>", "</a>", {{"FILE_REF", "f1", "p1", "label"}}, json::array(),
             {"IDENTITY_METADATA", "BODY_CONTENT"}}),
       "struct ProviderContextRequestableRef with 5 elements"},
      {"requestable ref array form",
       reader_with(request(), "/promptEnvelope/contextRequestResponseContract",
            {"VORLIX_CONTEXT_REQUEST_V1", "<a>", "</a>", {{"FILE_REF", "f1", "p1", "label", {"BODY_CONTENT"}}},
             json::array(), {"IDENTITY_METADATA", "BODY_CONTENT"}}),
       nullptr},
      {"standard contract with extra effect key",
       reader_with(request(), "/promptEnvelope/standardResultResponseContract",
            reader_with(standard_contract(), "/resultItemContract/manuscriptEffects/extra", 1)),
       "unknown field `extra`"},
      {"standard contract maxResults as text",
       reader_with(request(), "/promptEnvelope/standardResultResponseContract",
            reader_with(standard_contract(), "/maxResults", "8")),
       "expected u64"},
      {"target keys of two values",
       reader_with(request(), "/promptEnvelope/standardResultResponseContract",
            reader_with(standard_contract(), "/resultItemContract/targetExactKeysByAction",
                 {{"projectId", "entityType"}, {"projectId"}})),
       "invalid length 2, expected struct ProviderStandardResultTargetExactKeysByAction with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_ai_text_stream_request(c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      // Has to stop the test, since there is no error text to search if the read succeeded.
      ASSERT_FALSE(read.has_value());
      // Looks for a part of the message, so a row gives just the telling words and the rest of the
      // reader's wording may vary.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

// Reading and checking are separate steps: the reader accepts a contract with the right shape, and
// the check then compares its values with the one admitted contract. The canonical contract has to
// pass both before the refusals below mean anything.
TEST(StandardResultContract, AdmitsOnlyTheCanonicalContract) {
  auto canonical = read_standard_result_response_contract(standard_contract());
  ASSERT_TRUE(canonical.has_value()) << canonical.error();
  EXPECT_TRUE(check_standard_result_contract(*canonical).has_value());

  json swapped = standard_contract();
  // The same tuples in another order are refused, so the list is not treated as a set.
  std::swap(swapped["allowedCapabilityTuples"][0], swapped["allowedCapabilityTuples"][1]);
  json effects_reordered = standard_contract();
  auto& effect_tuples = effects_reordered["resultItemContract"]["manuscriptEffects"]["allowedCapabilityTuples"];
  // Target number 5 fills entries 10 and 11, and number 6 entries 12 and 13, each with CREATE
  // before UPDATE. Both entries must move to exchange whole rows; the result is the order used by
  // the data list, finding before resultItem, which is wrong for effects.
  std::swap(effect_tuples[10], effect_tuples[12]);  // resultItem and finding rows change places
  std::swap(effect_tuples[11], effect_tuples[13]);
  json trailing_space = standard_contract();
  // One blank at the end is enough to be refused: tuples are compared exactly and not trimmed.
  trailing_space["allowedCapabilityTuples"][2] = "DATA_OPERATION.DELETE.route.routeNode ";
  json one_more = standard_contract();
  // A well-formed 34th tuple after the 33 expected ones shows that a correct beginning does not
  // suffice.
  one_more["allowedCapabilityTuples"].push_back("DATA_OPERATION.CREATE.note.note");
  // The remaining rows each change one value: a bound by one step, the version at the end of the
  // contract name, the letter case of a name, a key left out, or the order of the keys.
  const json refused[] = {
      swapped, effects_reordered, trailing_space, one_more,
      reader_with(standard_contract(), "/minResults", 0), reader_with(standard_contract(), "/maxResults", 9),
      reader_with(standard_contract(), "/resultItemContract/manuscriptEffects/maximumEffectsPerParent", 3),
      reader_with(standard_contract(), "/contract", "VORLIX_STANDARD_RESULT_OUTCOME_V1"),
      reader_with(standard_contract(), "/contextRequestContract", "vorlix_context_request_v1"),
      reader_with(standard_contract(), "/resultItemContract/targetExactKeysByAction/UPDATE", {"projectId", "entityType"}),
      reader_with(standard_contract(), "/resultItemContract/targetExactKeysByAction/DELETE",
           {"entityType", "projectId", "entityId"}),
  };
  for (const auto& value : refused) {
    auto read = read_standard_result_response_contract(value);
    // Each of these must still read, which proves that the refusal comes from the check and not
    // from the reader.
    ASSERT_TRUE(read.has_value()) << read.error();
    auto checked = check_standard_result_contract(*read);
    ASSERT_FALSE(checked.has_value());
    // One fixed error serves all refusals and does not say which value was wrong, so the text can
    // be compared whole. It is marked as not retryable.
    EXPECT_EQ(checked.error(),
              R"({"code":"material_prompt_assembly_failed","message":"The typed Standard Result outcome contract is unknown or outside its exact bounds.","retryable":false})");
  }
}

TEST(ConstraintDescriptorEntry, IsRecognisedByFieldOrByAnyConstraintMember) {
  // The first way to be recognised: the value of "field" names the descriptor, and no other member
  // is needed.
  EXPECT_TRUE(is_constraint_descriptor_entry({{"field", "constraintDescriptor"}}));
  // The second way: the mere presence of a constraint member counts, even when its value is null.
  EXPECT_TRUE(is_constraint_descriptor_entry({{"sharedInvariantVersion", nullptr}}));
  // Neither way applies: "field" names something else, and constraintLifecycle is not one of the
  // recognised members although it starts with "constraint".
  EXPECT_FALSE(is_constraint_descriptor_entry({{"field", "quickAnalysisRunAuthorization"}, {"constraintLifecycle", 1}}));
  // The name has to be a key of an object; as an element of an array it does not count.
  EXPECT_FALSE(is_constraint_descriptor_entry(json::array({"constraintRef"})));
}

}  // namespace

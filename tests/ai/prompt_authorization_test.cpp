// The envelope held to its durable call attempt, check by check, and the Context Request and
// Quick Analysis checks it runs: each case breaks one rule and expects that rule's message.
#include <gtest/gtest.h>

#include <functional>

#include "commands/ai/streaming/envelope_context_checks.h"
#include "commands/ai/streaming/prompt_authorization.h"
#include "commands/ai/streaming/standard_result_contract.h"
#include "db_ai_fixture.h"

namespace {

using namespace ai::streaming;
using nlohmann::json;
using Snapshot = db::ai::CallAttemptAuthorizationSnapshot;

// Builds pairs of a provider envelope and a committed snapshot that agree with each other, then
// breaks one detail and compares the refusal message. The large table runs the whole check through
// check_envelope_against_attempt; the later tests call the Context Request, Quick Analysis and
// Parse helpers directly. The identities are repeated in the provenance, the descriptor and the
// segments, so a new constraint version has to be changed in all of them or the baselines stop
// passing.
json provenance(const std::string& category = "NORMAL_QA") {
  json p = ai_test::streamable_normal_qa_descriptor();
  p["constraintCategory"] = category;
  // These values have to equal the descriptor in parse_envelope(). The policy refs are removed
  // because that descriptor has an empty list of them.
  if (category == "PARSE_DRAFT") {
    p["constraintRef"] = "vorlix.ai.constraint.parse_draft";
    p["constraintVersion"] = 26;
    p.erase("boundedPolicyRefs");
  }
  return p;
}

ProviderPromptEnvelope chat_envelope() {
  ProviderPromptEnvelope e;
  // Filled by position, so the order of the values matters: category, lifecycle, the category
  // constraint with its version, the shared constraint with its version, the policy refs, and last
  // the executable policies, none here.
  e.constraint_descriptor = {"NORMAL_QA", "ACTIVE", "vorlix.ai.constraint.normal_qa", 16,
                             "vorlix.ai.constraint.shared_invariant", 2,
                             {"vorlix.ai.policy.normal_qa.presentation"}, {}};
  // The shared segment comes first and the category segment second. parse_envelope() and several
  // cases reach the category segment by index 1.
  e.constraint_segments = {
      {"shared_invariant", std::nullopt, "vorlix.ai.constraint.shared_invariant", 2, {}, "Be exact."},
      {"category_policy", "NORMAL_QA", "vorlix.ai.constraint.normal_qa", 16, {"vorlix.ai.policy.normal_qa.presentation"},
       "Answer plainly."}};
  e.user_question = "What changed?";
  // Ordinals start at 1, and f1 has to be the id used in both the snapshot's authorized files and
  // the receipts.
  e.current_call_authorized_material_refs = {{1, "f1"}};
  // The exact value is required: the first refusal in the table uses 44,999.
  e.final_prompt_hard_budget = 45000;
  return e;
}

Snapshot chat_snapshot() {
  Snapshot s;
  s.purpose = "chat_response";
  // The same text as the envelope's user_question; a difference in letter case alone is refused.
  s.source_question = "What changed?";
  s.authorized_files = {{"f1", "/tmp/a.md", "external", "file"}};
  s.context_source_refs = json::array({provenance()});
  return s;
}

ProviderPromptEnvelope parse_envelope() {
  // Starts from the chat envelope, so the shared segment, the material reference and the hard
  // budget are the same in both kinds.
  ProviderPromptEnvelope e = chat_envelope();
  e.constraint_descriptor = {"PARSE_DRAFT", "ACTIVE", "vorlix.ai.constraint.parse_draft", 26,
                             "vorlix.ai.constraint.shared_invariant", 2, {}, {}};
  e.constraint_segments[1] = {"category_policy", "PARSE_DRAFT", "vorlix.ai.constraint.parse_draft", 26, {}, "Parse."};
  e.standard_result_response_contract = canonical_standard_result_contract();
  e.parse_dynamic_context_budget = ProviderParseDynamicContextBudget{"PARSE_DYNAMIC_CONTEXT_BUDGET", 45000, {}};
  // A parse call carries this fixed question, not the user's own. parse_snapshot() keeps "What
  // changed?" as its source question and the baseline still passes.
  e.user_question = std::string(parse_user_question);
  return e;
}

Snapshot parse_snapshot() {
  Snapshot s = chat_snapshot();
  s.purpose = "parse_draft";
  s.context_source_refs = json::array({provenance("PARSE_DRAFT")});
  return s;
}

// Used unchanged in each case of the table, so a refusal there comes from the envelope or the
// snapshot. The token only has the right length: these tests create no file for it.
const std::vector<ai::material::MaterialFreshnessReceipt> receipts = {
    {"f1", "material-source-v1", std::string(64, 'a')}};

std::string message_of(const std::expected<void, std::string>& r) {
  // A success becomes "ok", so the tables can hold passes and refusals in one column. A refusal
  // has to be JSON with a message, or the parse throws and the test fails.
  return r ? "ok" : json::parse(r.error())["message"].get<std::string>();
}

struct Case {
  std::string name;
  bool parse;
  // Gets both sides, since some rules are broken in the envelope, some in the snapshot and some
  // need a matching change in both.
  std::function<void(ProviderPromptEnvelope&, Snapshot&)> change;
  std::string message;  // "ok": passes
};

TEST(PromptAuthorization, EachCheckRefusesWithItsOwnMessageAndTheFirstFailureWins) {
  // Shared by the cases on the question and by the chat research context that is too long.
  const std::string q = "The typed provider envelope does not match the committed canonical user message.";
  // The two baselines show that the unchanged pairs pass, so each refusal below comes from its own
  // change. Some pairs show that a limit depends on the kind: 45,001 characters of research
  // context are refused in a chat and accepted in a parse, as is a directive of 50,000. An
  // attachment gives its bytes and then its characters: the two ideographs are 6 bytes but 2
  // characters, so a count of 3 is refused.
  const std::vector<Case> cases = {
      {"chat baseline", false, [](auto&, auto&) {}, "ok"},
      {"parse baseline", true, [](auto&, auto&) {}, "ok"},
      {"budget 44999, before every other check", false,
       [](ProviderPromptEnvelope& e, Snapshot& s) {
         // Three rules are broken at once, each with a message of its own further down; the budget
         // message shows which check runs first.
         e.final_prompt_hard_budget = 44999;
         e.constraint_descriptor.lifecycle = "active";
         s.context_source_refs = json::object();
       },
       "The typed Provider envelope does not carry the canonical absolute technical safety guard."},
      {"parse budget of 40000", true,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.parse_dynamic_context_budget->max_characters = 40000; },
       "PARSE_DRAFT does not carry the canonical dynamic-context budget metadata."},
      {"parse budget segment with a blank at its start", true,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.parse_dynamic_context_budget->run_scoped_dynamic_segments = {" x"}; },
       "PARSE_DRAFT does not carry the canonical dynamic-context budget metadata."},
      {"chat with a parse budget", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.parse_dynamic_context_budget = parse_envelope().parse_dynamic_context_budget; },
       "Parse dynamic-context budget metadata is restricted to PARSE_DRAFT."},
      {"refs as an object", false, [](auto&, Snapshot& s) { s.context_source_refs = json::object(); },
       "The durable CallAttempt constraint provenance is invalid."},
      {"version 15", false, [](ProviderPromptEnvelope& e, Snapshot&) { e.constraint_descriptor.constraint_version = 15; },
       "The frozen provider constraint descriptor is unknown, unsupported, or not ACTIVE."},
      {"lower-case lifecycle", false, [](ProviderPromptEnvelope& e, Snapshot&) { e.constraint_descriptor.lifecycle = "active"; },
       "The frozen provider constraint descriptor is unknown, unsupported, or not ACTIVE."},
      {"quick version 4 without the literature outline run", false,
       [](ProviderPromptEnvelope& e, Snapshot&) {
         // The segments and the provenance still say NORMAL_QA. The expected message shows that
         // the owner and channel are checked before the descriptor is compared with them.
         e.constraint_descriptor.category = "QUICK_ANALYSIS";
         e.constraint_descriptor.constraint_ref = "vorlix.ai.constraint.quick_analysis";
         e.constraint_descriptor.constraint_version = 4;
         e.constraint_descriptor.bounded_policy_refs = {};
       },
       "The active Quick constraint version does not match the exact frozen owner/channel."},
      {"two known policies", false,
       [](ProviderPromptEnvelope& e, Snapshot&) {
         // The entry is known by itself, as the segment count case below shows by getting past
         // this check with just one; it is the pair that is refused.
         e.constraint_descriptor.executable_bounded_policies = {{"vorlix.ai.policy.context_request", 5},
                                                                {"vorlix.ai.policy.context_request", 5}};
       },
       "The executable bounded policy identity is unknown or unsupported."},
      {"context request policy version 4", false,
       [](ProviderPromptEnvelope& e, Snapshot&) {
         // Differs from the accepted identity only in its version, 4 instead of 5.
         e.constraint_descriptor.executable_bounded_policies = {{"vorlix.ai.policy.context_request", 4}};
       },
       "The executable bounded policy identity is unknown or unsupported."},
      {"parse correction policy in a chat", false,
       [](ProviderPromptEnvelope& e, Snapshot&) {
         // A known identity in the wrong kind of call, so it gets the scope message and not the
         // one for unknown policies.
         e.constraint_descriptor.executable_bounded_policies = {{"vorlix.ai.policy.parse_semantic_correction", 1}};
       },
       "The Parse semantic-correction bounded policy is outside PARSE_DRAFT."},
      {"literature outline policy in a chat", false,
       [](ProviderPromptEnvelope& e, Snapshot&) {
         e.constraint_descriptor.executable_bounded_policies = {{"vorlix.ai.policy.literature_objective_outline", 1}};
       },
       "The Literature objective-outline bounded policy is outside its exact Quick owner/channel scope."},
      {"parse without the standard result contract", true,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.standard_result_response_contract.reset(); },
       "PARSE_DRAFT requires the typed Standard Result outcome contract."},
      {"standard result contract in a chat", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.standard_result_response_contract = canonical_standard_result_contract(); },
       "The Standard Result outcome contract cannot execute outside PARSE_DRAFT."},
      {"a policy with two segments", false,
       [](ProviderPromptEnvelope& e, Snapshot&) {
         // The policy is accepted here, but it needs a constraint segment of its own, and the
         // envelope still has only two.
         e.constraint_descriptor.executable_bounded_policies = {{"vorlix.ai.policy.context_request", 5}};
       },
       "The provider envelope constraint segment count does not match the frozen descriptor."},
      {"category segment without its policy refs", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.constraint_segments[1].bounded_policy_refs.clear(); },
       "The typed provider constraint segments do not match the frozen descriptor."},
      {"blank segment text", false, [](ProviderPromptEnvelope& e, Snapshot&) { e.constraint_segments[0].text = " \n"; },
       "The typed provider constraint segments do not match the frozen descriptor."},
      {"context request contract without its policy", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.context_request_response_contract = ProviderContextRequestResponseContract{}; },
       "A typed Context Request response contract cannot execute without its bounded policy."},
      {"capability receipt without a capability", false,
       [](auto&, Snapshot& s) {
         // Added after the provenance entry, which stays intact. The state is what makes this
         // entry a capability receipt, and the envelope has no capability to go with it.
         s.context_source_refs.push_back(
             {{"field", "quickAnalysisRunAuthorization"}, {"quickAnalysisContextCapabilityState", "CONTEXT_ALLOWED"}});
       },
       "A Quick Analysis capability receipt cannot execute without its typed capability."},
      {"two descriptor entries", false,
       [](auto&, Snapshot& s) { s.context_source_refs.push_back({{"constraintRef", "x"}}); },
       "The durable CallAttempt must contain exactly one constraint descriptor."},
      {"descriptor version written as 16.0", false,
       [](auto&, Snapshot& s) { s.context_source_refs[0]["constraintVersion"] = 16.0; },
       "The provider envelope does not match the committed CallAttempt constraint descriptor."},
      {"blank user question", false, [](ProviderPromptEnvelope& e, Snapshot&) { e.user_question = "  "; },
       "The provider user question is invalid or exceeds the backend hard limit."},
      {"question of another letter case", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.user_question = "what changed?"; }, q},
      {"parse question with a trailing space", true,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.user_question += " "; }, q},
      {"chat research context of 45001", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.research_context = std::string(45001, 'r'); }, q},
      {"parse research context of 45001", true,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.research_context = std::string(45001, 'r'); }, "ok"},
      {"chat directive of 50000", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.run_scoped_directive = std::string(50000, 'd'); },
       "The typed Provider envelope contains an invalid run-scoped directive."},
      {"parse directive of 50000", true,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.run_scoped_directive = std::string(50000, 'd'); }, "ok"},
      {"attachment notes.TXT", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.one_shot_local_attachment = {{"notes.TXT", "text/plain", 3, 3, "abc"}}; },
       "ok"},
      {"attachment named only by its extension", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.one_shot_local_attachment = {{".txt", "text/plain", 3, 3, "abc"}}; },
       "The typed Provider envelope contains an invalid one-shot local attachment."},
      {"attachment with characters off by one", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.one_shot_local_attachment = {{"a.md", "text/markdown", 6, 3, "甲乙"}}; },
       "The typed Provider envelope contains an invalid one-shot local attachment."},
      {"output detail concise", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.output_detail_preference = "concise"; },
       "The typed Provider envelope contains an invalid output detail preference."},
      {"13 history messages", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.conversation_history.assign(13, {"user", "hi"}); },
       "The typed provider envelope exceeds the bounded history message count."},
      {"history of 4001 characters", false,
       [](ProviderPromptEnvelope& e, Snapshot&) {
         // 4,000 + 1 = 4,001 characters over both roles together. Two messages are far below the
         // count that the case above exceeds, so only the length is refused.
         e.conversation_history = {{"user", std::string(4000, 'u')}, {"assistant", "a"}};
       },
       "The typed provider envelope exceeds the bounded history character count."},
      {"approved follow-up without its state", false,
       [](auto&, Snapshot& s) { s.reached_through_approved_followup = true; },
       "A same-Conversation Context Request follow-up requires its exact exhausted state."},
      {"follow-up state with limit 2", false,
       [](ProviderPromptEnvelope& e, Snapshot& s) {
         // Set together with the state, since the flag alone already fails in the case above. The
         // limit of 2 is then the only difference from the passing case below.
         s.reached_through_approved_followup = true;
         e.context_request_followup_state = {{"SAME_CONVERSATION_APPROVED_FOLLOWUP", 2, 0, "CONTEXT_EXHAUSTED"}};
       },
       "The Context Request follow-up state does not match the committed one-round approval."},
      {"approved follow-up with its exhausted state", false,
       [](ProviderPromptEnvelope& e, Snapshot& s) {
         s.reached_through_approved_followup = true;
         // One round allowed and none left: the combination that an approved follow-up has to
         // carry.
         e.context_request_followup_state = {{"SAME_CONVERSATION_APPROVED_FOLLOWUP", 1, 0, "CONTEXT_EXHAUSTED"}};
       },
       "ok"},
      {"material ordinal from 0", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.current_call_authorized_material_refs = {{0, "f1"}}; },
       "The Provider material receipt has a noncanonical FileRef identity or ordinal."},
      {"one material reference too few", false,
       [](ProviderPromptEnvelope& e, Snapshot&) { e.current_call_authorized_material_refs.clear(); },
       "The Provider material receipt does not match the committed authorization set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are built anew for each case, so a change cannot leak into the next one.
    auto e = c.parse ? parse_envelope() : chat_envelope();
    auto s = c.parse ? parse_snapshot() : chat_snapshot();
    c.change(e, s);
    EXPECT_EQ(message_of(check_envelope_against_attempt(s, receipts, e)), c.message);
  }
}

// A valid contract with rows chosen to sit close to the rules. The two requestable rows share the
// id f1 and differ in type, so uniqueness is on the pair of type and id. The two supplied rows
// share f9 and differ only in the contribution, so there it is on all three.
ProviderContextRequestResponseContract contract() {
  return {"VORLIX_CONTEXT_REQUEST_V1",
          "<vorlix_context_request>",
          "</vorlix_context_request>",
          {{"FILE_REF", "f1", "p1", "Notes", {"IDENTITY_METADATA", "BODY_CONTENT"}},
           {"AI_RESEARCH_OBJECT", "f1", "p1", "Object", {"IDENTITY_METADATA"}}},
          {{"FILE_REF", "f9", "p1", "IDENTITY_METADATA"}, {"FILE_REF", "f9", "p1", "BODY_CONTENT"}},
          {"IDENTITY_METADATA", "BODY_CONTENT"}};
}

TEST(ContextRequestContract, EachRuleHasItsMessageInOrder) {
  using Contract = ProviderContextRequestResponseContract;
  struct ContractCase {
    // The local alias keeps the lambdas below short.
    std::string name;
    std::function<void(Contract&)> change;
    std::string message;
  };
  // Named apart because the project rule for requestable rows and the one for supplied rows have
  // different messages.
  const std::string p = "The typed Context Request index cannot cross Project scope.";
  const std::string s = "The typed Context Request already-supplied index is malformed or crosses Project scope.";
  // Some cases break a later rule as well: the 65 rows are copies of the first, yet the count is
  // refused before the duplicates. In the last case a supplied row moves from f9 to f1, and then
  // names the same identity metadata that the first requestable row offers.
  const std::vector<ContractCase> cases = {
      {"valid", [](Contract&) {}, "ok"},
      {"kinds in the other order", [](Contract& c) { std::swap(c.contribution_kinds[0], c.contribution_kinds[1]); },
       "The typed Context Request response contract is unknown or outside its exact bounds."},
      {"65 requestable rows", [](Contract& c) { c.requestable_refs.resize(65, c.requestable_refs[0]); },
       "The typed Context Request response contract is unknown or outside its exact bounds."},
      {"label of 161 characters", [](Contract& c) { c.requestable_refs[0].label = std::string(161, 'l'); },
       "The typed Context Request requestable index is malformed."},
      {"label of 160 multi-byte characters",
       [](Contract& c) {
         c.requestable_refs[0].label.clear();
         // 160 characters of three bytes each, 480 bytes in all; it passes, so the limit counts
         // characters and not bytes.
         for (int i = 0; i < 160; ++i) c.requestable_refs[0].label += "文";
       },
       "ok"},
      {"ref id with a trailing space", [](Contract& c) { c.requestable_refs[0].ref_id = "f1 "; },
       "The typed Context Request requestable index is malformed."},
      {"research object offering its body",
       [](Contract& c) { c.requestable_refs[1].allowed_contribution_kinds = {"IDENTITY_METADATA", "BODY_CONTENT"}; },
       "AI Research Objects cannot expose BODY_CONTENT through Context Request."},
      {"project before duplicate",
       [](Contract& c) {
         // Now both a duplicate and of another project. The project message is expected, so that
         // rule is checked before duplicates.
         c.requestable_refs[1] = c.requestable_refs[0];
         c.requestable_refs[1].project_id = "p2";
       },
       p},
      {"duplicate pair", [](Contract& c) { c.requestable_refs[1] = c.requestable_refs[0]; },
       "The typed Context Request index contains a duplicate canonical ref."},
      {"supplied triple twice", [](Contract& c) { c.already_supplied_refs[1] = c.already_supplied_refs[0]; }, s},
      {"supplied row of another project", [](Contract& c) { c.already_supplied_refs[0].project_id = "p2"; }, s},
      {"re-advertised contribution", [](Contract& c) { c.already_supplied_refs[0].ref_id = "f1"; },
       "The typed Context Request index re-advertises an already-supplied contribution."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh contract for each case, as the changes are made in place.
    auto k = contract();
    c.change(k);
    EXPECT_EQ(message_of(check_context_request_contract(k)), c.message);
  }
}

TEST(QuickAnalysisCapability, MatchesTheOneCommittedRunReceipt) {
  ProviderPromptEnvelope e = chat_envelope();
  // Only the category is changed; the rest still describes a chat, which this helper accepts when
  // called directly.
  e.constraint_descriptor.category = "QUICK_ANALYSIS";
  // Run id, limit, remaining and state, in that order; each has its counterpart in the receipt
  // below.
  e.quick_analysis_context_capability = {{"run-1", 1, 0, "CONTEXT_EXHAUSTED"}};
  json receipt = {{"field", "quickAnalysisRunAuthorization"},
                  {"entityId", "run-1"},
                  {"quickAnalysisRunId", "run-1"},
                  {"quickAnalysisAutoContextBudgetLimit", 1},
                  {"quickAnalysisAutoContextBudgetRemaining", 0},
                  {"quickAnalysisContextCapabilityState", "CONTEXT_EXHAUSTED"}};
  // Two messages for two stages: this one when there is not exactly one receipt or the call cannot
  // have a capability, the next when the one receipt differs in a value.
  const std::string v = "The run-scoped Quick Analysis Context capability is invalid or unsupported.";
  const std::string x = "The Provider capability does not match the committed Quick Analysis run receipt.";
  EXPECT_EQ(message_of(check_quick_analysis_capability(e, false, json::array({receipt}))), "ok");
  // The same matching receipt is refused once the flag is true, so the flag is decisive by itself.
  EXPECT_EQ(message_of(check_quick_analysis_capability(e, true, json::array({receipt}))), v);
  // Two identical receipts are still one too many; they are not merged.
  EXPECT_EQ(message_of(check_quick_analysis_capability(e, false, json::array({receipt, receipt}))), v);
  EXPECT_EQ(message_of(check_quick_analysis_capability(e, false, json::array())), v);
  json other = receipt;
  // The JSON library holds 1 and 1.0 to be equal, so this refusal needs a check of the number's
  // type as well as its value.
  other["quickAnalysisAutoContextBudgetLimit"] = 1.0;
  EXPECT_EQ(message_of(check_quick_analysis_capability(e, false, json::array({other}))), x);
  other = receipt;
  // entityId still says run-1, so agreement there does not make up for a different run id here.
  other["quickAnalysisRunId"] = "run-2";
  EXPECT_EQ(message_of(check_quick_analysis_capability(e, false, json::array({other}))), x);
  // A run authorization without a capability state is no capability receipt.
  json plain = receipt;
  plain.erase("quickAnalysisContextCapabilityState");
  // The capability goes as well, so neither side claims one and the check passes.
  e.quick_analysis_context_capability.reset();
  EXPECT_EQ(message_of(check_quick_analysis_capability(e, false, json::array({plain}))), "ok");
}

TEST(ParseDynamicContext, CountsOnlySoftwareGeneratedContext) {
  ProviderPromptEnvelope e = parse_envelope();
  // Two characters although six bytes: the measure counts characters.
  e.research_context = "背景";                                          // 2
  // The user's message is 13 characters long and that number is missing from the sum below, while
  // the assistant's two are in it.
  e.conversation_history = {{"user", "never counted"}, {"assistant", "ab"}};  // 31 + 11 + 16 + 2
  e.parse_dynamic_context_budget->run_scoped_dynamic_segments = {"xyz"};      // 3
  // Counted as compact JSON with all four fields, 49 characters in this case.
  e.context_request_followup_state = {{"S", 1, 0, "E"}};  // {"scope":"S","limit":1,"remaining":0,"state":"E"}
  auto measured = measure_parse_dynamic_context(e);
  ASSERT_TRUE(measured);
  // 114 in all. The envelope also carries the fixed parse question and the constraint segments,
  // and neither adds to the sum.
  EXPECT_EQ(*measured, 2u + 31 + 11 + 16 + 2 + 3 + 49);
}

TEST(ParseSupplementalContext, RequiresTheOneExactAutomaticContinuation) {
  // Holds two pairs that have to agree: both attempt ids are p1, and the entity id equals the
  // fingerprint, fp. The limit of 1, the remaining 0 and the count of 1 together describe one
  // continuation, already used.
  json w = {{"field", "parseSupplementalContextWorkflow"},
            {"module", "ai"},
            {"entityType", "system"},
            {"sourceKind", "systemGenerated"},
            {"isUserAuthored", false},
            {"isAiGenerated", false},
            {"isVerified", true},
            {"parseSupplementalContextWorkflowKind", "PARSE_DRAFT"},
            {"parseSupplementalContextPhase", "PHASE_B_AUTOMATIC"},
            {"parseSupplementalContextLogicalAttemptId", "p1"},
            {"parseSupplementalContextSourceCallAttemptId", "p1"},
            {"parseSupplementalContextProjectionFingerprint", "fp"},
            {"entityId", "fp"},
            {"parseSupplementalContextRequestLimit", 1},
            {"parseSupplementalContextRequestRemaining", 0},
            {"parseSupplementalContextAutomaticContinuationCount", 1},
            {"parseSupplementalContextProjections", {json::object()}}};
  EXPECT_TRUE(check_parse_supplemental_context(json::array({w})));
  // A repeated entry is refused even when both copies are valid.
  EXPECT_FALSE(check_parse_supplemental_context(json::array({w, w})));
  // The entry by itself, outside an array, is refused too.
  EXPECT_FALSE(check_parse_supplemental_context(w));
  // Each pair replaces one value: a source attempt that no longer equals the logical one, a number
  // of the wrong type, a 1 in place of true, an empty list of projections and a null id.
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{
           {"parseSupplementalContextSourceCallAttemptId", "p2"},
           {"parseSupplementalContextRequestLimit", 1.0},
           {"isVerified", 1},
           {"parseSupplementalContextProjections", json::array()},
           {"parseSupplementalContextLogicalAttemptId", nullptr}}) {
    SCOPED_TRACE(key);
    // Works on a copy, so the entry carries one wrong value at a time.
    json changed = w;
    changed[key] = value;
    EXPECT_FALSE(check_parse_supplemental_context(json::array({changed})));
  }
}

}  // namespace

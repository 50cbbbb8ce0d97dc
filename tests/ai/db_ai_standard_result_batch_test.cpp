// Standard-result batches: the short fingerprint, the canonical target rule, the ties to the parse
// context, the ordered batch checks, and insertion and replay through settlement.
#include <fstream>

#include <gtest/gtest.h>

#include "db/ai/context_outputs.h"
#include "db/ai/standard_result_targets.h"
#include "db/ai/standard_result_terms.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::drop;
using ai_test::error_text;
using ai_test::set;
using db::ai::TargetForm;

// Expected errors are whole wire strings, code and message together, and are compared for
// equality. A change in wording therefore fails these tests just as a change of code does.
const std::string canonical =
    "code=AI_STANDARD_RESULT_INVALID message=Standard Results must use an exact canonical Route, Task, Finding, Review, "
    "Experiment, ExperimentRun, Literature, or Outputs target";
const std::string provenance_mismatch =
    "code=AI_STANDARD_RESULT_INVALID message=Standard Result source provenance is incomplete or mismatched";
const std::string quick_refused =
    "code=AI_STANDARD_RESULT_INVALID message=Quick Analysis Standard Results require one exact canonical "
    "owner/channel/source target";
// Text for a field that is missing or blank. It is a separate outcome from the canonical refusal,
// which covers fields that are present but do not fit.
std::string required(const std::string& key) {
  return "code=AI_STANDARD_RESULT_INVALID message=Standard Result " + key + " is required";
}

// The decoder takes whole batches, so the single result is wrapped in a one-element batch and
// taken out again. This way the target rule is tested on input that went through the real decoder.
db::ai::NewAIStandardResultInput decode_result(const json& v) {
  auto d = db::ai::deserialize_new_ai_standard_result_batch_struct(
      {{"id", "b1"}, {"results", json::array({v})}, {"createdAt", "t"}});
  EXPECT_TRUE(d.has_value()) << d.error();
  // EXPECT_TRUE records a failure but does not stop, so a default result is returned rather than
  // reading a value that is not there.
  return d ? d->results.at(0) : db::ai::NewAIStandardResultInput{};
}

// A result of `action` on `target` (category from the action), with `issues` and a source patch.
json result_on(const std::string& action, const json& target, const json& source_patch = json::object(),
               const json& issues = json::array()) {
  // Starts from the shared fixture result, so whatever is not set below keeps its fixture value.
  json r = ai_test::standard_result("sr1", 1);
  // Keeps category and action a permitted pair; otherwise batch validation would refuse the result
  // for the pair before reaching the rule under test.
  r["category"] = action == "NEW_MANUSCRIPT" ? "MANUSCRIPT_RESULT" : "DATA_OPERATION";
  r["action"] = action;
  r["target"] = target;
  r["validationIssues"] = issues;
  // Patches the source key by key, so provenance fields that are not named survive. Callers that
  // pass {} hand over a JSON null, which iterates as empty and changes nothing.
  for (const auto& [k, v] : source_patch.items()) r["source"] = set(r["source"], k, v);
  return r;
}

// The common target keys: three without an entityId, four with one. The key counts in the tables
// build on this, one more for each added key.
json base(const std::string& module, const std::string& type, bool entity = true) {
  json t = {{"module", module}, {"entityType", type}, {"projectId", "p1"}};
  if (entity) t["entityId"] = "e1";
  return t;
}

// A quick-analysis target of exactly seven keys. Owner "e1" and project "p1" agree with base(), so
// by default it matches the target it accompanies; the refusal rows break one part at a time.
json quick_target(const std::string& owner, const std::string& channel) {
  return {{"ownerType", owner},         {"ownerId", "e1"},
          {"channel", channel},         {"projectOrScopeId", "p1"},
          {"sourceFileRefId", "f1"},    {"sourceDirectoryFileRefId", "d1"},
          {"whitelistFingerprint", "w1"}};
}

// Turns the check into one string, "ok" or the wire error, so that accepted and refused targets
// can share the same kind of table.
std::string target_verdict(const json& result) {
  auto r = db::ai::check_standard_result_target(decode_result(result));
  return r ? "ok" : r.error().wire();
}

// Reads the vectors from the source tree. A missing or unreadable file makes the parse throw,
// which fails the test rather than skipping it.
TEST(ShortFingerprint, SharedVectors) {
  std::ifstream in(MARLUNE_SOURCE_DIR "/tests/vectors/short_fingerprint.json");
  json vectors = json::parse(in);
  // Without a lower bound, an emptied vector file would run the loop zero times and pass.
  ASSERT_GE(vectors["cases"].size(), 4u);
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["label"].get<std::string>());
    std::string fp = db::ai::compute_short_fingerprint(c["value"]);
    EXPECT_EQ(fp, c["fingerprint"]);
    // Ties the two functions together: whatever the fingerprint function produces must also
    // satisfy the form check.
    EXPECT_TRUE(db::ai::is_short_fingerprint(fp));
  }
}

// The prefix is case-sensitive but the hex digits are not: "0aF9bC3e" passes and "VX13-A6-" fails.
// Seven digits, nine digits, a "g" and the empty string are refused as well.
TEST(ShortFingerprint, FormAcceptsOnlyPrefixAndEightHexDigits) {
  const std::pair<std::string, bool> cases[] = {
      {"vx13-a6-0aF9bC3e", true}, {"vx13-a6-0af9bc3", false},  {"vx13-a6-0af9bc3g", false},
      {"VX13-A6-0af9bc3e", false}, {"vx13-a6-0af9bc3e0", false}, {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(db::ai::is_short_fingerprint(text), ok) << text;
}

// Every accepted combination of module, action and form, each with its exact number of target
// keys. Because the count is exact, a new optional key on a target means changing the rule and
// these numbers together.
TEST(StandardResultTargetRule, CanonicalTargetsPassWithTheirKeyCount) {
  const json issue = json::array({{{"code", "x"}}});
  // Five keys: the four of base() plus primaryProjectId. Rows add manuscriptChannel to reach six.
  json lit_full = set(base("literature", "literature"), "primaryProjectId", "p1");
  // Seven keys: the four of base() plus three parent and project labels. Adding expectedUpdatedAt
  // or manuscriptChannel gives the eight of an update or a manuscript.
  json run_parent = set(set(set(base("experimentRun", "experimentRun"), "parentExperimentId", "x1"),
                            "parentExperimentLabel", "X"),
                        "projectLabel", "P");
  struct Case {
    std::string label, module, action;
    TargetForm form;
    json result;
    std::size_t keys;
  };
  // The form follows from the rest of the result: validation issues select the issue form, a
  // quickAnalysisTarget in the source the quick form, and neither the full form. So a literature
  // update needs four keys with issues but six without. Some finding, literature and run
  // manuscripts carry a quick target whose channel repeats the target's own.
  const Case cases[] = {
      {"task create", "task", "CREATE", TargetForm::plain, result_on("CREATE", base("task", "task", false)), 3},
      {"task update", "task", "UPDATE", TargetForm::plain, result_on("UPDATE", base("task", "task")), 4},
      {"task manuscript", "task", "NEW_MANUSCRIPT", TargetForm::plain, result_on("NEW_MANUSCRIPT", base("task", "task")), 4},
      {"route delete", "route", "DELETE_SUGGESTION", TargetForm::plain,
       result_on("DELETE_SUGGESTION", base("route", "routeNode")), 4},
      {"review manuscript, any channel", "review", "NEW_MANUSCRIPT", TargetForm::plain,
       result_on("NEW_MANUSCRIPT", set(base("review", "review"), "manuscriptChannel", "dedicated_notes")), 5},
      {"finding manuscript", "finding", "NEW_MANUSCRIPT", TargetForm::plain,
       result_on("NEW_MANUSCRIPT", set(base("finding", "finding"), "manuscriptChannel", "primary"),
                 {{"quickAnalysisTarget", quick_target("finding", "primary")}}),
       5},
      {"experiment manuscript", "experiment", "NEW_MANUSCRIPT", TargetForm::plain,
       result_on("NEW_MANUSCRIPT", set(base("experiment", "experiment"), "manuscriptChannel", "primary")), 5},
      {"literature quick", "literature", "NEW_MANUSCRIPT", TargetForm::quick,
       result_on("NEW_MANUSCRIPT", set(base("literature", "literature"), "manuscriptChannel", "literature_outline"),
                 {{"quickAnalysisTarget", quick_target("literature", "literature_outline")}}),
       5},
      {"literature issue update", "literature", "UPDATE", TargetForm::issue,
       result_on("UPDATE", base("literature", "literature"), {}, issue), 4},
      {"literature issue manuscript, any channel", "literature", "NEW_MANUSCRIPT", TargetForm::issue,
       result_on("NEW_MANUSCRIPT", set(base("literature", "literature"), "manuscriptChannel", 7), {}, issue), 5},
      {"literature full create", "literature", "CREATE", TargetForm::full,
       result_on("CREATE", set(base("literature", "literature", false), "primaryProjectId", nullptr)), 4},
      {"literature full update, 80-byte time", "literature", "UPDATE", TargetForm::full,
       result_on("UPDATE", set(set(base("literature", "literature"), "primaryProjectId", nullptr), "expectedUpdatedAt",
                               std::string(80, 't'))),
       6},
      {"literature full delete", "literature", "DELETE_SUGGESTION", TargetForm::full,
       result_on("DELETE_SUGGESTION", lit_full), 5},
      {"literature full manuscript", "literature", "NEW_MANUSCRIPT", TargetForm::full,
       result_on("NEW_MANUSCRIPT", set(lit_full, "manuscriptChannel", "dedicated_notes")), 6},
      {"run quick", "experimentRun", "NEW_MANUSCRIPT", TargetForm::quick,
       result_on("NEW_MANUSCRIPT", set(base("experimentRun", "experimentRun"), "manuscriptChannel", "primary"),
                 {{"quickAnalysisTarget", quick_target("experimentRun", "primary")}}),
       5},
      {"run issue create", "experimentRun", "CREATE", TargetForm::issue,
       result_on("CREATE", base("experimentRun", "experimentRun", false), {}, issue), 3},
      {"run full create", "experimentRun", "CREATE", TargetForm::full,
       result_on("CREATE", [&] {
         // A create must not name an entity, so the copy loses entityId and goes from seven keys
         // to six. Working on a copy leaves run_parent whole for the later rows.
         json t = run_parent;
         t.erase("entityId");
         return t;
       }()),
       6},
      {"run full update", "experimentRun", "UPDATE", TargetForm::full,
       result_on("UPDATE", set(run_parent, "expectedUpdatedAt", "2026")), 8},
      {"run full delete", "experimentRun", "DELETE_SUGGESTION", TargetForm::full, result_on("DELETE_SUGGESTION", run_parent),
       7},
      {"run full manuscript", "experimentRun", "NEW_MANUSCRIPT", TargetForm::full,
       result_on("NEW_MANUSCRIPT", set(run_parent, "manuscriptChannel", "primary")), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Three views of the same number must agree: the rule's count, the size of the target in the
    // row, and the verdict of the full check. A wrong row shows up in the second line, a wrong
    // rule in the first or third.
    EXPECT_EQ(db::ai::canonical_target_key_count(c.module, c.action, c.form), c.keys);
    EXPECT_EQ(c.result["target"].size(), c.keys);
    EXPECT_EQ(target_verdict(c.result), "ok");
  }
  // Combinations with no canonical target have no count at all: routes take no manuscripts, tasks
  // have no full form, and "project" is not a target module.
  EXPECT_EQ(db::ai::canonical_target_key_count("route", "NEW_MANUSCRIPT", TargetForm::plain), std::nullopt);
  EXPECT_EQ(db::ai::canonical_target_key_count("task", "UPDATE", TargetForm::full), std::nullopt);
  EXPECT_EQ(db::ai::canonical_target_key_count("project", "CREATE", TargetForm::plain), std::nullopt);
}

TEST(StandardResultTargetRule, RefusesEveryOtherShape) {
  // Unlike the parent target in the test above, this one has no entityId and no projectLabel, so a
  // create built on it fails for the missing label.
  json run_parent = set(set(base("experimentRun", "experimentRun", false), "parentExperimentId", "x1"),
                        "parentExperimentLabel", "X");
  struct Case {
    std::string label;
    json result;
    std::string expected;
  };
  // Two kinds of refusal. A required key that is missing or blank is named; a key that is extra,
  // too long or contradictory gives the general canonical text. Limits are tested one past the
  // edge: 201 bytes for ids, 81 for the time, 301 for a label. The last row has nine keys where a
  // full run update allows eight.
  const Case cases[] = {
      {"target not an object", result_on("UPDATE", json::array()), required("module")},
      {"blank entity type", result_on("UPDATE", set(base("task", "task"), "entityType", " ")), required("entityType")},
      {"update without entityId", result_on("UPDATE", base("task", "task", false)), required("entityId")},
      {"create with entityId", result_on("CREATE", base("task", "task")), canonical},
      {"task with a channel", result_on("UPDATE", set(base("task", "task"), "manuscriptChannel", "primary")), canonical},
      {"route manuscript", result_on("NEW_MANUSCRIPT", base("route", "routeNode")), canonical},
      {"wrong entity type", result_on("UPDATE", base("route", "route")), canonical},
      {"unknown module", result_on("UPDATE", base("project", "project")), canonical},
      {"entityId of 201 bytes", result_on("UPDATE", set(base("task", "task"), "entityId", std::string(201, 'e'))),
       canonical},
      {"projectId of 201 bytes", result_on("UPDATE", set(base("task", "task"), "projectId", std::string(201, 'p'))),
       canonical},
      {"review manuscript without channel", result_on("NEW_MANUSCRIPT", base("review", "review")),
       required("manuscriptChannel")},
      {"output manuscript on notes", result_on("NEW_MANUSCRIPT", set(base("finding", "finding"), "manuscriptChannel", "dedicated_notes")),
       canonical},
      {"literature create with a project", result_on("CREATE", set(base("literature", "literature", false), "primaryProjectId", "p1")),
       canonical},
      {"literature update with 81-byte time",
       result_on("UPDATE", set(set(base("literature", "literature"), "primaryProjectId", nullptr), "expectedUpdatedAt",
                               std::string(81, 't'))),
       canonical},
      {"literature update without time", result_on("UPDATE", set(base("literature", "literature"), "primaryProjectId", nullptr)),
       required("expectedUpdatedAt")},
      {"literature of another project", result_on("DELETE_SUGGESTION", set(base("literature", "literature"), "primaryProjectId", "p2")),
       canonical},
      {"literature base keys without issues", result_on("UPDATE", base("literature", "literature")), canonical},
      {"run create without project label", result_on("CREATE", run_parent), required("projectLabel")},
      {"run create with 301-byte label",
       result_on("CREATE", set(set(run_parent, "projectLabel", "P"), "parentExperimentLabel", std::string(301, 'l'))),
       canonical},
      {"run issue-form create with an entityId",
       result_on("CREATE", base("experimentRun", "experimentRun"), {}, json::array({{{"code", "x"}}})), canonical},
      {"run update with extra key",
       result_on("UPDATE", set(set(set(set(run_parent, "entityId", "e1"), "projectLabel", "P"), "expectedUpdatedAt", "t"),
                               "note", 1)),
       canonical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(target_verdict(c.result), c.expected);
  }
}

// A parse attempt whose conversation "c1" is the one the results must name in their source. The
// refs stay empty unless a test needs context, as route and output updates do.
db::ai::AICallAttempt parse_attempt(json refs = json::array()) {
  db::ai::AICallAttempt a;
  a.id = "p1";
  a.conversation_id = "c1";
  a.purpose = "parse_draft";
  a.context_source_refs = std::move(refs);
  return a;
}

// Runs the two stages in the order a batch meets them. The "decode: " prefix shows that the batch
// was refused on its shape, before any validation rule ran.
std::string batch_verdict(const json& batch, const db::ai::AICallAttempt& attempt = parse_attempt()) {
  auto d = db::ai::deserialize_new_ai_standard_result_batch_struct(batch);
  if (!d) return "decode: " + d.error();
  auto r = db::ai::validate_standard_result_batch(attempt, *d);
  return r ? "ok" : r.error().wire();
}

json one(const json& result) {
  return {{"id", "b1"}, {"results", json::array({result})}, {"createdAt", "2026-01-01T00:02:00.000Z"}};
}

// Takes the result by value, so a table can derive many variants from one base without the rows
// affecting each other.
json with_source(json result, const std::string& key, const json& value) {
  result["source"] = set(result["source"], key, value);
  return result;
}

// When a batch breaks several rules the first check decides the text, so this table fixes the
// order of checks as well as their wording.
TEST(StandardResultBatchValidation, ChecksInOrderWithExactTexts) {
  const json ok = ai_test::standard_result("sr1", 1);
  const json two = ai_test::standard_result_batch(2);
  json gap = two, swapped = two, same_id = two;
  // Ordinals become 1 and 3, a gap that must be refused even though both are unique.
  gap["results"][1]["ordinal"] = 3;
  // Changes only the first result, so the list opens with ordinal 2 instead of 1.
  swapped["results"][0]["ordinal"] = 2;
  same_id["results"][1]["id"] = "sr1";
  const std::string unique =
      "code=AI_STANDARD_RESULT_INVALID message=Standard Result identities and ordinals must be unique and contiguous";
  const std::string pair =
      "code=AI_STANDARD_RESULT_INVALID message=Standard Result category/action pair is outside the shared contract";
  const std::string shapes =
      "code=AI_STANDARD_RESULT_INVALID message=Standard Result payloads and validation issues have invalid shapes";
  json big = ok;
  big["visiblePayload"] = {{"v", std::string(131072 - 8, 'x')}};  // {"v":"…"} is 131,072 bytes
  json too_big = ok;
  // The JSON around the string takes 8 bytes, so 131072 - 7 characters serialize to 131,073 bytes,
  // the first size over the limit. Renaming the key "v" to something longer would shift both
  // sizes.
  too_big["visiblePayload"] = {{"v", std::string(131072 - 7, 'x')}};
  struct Case {
    std::string label;
    json batch;
    std::string expected;
  };
  // The second row is faulty twice, in the batch id and in the empty list, and expects the id
  // error, so the id is checked before the count. The count itself is tested on both sides of
  // eight. A snapshot fingerprint may be null but not blank.
  const Case cases[] = {
      {"valid", one(ok), "ok"},
      {"batch id of 201 before an empty list", set(set(one(ok), "id", std::string(201, 'b')), "results", json::array()),
       "code=AI_DURABLE_INPUT_INVALID message=standardResultBatch.id must contain 1..=200 characters"},
      {"blank createdAt", set(one(ok), "createdAt", " "),
       "code=AI_DURABLE_INPUT_INVALID message=standardResultBatch.createdAt must contain 1..=80 characters"},
      {"no results", set(one(ok), "results", json::array()),
       "code=AI_STANDARD_RESULT_INVALID message=A Standard Result batch must contain between one and eight results"},
      {"nine results", ai_test::standard_result_batch(9),
       "code=AI_STANDARD_RESULT_INVALID message=A Standard Result batch must contain between one and eight results"},
      {"eight results", ai_test::standard_result_batch(8), "ok"},
      {"blank fingerprint", one(set(ok, "visiblePayloadFingerprint", "")),
       "code=AI_DURABLE_INPUT_INVALID message=standardResult.visiblePayloadFingerprint must contain 1..=200 characters"},
      {"ordinal gap", gap, unique},
      {"ordinals swapped", swapped, unique},
      {"repeated id", same_id, unique},
      {"lower-case action", one(set(ok, "action", "update")), pair},
      {"manuscript category with update", one(set(ok, "category", "MANUSCRIPT_RESULT")), pair},
      {"data operation new manuscript", one(set(ok, "action", "NEW_MANUSCRIPT")), pair},
      {"finding manuscript without quick target",
       one(result_on("NEW_MANUSCRIPT", set(base("finding", "finding"), "manuscriptChannel", "primary"))), quick_refused},
      {"update with a quick target", one(with_source(ok, "quickAnalysisTarget", quick_target("task", "primary"))),
       quick_refused},
      {"quick target with an eighth key",
       one(result_on("NEW_MANUSCRIPT", set(base("finding", "finding"), "manuscriptChannel", "primary"),
                     {{"quickAnalysisTarget", set(quick_target("finding", "primary"), "x", 1)}})),
       quick_refused},
      {"quick target of another project",
       one(result_on("NEW_MANUSCRIPT", set(base("finding", "finding"), "manuscriptChannel", "primary"),
                     {{"quickAnalysisTarget", set(quick_target("finding", "primary"), "projectOrScopeId", "p2")}})),
       quick_refused},
      {"source not an object", one(set(ok, "source", json::array())), provenance_mismatch},
      {"source without conversation", one(with_source(ok, "conversationId", drop)), required("conversationId")},
      {"source of another conversation", one(with_source(ok, "conversationId", "c2")), provenance_mismatch},
      {"source of another project", one(with_source(ok, "projectId", "p2")), provenance_mismatch},
      {"discussion fingerprint of 201 bytes", one(with_source(ok, "discussionFingerprint", std::string(201, 'f'))),
       provenance_mismatch},
      {"no trigger message", one(with_source(ok, "triggerMessageId", drop)), required("triggerMessageId")},
      {"selection not an array", one(with_source(ok, "selectedTaskIds", json::object())), provenance_mismatch},
      {"aggregate not allowed", one(with_source(ok, "literatureSelectionAggregateEligibility", "DENIED")),
       provenance_mismatch},
      {"budget not an object", one(with_source(ok, "contextBudget", json::array())), provenance_mismatch},
      {"no contributions", one(with_source(ok, "approvedContextRequestContributions", drop)), provenance_mismatch},
      {"visible payload an array", one(set(ok, "visiblePayload", json::array())), shapes},
      {"issues an object", one(set(ok, "validationIssues", json::object())), shapes},
      {"payload of 131,072 bytes", one(big), "ok"},
      {"payload of 131,073 bytes", one(too_big),
       "code=AI_DURABLE_INPUT_INVALID message=standardResult exceeds the safe trace limit"},
      {"snapshot fingerprint blank", one(set(ok, "targetSnapshotFingerprint", "  ")),
       "code=AI_DURABLE_INPUT_INVALID message=standardResult.targetSnapshotFingerprint must contain 1..=200 characters"},
      {"snapshot fingerprint null", one(set(ok, "targetSnapshotFingerprint", nullptr)), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(batch_verdict(c.batch), c.expected);
  }
}

// Shape errors are caught by the decoder, and only the prefix is compared because the rest of the
// text is not what this test is about.
TEST(StandardResultBatchValidation, DecodingRefusesUnknownKeysAndWrongArrays) {
  json ok = ai_test::standard_result("sr1", 1);
  EXPECT_NE(batch_verdict(one(set(ok, "disposition", "PENDING"))).find("decode: "), std::string::npos);
  EXPECT_NE(batch_verdict(set(one(ok), "extra", 1)).find("decode: "), std::string::npos);
  // The decoder also accepts a struct as an array of its fields in order. All eleven positions are
  // filled here, with null in the tenth for the optional snapshot fingerprint, so reordering the
  // struct's fields would break this row.
  json as_array = json::array({"sr1", 1, "DATA_OPERATION", "UPDATE", ok["target"], ok["source"], ok["originalPayload"],
                               ok["visiblePayload"], "vx13-a6-00000000", nullptr, json::array()});
  EXPECT_EQ(batch_verdict(json::array({"b1", json::array({as_array}), "t"})), "ok");
  // With the last element gone, ten remain. A short array must be refused, not completed with a
  // default list of issues.
  as_array.erase(as_array.end() - 1);
  EXPECT_NE(batch_verdict(json::array({"b1", json::array({as_array}), "t"})).find("decode: "), std::string::npos);
}

// Selection ties of experiment, experiment-run and literature targets.
TEST(StandardResultBatchValidation, SelectionTies) {
  // The update targets experiment "e1", so it is valid only when "e1" appears in the source's
  // selected experiments. Its position in that list does not matter.
  json exp_update = result_on("UPDATE", base("experiment", "experiment"));
  json run = set(set(set(base("experimentRun", "experimentRun", false), "parentExperimentId", "x1"),
                     "parentExperimentLabel", "X"),
                 "projectLabel", "P");
  // Says that run r1 belongs to experiment x1 in project p1. The run targets below name the same
  // parent and project, and the rows break these ties one by one.
  json relation = {{"runId", "r1"}, {"parentExperimentId", "x1"}, {"projectId", "p1"}, {"selectionOrder", 0}};
  json run_create = result_on("CREATE", run, {{"selectedExperimentIds", {"x1"}},
                                              {"selectedExperimentRunIds", {"r1"}},
                                              {"experimentRunParentRelations", {relation}}});
  // An update names the run itself, so r1 must be selected and its relation must give the same
  // parent as the target. No selected experiment is needed for that.
  json run_update = result_on("UPDATE", set(set(run, "entityId", "r1"), "expectedUpdatedAt", "t"),
                              {{"selectedExperimentRunIds", {"r1"}}, {"experimentRunParentRelations", {relation}}});
  // One tuple per selected literature id, in the same order. This one is assigned to the
  // conversation's project; the next has no project and is allowed under a different disposition.
  json tuple = {{"literatureId", "l1"},
                {"projectAssociationKind", "assigned"},
                {"canonicalProjectId", "p1"},
                {"conversationProjectEligibilityDisposition", "allowed_same_project"},
                {"lifecycleEligibility", "eligible"},
                {"selectionOrder", 0},
                {"normalizedProjectionFingerprint", "n1"}};
  // Association kind, null project and disposition change together so that the tuple stays
  // consistent. It also gets selection order 1, because the orders may not repeat.
  json projectless = set(set(set(set(tuple, "literatureId", "l2"), "projectAssociationKind", "projectless"),
                             "canonicalProjectId", nullptr),
                         "conversationProjectEligibilityDisposition", "allowed_global_projectless");
  projectless["selectionOrder"] = 1;
  // The target's primaryProjectId has to equal the canonicalProjectId of the tuple for l1. The
  // last row sets it to null and is refused, although null is a valid value for a target by
  // itself.
  json lit_target = set(set(set(base("literature", "literature"), "entityId", "l1"), "primaryProjectId", "p1"),
                        "expectedUpdatedAt", "t");
  json lit = result_on("UPDATE", lit_target,
                       {{"selectedLiteratureIds", {"l1", "l2"}}, {"literatureAssociationTuples", {tuple, projectless}}});
  // A parent experiment proposed earlier in the batch and a child run that names it.
  json parent = result_on("CREATE", base("experiment", "experiment", false));
  // The envelope inside the original payload gives the proposal a reference that other results in
  // the batch can use. Its originalOrdinal must equal the ordinal of the result that carries it.
  parent["originalPayload"]["_vorlix"] = {
      {"protocol", "vorlix-standard-result-proposal-v1"}, {"proposalRef", "proposal-1"}, {"originalOrdinal", 1}};
  // Proposes a run under the experiment above, naming it through parentProposalRef. No experiment
  // or run selection is patched in, so the batch itself has to supply the parent.
  json child = result_on("CREATE", run);
  child["id"] = "sr2";
  child["ordinal"] = 2;
  child["originalPayload"]["_vorlix"] = {{"protocol", "vorlix-standard-result-proposal-v1"},
                                         {"proposalRef", "proposal-2"},
                                         {"originalOrdinal", 2},
                                         {"parentProposalRef", "proposal-1"}};
  auto pair_of = [](const json& a, const json& b) {
    return json{{"id", "b1"}, {"results", {a, b}}, {"createdAt", "t"}};
  };
  // The same two proposals in the opposite order. Ids, ordinals and envelope ordinals are all
  // moved along, so each result is consistent in itself and the only thing left to refuse is a
  // child that comes before its parent.
  json later_parent = parent, child_first = child;
  later_parent["id"] = "sr2";
  later_parent["ordinal"] = 2;
  later_parent["originalPayload"]["_vorlix"]["originalOrdinal"] = 2;
  child_first["id"] = "sr1";
  child_first["ordinal"] = 1;
  child_first["originalPayload"]["_vorlix"]["originalOrdinal"] = 1;
  // The child keeps ordinal 2 while its envelope says 1, which isolates the comparison between the
  // two.
  json wrong_ordinal = child;
  wrong_ordinal["originalPayload"]["_vorlix"]["originalOrdinal"] = 1;
  struct Case {
    std::string label;
    json batch;
    std::string expected;
  };
  // For a run create, one selected experiment settles the parent, and an empty selection falls
  // back on the relations. Two selected experiments are refused even though x1 is among them and
  // the relation names it. The count row has two relations for one selected run.
  const Case cases[] = {
      {"experiment update selected", one(with_source(exp_update, "selectedExperimentIds", {"x0", "e1"})), "ok"},
      {"experiment update not selected", one(with_source(exp_update, "selectedExperimentIds", {"x0"})),
       provenance_mismatch},
      {"experiment update, nothing selected", one(exp_update), provenance_mismatch},
      {"run create under the one selected experiment", one(run_create), "ok"},
      {"run create under two selected experiments", one(with_source(run_create, "selectedExperimentIds", {"x1", "x2"})),
       provenance_mismatch},
      {"run create, parent from the relations", one(with_source(run_create, "selectedExperimentIds", json::array())),
       "ok"},
      {"run create, relation count differs",
       one(with_source(run_create, "experimentRunParentRelations", {relation, relation})), provenance_mismatch},
      {"run create, relation of another project",
       one(with_source(run_create, "experimentRunParentRelations", {set(relation, "projectId", "p2")})),
       provenance_mismatch},
      {"run update of a selected run", one(run_update), "ok"},
      {"run update, parent differs", one(with_source(run_update, "experimentRunParentRelations",
                                                     {set(relation, "parentExperimentId", "x9")})),
       provenance_mismatch},
      {"run create under an earlier batch parent", pair_of(parent, child), "ok"},
      {"batch parent proposed later", pair_of(child_first, later_parent), provenance_mismatch},
      {"envelope ordinal differs", pair_of(parent, wrong_ordinal), provenance_mismatch},
      {"literature update selected", one(lit), "ok"},
      {"literature tuples fewer than ids", one(with_source(lit, "literatureAssociationTuples", {tuple})),
       provenance_mismatch},
      {"literature tuples in another order",
       one(with_source(lit, "literatureAssociationTuples", {projectless, tuple})), provenance_mismatch},
      {"literature repeated selection order",
       one(with_source(lit, "literatureAssociationTuples", {tuple, set(projectless, "selectionOrder", 0)})),
       provenance_mismatch},
      {"literature primary project differs from the tuple",
       one(set(lit, "target", set(lit_target, "primaryProjectId", nullptr))), provenance_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(batch_verdict(c.batch), c.expected);
  }
}

// Route and output updates must be what the parse attempt had in view.
TEST(StandardResultBatchValidation, ParseContextTies) {
  // A reference to an entity the parse attempt had as its primary subject. isVerified has to be
  // the boolean true; a row below passes the string "true" and is refused.
  auto primary = [](const std::string& module, const std::string& type, const std::string& id) {
    return json{{"contextDisposition", "included"}, {"contextRole", "primary"}, {"module", module},
                {"entityType", type},               {"entityId", id},           {"isVerified", true}};
  };
  json scope = {{"contextDisposition", "included"}, {"contextRole", "scope"}, {"module", "project"},
                {"entityType", "project"},          {"entityId", "p1"}};
  // Records the project, routes and fingerprints the discussion was parsed with. A route update
  // needs exactly one such reference: a second copy is refused even when it is identical.
  json discussion = {{"module", "ai"},
                     {"entityType", "system"},
                     {"field", "relevantEffectiveDiscussion"},
                     {"parseProjectId", "p1"},
                     {"parseRouteIds", {"e1"}},
                     {"parseContextReviewFingerprint", "review-fp"},
                     {"parseDiscussionFingerprint", "fp"}};
  // The route id appears in the target, in selectedRouteIds, in the primary reference and in
  // parseRouteIds. All four say "e1" here, which is what makes the first row pass.
  json route = result_on("UPDATE", base("route", "routeNode"), {{"selectedRouteIds", {"e1"}}});
  json refs = {primary("route", "routeNode", "e1"), scope, discussion};
  json output = result_on("DELETE_SUGGESTION", base("researchOutput", "researchOutput"));
  struct Case {
    std::string label;
    json batch, refs;
    std::string expected;
  };
  // The mode row adds parseContextMode to the reference but not to the result's source, so one
  // side alone is enough to refuse. A route create passes with no references, as there is no
  // existing route to have had in view. Conversion references vouch for a finding but not for a
  // research output, and a second primary output makes the subject ambiguous.
  const Case cases[] = {
      {"route update in view", one(route), refs, "ok"},
      {"route selected twice", one(with_source(route, "selectedRouteIds", {"e1", "e1"})), refs, provenance_mismatch},
      {"two primary route refs", one(route), {refs[0], refs[0], scope, discussion}, provenance_mismatch},
      {"unverified primary route ref", one(route), {set(refs[0], "isVerified", "true"), scope, discussion},
       provenance_mismatch},
      {"two discussion refs", one(route), {refs[0], scope, discussion, discussion}, provenance_mismatch},
      {"context mode only on one side", one(route), {refs[0], scope, set(discussion, "parseContextMode", "BRIEF")},
       provenance_mismatch},
      {"route create needs no refs", one(result_on("CREATE", base("route", "routeNode", false))), json::array(), "ok"},
      {"research output in view", one(output), {primary("output", "researchOutput", "e1")}, "ok"},
      {"research output under conversion refs", one(output), {primary("outputConversion", "researchOutput", "e1")},
       provenance_mismatch},
      {"finding under conversion refs", one(result_on("UPDATE", base("finding", "finding"))),
       {primary("outputConversion", "finding", "e1")}, "ok"},
      {"two outputs in view", one(output),
       {primary("output", "researchOutput", "e1"), primary("output", "researchOutput", "e2")}, provenance_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The references belong to the attempt, not to the batch, so each row builds its own attempt
    // around them.
    EXPECT_EQ(batch_verdict(c.batch, parse_attempt(c.refs)), c.expected);
  }
}

// Gives the store tests their own suite name while taking the database setup and helpers from the
// fixture.
class StandardResultBatchStore : public AiStoreTest {};

TEST_F(StandardResultBatchStore, SettlementWritesPendingRowsAndReplaysWithoutWriting) {
  json batch = ai_test::standard_result_batch(2);
  // Only the second result gets a snapshot fingerprint, so the same settlement shows both
  // outcomes: the key is returned when set and left out, not returned as null, when absent.
  batch["results"][1]["targetSnapshotFingerprint"] = "snap";
  auto settled = seed_parse_batch(batch);
  ASSERT_TRUE(settled.ok) << settled.value;
  const json& results = settled.value["standardResults"];
  // Has to stop the test when the count is wrong, since the lines below index both results.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["disposition"], "PENDING");
  EXPECT_EQ(results[0]["parseCallAttemptId"], "p1");
  EXPECT_EQ(results[0]["batchId"], "b1");
  EXPECT_FALSE(results[0].contains("authorizationId"));
  EXPECT_FALSE(results[0].contains("targetSnapshotFingerprint"));
  EXPECT_EQ(results[1]["targetSnapshotFingerprint"], "snap");
  // Reads the stored column directly, because the source must be kept as the exact serialized text
  // and not merely as an equal value.
  EXPECT_EQ(ai_tables()["ai_standard_results"][0][8], ai_test::parse_source().dump());  // source_json

  // Settles p1 again with the same batch and no assistant message. From here on the attempt is
  // already finished, so each call is a replay that is either accepted as equal or refused as a
  // conflict.
  json replay = set(success_input("p1"), "assistantMessage", drop);
  replay["standardResultBatch"] = batch;
  auto before = ai_tables();
  // Changes the visible payload and its fingerprint. The replay is still accepted and the stored
  // rows stay as they were, so these two fields take no part in the comparison that decides
  // whether a batch is the same.
  json edited = batch;
  edited["results"][0]["visiblePayloadFingerprint"] = "vx13-a6-ffffffff";
  edited["results"][0]["visiblePayload"] = {{"title", "other"}};
  EXPECT_TRUE(succeed(replay).ok);
  EXPECT_TRUE(succeed(set(replay, "standardResultBatch", edited)).ok);
  json changed_target = batch;
  changed_target["results"][1]["target"]["entityId"] = "t9";
  // The value used is 1.0, whatever the variable name suggests. Replacing the original payload
  // counts as a different batch, unlike replacing the visible one.
  json one_and_a_half = batch;
  one_and_a_half["results"][0]["originalPayload"] = {{"n", 1.0}};
  const std::string overwritten =
      "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Standard Result batch cannot be overwritten";
  // A changed target, a changed original payload and a shorter batch all give the same conflict.
  // Leaving the batch out altogether has its own message, so a caller can tell removal from
  // replacement.
  EXPECT_EQ(error_text(succeed(set(replay, "standardResultBatch", changed_target))), overwritten);
  EXPECT_EQ(error_text(succeed(set(replay, "standardResultBatch", one_and_a_half))), overwritten);
  EXPECT_EQ(error_text(succeed(set(replay, "standardResultBatch", ai_test::standard_result_batch(1)))), overwritten);
  EXPECT_EQ(error_text(succeed(set(replay, "standardResultBatch", drop))),
            "code=AI_DURABLE_TERMINAL_CONFLICT message=CallAttempt Standard Result batch cannot be removed on replay");
  // One comparison covers the two accepted replays and the four refused ones: none of them may
  // write a row or touch an existing one.
  EXPECT_EQ(ai_tables(), before);
}

TEST_F(StandardResultBatchStore, RefusedBatchLeavesTheAttemptStarted) {
  // Both parse attempts are prepared on the same answer before either is settled, so p2 is still
  // open when p1's batch takes the result id.
  seed_answered_turn();
  ASSERT_TRUE(prepare(parse_input("p1", "m-a1")).ok);
  ASSERT_TRUE(prepare(parse_input("p2", "m-a1")).ok);
  json first = set(success_input("p1"), "assistantMessage", drop);
  first["standardResultBatch"] = ai_test::standard_result_batch(1);
  ASSERT_TRUE(succeed(first).ok);
  // Taken after p1 has settled, so the comparison at the end concerns only what the refused
  // settlements of p2 might leave behind.
  auto before = ai_tables();
  // The same result id in another batch passes validation and fails at the insert.
  json second = set(success_input("p2"), "assistantMessage", drop);
  second["standardResultBatch"] = ai_test::standard_result_batch(2, "b2");
  // The batch id is new and only the result id clashes, so the database constraint is what refuses
  // it, and its text is passed on inside the persistence error.
  EXPECT_EQ(error_text(succeed(second)),
            "code=AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_standard_results.id");
  // The first result still has the clashing id, yet the expected error is now the provenance one.
  // This shows that the whole batch is validated before the first insert.
  second["standardResultBatch"]["results"][1]["source"]["conversationId"] = "c2";
  EXPECT_EQ(error_text(succeed(second)), provenance_mismatch);
  // The refused batch held two results. Unchanged tables mean that no part of it was kept and that
  // p2 was not marked as finished, so it can still be settled.
  EXPECT_EQ(ai_tables(), before);
}

}  // namespace

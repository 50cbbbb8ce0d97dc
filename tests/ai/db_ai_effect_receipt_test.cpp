// Effect receipts: for each executing service a golden receipt that proves the claimed effect, and
// single-field changes of it (a key dropped, added or changed, 1 written as 1.0) that do not.
#include <gtest/gtest.h>

#include "db/ai/effect_receipts.h"
#include "db/ai/standard_result_terms.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using db::ai::AIStandardResult;
using db::ai::EffectClaim;

// Tests the checks that decide whether a receipt proves the effect a standard result claims.
// claimed builds the result and receipt the matching evidence; both rely on the same ids, such as
// sr1, auth-1 and p1, so that a golden receipt passes and a mismatched copy fails. record_ok runs
// the record check, while the manuscript tests also call the manuscript and settlement checks
// directly. The two expect helpers take the check as a callable and therefore serve all of these.
// Everything is built in memory, without the database fixture.
const std::string auth = "auth-1";
// A fixed value that results carry and receipts echo. It is not derived from the payload: the same
// text serves an empty payload and one with manuscript effects.
const std::string confirmed_fp = "vx13-a6-22222222";

// Receipts must echo the values set here: the id sr1 comes back as resultId, operationId or
// parentResultId depending on the service, and p1 is also the parse attempt id in parent
// manuscript receipts. Only NEW_MANUSCRIPT gets the manuscript category; other actions count as
// data operations.
AIStandardResult claimed(const std::string& action, const json& target, const json& payload = json::object()) {
  AIStandardResult r;
  r.id = "sr1";
  r.batch_id = "b1";
  r.ordinal = 1;
  r.conversation_id = "c1";
  r.parse_call_attempt_id = "p1";
  r.category = action == "NEW_MANUSCRIPT" ? "MANUSCRIPT_RESULT" : "DATA_OPERATION";
  r.action = action;
  r.target = target;
  r.source = ai_test::parse_source();
  r.disposition = "PENDING";
  r.authorization_id = auth;
  r.confirmed_payload = payload;
  r.confirmed_payload_fingerprint = confirmed_fp;
  return r;
}

// Produces exactly six top-level keys. Tests that need a seventh, such as the parent settlement,
// add it to the returned object.
json receipt(const std::string& module, const std::string& type, const std::string& entity, const std::string& operation,
             const std::string& service, const json& readback) {
  return {{"module", module},       {"entityType", type}, {"entityId", entity},
          {"operation", operation}, {"service", service}, {"canonicalReadback", readback}};
}

// The parent is the experiment id expected for a created run. Left out, it means that the claim
// names no parent, which is itself compared with the readback.
bool record_ok(const json& rc, const AIStandardResult& r, std::optional<std::string> parent = std::nullopt) {
  return db::ai::correlate_record_effect(rc, EffectClaim{r, auth, std::move(parent)});
}

// Every key of the readback dropped, and one key added, must each be refused.
template <class Check>
void expect_exact_readback(const json& golden, Check check) {
  // The golden receipt must pass the same check beforehand, or these refusals would prove nothing.
  // It must also hold canonicalReadback, because indexing a const json object does not insert a
  // missing key. Erasing from a copy leaves the iteration over golden undisturbed.
  for (const auto& [key, value] : golden["canonicalReadback"].items()) {
    json changed = golden;
    changed["canonicalReadback"].erase(key);
    EXPECT_FALSE(check(changed)) << "without " << key;
  }
  json added = golden;
  // The added value is null, so the refusal depends on the presence of the key and not on its
  // content.
  added["canonicalReadback"]["extra"] = nullptr;
  EXPECT_FALSE(check(added)) << "with an extra key";
}

// Each listed readback key changed to `value` must be refused.
template <class Check>
void expect_changes_refused(const json& golden, const std::vector<std::pair<std::string, json>>& changes, Check check) {
  // The changes are a list of pairs, not a map, so one key can appear with several bad values, and
  // each starts again from the golden copy. List only keys that the golden readback already has:
  // indexing adds an unknown one, and an exact check would then refuse the extra key instead of
  // the value.
  for (const auto& [key, value] : changes) {
    json changed = golden;
    changed["canonicalReadback"][key] = value;
    EXPECT_FALSE(check(changed)) << key << " = " << value.dump();
  }
}

// Takes its receipt by value, so the caller's golden receipt stays unchanged.
json set_entity(json rc, const std::string& id) {
  rc["entityId"] = id;
  return rc;
}

TEST(EffectServiceTable, AcceptsOnlyListedCombinations) {
  using db::ai::is_known_effect_service;
  // A service is tied to its operation: createTask is accepted with CREATE and refused with
  // UPDATE, although module and entity type are the same.
  EXPECT_TRUE(is_known_effect_service("task", "task", "CREATE", "planningService.createTask"));
  EXPECT_FALSE(is_known_effect_service("task", "task", "UPDATE", "planningService.createTask"));
  // For a new manuscript the entity is a fileRef while the module names the owner. The candidate
  // service takes a finding but not a task, and the review service refuses a finding.
  EXPECT_TRUE(is_known_effect_service("finding", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"));
  EXPECT_FALSE(is_known_effect_service("task", "fileRef", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate"));
  EXPECT_TRUE(is_known_effect_service("review", "fileRef", "NEW_MANUSCRIPT", "reviewCandidateService.saveCandidate"));
  EXPECT_FALSE(is_known_effect_service("finding", "fileRef", "NEW_MANUSCRIPT", "reviewCandidateService.saveCandidate"));
  // The aggregate service is not tied to known module names. The accepted pair has equal module
  // and entity type, while the refused pair, task with routeNode, differs.
  EXPECT_TRUE(is_known_effect_service("anything", "anything", "UPDATE",
                                      "aiStandardResultAdapterService.aggregateParentReceipt"));
  EXPECT_FALSE(is_known_effect_service("task", "routeNode", "UPDATE",
                                       "aiStandardResultAdapterService.aggregateParentReceipt"));
}

TEST(RecordEffectReceipts, TaskAndRoute) {
  json task_target = {{"module", "task"}, {"entityType", "task"}, {"projectId", "p1"}, {"entityId", "t1"}};
  auto task = claimed("UPDATE", task_target);
  // A task readback carries just the project id, so the record itself is identified by entityId,
  // which must equal the target's t1.
  json task_rc = receipt("task", "task", "t1", "UPDATE", "planningService.updateTask", {{"projectId", "p1"}});
  EXPECT_TRUE(record_ok(task_rc, task));
  EXPECT_FALSE(record_ok(set_entity(task_rc, "t2"), task));

  json route_target = {{"module", "route"}, {"entityType", "routeNode"}, {"projectId", "p1"}, {"entityId", "n1"}};
  json readback = {{"id", "n1"}, {"projectId", "p1"}};
  // Adds 13 filler keys to id and projectId, 15 in all. Their names mean nothing to the check, yet
  // dropping any one is refused, so the number of keys counts as well as the two known fields.
  for (int i = 0; i < 13; ++i) readback[std::string("k").append(std::to_string(i))] = i;
  json route_rc = receipt("route", "routeNode", "n1", "UPDATE", "planningService.updateRouteNode", readback);
  auto route = claimed("UPDATE", route_target);
  EXPECT_TRUE(record_ok(route_rc, route));
  auto check = [&](const json& rc) { return record_ok(rc, route); };
  expect_exact_readback(route_rc, check);
  expect_changes_refused(route_rc, {{"id", "n2"}, {"projectId", "p2"}}, check);
}

TEST(RecordEffectReceipts, OutputFamilyExperimentAndRun) {
  // A CREATE target has no entityId; the id f1 appears first in the receipt, as entityId and as
  // the readback's id.
  json finding_target = {{"module", "finding"}, {"entityType", "finding"}, {"projectId", "p1"}};
  // The title sits exactly at its limit of 800 characters, and the brief is empty to show that
  // empty text is allowed there.
  json finding_rc = receipt("finding", "finding", "f1", "CREATE", "outputConversionService.createFinding",
                            {{"id", "f1"},
                             {"projectId", "p1"},
                             {"resultId", "sr1"},
                             {"authorizationId", auth},
                             {"confirmedPayloadFingerprint", confirmed_fp},
                             {"title", std::string(800, 't')},
                             {"brief", ""},
                             {"structuredSummary", json::array()},
                             {"updatedAt", "2026"}});
  auto finding = claimed("CREATE", finding_target);
  auto check_finding = [&](const json& rc) { return record_ok(rc, finding); };
  EXPECT_TRUE(check_finding(finding_rc));
  expect_exact_readback(finding_rc, check_finding);
  // The refusals mark the edges of the golden values: 801 characters is one too many, a blank
  // title is no title, a null brief is not the same as an empty one, and the summary must be an
  // array.
  expect_changes_refused(finding_rc,
                         {{"title", std::string(801, 't')}, {"title", "   "}, {"resultId", "sr2"},
                          {"authorizationId", "auth-2"}, {"confirmedPayloadFingerprint", "vx13-a6-00000000"},
                          {"structuredSummary", json::object()}, {"brief", nullptr}},
                         check_finding);
  // A CREATE target naming an existing record is not a creation.
  EXPECT_FALSE(record_ok(finding_rc, claimed("CREATE", ai_test::set(finding_target, "entityId", "f1"))));

  // Experiments echo the result id under operationId, where findings use resultId.
  json experiment_rc = receipt("experiment", "experiment", "x1", "CREATE", "experimentService.createExperiment",
                               {{"id", "x1"}, {"projectId", "p1"}, {"operationId", "sr1"}, {"authorizationId", auth},
                                {"confirmedPayloadFingerprint", confirmed_fp}});
  auto experiment = claimed("CREATE", {{"module", "experiment"}, {"entityType", "experiment"}, {"projectId", "p1"}});
  auto check_experiment = [&](const json& rc) { return record_ok(rc, experiment); };
  EXPECT_TRUE(check_experiment(experiment_rc));
  // The authorization id given as the number 1 covers a wrong type, next to a wrong text for the
  // operation id.
  expect_changes_refused(experiment_rc, {{"operationId", "sr2"}, {"authorizationId", 1}}, check_experiment);
  json no_echo = experiment_rc;
  no_echo["canonicalReadback"].erase("confirmedPayloadFingerprint");
  EXPECT_FALSE(check_experiment(no_echo));

  json run_rc = receipt("experimentRun", "experimentRun", "r1", "CREATE", "experimentRunService.createExperimentRun",
                        {{"id", "r1"}, {"projectId", "p1"}, {"operationId", "sr1"}, {"authorizationId", auth},
                         {"confirmedPayloadFingerprint", confirmed_fp}, {"experimentId", "x1"}});
  auto run = claimed("CREATE", {{"module", "experimentRun"}, {"entityType", "experimentRun"}, {"projectId", "p1"}});
  // For a CREATE the parent comes from the claim's argument and must agree with experimentId in
  // the readback. With x1 in the readback, x1 passes, while x2 and no parent at all are refused.
  EXPECT_TRUE(record_ok(run_rc, run, "x1"));
  EXPECT_FALSE(record_ok(run_rc, run, "x2"));
  EXPECT_FALSE(record_ok(run_rc, run));
  // With experimentId gone the rule works in reverse: a claim without a parent passes and one
  // naming x1 fails.
  json orphan = run_rc;
  orphan["canonicalReadback"].erase("experimentId");
  EXPECT_TRUE(record_ok(orphan, run));
  EXPECT_FALSE(record_ok(orphan, run, "x1"));

  // An UPDATE's parent: both absent, or both texts and equal; a parent that is not a text is neither.
  json update_rc = run_rc;
  update_rc["operation"] = "UPDATE";
  update_rc["service"] = "experimentRunService.updateExperimentRun";
  // For an UPDATE the expected parent is read from parentExperimentId in the target, so record_ok
  // is called here without its parent argument.
  json run_target = {{"module", "experimentRun"}, {"entityType", "experimentRun"}, {"projectId", "p1"}, {"entityId", "r1"}};
  EXPECT_TRUE(record_ok(update_rc, claimed("UPDATE", ai_test::set(run_target, "parentExperimentId", "x1"))));
  EXPECT_FALSE(record_ok(update_rc, claimed("UPDATE", ai_test::set(run_target, "parentExperimentId", "x2"))));
  json unparented = update_rc;
  unparented["canonicalReadback"].erase("experimentId");
  EXPECT_TRUE(record_ok(unparented, claimed("UPDATE", run_target)));
  for (const json& value : {json(nullptr), json(7)}) {
    EXPECT_FALSE(record_ok(ai_test::set(update_rc, "canonicalReadback", ai_test::set(update_rc["canonicalReadback"], "experimentId", value)),
                           claimed("UPDATE", run_target)))
        << value;
  }
}

// The operation goes into the operation key in lower case: "update" gives
// a16-lit-update:sr1:auth-1. The CREATE receipt must replace that key, since it starts from the
// update readback.
json literature_readback(const std::string& operation) {
  // Outline entries are null and note entries are empty text, so the golden receipt shows that
  // both kinds of empty entry are accepted.
  json outline = json::object(), notes = json::object();
  for (const char* k : {"research_problem", "application_object", "method_overview", "main_conclusion", "limitations", "other"})
    outline[k] = nullptr;
  for (const char* k : {"summary", "project_relevance", "related_objects", "reusable_methods", "comparable_conclusions", "other"})
    notes[k] = "";
  // updatedAt and appliedUpdatedAt must agree, and both lie after the target's expected time of
  // 2026-01-01.
  json rb = {{"id", "l1"},
             {"projectId", "p1"},
             {"primaryProjectId", nullptr},
             {"operationKey", "a16-lit-" + operation + ":sr1:" + auth},
             {"resultId", "sr1"},
             {"authorizationId", auth},
             {"confirmedPayloadFingerprint", confirmed_fp},
             {"updatedAt", "2026-01-02"},
             {"appliedUpdatedAt", "2026-01-02"},
             {"authorNames", json::array()},
             {"keywords", json::array()},
             {"tags", json::array()},
             {"title", "Paper"},
             {"structuredState", {{"literature_outline", outline}, {"dedicated_notes", notes}}}};
  // The 14 named keys are padded with extra0 to extra6 to reach 21. As with routes, dropping a
  // filler key is refused, so the total matters even though these names are arbitrary.
  for (int i = 0; rb.size() < 21; ++i) rb["extra" + std::to_string(i)] = i;
  return rb;
}

TEST(RecordEffectReceipts, Literature) {
  // The null primary project is stated explicitly and matches the null in the readback; changing
  // the readback to p1 is refused below.
  json target = {{"module", "literature"},      {"entityType", "literature"},   {"projectId", "p1"},
                 {"entityId", "l1"},             {"primaryProjectId", nullptr},   {"expectedUpdatedAt", "2026-01-01"}};
  json rc = receipt("literature", "literature", "l1", "UPDATE",
                    "literatureService.updateLiteratureWithExpectedUpdatedAtAndOperation", literature_readback("update"));
  auto r = claimed("UPDATE", target);
  auto check = [&](const json& x) { return record_ok(x, r); };
  EXPECT_TRUE(check(rc));
  expect_exact_readback(rc, check);
  json long_note = rc;
  // A note may hold up to 45000 characters. The limit itself passes and one more character is
  // refused.
  long_note["canonicalReadback"]["structuredState"]["dedicated_notes"]["summary"] = std::string(45000, 'n');
  EXPECT_TRUE(check(long_note));
  long_note["canonicalReadback"]["structuredState"]["dedicated_notes"]["summary"] = std::string(45001, 'n');
  EXPECT_FALSE(check(long_note));
  // Setting updatedAt to 2026-01-01 makes it equal to the expected time and breaks its agreement
  // with appliedUpdatedAt. The operation key differs from the golden one only in the upper case of
  // UPDATE, so the comparison is case-sensitive.
  expect_changes_refused(rc,
                         {{"updatedAt", "2026-01-01"}, {"appliedUpdatedAt", "2026-01-03"}, {"primaryProjectId", "p1"},
                          {"operationKey", "a16-lit-UPDATE:sr1:" + auth}, {"tags", nullptr}, {"title", " "},
                          {"structuredState", json::object()}},
                         check);
  // A creation needs a null primary project on both sides and no expected time.
  json create_rc = rc;
  create_rc["operation"] = "CREATE";
  create_rc["service"] = "literatureService.createLiteratureWithOperation";
  create_rc["canonicalReadback"]["operationKey"] = "a16-lit-create:sr1:" + auth;
  json create_target = {{"module", "literature"}, {"entityType", "literature"}, {"projectId", "p1"},
                        {"primaryProjectId", nullptr}};
  EXPECT_TRUE(record_ok(create_rc, claimed("CREATE", create_target)));
  EXPECT_FALSE(record_ok(create_rc, claimed("CREATE", ai_test::set(create_target, "primaryProjectId", "p1"))));
}

TEST(RecordEffectReceipts, AggregateParentReceipt) {
  json target = {{"module", "review"}, {"entityType", "review"}, {"projectId", "p1"}, {"entityId", "rv1"}};
  // The readback repeats the parent's action and whole target, so the receipt is bound to one
  // request and not just to the entity rv1.
  json rc = receipt("review", "review", "rv1", "UPDATE", "aiStandardResultAdapterService.aggregateParentReceipt",
                    {{"projectId", "p1"}, {"parentResultId", "sr1"}, {"parentAction", "UPDATE"}, {"parentTarget", target},
                     {"requestedBusinessEffect", false}});
  // A settlement holding only settledTarget is enough for the record check with this payload. The
  // full form is built by ParentCase::settled.
  rc["standardResultParentSettlement"] = {{"settledTarget", target}};
  auto r = claimed("UPDATE", target);
  auto check = [&](const json& x) { return record_ok(x, r); };
  EXPECT_TRUE(check(rc));
  expect_exact_readback(rc, check);
  expect_changes_refused(rc, {{"requestedBusinessEffect", true}, {"parentAction", "CREATE"}, {"parentResultId", "sr2"},
                              {"parentTarget", ai_test::set(target, "entityId", "rv2")}},
                         check);
  EXPECT_FALSE(check(set_entity(rc, "rv2")));
}

// A parent UPDATE of a review that also asks for a manuscript, settled with the outcome form.
struct ParentCase {
  json target = {{"module", "review"}, {"entityType", "review"}, {"projectId", "p1"}, {"entityId", "rv1"}};
  // Uses LF line ends and takes 20 bytes in UTF-8: 8 for the heading line, 6 for the two Chinese
  // characters and 6 for the rest. Keep physicalSizeBytes in candidate_receipt in step when
  // changing this text.
  std::string body = "# Notes\n中文 body\n";
  // Built from target and body, so it must stay declared after them: default member initializers
  // run in declaration order. The payload asks for one manuscript, on the primary channel.
  AIStandardResult result = claimed("UPDATE", target,
                                    {{"manuscriptEffects", {{{"channel", "primary"}, {"body", body}}}}});

  // The receipt uses this same value before and after the save, because saving a candidate must
  // leave the binding alone. Its current and default files, cur-1 and def-1, both differ from the
  // candidate new-1.
  json binding() const {
    return {{"id", "bind-1"},          {"ownerType", "review"},
            {"ownerId", "rv1"},        {"manuscriptChannel", "primary"},
            {"defaultFolderFileRefId", "dir-1"}, {"defaultManuscriptFileRefId", "def-1"},
            {"currentFileRefId", "cur-1"}, {"updatedAt", "2026"}};
  }
  json candidate_receipt() const {
    // The body is wrapped as a json string before fingerprinting, and the one value serves as both
    // the confirmed and the physical fingerprint.
    std::string fp = db::ai::compute_short_fingerprint(json(body));
    // The effect id joins the result id and the channel, sr1:manuscript:primary, and is also the
    // request id. The directory key is the candidate's path key without its last segment and
    // without a trailing slash. Each Before field equals its After field, which agrees with the
    // flags that report nothing protected as changed.
    json rb = {{"projectId", "p1"},
               {"parentAction", "UPDATE"},
               {"parentResultId", "sr1"},
               {"effectResultId", "sr1:manuscript:primary"},
               {"parseCallAttemptId", "p1"},
               {"authorizationId", auth},
               {"authorizationSource", "DERIVED_FROM_STANDARD_OPERATION_CONFIRMATION"},
               {"ownerType", "review"},
               {"ownerId", "rv1"},
               {"manuscriptChannel", "primary"},
               {"candidateRequestId", "sr1:manuscript:primary"},
               {"candidateFileRefId", "new-1"},
               {"candidatePath", "/root/reviews/rv1/new.md"},
               {"candidatePathIdentityKey", "root/reviews/rv1/new.md"},
               {"candidateDirectoryPathIdentityKey", "root/reviews/rv1"},
               {"defaultFolderFileRefId", "dir-1"},
               {"bindingBefore", binding()},
               {"bindingAfter", binding()},
               {"currentFileRefIdBefore", "cur-1"},
               {"currentFileRefIdAfter", "cur-1"},
               {"defaultManuscriptFileRefIdBefore", "def-1"},
               {"defaultManuscriptFileRefIdAfter", "def-1"},
               {"currentPathBefore", "/root/reviews/rv1/current.md"},
               {"currentPathAfter", "/root/reviews/rv1/current.md"},
               {"defaultPathBefore", "/root/reviews/rv1/default.md"},
               {"defaultPathAfter", "/root/reviews/rv1/default.md"},
               {"currentExactBytesPreserved", true},
               {"defaultExactBytesPreserved", true},
               {"bindingPreserved", true},
               {"candidateDistinctFromCurrentAndDefault", true},
               {"currentChanged", false},
               {"defaultChanged", false},
               {"formalSwitchInvoked", false},
               {"confirmedBodyFingerprint", fp},
               {"physicalBodyFingerprint", fp},
               {"physicalEncoding", "utf-8"},
               {"physicalSizeBytes", 20},
               {"bodyNormalization", "CRLF_TO_LF_AT_STANDARD_RESULT_ADMISSION"},
               {"terminalCommitState", "POST_PUBLISH_FILE_REF_PHYSICAL_AND_PROTECTED_BYTES_CONFIRMED"}};
    return receipt("review", "fileRef", "new-1", "NEW_MANUSCRIPT", "candidateManuscriptService.saveCandidate", rb);
  }
  // Wraps a candidate receipt as the outcome of its parent UPDATE. The caller passes the receipt
  // in, so it can be proved on its own first.
  json settled(const json& manuscript) const {
    json rc = receipt("review", "review", "rv1", "UPDATE", "aiStandardResultAdapterService.aggregateParentReceipt",
                      {{"projectId", "p1"}, {"parentResultId", "sr1"}, {"parentAction", "UPDATE"},
                       {"parentTarget", target}, {"requestedBusinessEffect", false}});
    // The fields must agree with each other. One requested channel gives a count of 1 and one
    // PROVEN_SUCCESS outcome, with the same receipt stored both in the receipt list and in the
    // outcome. No business effect was requested, so its outcome is NOT_REQUESTED and its receipt
    // null.
    rc["standardResultParentSettlement"] = {
        {"parentResultId", "sr1"},
        {"productAction", "UPDATE"},
        {"settledTarget", target},
        {"outcomeClass", "FULL_SUCCESS"},
        {"requestedBusinessEffect", false},
        {"businessOutcome", "NOT_REQUESTED"},
        {"requestedManuscriptEffects", {"primary"}},
        {"settledEffectCount", 1},
        {"businessReceipt", nullptr},
        {"manuscriptReceipts", {{{"channel", "primary"}, {"receipt", manuscript}}}},
        {"manuscriptOutcomes",
         {{{"effectResultId", "sr1:manuscript:primary"}, {"channel", "primary"}, {"outcome", "PROVEN_SUCCESS"},
           {"receipt", manuscript}, {"failureCode", nullptr}, {"failureMessage", nullptr}}}}};
    return rc;
  }
};

TEST(ManuscriptEffectReceipts, CandidateManuscriptOfAParent) {
  ParentCase p;
  json golden = p.candidate_receipt();
  // Owner, channel and body are passed as expected values beside the result, so the receipt is
  // compared with them and not only with itself.
  auto check = [&](const json& rc) {
    return db::ai::check_candidate_manuscript_effect_receipt(p.result, auth, "rv1", "primary", p.body, rc);
  };
  EXPECT_TRUE(check(golden));
  expect_exact_readback(golden, check);
  // Several changes keep a plausible type and break a relation instead: new-1 as the current file
  // collides with the candidate, a later updatedAt makes the binding differ from its earlier
  // state, and the CRLF body has another fingerprint than the confirmed LF text. The size 1.0 is
  // refused because it is not an integer.
  expect_changes_refused(golden,
                         {{"physicalSizeBytes", 0},
                          {"physicalSizeBytes", 1.0},
                          {"candidateDirectoryPathIdentityKey", "root/reviews/rv1/"},
                          {"currentFileRefIdBefore", "new-1"},
                          {"bindingAfter", ai_test::set(p.binding(), "updatedAt", "2027")},
                          {"confirmedBodyFingerprint", db::ai::compute_short_fingerprint(json("# Notes\r\n中文 body\r\n"))},
                          {"formalSwitchInvoked", true},
                          {"authorizationSource", "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION"}},
                         check);
  // The seventh key is added at the top level, beside canonicalReadback, which
  // expect_exact_readback does not cover.
  json seventh = golden;
  seventh["extra"] = 1;
  EXPECT_FALSE(check(seventh));

  // The same receipt inside the parent's outcome-form settlement.
  auto settle = [&](const json& rc) { return db::ai::check_standard_result_parent_settlement(p.result, auth, rc); };
  json settled = p.settled(golden);
  // The same receipt must satisfy both entry points: the settlement check itself and the general
  // record check.
  EXPECT_TRUE(settle(settled));
  EXPECT_TRUE(record_ok(settled, p.result));
  // Changes or adds one settlement field in a copy, leaving the rest of the golden settlement
  // valid, so a refusal points to that field.
  auto with_settlement = [&](const std::string& key, const json& value) {
    json x = settled;
    x["standardResultParentSettlement"][key] = value;
    return x;
  };
  EXPECT_FALSE(settle(with_settlement("settledEffectCount", 1.0)));
  EXPECT_FALSE(settle(with_settlement("outcomeClass", "PROVEN_PARTIAL")));
  // Claims a business effect while the outcome still says NOT_REQUESTED and the business receipt
  // is null.
  EXPECT_FALSE(settle(with_settlement("requestedBusinessEffect", true)));
  EXPECT_FALSE(settle(with_settlement("extra", 1)));
  // An outcome that was not reached contradicts both the receipt attached to it and the
  // FULL_SUCCESS class.
  json not_reached = settled;
  not_reached["standardResultParentSettlement"]["manuscriptOutcomes"][0]["outcome"] = "NOT_REACHED";
  EXPECT_FALSE(settle(not_reached));
  // A result without requested manuscripts takes no settlement part, not even null.
  auto plain = claimed("UPDATE", p.target, {{"title", "x"}});
  json bare = settled;
  // Erasing the key and setting it to null are different states in json: the first passes for this
  // plain payload and the second is refused.
  bare.erase("standardResultParentSettlement");
  EXPECT_TRUE(db::ai::check_standard_result_parent_settlement(plain, auth, bare));
  bare["standardResultParentSettlement"] = nullptr;
  EXPECT_FALSE(db::ai::check_standard_result_parent_settlement(plain, auth, bare));
}

TEST(ManuscriptEffectReceipts, ReviewCandidateAndExperimentSaveAs) {
  json review_target = {{"module", "review"}, {"entityType", "review"}, {"projectId", "p1"}, {"entityId", "rv1"},
                        {"manuscriptChannel", "primary"}};
  auto review = claimed("NEW_MANUSCRIPT", review_target);
  // Unlike the candidate receipt of a parent, this readback is not held to an exact key set:
  // anythingElse is accepted. The operation and request ids are both simply the result id sr1.
  json review_rc = receipt("review", "fileRef", "new-1", "NEW_MANUSCRIPT", "reviewCandidateService.saveCandidate",
                           {{"reviewId", "rv1"}, {"manuscriptChannel", "primary"}, {"operationId", "sr1"},
                            {"candidateRequestId", "sr1"}, {"fileRefId", "new-1"}, {"projectId", "p1"},
                            {"anythingElse", {1, 2}}});
  auto check_review = [&](const json& rc) { return db::ai::correlate_manuscript_effect(rc, review, auth); };
  EXPECT_TRUE(check_review(review_rc));
  expect_changes_refused(review_rc, {{"reviewId", "rv2"}, {"operationId", "sr2"}, {"fileRefId", "new-2"}}, check_review);

  json target = {{"module", "experiment"}, {"entityType", "experiment"}, {"projectId", "p1"}, {"entityId", "x1"},
                 {"manuscriptChannel", "primary"}};
  auto r = claimed("NEW_MANUSCRIPT", target);
  // The operation id joins the result and authorization ids, and the request id appends the
  // generation, giving a11-exp-man:sr1:auth-1:3. Source and candidate are different files with
  // different paths in the same directory, root/x1.
  json rc = receipt("experiment", "fileRef", "new-1", "NEW_MANUSCRIPT", "experimentManuscriptSaveAsAdapter.saveAs",
                    {{"experimentId", "x1"},
                     {"projectId", "p1"},
                     {"manuscriptChannel", "primary"},
                     {"resultId", "sr1"},
                     {"authorizationId", auth},
                     {"operationGeneration", 3},
                     {"operationId", "a11-exp-man:sr1:" + auth},
                     {"candidateRequestId", "a11-exp-man:sr1:" + auth + ":3"},
                     {"candidateOccurredAt", "2026"},
                     {"fileRefId", "new-1"},
                     {"sourceFileRefId", "src-1"},
                     {"sourcePathIdentityKey", "root/x1/a.md"},
                     {"candidatePathIdentityKey", "root/x1/b.md"},
                     {"sourceDirectoryPathIdentityKey", "root/x1"},
                     {"candidateDirectoryPathIdentityKey", "root/x1"},
                     {"resourceKind", "file"},
                     {"fileRole", "manuscript"},
                     {"targetLocationMode", "managed"},
                     {"operationStage", "completed"},
                     {"d1CommitState", "confirmed"},
                     {"d2CommitState", "confirmed"},
                     {"confirmedPayloadFingerprint", confirmed_fp},
                     {"confirmedBodyFingerprint", "vx13-a6-12345678"},
                     {"physicalBodyFingerprint", "vx13-a6-12345678"},
                     {"physicalEncoding", "utf-8"},
                     {"documentLineEnding", "LF"},
                     {"bindingPreserved", true},
                     {"currentChanged", false},
                     {"defaultChanged", false},
                     {"formalSwitchInvoked", false},
                     {"readbackState", "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"}});
  auto check = [&](const json& x) { return db::ai::correlate_manuscript_effect(x, r, auth); };
  EXPECT_TRUE(check(rc));
  // Written out instead of calling expect_exact_readback, because that helper would also demand a
  // refusal for a missing projectId.
  for (const auto& [key, value] : rc["canonicalReadback"].items()) {
    if (key == "projectId") continue;  // checked by the settlement itself
    json changed = rc;
    changed["canonicalReadback"].erase(key);
    EXPECT_FALSE(check(changed)) << "without " << key;
  }
  // Generation 3.0 has the right value but the wrong number type. Reusing new-1 or the path a.md
  // makes source and candidate the same file, and the last readback state, which differs by the
  // word RUN, does not fit an experiment.
  expect_changes_refused(rc,
                         {{"operationGeneration", 0},
                          {"operationGeneration", 3.0},
                          {"sourceFileRefId", "new-1"},
                          {"candidatePathIdentityKey", "root/x1/a.md"},
                          {"candidateOccurredAt", std::string(81, 't')},
                          {"readbackState", "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED"}},
                         check);
  // The generation is a signed 64-bit integer: its largest value passes, one more does not.
  for (auto [generation, accepted] : {std::pair{std::uint64_t{9223372036854775807u}, true},
                                      std::pair{std::uint64_t{9223372036854775808u}, false}}) {
    json at = rc;
    at["canonicalReadback"]["operationGeneration"] = generation;
    // The request id ends with the generation, so it is rebuilt for each value. Otherwise the
    // stale suffix :3 would cause the refusal, and the larger value would not test the integer
    // range.
    at["canonicalReadback"]["candidateRequestId"] = "a11-exp-man:sr1:" + auth + ":" + std::to_string(generation);
    EXPECT_EQ(check(at), accepted) << generation;
  }
}

TEST(ReceiptFieldChecks, SharedVocabulary) {
  // Holds one entry for each kind of value the checks tell apart: null, text, blank text, a
  // number, and texts at and just over a limit of 200.
  json o = {{"n", nullptr}, {"t", "x"}, {"sp", "  "}, {"num", 1}, {"b200", std::string(200, 'b')},
            {"b201", std::string(201, 'b')}};
  // A null entry matches only an absent expectation, and a text entry only an equal text; neither
  // side stands in for the other.
  EXPECT_TRUE(db::ai::optional_text_match(o, "n", std::nullopt));
  EXPECT_FALSE(db::ai::optional_text_match(o, "n", "x"));
  EXPECT_FALSE(db::ai::optional_text_match(o, "t", std::nullopt));
  EXPECT_TRUE(db::ai::optional_text_match(o, "t", "x"));
  // The limit is inclusive: 200 characters pass and 201 fail. Blank text and numbers are refused
  // whatever their length or value.
  EXPECT_TRUE(db::ai::is_bounded_text_entry(o, "b200", 200));
  EXPECT_FALSE(db::ai::is_bounded_text_entry(o, "b201", 200));
  EXPECT_FALSE(db::ai::is_bounded_text_entry(o, "sp", 200));
  EXPECT_FALSE(db::ai::is_bounded_text_entry(o, "num", 200));
  // Distinctness compares the exact characters, so "a" and "a " differ. A blank side is still
  // refused, although it is unequal to "x".
  EXPECT_FALSE(db::ai::is_distinct_text("a", "a"));
  EXPECT_TRUE(db::ai::is_distinct_text("a", "a "));
  EXPECT_FALSE(db::ai::is_distinct_text("  ", "x"));
  // The same joining form as the request id of an experiment save, where the generation follows
  // the last colon.
  EXPECT_EQ(db::ai::format_generation_key("k", 3), "k:3");

  // Both default file references are null and the binding is still accepted, so a literature
  // record may have a current file without any defaults.
  json binding = {{"id", "b"}, {"ownerType", "literature"}, {"ownerId", "l1"}, {"manuscriptChannel", "dedicated_notes"},
                  {"defaultFolderFileRefId", nullptr}, {"defaultManuscriptFileRefId", nullptr},
                  {"currentFileRefId", "cur"}, {"updatedAt", "t"}};
  EXPECT_TRUE(db::ai::check_literature_sibling_binding("l1", "dedicated_notes", binding));
  // Owner types are compared with their case, so the capitalised form is refused.
  EXPECT_FALSE(db::ai::check_literature_sibling_binding("l1", "dedicated_notes", ai_test::set(binding, "ownerType", "Literature")));
  EXPECT_FALSE(db::ai::check_literature_sibling_binding("l1", "dedicated_notes", ai_test::set(binding, "x", 1)));
  // The absent default matches the null in the binding, and "cur" matches its current file. The
  // candidate "new" must differ from that current file; the next call passes "cur" for both and is
  // refused.
  EXPECT_TRUE(db::ai::check_quick_analysis_binding_before("literature", "l1", "dedicated_notes", std::nullopt, "cur",
                                                          "new", binding));
  EXPECT_FALSE(db::ai::check_quick_analysis_binding_before("literature", "l1", "dedicated_notes", std::nullopt, "cur",
                                                           "cur", binding));
  EXPECT_FALSE(db::ai::check_quick_analysis_binding_before("literature", "l1", "dedicated_notes", std::nullopt, "cur",
                                                           "new", ai_test::set(binding, "updatedAt", " ")));
}

}  // namespace

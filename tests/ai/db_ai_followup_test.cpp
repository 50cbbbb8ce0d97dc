// Approving a context request: the follow-up attempt with exactly the approved material, all
// written together or not at all, and every refusal in its place.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "ai_material/material.h"
#include "db/ai/followup_contributions.h"
#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::Answer;
using ai_test::drop;
using ai_test::error_text;
using ai_test::set;

// An identity-only candidate: it carries no fileBodyAuthorizationRequired flag, so approving it
// needs no entry in authorizedFileRefIds, and adding one there is refused.
json metadata_candidate(const std::string& id = "task-1") {
  return {{"refKind", "AI_RESEARCH_OBJECT"}, {"refId", id}, {"contributionKind", "IDENTITY_METADATA"},
          {"availability", "available"}, {"label", "Task"}};
}
// A candidate that asks for a file's content. Its refId must also appear in authorizedFileRefIds,
// and the flag must be the boolean true: CandidateRules shows that the text "true" is refused.
json body_candidate(const std::string& id = "f1") {
  return {{"refKind", "FILE_REF"}, {"refId", id}, {"contributionKind", "BODY_CONTENT"},
          {"fileBodyAuthorizationRequired", true}, {"availability", "available"}};
}

// Leaves one pending request r1 for a test to decide. seed stores the candidates, followup sends
// the same ones back, and approve runs the command, so a test gets a refusal by changing one
// member of an otherwise valid input.
class ContextRequestFollowup : public ai_test::AiStoreTest {
 protected:
  // Chat a1 answered with request r1 over `candidates`; file references f1 and f2 on disk.
  void seed(const json& candidates) {
    // The candidates never name f2. It exists so that the extra-authorization case names a real
    // file reference, and the refusal cannot come from an unknown id.
    for (const char* id : {"f1", "f2"}) {
      auto path = root_ / (std::string(id) + ".md");
      // The stream is a temporary, closed at the end of this statement, so the text is on disk
      // before the row that points to it is added.
      std::ofstream(path) << "notes " << id;
      add_file_ref(id, path.string(), "file", "external", std::string(id) + ".md");
    }
    // The order matters: the attempt belongs to the conversation, and the request can only arrive
    // with the settlement of that attempt.
    ASSERT_TRUE(create_conversation().ok);
    ASSERT_TRUE(prepare(chat_input()).ok);
    // The builder fills requestedRefs with notes n0, n1 and so on, one per candidate. Only
    // reviewedCandidates is replaced below, so with two candidates the request still asks for n0
    // and n1 while the reviewed set, which the approval is compared with, holds task-1 and f1.
    json request = ai_test::context_request("r1", static_cast<int>(candidates.size()));
    request["reviewedCandidates"] = candidates;
    // The request travels inside the success input, so the answer answer-a1 and request r1 are
    // stored by one settlement.
    auto settled = succeed(set(success_input(), "contextRequest", request));
    ASSERT_TRUE(settled.ok) << settled.value;
  }

  // Builds an approval that matches what seed stored. The attempt id also serves as request id and
  // as the ending of the action message id, so a second approval needs only another `attempt` to
  // avoid clashing ids.
  static json followup(const json& candidates, const json& authorized = json::array({"f1"}),
                       const std::string& attempt = "f-1") {
    json in = ai_test::call_facts("c1", "prompt-" + attempt, "2026-01-01T00:03:00.000Z");
    in.erase("startedAt");
    in["contextRequestId"] = "r1";
    in["actionMessageId"] = "ai-message-context-request-action-" + attempt;
    in["attemptId"] = attempt;
    in["requestId"] = attempt;
    in["purpose"] = "chat_response";
    // The same list goes in twice because two comparisons are made: approvedRefs against this
    // list, and this list against the stored set. Changing one member or both lets a test reach
    // each refusal separately.
    in["expectedReviewedCandidates"] = candidates;
    in["approvedRefs"] = candidates;
    in["startedAt"] = "2026-01-01T00:03:00.000Z";
    in["authorizedFileRefIds"] = authorized;
    return in;
  }
  Answer approve(const json& in) { return call_input("db_prepare_ai_context_request_followup", in); }
};

// Follows one approval through all it writes: the action message, the started attempt, the file
// authorization and the decision on the request. It ends with a second approval, which must fail
// because a decision is final.
TEST_F(ContextRequestFollowup, ApprovalStartsTheFollowupWithItsAuthorizations) {
  json candidates = {metadata_candidate(), body_candidate()};
  seed(candidates);
  auto approved = approve(followup(candidates));
  ASSERT_TRUE(approved.ok) << approved.value;
  EXPECT_EQ(approved.value["providerInvocationAuthorized"], true);
  const json& snap = approved.value["readback"];
  const json& action = snap["messages"].back();
  EXPECT_EQ(action["id"], "ai-message-context-request-action-f-1");
  EXPECT_EQ(action["actionType"], "APPROVE_CONTEXT_REQUEST");
  EXPECT_EQ(action["actionRefId"], "r1");
  EXPECT_EQ(action["role"], "user");
  const json& attempt = snap["callAttempts"].back();
  EXPECT_EQ(attempt["id"], "f-1");
  EXPECT_EQ(attempt["status"], "started");
  // Chat a1 is the one earlier attempt of the conversation, so the follow-up comes second.
  EXPECT_EQ(attempt["sequence"], 2);
  // The follow-up is triggered by the approval message, not by the original question m-a1; the
  // attempt that raised the request is kept apart in triggerCallAttemptId.
  EXPECT_EQ(attempt["triggerMessageId"], "ai-message-context-request-action-f-1");
  EXPECT_EQ(attempt["triggerCallAttemptId"], "a1");
  // The attempt has only started, so there is no answer to point to until it is settled.
  EXPECT_FALSE(attempt.contains("resultMessageId"));
  // Two refs were approved but one file is authorized: task-1 is metadata and grants no file
  // access.
  ASSERT_EQ(attempt["authorizedFileRefs"].size(), 1u);
  EXPECT_EQ(attempt["authorizedFileRefs"][0]["fileRefId"], "f1");
  const json& request = snap["contextRequests"][0];
  EXPECT_EQ(request["state"], "APPROVED");
  EXPECT_EQ(request["decisionType"], "APPROVE");
  EXPECT_EQ(request["followupCallAttemptId"], "f-1");
  EXPECT_EQ(request["approvedRefs"], candidates);
  // The approval time 00:03 replaces the settlement time 00:02, so approving counts as activity of
  // the conversation.
  EXPECT_EQ(snap["conversation"]["updatedAt"], "2026-01-01T00:03:00.000Z");
  // The new attempt id f-2 keeps the ids free of conflict, so the refusal can only come from the
  // decision already stored on r1.
  EXPECT_EQ(error_text(approve(followup(candidates, {"f1"}, "f-2"))),
            "code=AI_CONTEXT_REQUEST_TERMINAL_CONFLICT message=This Context Request already has a terminal decision");
}

// All cases share one seeded request. This works because each refusal must leave r1 pending and
// the tables as they were; a case that slipped through would decide r1 and make the later ones
// fail too.
TEST_F(ContextRequestFollowup, RefusalsLeaveTheRequestPending) {
  json candidates = {metadata_candidate(), body_candidate()};
  seed(candidates);
  // Shared by two cases, since a missing authorization and a surplus one break the same rule: the
  // authorized ids must equal the BODY_CONTENT refs.
  const std::string body_required =
      "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=Every BODY_CONTENT FileRef requires exact explicit "
      "per-call authorization, with no extras";
  // The same two candidates in the other order. Order is part of the match, so this counts as a
  // different set.
  json reversed = {body_candidate(), metadata_candidate()};
  json receipt_ref = followup(candidates);
  // The entry has the receipt's field name and nothing else. It is refused although chat a1 is no
  // Quick Analysis run, so a receipt is checked wherever it appears.
  receipt_ref["contextSourceRefs"].push_back({{"field", "quickAnalysisContextFollowupAuthorization"}});
  struct Case {
    std::string label;
    json input;
    std::string expected;
  };
  // Some cases also fix the order of checks. The ids a to k name no file rows, yet the answer is
  // about their number, 11 against a limit of 10. Attempt a1 is used for both attemptId and
  // requestId, so it passes the identity comparison and fails as already in use. The taken action
  // message id fails on the table's unique constraint, during the write itself, so there the
  // unchanged tables show that the whole write is undone.
  const Case cases[] = {
      {"attempt differs from request", set(followup(candidates), "requestId", "other"),
       "code=AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT message=Context Request follow-up requires one canonical "
       "CallAttempt/request identity"},
      {"action draft purpose", set(followup(candidates), "purpose", "action_draft_generation"),
       "code=AI_CONTEXT_REQUEST_FOLLOWUP_INVALID message=Context Request follow-up purpose is outside the covered "
       "consumer set"},
      {"refs an object", set(followup(candidates), "contextSourceRefs", json::object()),
       "code=AI_CONTEXT_REQUEST_FOLLOWUP_INVALID message=Context Request follow-up provenance is invalid"},
      {"startedAt of 81", set(followup(candidates), "startedAt", std::string(81, 't')),
       "code=AI_DURABLE_INPUT_INVALID message=startedAt must contain 1..=80 characters"},
      {"approved in another order", set(followup(candidates), "approvedRefs", reversed),
       "code=AI_CONTEXT_REQUEST_REVIEW_MISMATCH message=The approved Context Request refs must exactly match the "
       "reviewed set"},
      {"stored set changed", followup(reversed),
       "code=AI_CONTEXT_REQUEST_REVIEW_MISMATCH message=The canonical reviewed Context Request set has changed"},
      {"unknown request", set(followup(candidates), "contextRequestId", "r9"),
       "code=AI_CONTEXT_REQUEST_NOT_FOUND message=The canonical Context Request is unavailable in this Conversation"},
      {"body not authorized", followup(candidates, json::array()), body_required},
      {"an extra authorization", followup(candidates, {"f1", "f2"}), body_required},
      {"a malformed receipt", receipt_ref,
       "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=The typed Quick Context follow-up authorization "
       "receipt is malformed"},
      {"eleven ids", followup(candidates, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}),
       "code=AI_ATTACHMENT_COUNT_EXCEEDED message=At most 10 FileRefs may be authorized for one AI call."},
      {"action message id in use", set(followup(candidates), "actionMessageId", "answer-a1"),
       "code=AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED message=UNIQUE constraint failed: ai_messages.id"},
      {"attempt id in use", followup(candidates, {"f1"}, "a1"),
       "code=AI_CONTEXT_REQUEST_ATTEMPT_IDENTITY_CONFLICT message=The proposed Context Request follow-up identity is "
       "already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case, so a difference is reported under the label of the case that
    // caused it.
    auto before = ai_tables();
    EXPECT_EQ(error_text(approve(c.input)), c.expected);
    EXPECT_EQ(ai_tables(), before);
  }
}

// Here the stored, expected and approved lists always agree, so the outcome depends on the
// candidates' own members and on the authorized ids.
TEST_F(ContextRequestFollowup, CandidateRules) {
  struct Case {
    std::string label;
    json candidates, authorized;
    std::string expected;
  };
  // Settlement accepts even the malformed candidates, as seed requires it to succeed; they are
  // judged at approval. In the last case two entries for f1 are covered by the single id f1, so
  // authorizations are compared as a set of distinct ids.
  const Case cases[] = {
      {"metadata only", {metadata_candidate()}, json::array(), "ok"},
      {"metadata with an authorization", {metadata_candidate()}, {"f1"},
       "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=Every BODY_CONTENT FileRef requires exact explicit "
       "per-call authorization, with no extras"},
      {"flag as text", {set(body_candidate(), "fileBodyAuthorizationRequired", "true")}, {"f1"},
       "code=AI_CONTEXT_REQUEST_CONTRIBUTION_UNSUPPORTED message=BODY_CONTENT is supported only through explicit FileRef "
       "authorization"},
      {"research object body", {set(body_candidate(), "refKind", "AI_RESEARCH_OBJECT")}, {"f1"},
       "code=AI_CONTEXT_REQUEST_CONTRIBUTION_UNSUPPORTED message=BODY_CONTENT is supported only through explicit FileRef "
       "authorization"},
      {"padded ref id", {set(metadata_candidate(), "refId", "task-1 ")}, json::array(),
       "code=AI_CONTEXT_REQUEST_INVALID message=A reviewed Context Request candidate has an invalid canonical identity"},
      {"lower-case kind", {set(metadata_candidate(), "contributionKind", "identity_metadata")}, json::array(),
       "code=AI_CONTEXT_REQUEST_INVALID message=A reviewed Context Request candidate has an invalid canonical identity"},
      {"the same body twice", {body_candidate(), body_candidate()}, {"f1"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // seed uses the fixed ids c1, a1, r1, f1 and f2, so each case needs an empty store: the data
    // directory is removed first and SetUp then runs again.
    std::filesystem::remove_all(shell_.app_data_dir());
    SetUp();
    seed(c.candidates);
    auto r = approve(followup(c.candidates, c.authorized));
    EXPECT_EQ(r.ok ? "ok" : error_text(r), c.expected);
  }
}

// A request can be approved only while the answer that raised it is still the latest result. The
// same input is tried while the newer question is running and again after it has failed.
TEST_F(ContextRequestFollowup, ChatSourceMustStillBeInEffect) {
  json candidates = {metadata_candidate()};
  seed(candidates);
  // Attempt a2 is only started here; a newer question makes the request stale before it has an
  // answer.
  ASSERT_TRUE(prepare(ai_test::AiStoreTest::chat_input("a2", "c1", "Another question")).ok);
  json in = followup(candidates, json::array());
  EXPECT_EQ(error_text(approve(in)),
            "code=AI_CONTEXT_REQUEST_STALE message=The Context Request source is no longer the effective latest "
            "Conversation result");
  // The failure of a2 does not bring the older answer back into effect, so the request stays
  // stale.
  ASSERT_TRUE(fail(failure_input("a2")).ok);
  EXPECT_EQ(error_text(approve(in)),
            "code=AI_CONTEXT_REQUEST_STALE message=The Context Request source is no longer the effective latest "
            "Conversation result");
}

// The run authorization receipt of a Quick Analysis call, or its derived copy on a follow-up.
json run_authorization(bool derived) {
  // The derived copy differs in three members: the remaining budget goes from 1 to 0, the
  // capability state from CONTEXT_ALLOWED to CONTEXT_EXHAUSTED, and the source names the
  // derivation instead of the user's click. The run, project, owner, channel and file members must
  // stay equal, because the follow-up is matched to its stored run. entityId must repeat
  // quickAnalysisRunId.
  return {{"field", "quickAnalysisRunAuthorization"},
          {"module", "ai"},
          {"entityType", "system"},
          {"entityId", "run-1"},
          {"sourceKind", "systemGenerated"},
          {"isVerified", true},
          {"quickAnalysisRunId", "run-1"},
          {"quickAnalysisAutoContextBudgetLimit", 1},
          {"quickAnalysisAutoContextBudgetRemaining", derived ? 0 : 1},
          {"quickAnalysisContextCapabilityState", derived ? "CONTEXT_EXHAUSTED" : "CONTEXT_ALLOWED"},
          {"quickAnalysisAuthorizationSource",
           derived ? "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION" : "USER_CLICKED_AI_ANALYSIS"},
          {"quickAnalysisProjectId", "p1"},
          {"quickAnalysisOwnerType", "review"},
          {"quickAnalysisOwnerId", "rv1"},
          {"quickAnalysisChannel", "primary"},
          {"quickAnalysisSourceFileRefId", "src"},
          {"quickAnalysisSourceDirectoryFileRefId", "dir"},
          {"quickAnalysisWhitelistFingerprint", "wl-1"}};
}

// A Quick Analysis run of review rv1's manuscript "src", frozen on that file, asks for one more
// file body (f3) and one research object; the follow-up carries the derived run authorization and
// the typed receipt of every body it may read, with each file's freshness identity.
class QuickFollowup : public ContextRequestFollowup {
 protected:
  // Both candidates carry project p1, the project of the run and of the receipt entries. Calling
  // this again gives an equal list, so the stored set and the approval match.
  json candidates() const {
    return {set(metadata_candidate(), "projectId", "p1"), set(body_candidate("f3"), "projectId", "p1")};
  }
  std::filesystem::path file(const std::string& id) const { return root_ / (id + ".md"); }

  // Stores the run that the follow-up is checked against: a chat with the original run
  // authorization and "src" as its authorized file, answered with request r1. Files must exist
  // before receipt() is called, since that reads them.
  void seed_run() {
    for (const char* id : {"src", "f3"}) {
      std::ofstream(file(id)) << "body of " << id;
      // The rows are written directly because add_file_ref makes project-owned files without a
      // channel. Owner rv1 and channel primary must agree with body_entry and run_authorization.
      // ?1 serves as id and title, ?2 as path and identity key.
      exec("INSERT INTO file_refs(id,owner_type,owner_id,manuscript_channel,file_type,path,path_identity_key,title,"
           "resource_kind,location_mode,created_at,updated_at) VALUES (?1,'review','rv1','primary','text/markdown',?2,?2,"
           "?1,'file','external','t','t')",
           {std::string(id), file(id).string()});
    }
    ASSERT_TRUE(create_conversation().ok);
    json chat = chat_input();
    chat["contextSourceRefs"].push_back(run_authorization(false));
    // This makes "src" the frozen source of the run; f3 is left out, so it can enter only through
    // the approved request.
    chat["authorizedFileRefIds"] = {"src"};
    auto prepared = prepare(chat);
    ASSERT_TRUE(prepared.ok) << prepared.value;
    json request = ai_test::context_request("r1", 2);
    request["reviewedCandidates"] = candidates();
    auto settled = succeed(set(success_input(), "contextRequest", request));
    ASSERT_TRUE(settled.ok) << settled.value;
  }

  // The freshness identity is read from disk at the moment of the call and stays fixed in the
  // returned entry, or is null if no receipt could be read. An entry built before a file changes
  // therefore no longer matches afterwards.
  json body_entry(const std::string& id, const json& origins, const json& requests) const {
    auto fresh = ai::material::read_material_freshness_receipt(file(id).string(), id);
    return {{"fileRefId", id},       {"materialUse", "BODY_CONTENT"}, {"authorizationOrigins", origins},
            {"projectId", "p1"},     {"ownerType", "review"},         {"ownerId", "rv1"},
            {"channel", "primary"},  {"sourceFreshnessIdentity", fresh ? json(fresh->to_json()) : json()},
            {"contextRequestIds", requests}};
  }
  // Each body states why it may be read: f3 through the approval of r1, "src" through the run
  // itself and hence with no request id. The entries must stand in ascending order of file id,
  // here "f3" before "src". The metadata ref is listed apart, as it gives no body access.
  json receipt() const {
    return {{"field", "quickAnalysisContextFollowupAuthorization"},
            {"module", "ai"},
            {"entityType", "system"},
            {"sourceKind", "systemGenerated"},
            {"isVerified", true},
            {"entityId", "r1"},
            {"quickAnalysisFollowupContextRequestId", "r1"},
            {"quickAnalysisRunId", "run-1"},
            {"quickAnalysisProjectId", "p1"},
            {"quickAnalysisOwnerType", "review"},
            {"quickAnalysisOwnerId", "rv1"},
            {"quickAnalysisChannel", "primary"},
            {"quickAnalysisFollowupBodyAuthorizationEntries",
             {body_entry("f3", {"CONTEXT_REQUEST_APPROVAL"}, {"r1"}),
              body_entry("src", {"RUN_SCOPED_FROZEN_SOURCE"}, json::array())}},
            {"quickAnalysisFollowupMetadataReferenceEntries",
             {{{"refKind", "AI_RESEARCH_OBJECT"}, {"refId", "task-1"}, {"contributionKind", "IDENTITY_METADATA"},
               {"projectId", "p1"}, {"contextRequestId", "r1"}}}}};
  }
  // Tests rely on the positions in contextSourceRefs: 0 is the constraint descriptor from
  // call_facts, 1 the derived run authorization, 2 the receipt. The authorized ids are
  // deliberately the union of the frozen source and the approved body; their order differs from
  // the receipt's and is still accepted.
  json quick_input(const json& receipt_entry) const {
    json in = followup(candidates(), {"src", "f3"});
    in["contextSourceRefs"].push_back(run_authorization(true));
    in["contextSourceRefs"].push_back(receipt_entry);
    return in;
  }
};

// Runs the refusals first, while r1 is pending, then changes a file between receipt and approval,
// and finally approves with a fresh receipt.
TEST_F(QuickFollowup, ApprovesTheFrozenScopeUntilAFileChanges) {
  seed_run();
  const std::string changed =
      "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The typed Quick follow-up BODY scope or freshness identity changed "
      "before durable prepare";
  // Same entries, swapped to "src" before "f3". The content is right, but the order alone gives
  // the refusal used for a changed scope.
  json descending = receipt();
  std::swap(descending["quickAnalysisFollowupBodyAuthorizationEntries"][0],
            descending["quickAnalysisFollowupBodyAuthorizationEntries"][1]);
  json still_allowed = quick_input(receipt());
  // Index 1 is the derived authorization. Putting the original back claims a budget of 1 still
  // open, which a follow-up that uses up the budget may not do.
  still_allowed["contextSourceRefs"][1] = run_authorization(false);
  struct Case {
    std::string label;
    json input;
    std::string expected;
  };
  // The third case authorizes only "src" where the union of frozen source and approved bodies is
  // "src" and "f3", so dropping an approved body is refused just like adding one.
  const Case cases[] = {
      {"entries in descending order", quick_input(descending), changed},
      {"derived authorization not spent", still_allowed,
       "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=The Quick Context follow-up scope does not exactly match its "
       "durable frozen run"},
      {"only the frozen source authorized", set(quick_input(receipt()), "authorizedFileRefIds", {"src"}),
       "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=The follow-up BODY authorization must exactly "
       "equal frozen Quick source UNION approved Context Request BODY entries"},
      {"no receipt", [&] {
         json in = quick_input(receipt());
         in["contextSourceRefs"].erase(2);
         return in;
       }(),
       "code=AI_CONTEXT_REQUEST_BODY_AUTHORIZATION_REQUIRED message=The Quick Context follow-up is missing its typed "
       "BODY authorization receipt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = ai_tables();
    EXPECT_EQ(error_text(approve(c.input)), c.expected);
    EXPECT_EQ(ai_tables(), before);
  }
  // A change of f3 after its receipt was taken refuses the approval; a fresh receipt passes.
  json stale = quick_input(receipt());
  // Appending makes f3 differ from the identity held in `stale`. The temporary stream closes at
  // the end of the statement, so the change is on disk before the approval reads the file.
  std::ofstream(file("f3"), std::ios::app) << " changed";
  EXPECT_EQ(error_text(approve(stale)), changed);
  // receipt() reads f3 again and so carries its new identity. The approval is still possible
  // because the refusals above left r1 pending.
  auto approved = approve(quick_input(receipt()));
  ASSERT_TRUE(approved.ok) << approved.value;
  const json& attempt = approved.value["readback"]["callAttempts"].back();
  // The frozen source "src" and the approved f3 are both authorized for the new attempt.
  ASSERT_EQ(attempt["authorizedFileRefs"].size(), 2u);
}

// Calls the provenance check directly on lists of refs, with no store, to separate a list without
// a receipt from one whose receipt is bad.
TEST(QuickAnalysisRunAuthorization, ReadsOneWellFormedReceipt) {
  // Turns three outcomes into one text to compare: an error gives its wire form, an empty result
  // gives "none", and a receipt gives run id and remaining budget, such as "run-1/1".
  auto verdict = [](const json& refs) -> std::string {
    auto r = db::ai::check_quick_analysis_followup_provenance(refs);
    if (!r) return r.error().wire();
    return *r ? (*r)->run_id + "/" + std::to_string((*r)->remaining_auto_context_budget) : "none";
  };
  const json run = run_authorization(false);
  const std::string incomplete =
      "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=Quick Analysis run authorization provenance is incomplete";
  const std::string budget =
      "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=Quick Analysis run authorization budget provenance is incomplete";
  const std::string invalid =
      "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=Quick Analysis run authorization provenance is invalid or "
      "unsupported";
  // One otherwise valid receipt with a single member replaced, so the verdict can be traced to
  // that member.
  auto with = [&](const std::string& key, const json& value) { return json::array({set(run, key, value)}); };
  struct Case {
    std::string label;
    json refs;
    std::string expected;
  };
  // The budget cases show two steps. The value must first be a non-negative JSON integer, so -1,
  // 1.0 and "1" are incomplete; 2 passes that step and is then refused as unsupported. One left
  // with CONTEXT_EXHAUSTED contradicts itself and is invalid. A field name in another case is not
  // recognised as a receipt at all, so it gives "none" and not an error.
  const Case cases[] = {
      {"run", json::array({run}), "run-1/1"},
      {"derived copy", json::array({run_authorization(true)}), "run-1/0"},
      {"none", json::array({ai_test::normal_qa_descriptor()}), "none"},
      {"field in another case", with("field", "QuickAnalysisRunAuthorization"), "none"},
      {"two receipts", json::array({run, run}),
       "code=AI_CONTEXT_REQUEST_SOURCE_STALE message=Quick Analysis follow-up provenance contains more than one run "
       "authorization receipt"},
      {"not an array", json::object(),
       "code=AI_CONTEXT_REQUEST_FOLLOWUP_INVALID message=Context Request follow-up provenance must be an array"},
      {"budget 2", with("quickAnalysisAutoContextBudgetRemaining", 2), invalid},
      {"budget -1", with("quickAnalysisAutoContextBudgetRemaining", -1), budget},
      {"budget 1.0", with("quickAnalysisAutoContextBudgetRemaining", 1.0), budget},
      {"budget as text", with("quickAnalysisAutoContextBudgetRemaining", "1"), budget},
      {"one left but exhausted", with("quickAnalysisContextCapabilityState", "CONTEXT_EXHAUSTED"), invalid},
      {"project with a leading space", with("quickAnalysisProjectId", " p1"), incomplete},
      {"empty project", with("quickAnalysisProjectId", ""), incomplete},
      {"literature on primary", with("quickAnalysisOwnerType", "literature"), invalid},
      {"entity id differs", with("entityId", "run-2"), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(verdict(c.refs), c.expected);
  }
}

}  // namespace

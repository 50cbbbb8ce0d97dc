// Decisions on a stored standard result: edit, dismiss, claim and failure, with their check
// order, their repeats (which write nothing) and the conflicts that leave the row unchanged.
#include <functional>

#include <gtest/gtest.h>

#include "db_ai_fixture.h"

namespace {

using nlohmann::json;
using ai_test::AiStoreTest;
using ai_test::Answer;
using ai_test::drop;
using ai_test::error_text;
using ai_test::set;

// The edit, dismiss and claim inputs below give this as the expected fingerprint, so the tests
// rely on each seeded result starting with it. Once an edit has replaced it, an input that still
// expects it is accepted only as a repeat of that edit.
const std::string fp0 = "vx13-a6-00000000";

// Each builder's defaults form an input that succeeds at the right stage, so a test changes one
// field with set() and can tie the refusal to it. The default times differ by builder (edit 00:05,
// dismiss 00:06, claim 00:07, fail 00:08, settle 00:09), so a stored time shows which decision
// wrote it.
class StandardResultDecisions : public AiStoreTest {
 protected:
  // Results sr1 (task UPDATE), sr2 (task DELETE_SUGGESTION) and sr3 (experiment manuscript on notes).
  void SetUp() override {
    AiStoreTest::SetUp();
    json batch = ai_test::standard_result_batch(3);
    // This action makes sr2 the result that cannot be claimed, while it can still be dismissed or
    // failed.
    batch["results"][1]["action"] = "DELETE_SUGGESTION";
    json& third = batch["results"][2];
    third["category"] = "MANUSCRIPT_RESULT";
    third["action"] = "NEW_MANUSCRIPT";
    third["target"] = {{"module", "review"}, {"entityType", "review"}, {"projectId", "p1"}, {"entityId", "rv1"},
                       {"manuscriptChannel", "dedicated_notes"}};
    auto settled = seed_parse_batch(batch);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to decide
    // results that were not seeded.
    ASSERT_TRUE(settled.ok) << settled.value;
  }

  // The defaults move sr1 from fp0 to the fingerprint ending in 11111111. The expected value must
  // match the stored row, and the new one is stored beside the payload.
  static json edit_input(const std::string& result = "sr1", const std::string& expected = fp0,
                         const std::string& fp = "vx13-a6-11111111", const std::string& at = "2026-01-01T00:05:00.000Z") {
    return {{"conversationId", "c1"},         {"resultId", result},
            {"expectedVisiblePayloadFingerprint", expected}, {"visiblePayload", {{"title", "Edited"}, {"n", 1}}},
            {"visiblePayloadFingerprint", fp}, {"validationIssues", json::array()},
            {"updatedAt", at}};
  }
  // The fingerprint is fixed at fp0, and tests that need another one replace it with set(). The
  // time matters beyond its format, because it decides whether a second dismissal counts as a
  // repeat.
  static json dismiss_input(const std::string& result = "sr1", const std::string& at = "2026-01-01T00:06:00.000Z") {
    return {{"conversationId", "c1"}, {"resultId", result}, {"expectedVisiblePayloadFingerprint", fp0}, {"decidedAt", at}};
  }
  // Two fingerprints travel here: the expected one is checked against the visible payload, and the
  // confirmed one is stored with the confirmed payload. The authorization must be unique across
  // results, so a test that claims a second result has to pass another value than the default.
  static json claim_input(const std::string& result = "sr1", const std::string& authorization = "auth-1") {
    return {{"conversationId", "c1"},
            {"resultId", result},
            {"parseCallAttemptId", "p1"},
            {"expectedVisiblePayloadFingerprint", fp0},
            {"authorizationId", authorization},
            {"confirmedPayload", {{"title", "Confirmed"}}},
            {"confirmedPayloadFingerprint", "vx13-a6-22222222"},
            {"startedAt", "2026-01-01T00:07:00.000Z"}};
  }
  // The authorization is a json and not a string so that a test can pass a text, a null or the
  // drop marker, which leaves the key out. An unclaimed result needs the key absent or null, and a
  // claimed one needs the value of its claim.
  static json fail_input(const std::string& result = "sr1", const json& authorization = drop,
                         const std::string& disposition = "FAILED") {
    json in = {{"conversationId", "c1"},
               {"resultId", result},
               {"failureCode", "SERVICE_DOWN"},
               {"failureMessage", "The service failed"},
               {"disposition", disposition},
               {"failedAt", "2026-01-01T00:08:00.000Z"}};
    return set(in, "authorizationId", authorization);
  }

  // These five wrappers hand one input to the named command and return its answer without judging
  // it. The input may be an object with named fields or an array that holds the fields by
  // position.
  Answer edit(const json& in) { return call_input("db_update_ai_standard_result_draft", in); }
  Answer dismiss(const json& in) { return call_input("db_dismiss_ai_standard_result", in); }
  Answer claim(const json& in) { return call_input("db_begin_ai_standard_result_confirmation", in); }
  Answer fail_result(const json& in) { return call_input("db_fail_ai_standard_result", in); }
  Answer settle(const json& in) { return call_input("db_settle_ai_standard_result_effect", in); }

  // This receipt fits sr1's stored target and action: task t1 in project p1, changed by an update.
  // The settlement test alters one part at a time to reach each refusal.
  static json task_receipt(const std::string& entity = "t1") {
    return {{"module", "task"},
            {"entityType", "task"},
            {"entityId", entity},
            {"operation", "UPDATE"},
            {"service", "planningService.updateTask"},
            {"canonicalReadback", {{"projectId", "p1"}, {"title", "Confirmed"}}}};
  }
  // The authorization must be the one that claimed the result, so claim_input() with the same
  // value has to succeed before this input can settle anything.
  static json settle_input(const std::string& result = "sr1", const std::string& authorization = "auth-1",
                           const json& receipt = task_receipt()) {
    return {{"conversationId", "c1"}, {"resultId", result}, {"authorizationId", authorization},
            {"effectReceipt", receipt}, {"settledAt", "2026-01-01T00:09:00.000Z"}};
  }

  // Every call reads the store again, so a value fetched before a command does not show that
  // command's effect. An unknown id gives a JSON null, on which contains() is false and a
  // comparison with a text fails.
  json result(const std::string& id) {
    // The copy keeps the array alive for the loop, since the answer it comes from is a temporary.
    json all = read().value["standardResults"];
    for (const auto& r : all)
      if (r["id"] == id) return r;
    return nullptr;
  }
  // Tests use this to check that a decision also moves the conversation's time, not just the
  // result's own fields.
  std::string conversation_updated_at() { return read().value["conversation"]["updatedAt"]; }

  // Runs each case on the fixture's state and checks that a refusal wrote nothing.
  struct Case {
    std::string label;
    // The call is held back in a function so that it runs between the two table snapshots and not
    // while the case list is being built. The lambdas capture local inputs by reference, so those
    // must outlive the check.
    std::function<Answer()> run;
    std::string expected;
  };
  // A snapshot is taken for each case, so a stray write is blamed on the case that made it. The
  // checks are non-fatal, and the remaining cases still run after a failure. The cases share one
  // state, so their order matters if one of them unexpectedly succeeds.
  void expect_refusals(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto before = ai_tables();
      EXPECT_EQ(error_text(c.run()), c.expected);
      EXPECT_EQ(ai_tables(), before);
    }
  }
};

// The repeat still expects fp0, which the first edit has replaced. It passes because the row
// already holds the same payload, new fingerprint and time, and a difference in payload or time
// turns it into a stale edit.
TEST_F(StandardResultDecisions, EditReplacesTheVisiblePayloadAndRecognisesItsRepeat) {
  auto edited = edit(edit_input());
  ASSERT_TRUE(edited.ok) << edited.value;
  json r = result("sr1");
  EXPECT_EQ(r["visiblePayload"], json({{"title", "Edited"}, {"n", 1}}));
  EXPECT_EQ(r["visiblePayloadFingerprint"], "vx13-a6-11111111");
  // The parsed draft stays as it was, since an edit touches just the visible copy.
  EXPECT_EQ(r["originalPayload"], json({{"title", "Draft sr1"}}));
  EXPECT_EQ(conversation_updated_at(), "2026-01-01T00:05:00.000Z");

  auto before = ai_tables();
  // Key order carries no meaning: json keeps object keys sorted, so this text parses to the same
  // value as the builder's payload.
  json reordered = json::parse(R"({"n":1,"title":"Edited"})");
  EXPECT_TRUE(edit(set(edit_input(), "visiblePayload", reordered)).ok);
  EXPECT_EQ(ai_tables(), before);
  const std::string stale =
      "code=AI_STANDARD_RESULT_STALE_EDIT message=The Standard Result visible payload changed before this edit";
  // The json == operator treats 1 and 1.0 as equal, but the command tells them apart, so this
  // payload is not a repeat and the old expected fingerprint is refused.
  EXPECT_EQ(error_text(edit(set(edit_input(), "visiblePayload", json::parse(R"({"n":1.0,"title":"Edited"})")))), stale);
  EXPECT_EQ(error_text(edit(set(edit_input(), "updatedAt", "2026-01-01T00:09:00.000Z"))), stale);
  EXPECT_EQ(ai_tables(), before);

  // Same fingerprint in and out: only the issues change, and the update runs again.
  json issues = set(edit_input("sr1", "vx13-a6-11111111", "vx13-a6-11111111", "2026-01-01T00:10:00.000Z"),
                    "validationIssues", json::array({{{"code", "MISSING_TITLE"}}}));
  ASSERT_TRUE(edit(issues).ok);
  EXPECT_EQ(result("sr1")["validationIssues"][0]["code"], "MISSING_TITLE");
  // The later time shows that the second edit was written and not taken for a repeat.
  EXPECT_EQ(conversation_updated_at(), "2026-01-01T00:10:00.000Z");
}

// An input that breaks two rules shows which check comes first: a blank time is reported before a
// payload of the wrong type. The state cases come last because they need sr1 claimed and sr2
// dismissed, while the earlier ones need sr1 pending.
TEST_F(StandardResultDecisions, EditChecksInOrder) {
  // The serialised form {"v":"..."} adds 8 bytes around the text, so 131,065 letters give 131,073
  // bytes, one more than 131,072.
  json big = set(edit_input(), "visiblePayload", {{"v", std::string(131072 - 7, 'x')}});
  expect_refusals({
      {"blank updatedAt before a bad payload", [&] { return edit(set(set(edit_input(), "updatedAt", "  "), "visiblePayload", 1)); },
       "code=AI_DURABLE_INPUT_INVALID message=updatedAt must contain 1..=80 characters"},
      {"conversation id of 201", [&] { return edit(set(edit_input(), "conversationId", std::string(201, 'c'))); },
       "code=AI_DURABLE_INPUT_INVALID message=conversationId must contain 1..=200 characters"},
      {"payload null", [&] { return edit(set(edit_input(), "visiblePayload", nullptr)); },
       "code=AI_STANDARD_RESULT_INVALID message=Visible payload must be an object and validation issues must be an array"},
      {"issues an object", [&] { return edit(set(edit_input(), "validationIssues", json::object())); },
       "code=AI_STANDARD_RESULT_INVALID message=Visible payload must be an object and validation issues must be an array"},
      {"payload of 131,073 bytes", [&] { return edit(big); },
       "code=AI_DURABLE_INPUT_INVALID message=visiblePayload exceeds the safe trace limit"},
      {"another conversation's result", [&] { return edit(set(edit_input(), "conversationId", "c2")); },
       "code=AI_STANDARD_RESULT_NOT_FOUND message=The Standard Result does not belong to this Conversation"},
      {"fingerprint moved on", [&] { return edit(edit_input("sr1", "vx13-a6-99999999")); },
       "code=AI_STANDARD_RESULT_STALE_EDIT message=The Standard Result visible payload changed before this edit"},
  });
  // An edit input with a disposition field is refused, so an edit cannot be used to change the
  // decision state. Only the failure is checked here, not its message.
  EXPECT_FALSE(edit(set(edit_input(), "disposition", "PENDING")).ok);
  // From here sr1 is pending but claimed and sr2 is dismissed. The edits below still expect fp0,
  // and the message they get names the state and not a stale fingerprint.
  ASSERT_TRUE(claim(claim_input()).ok);
  ASSERT_TRUE(dismiss(dismiss_input("sr2")).ok);
  const std::string unclaimed =
      "code=AI_STANDARD_RESULT_TERMINAL_CONFLICT message=Only an unclaimed pending Standard Result can be edited";
  expect_refusals({{"claimed", [&] { return edit(edit_input()); }, unclaimed},
                   {"dismissed", [&] { return edit(edit_input("sr2")); }, unclaimed}});
}

TEST_F(StandardResultDecisions, DismissEndsTheResultOnceAndRecognisesItsRepeat) {
  ASSERT_TRUE(dismiss(dismiss_input()).ok);
  json r = result("sr1");
  EXPECT_EQ(r["disposition"], "DISMISSED");
  EXPECT_EQ(r["decidedAt"], "2026-01-01T00:06:00.000Z");
  auto before = ai_tables();
  // A repeat is recognised without regard to the expected fingerprint, although the same kind of
  // mismatch is refused while a result is still pending. The decision time has to match, as the
  // first case below shows.
  EXPECT_TRUE(dismiss(set(dismiss_input(), "expectedVisiblePayloadFingerprint", "whatever")).ok);
  EXPECT_EQ(ai_tables(), before);
  // sr3 becomes pending but claimed, while sr2 stays unclaimed for the fingerprint and blank time
  // cases. One conflict message covers a later repeat, a stale fingerprint and a claim.
  ASSERT_TRUE(claim(claim_input("sr3")).ok);
  const std::string conflict =
      "code=AI_STANDARD_RESULT_TERMINAL_CONFLICT message=Only the exact unclaimed pending Standard Result can be dismissed";
  expect_refusals({
      {"dismissed again later", [&] { return dismiss(dismiss_input("sr1", "2026-01-01T00:09:00.000Z")); }, conflict},
      {"stale fingerprint", [&] { return dismiss(set(dismiss_input("sr2"), "expectedVisiblePayloadFingerprint", "x")); },
       conflict},
      {"claimed", [&] { return dismiss(dismiss_input("sr3")); }, conflict},
      {"blank decidedAt", [&] { return dismiss(dismiss_input("sr2", " ")); },
       "code=AI_DURABLE_INPUT_INVALID message=decidedAt must contain 1..=80 characters"},
  });
}

TEST_F(StandardResultDecisions, ClaimFreezesTheConfirmedPayloadOnce) {
  // The payload changes while its fingerprint stays the builder's, and both are stored as sent, so
  // the claim does not derive one from the other.
  json different = set(claim_input(), "confirmedPayload", {{"other", true}});
  ASSERT_TRUE(claim(different).ok);
  json r = result("sr1");
  EXPECT_EQ(r["authorizationId"], "auth-1");
  EXPECT_EQ(r["confirmationStartedAt"], "2026-01-01T00:07:00.000Z");
  EXPECT_EQ(r["confirmedPayload"], json({{"other", true}}));
  EXPECT_EQ(r["confirmedPayloadFingerprint"], "vx13-a6-22222222");
  // A claim does not end the result. It stays PENDING, and the authorization and start time are
  // what mark it as claimed until it is settled or failed.
  EXPECT_EQ(r["disposition"], "PENDING");
  EXPECT_EQ(conversation_updated_at(), "2026-01-01T00:07:00.000Z");
  auto before = ai_tables();
  EXPECT_TRUE(claim(different).ok);
  EXPECT_EQ(ai_tables(), before);

  const std::string conflict =
      "code=AI_STANDARD_RESULT_CONFIRMATION_CONFLICT message=The exact executable pending Standard Result could not be "
      "claimed";
  // The second case reuses auth-1 and is stopped by the table's unique constraint, which is why
  // the others on sr2 and sr3 use fresh authorizations. A refusal leaves sr3 unclaimed, so the
  // claim after this list can still succeed.
  expect_refusals({
      {"repeat at another time", [&] { return claim(set(different, "startedAt", "2026-01-01T00:09:00.000Z")); }, conflict},
      {"authorization already claims sr1", [&] { return claim(claim_input("sr3")); },
       "code=AI_STANDARD_RESULT_WRITE_FAILED message=UNIQUE constraint failed: ai_standard_results.authorization_id"},
      {"delete suggestion", [&] { return claim(claim_input("sr2", "auth-2")); }, conflict},
      {"another parse attempt", [&] { return claim(set(claim_input("sr3", "auth-3"), "parseCallAttemptId", "p9")); },
       conflict},
      {"stale fingerprint", [&] { return claim(set(claim_input("sr3", "auth-3"), "expectedVisiblePayloadFingerprint", "x")); },
       conflict},
      {"payload an array", [&] { return claim(set(claim_input("sr3", "auth-3"), "confirmedPayload", json::array())); },
       "code=AI_STANDARD_RESULT_INVALID message=The confirmed Standard Result payload must be an object"},
      {"blank authorization", [&] { return claim(claim_input("sr3", " ")); },
       "code=AI_DURABLE_INPUT_INVALID message=authorizationId must contain 1..=200 characters"},
  });
  // A review manuscript is claimable on any channel.
  EXPECT_TRUE(claim(claim_input("sr3", "auth-3")).ok);
}

// The authorization must match the claim exactly: sr1 is claimed and needs auth-1, while sr2 is
// unclaimed and must be failed without one. The over-long texts are one character past their
// limits, 601 against 600 and 121 against 120.
TEST_F(StandardResultDecisions, FailEndsPendingResultsUnderTheClaimIdentity) {
  ASSERT_TRUE(claim(claim_input()).ok);
  const std::string identity =
      "code=AI_STANDARD_RESULT_TERMINAL_CONFLICT message=The Standard Result cannot be failed with this authorization "
      "identity";
  expect_refusals({
      {"claimed, no identity", [&] { return fail_result(fail_input()); }, identity},
      {"claimed, another identity", [&] { return fail_result(fail_input("sr1", "auth-9")); }, identity},
      {"unclaimed with an identity", [&] { return fail_result(fail_input("sr2", "auth-1")); }, identity},
      {"lower-case disposition", [&] { return fail_result(fail_input("sr2", drop, "stale")); },
       "code=AI_STANDARD_RESULT_INVALID message=Only STALE or FAILED may terminate a failed Standard Result"},
      {"disposition before an empty identity", [&] { return fail_result(fail_input("sr2", "", "DISMISSED")); },
       "code=AI_STANDARD_RESULT_INVALID message=Only STALE or FAILED may terminate a failed Standard Result"},
      {"empty identity", [&] { return fail_result(fail_input("sr2", "")); },
       "code=AI_DURABLE_INPUT_INVALID message=authorizationId must contain 1..=200 characters"},
      {"message of 601", [&] { return fail_result(set(fail_input("sr2"), "failureMessage", std::string(601, 'm'))); },
       "code=AI_DURABLE_INPUT_INVALID message=failureMessage must contain 1..=600 characters"},
      {"code of 121", [&] { return fail_result(set(fail_input("sr2"), "failureCode", std::string(121, 'c'))); },
       "code=AI_DURABLE_INPUT_INVALID message=failureCode must contain 1..=120 characters"},
  });
  // A failure keeps what the claim stored, so the authorization and the confirmed payload remain
  // readable beside the failure code.
  ASSERT_TRUE(fail_result(fail_input("sr1", "auth-1", "STALE")).ok);
  json claimed = result("sr1");
  EXPECT_EQ(claimed["disposition"], "STALE");
  EXPECT_EQ(claimed["failureCode"], "SERVICE_DOWN");
  EXPECT_EQ(claimed["authorizationId"], "auth-1");
  EXPECT_TRUE(claimed.contains("confirmedPayload"));
  // A null authorization counts as absent, which is the form an unclaimed result needs.
  ASSERT_TRUE(fail_result(set(fail_input("sr2"), "authorizationId", nullptr)).ok);
  EXPECT_FALSE(result("sr2").contains("authorizationId"));

  auto before = ai_tables();
  EXPECT_TRUE(fail_result(fail_input("sr1", "auth-1", "STALE")).ok);
  EXPECT_TRUE(claim(claim_input()).ok);  // the committed claim still repeats
  EXPECT_EQ(ai_tables(), before);
  // A repeat must agree in full. With the right authorization, another disposition or another
  // message is still refused once the result has ended.
  expect_refusals({
      {"FAILED after STALE", [&] { return fail_result(fail_input("sr1", "auth-1")); }, identity},
      {"another message", [&] { return fail_result(set(fail_input("sr1", "auth-1", "STALE"), "failureMessage", "x")); },
       identity},
  });
}

// Positions replace the field names here. Times such as "t1" are accepted, so a time is checked as
// a text of limited length and not as a date.
TEST_F(StandardResultDecisions, ArrayFormsHoldTheFieldsInOrder) {
  ASSERT_TRUE(edit(json::array({"c1", "sr1", fp0, {{"a", 1}}, "vx13-a6-11111111", json::array(), "t1"})).ok);
  // The time is missing, and a short array is refused and not filled in. The full form then
  // succeeds on the same result, which shows that the refused one decided nothing.
  EXPECT_FALSE(dismiss(json::array({"c1", "sr2", fp0})).ok);
  ASSERT_TRUE(dismiss(json::array({"c1", "sr2", fp0, "t2"})).ok);
  ASSERT_TRUE(claim(json::array({"c1", "sr3", "p1", fp0, "auth", json::object(), "fp", "t3"})).ok);
  // The authorization is third here, unlike in fail_input(), which adds it last. It must equal the
  // fifth value of the claim above, "auth".
  ASSERT_TRUE(fail_result(json::array({"c1", "sr3", "auth", "X", "Y", "FAILED", "t4"})).ok);
  EXPECT_EQ(result("sr3")["disposition"], "FAILED");
}

// A result has to be claimed before it can be settled. The receipt is then checked for its own
// validity first and against the stored target second, and each stage has its own message.
TEST_F(StandardResultDecisions, EffectSettlementConfirmsOnlyTheClaimedEffect) {
  const std::string mismatch =
      "code=AI_STANDARD_RESULT_EFFECT_INVALID message=The effect receipt does not match the durable Standard Result "
      "target and action";
  const std::string invalid =
      "code=AI_STANDARD_RESULT_EFFECT_INVALID message=The durable Standard Result effect receipt is invalid";
  const std::string no_claim =
      "code=AI_STANDARD_RESULT_CONFIRMATION_CONFLICT message=The Standard Result effect has no matching durable "
      "confirmation authorization";
  // Even a fitting receipt is refused while no claim exists.
  expect_refusals({{"unclaimed", [&] { return settle(settle_input()); }, no_claim}});
  ASSERT_TRUE(claim(claim_input()).ok);
  json other_project = task_receipt();
  other_project["canonicalReadback"]["projectId"] = "p2";
  // The service name is valid in form but belongs to a create, while the receipt's operation is
  // UPDATE, so the receipt contradicts itself.
  json wrong_service = set(task_receipt(), "service", "planningService.createTask");
  json no_readback = set(task_receipt(), "canonicalReadback", "text");
  // This id also differs from t1, yet the answer is the invalid receipt and not the mismatch, so
  // the length check comes before the comparison with the target.
  json too_long = set(task_receipt(), "entityId", std::string(201, 'e'));
  // A null receipt is reported as one that lacks its module, the same kind of answer as a missing
  // service. The last case shows that a right authorization does not help under another
  // conversation.
  expect_refusals({
      {"blank settledAt", [&] { return settle(set(settle_input(), "settledAt", " ")); },
       "code=AI_DURABLE_INPUT_INVALID message=settledAt must contain 1..=80 characters"},
      {"receipt null", [&] { return settle(settle_input("sr1", "auth-1", nullptr)); }, "code=AI_STANDARD_RESULT_INVALID message=Standard Result module is required"},
      {"receipt without service", [&] { return settle(settle_input("sr1", "auth-1", set(task_receipt(), "service", drop))); },
       "code=AI_STANDARD_RESULT_INVALID message=Standard Result service is required"},
      {"create service for an update", [&] { return settle(settle_input("sr1", "auth-1", wrong_service)); }, invalid},
      {"readback a text", [&] { return settle(settle_input("sr1", "auth-1", no_readback)); }, invalid},
      {"entity id of 201 bytes", [&] { return settle(settle_input("sr1", "auth-1", too_long)); }, invalid},
      {"readback of another project", [&] { return settle(settle_input("sr1", "auth-1", other_project)); }, mismatch},
      {"another task", [&] { return settle(settle_input("sr1", "auth-1", task_receipt("t9"))); }, mismatch},
      {"another claim", [&] { return settle(settle_input("sr1", "auth-9")); }, no_claim},
      {"another conversation", [&] { return settle(set(settle_input(), "conversationId", "c9")); },
       "code=AI_STANDARD_RESULT_NOT_FOUND message=The Standard Result does not belong to this Conversation"},
  });
  auto settled = settle(settle_input());
  ASSERT_TRUE(settled.ok) << settled.value;
  json r = result("sr1");
  EXPECT_EQ(r["disposition"], "CONFIRMED");
  EXPECT_EQ(r["effectReceipt"], task_receipt());
  // The settlement time becomes both the result's decision time and the conversation's update
  // time.
  EXPECT_EQ(r["decidedAt"], "2026-01-01T00:09:00.000Z");
  EXPECT_EQ(r["authorizationId"], "auth-1");
  EXPECT_EQ(conversation_updated_at(), "2026-01-01T00:09:00.000Z");

  auto before = ai_tables();
  EXPECT_TRUE(settle(settle_input()).ok);
  EXPECT_EQ(ai_tables(), before);
  // A confirmed result is final: the same receipt at a later time is no repeat, and even the
  // claim's own authorization can no longer fail it.
  expect_refusals({
      {"same receipt later", [&] { return settle(set(settle_input(), "settledAt", "2026-01-01T00:10:00.000Z")); },
       no_claim},
      {"failing a confirmed result", [&] { return fail_result(fail_input("sr1", "auth-1")); },
       "code=AI_STANDARD_RESULT_TERMINAL_CONFLICT message=The Standard Result cannot be failed with this authorization "
       "identity"},
  });
}

}  // namespace

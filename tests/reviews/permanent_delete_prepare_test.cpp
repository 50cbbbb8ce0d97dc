// Prepare and the planning commit of a permanent delete: refusals in step order with nothing
// stored, replays answered from stored state, and the compare-and-set of the planning commit.
#include <functional>
#include <future>

#include "app/dispatch/dispatcher.h"
#include "core/time.h"

#include "reviews/permanent_delete_fixture.h"

namespace reviews_test {
namespace {

// Checks what prepare and the planning commit refuse, store and answer again. Each test starts
// from one soft-deleted review with one binding and two file references, so a plan has one binding
// target and two file reference targets. A request is usually built with plan_for and
// prepare_input, altered in one respect and sent. The answer is then compared with the expected
// record or error, and a snapshot shows whether anything was written.
class PermanentPrepareTest : public PermanentDeleteTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the statements below already write to the
    // database.
    PermanentDeleteTest::SetUp();
    soft_delete_review();
    plant_file_ref("f1");
    // Already soft-deleted, but still the second file reference target of the plan; the refusal
    // cases reach for it by index.
    plant_file_ref("f2", "r1", "2026-02-01T00:00:00+00:00");
    plant_binding("b1", "r1", "primary", "f1");
  }
};

// Alters a valid request in one way per case. The cases follow the steps of prepare, from the form
// of the input through the plan text and the stored rows to the inserts, and even the last ones
// must leave the tables as they were.
TEST_F(PermanentPrepareTest, RefusalsInStepOrderStoreNothing) {
  using Edit = std::function<void(nlohmann::json& input, nlohmann::json& plan)>;
  struct Case {
    const char* name;
    Edit edit;
    // A text ending in a colon and a space is compared as a prefix, because a message that is not
    // fixed here follows it. Other texts have to match in full.
    const char* error;
  };
  // Wraps an edit that touches the input alone. The plan stays as it was, so the loop does not
  // pack it again and the edit survives.
  auto input_only = [](std::function<void(nlohmann::json&)> f) { return [f](nlohmann::json& in, nlohmann::json&) { f(in); }; };
  // Plan edits are re-packed with a correct digest, so they reach the steps after the digest.
  const std::vector<Case> cases = {
      {"id of 241 characters", input_only([](nlohmann::json& in) { in["lifecycleActionId"] = std::string(241, 'a'); }),
       "review_permanent_delete_input_invalid"},
      {"id with a dot", input_only([](nlohmann::json& in) { in["lifecycleActionId"] = "pd.1"; }),
       "review_permanent_delete_input_invalid"},
      {"blank confirmation time", input_only([](nlohmann::json& in) { in["confirmedAt"] = " \u3000"; }),
       "review_permanent_delete_input_invalid"},
      {"input version 2", input_only([](nlohmann::json& in) { in["impactPlanVersion"] = 2; }),
       "review_permanent_delete_input_invalid"},
      {"negative entry revision beats bad effect id", input_only([](nlohmann::json& in) {
         // Two faults in one request: the error for the negative revision shows that the form of
         // the input is checked before the effect ids.
         in["expectedRecycleEntryRevision"] = -1;
         in["planningEffectId"] = "x";
       }),
       "review_permanent_delete_input_invalid"},
      {"recycle effect without the entry id", input_only([](nlohmann::json& in) {
         // The prefix is right, but the entry id that has to follow it is left out.
         in["recycleTerminalEffectId"] = "review-lifecycle:pd1:recycle-terminal:";
       }),
       "review_permanent_delete_effect_identity_invalid"},
      {"planned revision skips one", input_only([](nlohmann::json& in) { in["plannedCommittedPlanningRevision"] = "9"; }),
       "review_permanent_delete_planning_revision_invalid"},
      {"planned revision with a trailing space", input_only([](nlohmann::json& in) { in["plannedCommittedPlanningRevision"] = "8 "; }),
       "review_permanent_delete_planning_revision_invalid"},
      {"signed revisions", input_only([](nlohmann::json& in) {
         // -6 does follow -7, so the refusal is about the minus sign and not about the step. A
         // plus sign is accepted, as the test of the stored action shows.
         in["expectedPlanningRevision"] = "-7";
         in["plannedCommittedPlanningRevision"] = "-6";
       }),
       "review_permanent_delete_planning_revision_invalid"},
      {"largest revision has no successor", input_only([](nlohmann::json& in) {
         // The first value is 2 to the power of 128 minus 1, the largest that 128 bits can hold.
         // The step to the next one has to be refused, not wrapped to zero.
         in["expectedPlanningRevision"] = "340282366920938463463374607431768211455";
         in["plannedCommittedPlanningRevision"] = "340282366920938463463374607431768211456";
       }),
       "review_permanent_delete_planning_revision_invalid"},
      {"plan text is not JSON", input_only([](nlohmann::json& in) { in["impactPlanJson"] = "{\"a\":"; }), "impact_plan_json_invalid"},
      {"a fraction in an ignored target member", input_only([](nlohmann::json& in) {
         // The fraction is put into the text directly and the digest is taken again over the
         // result. That way the digest matches the text as sent, and the error comes from reading
         // the plan.
         std::string text = in["impactPlanJson"];
         const auto at = text.find("\"reason\"");
         text = text.substr(0, at) + "\"note\":1.5," + text.substr(at);
         in["impactPlanJson"] = text;
         in["impactDigest"] = core::sha256_hex_lower(text);
       }),
       "impact_plan_json_invalid: "},
      {"plan with a space after a colon, hashed as sent", input_only([](nlohmann::json& in) {
         // The digest is right for the text as sent, but the text is not in canonical form. A
         // correct hash of some other spelling of the plan is not enough.
         std::string text = in["impactPlanJson"];
         const auto colon = text.find(':') + 1;
         text = text.substr(0, colon) + " " + text.substr(colon);
         in["impactPlanJson"] = text;
         in["impactDigest"] = core::sha256_hex_lower(text);
       }),
       "impact_plan_digest_mismatch"},
      {"plan keys in the wrong order, hashed as sent", input_only([](nlohmann::json& in) {
         // The ordered JSON type keeps members in the order they are inserted. The plain type
         // would sort the keys again and undo the reversal.
         auto text = nlohmann::ordered_json::parse(in["impactPlanJson"].get<std::string>());
         nlohmann::ordered_json reversed;
         for (auto it = text.rbegin(); it != text.rend(); ++it) reversed[it.key()] = it.value();
         in["impactPlanJson"] = reversed.dump();
         in["impactDigest"] = core::sha256_hex_lower(reversed.dump());
       }),
       "impact_plan_digest_mismatch"},
      {"upper-case digest", input_only([](nlohmann::json& in) {
         // The same digest in the other letter case: the comparison is on the text, not on the
         // value.
         in["impactDigest"] = core::sha256_hex_upper(in["impactPlanJson"].get<std::string>());
       }),
       "impact_plan_digest_mismatch"},
      {"plan without the change-log list", [](nlohmann::json&, nlohmann::json& plan) { plan.erase("changeLogTargets"); },
       "impact_plan_contract_invalid"},
      {"plan with a seventeenth member", [](nlohmann::json&, nlohmann::json& plan) { plan["note"] = "x"; }, "impact_plan_contract_invalid"},
      {"owner type written as a number", [](nlohmann::json&, nlohmann::json& plan) { plan["bindingTargets"][0]["ownerType"] = 3; },
       "impact_plan_contract_invalid"},
      {"plan version 2", [](nlohmann::json&, nlohmann::json& plan) { plan["impactPlanVersion"] = 2; }, "impact_plan_identity_mismatch"},
      {"files not preserved", [](nlohmann::json&, nlohmann::json& plan) { plan["physicalFilesPreserved"] = false; },
       "impact_plan_identity_mismatch"},
      {"plan names another project", [](nlohmann::json&, nlohmann::json& plan) { plan["projectId"] = "p2"; }, "impact_plan_identity_mismatch"},
      {"blank reason", [](nlohmann::json&, nlohmann::json& plan) { plan["fileRefTargets"][1]["reason"] = "  "; }, "impact_plan_target_invalid"},
      {"lower-case disposition", [](nlohmann::json&, nlohmann::json& plan) { plan["bindingTargets"][0]["disposition"] = "delete"; },
       "impact_plan_target_disposition_invalid"},
      {"entry revision moved on", [](nlohmann::json& in, nlohmann::json& plan) {
         // Changed in the input and in the plan alike, so the two still agree and the refusal
         // comes from the stored entry, which is at revision 0.
         in["expectedRecycleEntryRevision"] = 1;
         plan["expectedRecycleEntryRevision"] = 1;
       },
       "recycle_entry_conflict"},
      {"another soft delete named", [](nlohmann::json& in, nlohmann::json& plan) {
         // Again both sides agree; it is the stored entry that names sd1 as the delete it came
         // from.
         in["sourceDeleteActionId"] = "sd2";
         plan["sourceDeleteActionId"] = "sd2";
       },
       "recycle_entry_conflict"},
      {"one binding target too many", [](nlohmann::json&, nlohmann::json& plan) {
         // A well-formed target for b2, a binding that does not exist: the plan lists two bindings
         // where the review has one.
         auto extra = plan["bindingTargets"][0];
         extra["targetId"] = "b2";
         plan["bindingTargets"].push_back(extra);
       },
       "impact_plan_metadata_inventory_conflict"},
      {"revision written with a leading zero", [](nlohmann::json&, nlohmann::json& plan) { plan["fileRefTargets"][0]["expectedRevision"] = "00"; },
       "impact_plan_metadata_inventory_conflict"},
      {"file references in descending order", [](nlohmann::json&, nlohmann::json& plan) {
         // The same two targets as in the inventory, but f2 now comes before f1. The lists are
         // compared position by position, not as sets.
         std::swap(plan["fileRefTargets"][0], plan["fileRefTargets"][1]);
       },
       "impact_plan_metadata_inventory_conflict"},
      {"entity links out of byte order", [](nlohmann::json&, nlohmann::json& plan) {
         // In byte order e10 comes before e9, because the character 1 sorts below 9. The plan has
         // them the other way round, which shows when the stored targets are read back. By then
         // rows have been inserted, so the snapshot check also proves the rollback.
         plan["entityLinkTargets"] = nlohmann::json::parse(R"([
           {"targetId":"e9","expectedRevision":"1","disposition":"DELETE","reason":"link"},
           {"targetId":"e10","expectedRevision":"1","disposition":"DELETE","reason":"link"}])");
       },
       "permanent_action_readback_mismatch"},
      {"a change-log target listed twice", [](nlohmann::json&, nlohmann::json& plan) {
         // Both targets carry the id c1, so the second insert fails after the first has gone in,
         // and that one has to be rolled back too.
         auto c = nlohmann::json::parse(R"({"targetId":"c1","expectedRevision":"1","disposition":"SANITIZE","reason":"log"})");
         plan["changeLogTargets"] = {c, c};
       },
       "permanent_action_target_insert_failed: "},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    // Plan and input are built anew for every case, so no edit carries over to the next.
    auto plan = plan_for("pd1");
    auto input = prepare_input(plan);
    c.edit(input, plan);
    // Packs again only when the plan itself was edited. Doing it for the other cases would
    // overwrite the text or digest that the edit put into the input.
    if (canonical(plan) != canonical(plan_for("pd1"))) pack(input, plan);
    auto a = pd_prepare(input);
    ASSERT_FALSE(a.ok) << c.name << ": " << a.value.dump();
    ASSERT_TRUE(a.value.is_string()) << c.name;
    if (std::string(c.error).ends_with(": "))
      EXPECT_TRUE(a.value.get<std::string>().starts_with(c.error)) << c.name << ": " << a.value;
    else
      EXPECT_EQ(a.value, c.error) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

// Uses unusual but accepted spellings to show that prepare stores texts as they were sent, and
// then repeats the request.
TEST_F(PermanentPrepareTest, RecordsTheActionAndAnswersARepeatFromStoredState) {
  auto plan = plan_for("pd1");
  // A note on a target is ignored by the reader but kept in the text and the digest.
  plan["changeLogTargets"] = nlohmann::json::parse(
      R"([{"targetId":"c1","expectedRevision":"x","disposition":"KEEP_AUDIT_ONLY","reason":"audit","note":"é/\u007f"}])");
  auto input = prepare_input(plan);
  // Set in the input and in the plan, since the two have to agree. As numbers +7 and 08 are
  // successive, so the check of the step passes, and both are stored as written and not as 7 and
  // 8.
  input["expectedPlanningRevision"] = "+7";
  plan["expectedPlanningRevision"] = "+7";
  input["plannedCommittedPlanningRevision"] = "08";
  input["unknownKey"] = true;
  // Has to come after the edits to the plan, or the text and digest in the input would still be
  // those of the plan before them.
  pack(input, plan);
  auto first = ok(pd_prepare(input));
  EXPECT_EQ(first["revision"], 0);
  EXPECT_EQ(first["currentStage"], "prepared");
  EXPECT_EQ(first["expectedPlanningRevision"], "+7");
  EXPECT_EQ(first["plannedCommittedPlanningRevision"], "08");
  EXPECT_EQ(first["impactPlanJson"], input["impactPlanJson"]);
  EXPECT_EQ(first["recycleTerminalEffectId"], "review-lifecycle:pd1:recycle-terminal:" + entry_of("sd1"));
  EXPECT_EQ(first["createdAt"], first["updatedAt"]);
  EXPECT_TRUE(core::is_rfc3339_date_time(first["createdAt"].get<std::string>()));
  // The time is written in UTC with a numeric offset, not with a Z.
  EXPECT_TRUE(first["createdAt"].get<std::string>().ends_with("+00:00")) << first["createdAt"];
  auto stored = row("review_lifecycle_actions", "lifecycle_action_id='pd1'", {});
  // Two columns hold the same recycle effect id and have to agree.
  EXPECT_EQ(stored["recycle_effect_id"], stored["recycle_terminal_effect_id"]);
  EXPECT_EQ(stored["target_review_deleted_at"], deleted_at);
  EXPECT_EQ(stored["expected_review_source_state"], "deleted");

  auto readback = ok(run(db::reviews::readback_review_permanent_delete_action_command, {{"lifecycleActionId", "pd1"}}));
  // The targets come back grouped by kind, bindings first, then file references, then change-log
  // entries. Sorting the kinds by name would put change_log in the middle.
  std::vector<std::string> order;
  for (const auto& t : readback["targets"]) order.push_back(t["targetKind"].get<std::string>() + ":" + t["targetId"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"binding:b1", "file_ref:f1", "file_ref:f2", "change_log:c1"}));

  const auto after_first = snapshot();
  // The equality includes the creation time, so the answer comes from the stored row and not from
  // a second insert.
  EXPECT_EQ(ok(pd_prepare(input)), first);
  EXPECT_EQ(snapshot(), after_first);

  // The same action id with one different member is not a repeat. It is refused, and the stored
  // action is not updated.
  auto other_time = input;
  other_time["confirmedAt"] = "2026-03-02T08:00:00+00:00";
  expect_error(pd_prepare(other_time), "review_lifecycle_identity_conflict");
  // A second action for the review while this one is pending.
  expect_error(pd_prepare(prepare_input(plan_for("pd2"))), "review_lifecycle_pending_conflict");
  EXPECT_EQ(snapshot(), after_first);
}

TEST_F(PermanentPrepareTest, LiveStateRefusals) {
  auto input = prepare_input(plan_for("pd1"));
  // A pending restore of the review blocks a new permanent delete.
  auto restore = ok(prepare(restore_input("rs1", "sd1")));
  expect_error(pd_prepare(input), "review_lifecycle_pending_conflict");
  // Ends the restore, so it is no longer pending. Otherwise the prepares below would stop at the
  // same conflict and not reach their own.
  ok(fail(restore, "stop", false, "cancelled_before_mutation"));
  // The id of a finished soft delete is not found as a permanent delete; the insert hits the key.
  auto reused = prepare_input(plan_for("sd1"));
  // Action ids share one key across the kinds of action, so the id of the soft delete cannot be
  // used again for a permanent delete.
  auto a = pd_prepare(reused);
  ASSERT_FALSE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>().starts_with("permanent_action_insert_failed: ")) << a.value;

  exec("UPDATE file_refs SET permanent_delete_status='permanently_deleted',permanent_delete_lifecycle_action_id='x',"
       "permanently_deleted_at='t9' WHERE id='f2'");
  // This plan is read after the change to f2, so its revisions are current and the refusal is due
  // to the terminal mark of the other action.
  expect_error(pd_prepare(prepare_input(plan_for("pd1"))), "already_terminal_by_other_action");
}

// Two prepares of the same review at once: the write lock orders them, and the second finds
// the first pending.
TEST_F(PermanentPrepareTest, ConcurrentPreparesRecordOneAction) {
  // Both inputs are built before the threads start. Building one reads the inventory, and here the
  // race should be between the two prepares alone.
  const auto one_input = prepare_input(plan_for("pd1")), two_input = prepare_input(plan_for("pd2"));
  auto one = std::async(std::launch::async, [&] { return pd_prepare(one_input); });
  auto two = std::async(std::launch::async, [&] { return pd_prepare(two_input); });
  auto a = one.get(), b = two.get();
  // Exactly one may succeed; which one is left open, and the next check picks the loser.
  EXPECT_NE(a.ok, b.ok) << a.value.dump() << b.value.dump();
  EXPECT_EQ((a.ok ? b : a).value, "review_lifecycle_pending_conflict");
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_actions WHERE operation_type='review_permanent_delete'"), 1);
}

TEST_F(PermanentPrepareTest, PlanningCommitCompareAndSet) {
  auto prepared = ok(pd_prepare(prepare_input(plan_for("pd1"))));
  // Sends a valid commit with one member replaced. Passing expectedRevision 0 sends it unaltered,
  // which is how the successful commit and its repeat are made.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json in{{"lifecycleActionId", "pd1"},
                      {"expectedRevision", 0},
                      {"impactDigest", prepared["impactDigest"]},
                      {"committedPlanningEpoch", "epoch-1"},
                      {"committedPlanningRevision", "8"}};
    in[key] = std::move(value);
    return call(db::reviews::record_review_permanent_delete_planning_commit_command, in);
  };
  const std::string upper = core::sha256_hex_upper(prepared["impactPlanJson"].get<std::string>());
  const char* cas = "review_permanent_delete_planning_cas_conflict";
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* error;
  };
  // The planned revision is compared as text, so 08 does not match the stored 8. sd1 does exist,
  // but as a soft delete, and so is not found as a permanent delete. A negative revision is an
  // ordinary mismatch here and has no input error of its own.
  const std::vector<Case> refusals = {
      {"expectedRevision", 1, cas},          {"expectedRevision", -1, cas},
      {"impactDigest", upper, cas},           {"committedPlanningEpoch", "epoch-2", cas},
      {"committedPlanningRevision", "08", cas}, {"lifecycleActionId", "sd1", "review_lifecycle_action_not_found"},
      {"lifecycleActionId", "", "review_lifecycle_action_not_found"},
  };
  const auto before = snapshot();
  for (const auto& c : refusals) {
    expect_error(with(c.key, c.value), c.error, std::string(c.key) + "=" + c.value.dump());
    EXPECT_EQ(snapshot(), before);
  }
  auto committed = ok(with("expectedRevision", 0));
  EXPECT_EQ(committed["revision"], 1);
  EXPECT_EQ(committed["currentStage"], "planning_committed");
  EXPECT_EQ(committed["committedPlanningEpoch"], "epoch-1");
  EXPECT_EQ(committed["committedPlanningRevision"], "8");
  // The commit updates the stored action in place, so the creation time from prepare stays.
  EXPECT_EQ(committed["createdAt"], prepared["createdAt"]);
  EXPECT_TRUE(committed["terminalResult"].is_null());
  // A repeat answers the stored action, whatever revision it names.
  EXPECT_EQ(ok(with("expectedRevision", 0)), committed);
  // The stored revision is 1, so neither 0 nor 42 matches it. The epoch and the digest are still
  // compared on a repeat, as the next two checks show.
  EXPECT_EQ(ok(with("expectedRevision", 42)), committed);
  expect_error(with("committedPlanningEpoch", "epoch-2"), cas);
  expect_error(with("impactDigest", upper), cas);
}

// The six commands through the dispatcher: argument errors before any work, records as objects
// or positional arrays, and every failure a plain JSON string.
TEST_F(PermanentPrepareTest, CommandsThroughTheDispatcher) {
  app::Dispatcher dispatcher(shell_, 1);
  // Sends one command as a message and returns what its reply was given. The answer is read as
  // soon as handle returns, so the reply has to be called before that.
  auto send = [&](const char* command, nlohmann::json payload) {
    app::InvokeMessage message;
    message.command = command;
    message.payload = std::move(payload);
    Answer answer;
    // The text is parsed again into the plain JSON type, so the order of the keys in the reply
    // plays no part in the comparisons.
    message.reply = [&](bool success, nlohmann::ordered_json value) { answer = {success, nlohmann::json::parse(value.dump())}; };
    dispatcher.handle(std::move(message));
    return answer;
  };
  const std::string prefix = "invalid args `input` for command `prepare_review_permanent_delete_action`: ";
  expect_error(send("prepare_review_permanent_delete_action", nlohmann::json::object()),
               prefix + "command prepare_review_permanent_delete_action missing required key input");
  auto input = prepare_input(plan_for("pd1"));
  // Works on a copy, because the whole input is sent further down.
  auto without_digest = input;
  without_digest.erase("impactDigest");
  expect_error(send("prepare_review_permanent_delete_action", {{"input", without_digest}}),
               prefix + "missing field `impactDigest`");
  expect_error(send("finalize_review_permanent_delete_metadata", {{"input", "pd1"}}),
               "invalid args `input` for command `finalize_review_permanent_delete_metadata`: invalid type: string "
               "\"pd1\", expected struct FinalizePermanentDeleteInput");
  auto number = send("read_review_permanent_delete_metadata_inventory", {{"reviewId", 5}});
  ASSERT_FALSE(number.ok);
  const std::string text = number.value.get<std::string>();
  // The start and the end are fixed here, while the part between them, which describes the number,
  // is left open.
  EXPECT_TRUE(text.starts_with("invalid args `reviewId` for command `read_review_permanent_delete_metadata_inventory`: "
                               "invalid type: ") && text.ends_with(", expected a string"))
      << text;

  // An extra key is ignored; the record answers as an object of 31 keys.
  input["note"] = "ignored";
  auto prepared = send("prepare_review_permanent_delete_action", {{"input", input}});
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(prepared.value.size(), 31u);
  // The planning commit and the finalization as arrays of their values in declared order.
  auto committed = send("record_review_permanent_delete_planning_commit",
                        {{"input", {"pd1", 0, prepared.value["impactDigest"], "epoch-1", "8"}}});
  // The array has the revision 0 of the prepared action in second place; the finalization after it
  // has to name 1.
  ASSERT_TRUE(committed.ok) << committed.value.dump();
  auto finalized = send("finalize_review_permanent_delete_metadata",
                        {{"input", {"pd1", 1, prepared.value["impactDigest"], "2026-04-01T00:00:00+00:00"}}});
  ASSERT_TRUE(finalized.ok) << finalized.value.dump();
  EXPECT_EQ(finalized.value["deletedBindingIds"], nlohmann::json({"b1"}));
  // The action is completed by now, but a digest of the wrong form is refused before the stored
  // outcome is answered.
  expect_error(send("finalize_review_permanent_delete_metadata",
                    {{"input", {"pd1", 1, "x", "2026-04-01T00:00:00+00:00"}}}),
               "review_permanent_delete_finalization_input_invalid");
  // A completed action is no longer pending. The command then succeeds with null and does not
  // report an error.
  auto pending = send("read_pending_review_permanent_delete_action", {{"reviewId", "r1"}});
  EXPECT_TRUE(pending.ok && pending.value.is_null()) << pending.value.dump();
}

// The log row's texts escape what they carry: a review id with a quotation mark.
TEST_F(PermanentDeleteTest, OperationLogTextsEscapeTheReviewId) {
  // The id itself has three characters: r, a quotation mark and 1. In the stored target a
  // backslash has to stand before the mark, or the text would not be valid JSON.
  const std::string review = "r\"1";
  // The delete id is the default sd1. It is still free because this test uses the base fixture,
  // which has not soft-deleted a review of its own. With no rows planted, the plan has no targets.
  soft_delete_review(review);
  auto a = pd_finalize(committed_action("pd1", review));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(row("operation_logs", "lifecycle_action_id='pd1'", {})["target"],
            R"({"entityId":"r\"1","entityType":"review","title":"[permanently deleted Review]"})");
}

}  // namespace
}  // namespace reviews_test

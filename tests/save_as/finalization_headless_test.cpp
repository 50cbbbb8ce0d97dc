// Finalization through marlune-headless on rows that the earlier save-as commands wrote: the road
// from presentation to a finalized operation, and a process that dies in window P, whose operation
// the next process contains without freezing the source.
#include "finalization_fixture.h"
#include "headless_road.h"

namespace save_as_test {
namespace {

using nlohmann::json;
using test_support::HeadlessSession;

// A failed expectation does not stop the test: the whole answer is logged, and a null json goes
// back to the caller. The second contains check is needed because reading a missing key of a const
// json with [] is undefined.
json ok_of(const json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.contains("ok") ? answer["ok"] : json();
}

json operation(HeadlessSession& app, const std::string& id) {
  return ok_of(app.call("readback_save_as_operation", {{"operationId", id}}));
}
json custody(HeadlessSession& app, const std::string& id) {
  return ok_of(app.call("readback_save_as_candidate_custody", {{"operationId", id}}));
}

// The operation is read immediately before the call, so the expectation matches the stored row
// whatever the earlier commands did to its revision. A test of a stale expectation therefore
// cannot go through this helper.
json transition(HeadlessSession& app, const std::string& id, const std::string& intent) {
  return ok_of(app.call("transition_save_as_operation", {{"input",
                                                          {{"operationId", id},
                                                           {"expected", expectation_of(operation(app, id))},
                                                           {"mutation", {{"intent", intent}}}}}}));
}

// One custody read supplies both the revision and the receipt id, so the two belong to the same
// state of the row.
json transfer(HeadlessSession& app, const std::string& id, const std::string& authority) {
  const json c = custody(app, id);
  return ok_of(app.call("transfer_save_as_candidate_custody", {{"input",
                                                                {{"operationId", id},
                                                                 {"expectedCustodyRevision", c["revision"]},
                                                                 {"receiptId", c["receiptId"]},
                                                                 {"nextAuthority", authority}}}}));
}

// A save-as taken by the commands from the guard to the presentation stage: the file written and
// confirmed, D2 committed, the candidate planned and activated under the activation authority.
void to_presentation(HeadlessSession& app, const std::string& id, const std::filesystem::path& target) {
  auto request = begin_save_as(app, id, target.string(), "# Copy\n\ntext\n");
  ok_of(app.call("save_as_create_new_with_readback", {{"input", request}}));
  // The expectation comes from a new read after the file was written, not from the request that
  // begin_save_as returned.
  auto d2 = app.call("atomic_commit_save_as_d2",
                     {{"input", {{"operationId", id}, {"expected", expectation_of(operation(app, id))}}}});
  // The ASSERT macros return from the enclosing function without a value, which is why this helper
  // returns void and hands its results on through the stored rows.
  ASSERT_EQ(ok_of(d2)["state"], "created");
  const json r3 = transition(app, id, "enter_r3_activation_pending");
  // Two revisions are in play from here on. Planning is checked against the operation's revision,
  // taken from the answer to the r3 transition, while the activation below is checked against the
  // custody's own revision, taken from the answer to the planning.
  const json planned = ok_of(app.call("plan_save_as_candidate_custody", {{"input",
                                                                          {{"operationId", id},
                                                                           {"expectedOperationRevision", r3["revision"]},
                                                                           {"candidateFileRefId", r3["targetFileRefId"]},
                                                                           {"runtimeConsumerId", "editor-1"}}}}));
  ok_of(app.call("record_save_as_candidate_activation", {{"input",
                                                          {{"operationId", id},
                                                           {"expectedCustodyRevision", planned["revision"]},
                                                           {"receiptId", planned["receiptId"]},
                                                           {"runtimeHandle", "handle-" + id},
                                                           {"runtimeGeneration", 1}}}}));
  ASSERT_EQ(transition(app, id, "enter_p4_presentation_pending")["stage"], "p4_presentation_pending");
}

// Walks one operation through each step in order: P4, request, claim, prepared, custody transfer,
// installed, finalize. Every answer replaces row, because the next input is built from the
// revision and tokens of the latest one.
TEST(FinalizationHeadless, FromPresentationToFinalizeOnRowsTheCommandsWrote) {
  auto home = fresh_dir("final-road");
  HeadlessSession app(home);
  const std::string id = "op-road";
  to_presentation(app, id, home / "copy.md");
  // The generation is asked of the same process that activated the candidate. P4 compares it with
  // the producer of the custody and refuses another one.
  const json generation = app.call("observe_save_as_process_generation")["ok"]["processGeneration"];
  transfer(app, id, "outputs_adapter");
  // Operation and custody are read only after the transfer to outputs_adapter, so the P4 input
  // describes the state that the transfer left behind.
  const json op = operation(app, id);
  const json p4 = {{"operationId", id},           {"expectedOperationRevision", op["revision"]},
                   {"receiptId", custody(app, id)["receiptId"]}, {"permitId", "permit-1"},
                   {"operationGeneration", 1},    {"processGeneration", generation},
                   {"terminalOutcomeId", "outcome-1"}, {"terminalOutcomeCode", "TERMINAL_SUCCESS"},
                   {"terminalOutcomeRevision", 1}};
  json row = ok_of(app.call("record_save_as_presentation_completed", {{"input", p4}}));
  ASSERT_EQ(row["finalizationState"], "presentation_completed");
  EXPECT_EQ(row["candidateFileRefId"], op["targetFileRefId"]);
  EXPECT_EQ(ok_of(app.call("record_save_as_presentation_completed", {{"input", p4}})), row);  // replay

  row = ok_of(app.call("issue_save_as_finalization_request", {{"input", request_input(row)}}));
  row = ok_of(app.call("claim_save_as_finalization", {{"input", claim_input(row)}}));
  // The decisions below must carry this token, so the test stops here if the claim produced none.
  ASSERT_TRUE(row["claimToken"].is_string()) << row.dump();
  row = ok_of(app.call("record_save_as_lifecycle_decision", {{"input", decision_input(row, receipt(row, "prepared"))}}));
  // Custody moves to outputs_lifecycle between the prepared and the installed decision. The row
  // from the prepared decision still serves as input afterwards, since custody counts its own
  // revisions.
  transfer(app, id, "outputs_lifecycle");
  row = ok_of(app.call("record_save_as_lifecycle_decision", {{"input", decision_input(row, receipt(row, "installed"))}}));
  // A decision for another operation's install is refused and changes nothing.
  auto foreign = app.call("finalize_save_as_operation",
                          {{"input", [&] { json in = finalize_input(row); in["provisionalInstallId"] = "other"; return in; }()}});
  EXPECT_EQ(foreign["err"], "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT");
  // The same row is used as for the refused call, so success here also shows that the refusal left
  // the revision alone.
  const json finalized = ok_of(app.call("finalize_save_as_operation", {{"input", finalize_input(row)}}));
  EXPECT_EQ(finalized["finalizationState"], "finalized");
  EXPECT_EQ(finalized["custodyAtFinalization"], "outputs_lifecycle");
  // The input still names the revision from before finalizing; as a replay it is answered with the
  // finalized row.
  EXPECT_EQ(ok_of(app.call("finalize_save_as_operation", {{"input", finalize_input(row)}})), finalized);

  // Finalizing also closes the operation itself: its stage and terminal time change without a
  // separate transition.
  const json done = operation(app, id);
  EXPECT_EQ(done["stage"], "completed");
  EXPECT_TRUE(done["terminalAt"].is_string());
  EXPECT_EQ(ok_of(app.call("readback_save_as_finalization", {{"operationId", id}})), finalized);
  EXPECT_EQ(ok_of(app.call("list_pending_save_as_finalizations", {{"limit", 10}})).size(), 0u);
  EXPECT_EQ(file_text(home / "copy.md"), "# Copy\n\ntext\n");
  // The process is ended, and its exit code checked, before the folder it works in is removed.
  EXPECT_EQ(app.finish(), 0);
  std::filesystem::remove_all(home);
}

// A process that dies between the candidate's activation and any presentation outcome leaves its
// operation in window P. The next process contains it, and a new save-as of the same source is
// admitted at once.
TEST(FinalizationHeadless, WindowPContainmentLeavesTheSourceFree) {
  auto home = fresh_dir("final-window-p");
  const std::string id = "op-window-p";
  // Kept outside the block because only the first process can be asked for it, while the
  // containment input needs it after that process is gone.
  std::string producer;
  {
    HeadlessSession first(home);
    producer = first.call("observe_save_as_process_generation")["ok"]["processGeneration"];
    to_presentation(first, id, home / "first.md");
    // No presentation outcome was recorded by now, so the operation sits at
    // p4_presentation_pending with an activated candidate and no finalization row.
    first.kill_now();
  }
  // The second process opens the same home folder and so finds the operation and custody that the
  // first one stored.
  HeadlessSession next(home);
  const json op = operation(next, id);
  const json held = custody(next, id);
  // The input restates the operation's identity and the custody's runtime binding, so that only
  // the exact state that was read is contained. For this operation the binding is the one
  // to_presentation recorded: handle-op-window-p, editor-1 and generation 1. The process
  // generation is that of the dead producer, not of the process now running.
  const json input = {{"operationId", id},
                      {"expectedOperationRevision", op["revision"]},
                      {"expectedCustodyRevision", held["revision"]},
                      {"receiptId", held["receiptId"]},
                      {"ownerType", op["ownerType"]},
                      {"ownerId", op["ownerId"]},
                      {"channel", op["channel"]},
                      {"sourceFileRefId", op["sourceFileRefId"]},
                      {"sourcePathIdentityKey", op["sourcePathIdentityKey"]},
                      {"targetFileRefId", op["targetFileRefId"]},
                      {"targetPathIdentityKey", op["targetPathIdentityKey"]},
                      {"expectedProcessGeneration", producer},
                      {"expectedRuntimeHandle", held["runtimeHandle"]},
                      {"expectedRuntimeConsumerId", held["runtimeConsumerId"]},
                      {"expectedRuntimeGeneration", held["runtimeGeneration"]}};

  // The answer is an ok even though the operation ends up blocked: containment succeeded, and
  // blockingCode gives the reason for the block.
  const json contained = ok_of(next.call("contain_pre_presentation_missing_binding_save_as", {{"input", input}}));
  // The source's own reference was never registered, so the source proof is incomplete.
  EXPECT_EQ(contained["blockingCode"], "SAVE_AS_SOURCE_SNAPSHOT_INVALID");
  EXPECT_EQ(contained["operation"]["stage"], "reconciliation_blocked");
  EXPECT_EQ(contained["custody"]["custodyState"], "process_generation_retired");
  EXPECT_TRUE(contained["custody"]["runtimeHandle"].is_null());
  // The input now holds old revisions and a runtime handle that the custody no longer has, yet the
  // repeat is recognized and answers the same result.
  EXPECT_EQ(ok_of(next.call("contain_pre_presentation_missing_binding_save_as", {{"input", input}})), contained);

  json created;
  // Only the answer to the begin command matters here, so it is taken through the last argument
  // and the returned request is dropped.
  begin_save_as(next, "op-after", (home / "second.md").string(), "# Again\n", &created);
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  EXPECT_EQ(created["ok"]["stage"], "pre_d1_claimed");
  // The equal path key proves that the new operation has the same source as the blocked one, which
  // was not released or completed in between.
  EXPECT_EQ(created["ok"]["sourcePathIdentityKey"], op["sourcePathIdentityKey"]);
  EXPECT_EQ(next.finish(), 0);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace save_as_test

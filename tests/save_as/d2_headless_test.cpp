// The D2 road through marlune-headless: a producer, a successor and a third process start one
// after another on one folder, as a crash and two restarts would leave it.
#include "save_as/d2_fixture.h"

#include "support/headless_session.h"

namespace d2_test {
namespace {

// Plays one save-as folder through three headless processes in turn, each seeing the rows and
// files the previous one left. The first commits its own operation and may not contain its own
// unknown one; the second, with another process generation, may contain but not commit; the third
// may list, dismiss and audit, but not confirm what the second contained. Rows are seeded straight
// into the database while the first session is open, and the fence tokens written by containment
// are read back from there, because later calls must present them.
class D2Headless : public D2Test {
 protected:
  // An operation of the process `generation` in `stage`, its target file written.
  void seed(const std::string& id, const std::string& stage, const std::string& generation) {
    auto row = operation_row(id, stage);
    row["producer_process_generation"] = generation;
    insert_operation(row);
    write_target(id);
  }
  // The generation is asked of the running session, so seeded rows can name a process that really
  // exists.
  static std::string generation_of(test_support::HeadlessSession& s) {
    return s.call("observe_save_as_process_generation")["ok"]["processGeneration"];
  }
};

TEST_F(D2Headless, ProducerSuccessorAndThirdProcessInTurn) {
  std::string producer_generation;
  {
    test_support::HeadlessSession p(root_);
    producer_generation = generation_of(p);
    // h1 stops one step before the commit, so the producer can still carry it out; h2 and h3 stand
    // for commits whose result was never learned.
    seed("h1", "d1_confirmed", producer_generation);
    seed("h2", "d2_commit_unknown", producer_generation);
    seed("h3", "d2_commit_unknown", producer_generation);
    auto committed = p.call("atomic_commit_save_as_d2", {{"input", {{"operationId", "h1"}, {"expected", expectation("h1")}}}});
    ASSERT_EQ(committed["ok"]["state"], "created") << committed.dump();
    // The same input a second time finds the commit already made and answers reconciled instead of
    // created.
    auto replay = p.call("atomic_commit_save_as_d2", {{"input", {{"operationId", "h1"}, {"expected", expectation("h1")}}}});
    EXPECT_EQ(replay["ok"]["state"], "reconciled");
    // Containment is meant for a process other than the producer, so the producer gets the stale
    // permit code for its own h2.
    auto own = p.call("contain_unknown_save_as_d2",
                      {{"input", {{"operationId", "h2"}, {"expected", expectation("h2")}, {"actionId", "contain:h2"}}}});
    EXPECT_EQ(own["err"]["code"], "D2_UNKNOWN_STALE_PERMIT");
    EXPECT_EQ(p.finish(), 0);
  }
  std::string token2, token3;
  {
    test_support::HeadlessSession s(root_);
    // Fatal on purpose: with equal generations every expectation below would test the wrong role.
    ASSERT_NE(generation_of(s), producer_generation);
    auto foreign = s.call("atomic_commit_save_as_d2", {{"input", {{"operationId", "h1"}, {"expected", expectation("h1")}}}});
    EXPECT_EQ(foreign["err"]["code"], "D2_UNKNOWN_STALE_PERMIT");
    for (const std::string id : {"h2", "h3"}) {
      auto contained = s.call("contain_unknown_save_as_d2",
                              {{"input", {{"operationId", id}, {"expected", expectation(id)}, {"actionId", "contain:" + id}}}});
      ASSERT_EQ(contained["ok"]["state"], "containment") << contained.dump();
    }
    // The tokens outlive this session because the third process has to present the one for h3.
    token2 = row_json("h2")["containmentFenceToken"];
    token3 = row_json("h3")["containmentFenceToken"];
    auto confirmed = s.call("confirm_contained_save_as_d2",
                            {{"input",
                              {{"operationId", "h2"},
                               {"expected", expectation("h2")},
                               {"containmentFenceToken", token2},
                               {"actionId", "confirm:h2:" + token2}}}});
    ASSERT_EQ(confirmed["ok"]["state"], "reconciled") << confirmed.dump();
    EXPECT_EQ(s.finish(), 0);
  }
  {
    test_support::HeadlessSession t(root_);
    auto stranger = t.call("confirm_contained_save_as_d2",
                           {{"input",
                             {{"operationId", "h3"},
                              {"expected", expectation("h3")},
                              {"containmentFenceToken", token3},
                              {"actionId", "confirm:h3:" + token3}}}});
    // The token is the right one, so the refusal rests on who contained h3, not on a wrong input.
    EXPECT_EQ(stranger["err"]["reason"], "confirm actor is not the durable containment owner");
    auto visible = t.call("list_visible_save_as_d2_containment", {{"limit", 250}});
    ASSERT_EQ(visible["ok"].size(), 1u);
    EXPECT_EQ(visible["ok"][0]["operationId"], "h3");
    // The row is read again here, since containment happened after seeding and the dismissal must
    // name the current revisions.
    const auto h3 = row_json("h3");
    auto dismissed = t.call("dismiss_contained_save_as_d2_notice",
                            {{"input",
                              {{"operationId", "h3"},
                               {"expectedOperationRevision", h3["revision"]},
                               {"expectedFenceRevision", h3["commitFenceRevision"]},
                               {"containmentFenceToken", token3},
                               {"actionId", "dismiss:h3:" + token3}}}});
    EXPECT_EQ(dismissed["ok"]["state"], "dismissed");
    EXPECT_EQ(t.call("list_visible_save_as_d2_containment", {{"limit", 250}})["ok"].size(), 0u);
    auto terminal = t.call("list_reconciled_terminal_save_as_d2_operations", {{"limit", 250}});
    // Only h2 went through containment and confirmation; h1, committed directly, is not in this
    // list.
    ASSERT_EQ(terminal["ok"].size(), 1u);
    EXPECT_EQ(terminal["ok"][0]["operationId"], "h2");
    // Removing the file after reconciliation gives the audit a physical loss to find.
    std::filesystem::remove(target_path("h2"));
    for (int i = 0; i < 2; ++i) {
      auto audit = t.call("audit_terminal_save_as_d2_integrity", {{"input", {{"operationId", "h2"}}}});
      EXPECT_EQ(audit["ok"]["incidentCode"], "D2_UNKNOWN_PHYSICAL_TARGET_MISSING");
    }
    EXPECT_EQ(t.finish(), 0);
  }
  // Two audits reported the missing target, yet one event is stored: repeating the audit must not
  // add another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM save_as_reconciliation_audit_events WHERE event_type="
                  "'post_reconciliation_physical_integrity_incident'"),
            1);
}

}  // namespace
}  // namespace d2_test

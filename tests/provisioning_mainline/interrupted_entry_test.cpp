// An entry made just before a crash, while its step was not yet observed: the next process may
// take it for the chain's own only when it is exactly what the plan makes; user content keeps it
// refused.
#include "db/provisioning/step_progress.h"
#include "mainline_fixture.h"

namespace provtest {
namespace {

// The test gives scope_ a new owner id for each case; move reads it for the evidence hash, so
// scope_ must already name the owner of the attempt passed in.
class InterruptedEntry : public Mainline {
 protected:
  // Moves step `index` of the earlier process's attempt through `moves` transitions (1: started,
  // 4: converged with the step's true evidence).
  void move(const std::string& id, std::size_t index, int moves, const std::string& observed) {
    // The double dereference relies on the read succeeding and finding a row, so the attempt must
    // still be active and hold its claim.
    auto plan = **dbp::read_provisioning_attempt_plan(conn_, id);
    auto claim = **dbp::read_provisioning_active_claim(conn_, id);
    auto row = (*dbp::list_provisioning_attempt_steps(conn_, id))[index];
    // The hash is made without a record id, and ObserveEffect below passes none either. That fits
    // the folder and manuscript steps at index 0 and 1, whose evidence is a path, but not the
    // steps that register records.
    auto hash = *pid::compute_mainline_step_evidence_hash(scope_, *pid::decode_step_kind(row.step_kind),
                                                          *pid::decode_step_scope(row.step_scope), observed,
                                                          std::nullopt);
    // The order is the one a step goes through, and the loop applies a prefix of it: 1 stops after
    // Start, with the effect unknown, 4 runs to Converge, and 0 leaves the step as begin planned
    // it.
    const dbp::StepProgressTransition all[] = {dbp::transition::Start{},
                                               dbp::transition::ObserveEffect{"created", hash, std::nullopt},
                                               dbp::transition::VerifyReadback{}, dbp::transition::Converge{}};
    for (int i = 0; i < moves; ++i) {
      dbp::StepProgressRequest request{id, plan.plan_id, row.step_id, claim.claim_id, claim.claim_owner_token,
                                       "2026-12-14T10:00:30.000Z", row.progress_revision};
      auto moved = dbp::record_provisioning_step_progress(conn_, request, std::nullopt, all[i]);
      ASSERT_TRUE(moved) << moved.error().code;
      // Each transition is requested against the step's current progress_revision, so the row has
      // to be replaced by the returned one before the next round.
      row = moved->step;
    }
  }
  pid::ProvisioningScope scope_ = experiment_scope();
};

TEST_F(InterruptedEntry, OnlyWhatThePlanMakesIsTakenUp) {
  // An unset manuscript_text means no manuscript is made, while an empty string means an empty
  // file is made. The two move counts are handed to move for steps 0 and 1.
  struct Case {
    std::string name;
    int directory_moves, manuscript_moves;
    std::optional<std::string> manuscript_text, stray_file;
    std::string expected;
  };
  // The last two cases differ from the middle two in what was recorded: with the folder step
  // converged, user text is blamed on the manuscript, but with no step started the same kind of
  // text makes the folder itself unknown.
  const std::vector<Case> cases = {
      {"empty folder, its step started", 1, 0, {}, {}, "ok"},
      {"folder with a stray file", 1, 0, {}, "notes.txt", "PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_DIRECTORY"},
      {"empty manuscript, its step started", 4, 1, "", {}, "ok"},
      {"manuscript with user text", 4, 1, "我的笔记", {}, "PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_MANUSCRIPT"},
      {"folder and manuscript made before finish recorded anything", 0, 0, "", {}, "ok"},
      {"user text before finish recorded anything", 0, 0, "text", {}, "PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_DIRECTORY"},
  };
  auto authority = lease(scope_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case on an owner of its own, so no chain of an earlier case explains anything.
    scope_.owner_id = "exp-f" + std::to_string(i);
    // Copies the exp-1 row under the new id, so that the owner exists before begin is called for
    // it.
    exec("INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
         "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
         "workspace_title_identity) SELECT '" + scope_.owner_id + "', project_id, experiment_name, machine_object, "
         "fault_type, sensor_config, data_path, result_summary, created_local_date, created_local_time, created_at, "
         "updated_at, workspace_title_identity FROM experiments WHERE id='exp-1'");
    (void)au::release_authority_lease(*registry_, "main", authority.token);
    // The lease requests name the owner id, so the token of the previous case does not cover this
    // owner; the old lease is released and a new one taken.
    authority = lease(scope_);
    auto earlier = pm::provisioning_mainline_begin(env("earlier-process"), begin_input(scope_, authority));
    ASSERT_TRUE(earlier) << earlier.error();
    const std::string id = (*earlier)["operationId"];
    // The entries are made directly, without any report to finish, which is the state a crash
    // leaves between making an entry and recording it.
    std::filesystem::create_directories(directory_of(scope_));
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next begin inspects it.
    if (c.manuscript_text) std::ofstream(manuscripts_of(scope_)[0].path) << *c.manuscript_text;
    if (c.stray_file) std::ofstream(directory_of(scope_) + "/" + *c.stray_file) << "x";
    move(id, 0, c.directory_moves, directory_of(scope_));
    move(id, 1, c.manuscript_moves, manuscripts_of(scope_)[0].path);

    // env() without an argument carries the fixture's own instance id, so this begin meets a claim
    // held by a different process.
    auto later = pm::provisioning_mainline_begin(env(), begin_input(scope_, authority));
    EXPECT_EQ(error_of(later), c.expected);
    if (c.expected == "ok") {
      EXPECT_EQ((*later)["intent"], "repair");
    } else {
      // A refusal must not settle or replace the earlier attempt.
      EXPECT_EQ((**dbp::read_provisioning_attempt(conn_, id)).operation_status, "active");
    }
    // Checked for accepted and refused cases alike: begin may take a manuscript over but never
    // rewrites it.
    if (c.manuscript_text) {
      std::ifstream in(manuscripts_of(scope_)[0].path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.manuscript_text);
    }
  }
}

}  // namespace
}  // namespace provtest

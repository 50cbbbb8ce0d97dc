// What finish records when the work is not complete: the terminal tuple for each outcome, with
// the progress committed before a failure kept.
#include <sys/stat.h>

#include "db/provisioning/step_progress.h"
#include "mainline_fixture.h"
#include "provisioning/mainline/verification.h"

namespace provtest {
namespace {

// Keeps one current attempt in begun_, id_ and reports_, ready to be finished. attempt and steps
// read whatever id_ names at that moment, so after begin_attempt they look at the new attempt and
// no longer at the old one.
class Outcome : public Mainline {
 protected:
  void SetUp() override {
    authority_ = lease(scope_);
    begin_attempt();
  }
  // Can be called again once the current attempt has ended without completing: begin then chains a
  // new one under the same lease. make_entries finds the entries of the earlier round and reuses
  // them.
  void begin_attempt() {
    auto begun = pm::provisioning_mainline_begin(env(), begin_input(scope_, authority_));
    ASSERT_TRUE(begun) << begun.error();
    begun_ = *begun;
    id_ = begun_["operationId"];
    make_entries(conn_, directory_of(scope_), manuscripts_of(scope_), scope_);
    reports_ = reports_for(begun_, scope_, directory_of(scope_), manuscripts_of(scope_));
  }
  pm::MainlineAnswer finish(std::vector<provisioning::MainlineObservedStepInput> reports, bool ready,
                            bool unknown = false, std::optional<std::string> cause = {}) {
    // reports_ stays untouched because the list is taken by value, so a test can finish twice with
    // different selections.
    auto in = finish_input(scope_, id_, std::move(reports), authority_, ready);
    in.effect_outcome_unknown = unknown;
    in.cause_code = std::move(cause);
    return pm::provisioning_mainline_finish(env(), in);
  }
  dbp::ProvisioningOperationAttempt attempt() { return **dbp::read_provisioning_attempt(conn_, id_); }
  std::vector<dbp::ProvisioningStepProgress> steps() { return *dbp::list_provisioning_attempt_steps(conn_, id_); }

  pid::ProvisioningScope scope_ = experiment_scope();
  provisioning::MainlineAuthorityInput authority_;
  nlohmann::ordered_json begun_;
  std::string id_;
  std::vector<provisioning::MainlineObservedStepInput> reports_;
};

TEST_F(Outcome, VerificationFailureKeepsEarlierProgressAndBecomesTheCause) {
  auto reports = reports_;
  // Well formed, 64 hex digits, but not the hash of this evidence, so the report is refused for
  // its content. The folder report before it is valid and is recorded first.
  reports[1].observed_identity_hash = std::string(64, 'f');  // the manuscript report
  auto answer = finish(reports, true);
  // A failed verification is an outcome to record, so the call itself succeeds and the cause is
  // read from the attempt.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["resumed"], false);
  auto a = attempt();
  EXPECT_EQ(a.operation_status, "terminal-partial");
  EXPECT_EQ(a.partial_kind, "physical-only");
  EXPECT_EQ(a.folder_effect, "created");
  EXPECT_EQ(a.original_cause_code, "PROVISIONING_MAINLINE_OBSERVED_IDENTITY_CONFLICT");
  EXPECT_EQ(a.result_classification, "retryable");
  EXPECT_EQ(a.final_verification_outcome, "not-passed");
  // make_entries wrote the binding row, so its id is found although no binding step was accepted.
  EXPECT_EQ(a.binding_id, "mb-primary-exp-1");
  EXPECT_EQ(steps()[0].boundary, "converged");
  // The report is refused before its step is started, so the boundary is still the planned one.
  EXPECT_EQ(steps()[1].boundary, "intended");

  // Settled: a repeated finish answers it unchanged, whatever it reports.
  auto repeat = finish(reports_, true);
  // All reports are valid this time, yet the recorded result stands; only "resumed" tells the two
  // answers apart.
  ASSERT_TRUE(repeat);
  EXPECT_EQ((*repeat)["operationStatus"], "terminal-partial");
  EXPECT_EQ((*repeat)["resumed"], true);
}

TEST_F(Outcome, StepLeftStartedMakesTheFailureNeedRepair) {
  // An earlier finish of this process committed Start and stopped there.
  auto plan = **dbp::read_provisioning_attempt_plan(conn_, id_);
  auto claim = **dbp::read_provisioning_active_claim(conn_, id_);
  auto row = steps()[0];
  dbp::StepProgressRequest request{id_, plan.plan_id, row.step_id, claim.claim_id, claim.claim_owner_token,
                                   "2026-12-14T10:00:30.000Z", row.progress_revision};
  // Only Start is committed, so the record says the folder may or may not have been made.
  ASSERT_TRUE(dbp::record_provisioning_step_progress(conn_, request, std::nullopt, dbp::transition::Start{}));

  auto reports = reports_;
  reports.erase(reports.begin());                      // the folder is not reported again
  // After the erase, index 0 is the manuscript report.
  reports[0].effect_outcome = "unobserved";            // and the manuscript report is refused
  ASSERT_TRUE(finish(reports, true));
  auto a = attempt();
  // No step has converged, so this is a failure and not a partial result. The cause is the refused
  // report, but the step left started turns the classification from retryable to repair-required,
  // and the next begin follows it.
  EXPECT_EQ(a.operation_status, "terminal-failed");
  EXPECT_EQ(a.original_cause_code, "PROVISIONING_MAINLINE_EFFECT_INVALID");
  EXPECT_EQ(a.result_classification, "repair-required");
  EXPECT_EQ(a.next_action, "repair");

  auto next = pm::provisioning_mainline_begin(env(), begin_input(scope_, authority_));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["intent"], "repair");
}

TEST_F(Outcome, TupleOfEachOutcome) {
  struct Case {
    std::string name;
    // How many reports are sent, counted from the front of reports_: 2 sends folder and
    // manuscript, 7 sends all of them.
    std::size_t reported;
    bool ready, unknown;
    std::optional<std::string> cause;
    std::string status, classification, action, verification;
    std::optional<std::string> partial_kind, cause_code, binding_id;
    std::string binding_effect;
  };
  // The order matters, since each attempt follows on the one before it. The unknown outcome comes
  // last because it keeps its claim, while the others release theirs. A cause given by the caller
  // is recorded as it is; without one, finish supplies its own.
  const std::vector<Case> cases = {
      {"ready without all steps", 0, true, false, {}, "terminal-partial", "retryable", "retry", "not-passed",
       "binding-written-not-verified", "PROVISIONING_MAINLINE_READY_EVIDENCE_INCOMPLETE", {}, "updated"},
      {"not ready after all steps", 7, false, false, {}, "terminal-partial", "retryable", "retry", "not-run",
       "binding-written-not-verified", "PROVISIONING_MAINLINE_PARTIAL", "mb-primary-exp-1", "updated"},
      {"not ready, nothing done", 0, false, false, "USER_CANCELLED", "terminal-failed", "retryable", "retry",
       "not-run", {}, "USER_CANCELLED", "mb-primary-exp-1", "none"},
      {"effect unknown", 2, true, true, {}, "terminal-recovery-required", "provisioning-recovery-required", "recover",
       "not-verified", "physical-only", "PROVISIONING_MAINLINE_EFFECT_OUTCOME_UNKNOWN", "mb-primary-exp-1",
       "updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the attempt that SetUp began; compared by address to find out whether
    // this is the first.
    if (&c != &cases.front()) begin_attempt();  // the attempt the previous case's end chained
    std::vector<provisioning::MainlineObservedStepInput> reports(reports_.begin(), reports_.begin() + c.reported);
    auto answer = finish(reports, c.ready, c.unknown, c.cause);
    ASSERT_TRUE(answer) << answer.error();
    auto a = attempt();
    EXPECT_EQ(a.operation_status, c.status);
    EXPECT_EQ(a.result_classification, c.classification);
    EXPECT_EQ(a.next_action, c.action);
    EXPECT_EQ(a.final_verification_outcome, c.verification);
    EXPECT_EQ(a.partial_kind, c.partial_kind);
    EXPECT_EQ(a.original_cause_code, c.cause_code);
    EXPECT_EQ(a.binding_id, c.binding_id);
    EXPECT_EQ(a.binding_effect, c.binding_effect);
    EXPECT_EQ(a.inspector_version, "vx12-a3-mainline-v1");
    // A recovery-required attempt still holds the scope; the other endings free it for the next
    // begin.
    EXPECT_EQ(count("manuscript_provisioning_active_claims"), c.unknown ? 1 : 0);
  }
}

// Unlike a refused report, these conditions stop finish before it records anything, so one attempt
// serves all cases and is inspected once at the end.
TEST_F(Outcome, FinishRefusalsLeaveTheAttemptActive) {
  struct Case {
    std::string name, expected;
    std::function<void(provisioning::MainlineFinishInput&, pm::MainlineEnvironment&)> change;
  };
  // Each change breaks one thing in an otherwise valid finish. The placement case stays inside the
  // right folder and renames only the manuscript, which is enough to change the placement hash.
  const std::vector<Case> cases = {
      {"unknown operation", "PROVISIONING_MAINLINE_PLAN_MISSING", [](auto& in, auto&) { in.operation_id = "prov-x"; }},
      {"another process", "PROVISIONING_MAINLINE_ACTIVE_CLAIM_CONFLICT",
       [](auto&, auto& e) { e.context.process_instance_id = "later-process"; }},
      {"other placement", "PROVISIONING_MAINLINE_PLACEMENT_HASH_CONFLICT",
       [](auto& in, auto&) { in.expected_manuscript_paths[0].path = in.expected_directory_path + "/other.md"; }},
      {"stale token", "AUTHORITY_LEASE_STALE", [](auto& in, auto&) { in.authority.token = "x"; }},
      {"no provider", "RuntimeDatabaseProviderFailed", [](auto&, auto& e) { e.open_connection = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one change cannot carry over into the next.
    auto in = finish_input(scope_, id_, reports_, authority_);
    auto e = env();
    c.change(in, e);
    EXPECT_EQ(error_of(pm::provisioning_mainline_finish(e, in)), c.expected);
  }
  EXPECT_EQ(attempt().operation_status, "active");
  for (const auto& s : steps()) EXPECT_EQ(s.boundary, "intended");
}

TEST_F(Outcome, ConvergedStepRepeatsOnlyWithTheSameEvidence) {
  auto other = reports_[0];
  other.resource_record_id = "fr-folder-exp-1";
  // The hash is computed again with the record id included, so the report is consistent in itself.
  // Only the comparison with the evidence already stored for the step can refuse it.
  other.observed_identity_hash = *pid::compute_mainline_step_evidence_hash(
      scope_, pid::StepKind::ensure_directory, pid::StepScope::primary, directory_of(scope_), other.resource_record_id);
  ASSERT_TRUE(finish({reports_[0], reports_[0], other}, false));
  // The second report of the folder was accepted without a write; the third carried other facts.
  EXPECT_EQ(attempt().original_cause_code, "PROVISIONING_MAINLINE_STEP_EVIDENCE_CONFLICT");
  // The four transitions of the first report, Start, ObserveEffect, VerifyReadback and Converge,
  // account for revision 4; a write for the repeated report would have raised it.
  EXPECT_EQ(steps()[0].progress_revision, 4);
}

TEST_F(Outcome, EachRefusedReportBecomesTheRecordedCause) {
  using Reports = std::vector<provisioning::MainlineObservedStepInput>;
  // Makes the hash match the altered report, so that the check a case is about refuses it and not
  // the hash comparison.
  auto evidence = [&](pid::StepKind kind, pid::StepScope step_scope, const std::string& observed,
                      const std::optional<std::string>& record) {
    return *pid::compute_mainline_step_evidence_hash(scope_, kind, step_scope, observed, record);
  };
  // The link leads to the right folder, so following it would find the expected directory; the
  // read-back has to notice the link itself.
  const std::string link = root_ + "/linked";
  std::filesystem::create_directory_symlink(directory_of(scope_), link);
  struct Case {
    std::string name, cause;
    std::function<void(Reports&)> change;
  };
  // Two cases change a record id without a new hash and still expect the record error, so the
  // record is looked at before the hash is compared. The upper-case hash has the same value in hex
  // and is refused because the comparison is by exact text.
  const std::vector<Case> cases = {
      {"folder read back through a link", "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT",
       [&](Reports& r) {
         r[0].readback_path = link;
         r[0].observed_identity_hash = evidence(pid::StepKind::ensure_directory, pid::StepScope::primary, link, {});
       }},
      {"manuscript read back as the folder", "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT",
       [&](Reports& r) {
         r[1].readback_path = directory_of(scope_);
         r[1].observed_identity_hash =
             evidence(pid::StepKind::ensure_manuscript, pid::StepScope::primary, directory_of(scope_), {});
       }},
      {"manuscript reference naming the folder's", "PROVISIONING_MAINLINE_FILE_REF_IDENTITY_CONFLICT",
       [&](Reports& r) {
         r[3].resource_record_id = "fr-folder-exp-1";
         r[3].observed_identity_hash = evidence(pid::StepKind::register_manuscript_fileref, pid::StepScope::primary,
                                                directory_of(scope_), r[3].resource_record_id);
       }},
      {"unknown reference", "PROVISIONING_MAINLINE_FILE_REF_MISSING",
       [&](Reports& r) { r[2].resource_record_id = "fr-nowhere"; }},
      {"binding without its id", "PROVISIONING_MAINLINE_BINDING_ID_MISSING",
       [&](Reports& r) { r[4].resource_record_id.reset(); }},
      {"effect word in another case", "enum-decode-invalid", [&](Reports& r) { r[0].effect_outcome = "Created"; }},
      {"step kind in another case", "enum-decode-invalid", [&](Reports& r) { r[0].step_kind = "Ensure-directory"; }},
      {"upper-case hash", "PROVISIONING_MAINLINE_OBSERVED_IDENTITY_CONFLICT",
       [&](Reports& r) {
         for (auto& ch : r[0].observed_identity_hash) ch = static_cast<char>(std::toupper(ch));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused report settles its attempt, so the next case needs a new one.
    if (&c != &cases.front()) begin_attempt();
    auto reports = reports_;
    c.change(reports);
    ASSERT_TRUE(finish(reports, true));
    EXPECT_EQ(attempt().original_cause_code, c.cause);
    // Ready was claimed in each case, so verification did run and failed, as opposed to "not-run"
    // for a finish that is not ready.
    EXPECT_EQ(attempt().final_verification_outcome, "not-passed");
  }
}

// Only a regular file is a file: a FIFO where a manuscript should be is a conflict, in the
// inspection and in the read-back alike.
TEST(MainlinePhysicalEntry, OnlyARegularFileIsAFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("mainline-entry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "m.md").string(), file = (dir / "f.md").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "";
  const std::string conflict = "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT";
  // A FIFO is neither kind, so asking for a folder must fail like asking for a file. Nothing ever
  // writes to it, so code that opened it for reading in blocking mode would hang here.
  for (auto kind : {pm::EntryKind::file, pm::EntryKind::folder}) {
    EXPECT_EQ(pm::probe_mainline_physical_entry(fifo, kind).error(), conflict);
    EXPECT_EQ(pm::read_back_physical_entry(fifo, kind).error(), conflict);
  }
  // The control case: an empty regular file passes both functions. The probe answers with a truth
  // value inside its result, hence the dereference, while the read-back only has to succeed.
  EXPECT_TRUE(*pm::probe_mainline_physical_entry(file, pm::EntryKind::file));
  EXPECT_TRUE(pm::read_back_physical_entry(file, pm::EntryKind::file).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace provtest

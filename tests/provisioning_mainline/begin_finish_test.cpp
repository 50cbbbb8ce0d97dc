// Begin and finish on a real database and disk: the whole road to completion, the answers for
// each leaf state, and the refusals that must leave everything unchanged.
#include <sys/stat.h>

#include "mainline_fixture.h"

namespace provtest {
namespace {

using nlohmann::ordered_json;

TEST_F(Mainline, ExperimentCompletesOnceAndThenAnswersUnchanged) {
  auto s = experiment_scope();
  auto authority = lease(s);
  auto first = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["resumed"], false);
  EXPECT_EQ((*first)["operationStatus"], "active");
  EXPECT_EQ((*first)["rootOperationId"], (*first)["operationId"]);
  EXPECT_EQ((*first)["resultClassification"], nullptr);
  EXPECT_EQ((*first)["steps"].size(), 7u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"operationId", "rootOperationId", "intent", "operationStatus",
                                            "resultClassification", "nextAction", "ready", "resumed",
                                            "canonicalResourceIdentityHash", "canonicalPlacementIdentityHash",
                                            "steps"}));

  auto again = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["operationId"], (*first)["operationId"]);
  EXPECT_EQ((*again)["resumed"], true);

  make_entries(conn_, directory_of(s), manuscripts_of(s), s);
  auto reports = reports_for(*first, s, directory_of(s), manuscripts_of(s));
  auto finished = pm::provisioning_mainline_finish(env(), finish_input(s, (*first)["operationId"], reports, authority));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ((*finished)["operationStatus"], "terminal-completed");
  EXPECT_EQ((*finished)["ready"], true);
  EXPECT_EQ((*finished)["resumed"], false);
  for (const auto& step : (*finished)["steps"]) EXPECT_EQ(step["boundary"], "converged");
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 0);
  EXPECT_EQ(count("manuscript_provisioning_audit_outbox"), 1);

  auto rows = provisioning_rows();
  auto repeat = pm::provisioning_mainline_finish(env(), finish_input(s, (*first)["operationId"], reports, authority));
  ASSERT_TRUE(repeat) << repeat.error();
  (*finished)["resumed"] = true;
  EXPECT_EQ(*repeat, *finished);
  auto completed = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(*completed, *finished);
  EXPECT_EQ(provisioning_rows(), rows);

  // A manuscript removed since: the completed attempt is no longer ready.
  std::filesystem::remove(manuscripts_of(s)[0].path);
  EXPECT_EQ(error_of(pm::provisioning_mainline_finish(env(), finish_input(s, (*first)["operationId"], reports, authority))),
            "PROVISIONING_MAINLINE_PHYSICAL_MANUSCRIPT_MISSING");
}

TEST_F(Mainline, LiteratureAggregateCompletesBothChildProjections) {
  auto s = aggregate_scope();
  auto done = provision(s, lease(s));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["operationStatus"], "terminal-completed");
  auto statement = conn_.prepare(
      "SELECT manuscript_channel, child_summary_status FROM manuscript_provisioning_literature_child_states "
      "ORDER BY manuscript_channel");
  ASSERT_TRUE(statement);
  std::vector<std::string> children;
  while (statement->step().value_or(false))
    children.push_back(statement->column_text(0) + "=" + statement->column_text(1));
  EXPECT_EQ(children, (std::vector<std::string>{"dedicated_notes=terminal-completed", "literature_outline=terminal-completed"}));
}

TEST_F(Mainline, BeginRefusalsWriteNothing) {
  auto s = experiment_scope();
  auto authority = lease(s);
  struct Case {
    std::string name, expected;
    std::function<void(provisioning::MainlineBeginInput&, pm::MainlineEnvironment&)> change;
  };
  const std::vector<Case> cases = {
      {"foreign token", "AUTHORITY_LEASE_STALE", [](auto& in, auto&) { in.authority.token = "nope"; }},
      {"other window", "AUTHORITY_LEASE_NOT_OWNED", [](auto&, auto& e) { e.window = "settings"; }},
      {"upper-case hash", "PROVISIONING_MAINLINE_IDENTITY_INVALID",
       [](auto& in, auto&) {
         for (auto& ch : in.canonical_placement_identity_hash) ch = static_cast<char>(std::toupper(ch));
       }},
      {"owner id of spaces", "PROVISIONING_MAINLINE_IDENTITY_INVALID", [](auto& in, auto&) { in.owner_id = "  "; }},
      {"capital owner type", "enum-decode-invalid", [](auto& in, auto&) { in.owner_type = "Experiment"; }},
      {"relative directory", "PROVISIONING_MAINLINE_PATH_INVALID",
       [](auto& in, auto&) { in.expected_directory_path = "root/exp-1"; }},
      {"windows directory", "PROVISIONING_MAINLINE_PATH_INVALID",
       [](auto& in, auto&) { in.expected_directory_path = "C:\\Root\\exp-1"; }},
      {"manuscript one folder deeper", "PROVISIONING_MAINLINE_PATH_IDENTITY_CONFLICT",
       [](auto& in, auto&) { in.expected_manuscript_paths[0].path = in.expected_directory_path + "/x/primary.md"; }},
      {"other letter case is another folder", "PROVISIONING_MAINLINE_PLACEMENT_HASH_CONFLICT",
       [](auto& in, auto&) { in.expected_directory_path += "X"; in.expected_manuscript_paths[0].path = in.expected_directory_path + "/primary.md"; }},
      {"no provider", "RuntimeDatabaseProviderFailed", [](auto&, auto& e) { e.open_connection = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = begin_input(s, authority);
    auto e = env();
    c.change(in, e);
    EXPECT_EQ(error_of(pm::provisioning_mainline_begin(e, in)), c.expected);
  }
  EXPECT_EQ(provisioning_rows(), 0);
}

TEST_F(Mainline, AuthorityScopeMustCoverTheOwnerExactly) {
  using K = au::AuthorityKeyKind;
  using M = au::AuthorityLeaseMode;
  auto s = experiment_scope();
  struct Case {
    std::string name;
    std::vector<au::AuthorityLeaseRequest> requests;
  };
  const std::vector<Case> cases = {
      {"write on the owner", {{{K::managed_root, {}}, M::read}, {{K::owner, {"experiment", "exp-1"}}, M::write},
                              {{K::channel_scope, {"experiment", "exp-1", "primary"}}, M::write}}},
      {"no managed root", {{{K::owner, {"experiment", "exp-1"}}, M::read},
                           {{K::channel_scope, {"experiment", "exp-1", "primary"}}, M::write}}},
      {"extra channel", {{{K::managed_root, {}}, M::read}, {{K::owner, {"experiment", "exp-1"}}, M::read},
                         {{K::channel_scope, {"experiment", "exp-1", "primary"}}, M::write},
                         {{K::channel_scope, {"experiment", "exp-1", "dedicated_notes"}}, M::write}}},
      {"another owner", {{{K::managed_root, {}}, M::read}, {{K::owner, {"experiment", "exp-2"}}, M::read},
                         {{K::channel_scope, {"experiment", "exp-2", "primary"}}, M::write}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto token = au::acquire_authority_lease(*registry_, "main", "req-" + std::to_string(i), cases[i].requests);
    ASSERT_TRUE(token);
    auto in = begin_input(s, {token->token, cases[i].requests});
    EXPECT_EQ(error_of(pm::provisioning_mainline_begin(env(), in)), "PROVISIONING_MAINLINE_AUTHORITY_SCOPE_CONFLICT");
    au::release_authority_lease(*registry_, "main", token->token);
  }
}

TEST_F(Mainline, CustodyRefusesWhatNothingAccountsFor) {
  auto s = experiment_scope();
  auto authority = lease(s);
  const auto dir = directory_of(s);
  const auto manuscript = manuscripts_of(s)[0].path;
  struct Case {
    std::string name, expected;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"unknown folder", "PROVISIONING_MAINLINE_UNKNOWN_PHYSICAL_DIRECTORY",
       [&] { std::filesystem::create_directories(dir); }},
      {"folder is a link", "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT",
       [&] { std::filesystem::create_directory_symlink(root_, dir); }},
      {"file in the folder's place", "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT",
       [&] { std::ofstream(dir) << "x"; }},
      {"manuscript is a link", "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT",
       [&] {
         std::filesystem::create_directories(dir);
         std::filesystem::create_symlink("/etc/hostname", manuscript);
       }},
      {"manuscript is a folder", "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT",
       [&] { std::filesystem::create_directories(manuscript); }},
      {"FIFO manuscript", "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT",
       [&] {
         std::filesystem::create_directories(dir);
         ASSERT_EQ(::mkfifo(manuscript.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(error_of(pm::provisioning_mainline_begin(env(), begin_input(s, authority))), c.expected);
    EXPECT_EQ(provisioning_rows(), 0);
    std::filesystem::remove_all(dir);
    if (std::filesystem::is_symlink(dir)) std::filesystem::remove(dir);
  }
}

// Ends the scope's active attempt with the given tuple, as an earlier finish would have.
void end_attempt(db::Connection& conn, const std::string& operation_id, std::string phase, std::string status,
                 std::string classification, std::string action, std::optional<std::string> partial = {}) {
  auto attempt = **dbp::read_provisioning_attempt(conn, operation_id);
  auto claim = **dbp::read_provisioning_active_claim(conn, operation_id);
  dbp::ProvisioningTerminalRequest r;
  r.operation_id = operation_id;
  r.claim_id = claim.claim_id;
  r.claim_owner_token = claim.claim_owner_token;
  r.expected_phase = attempt.phase;
  r.expected_revision = attempt.revision;
  r.expected_claim_revision = claim.claim_revision;
  r.phase = std::move(phase);
  r.operation_status = std::move(status);
  r.result_classification = std::move(classification);
  r.next_action = std::move(action);
  r.partial_kind = std::move(partial);
  r.terminal_at = "2026-12-14T10:05:00.000Z";
  auto done = r.operation_status == "terminal-recovery-required" ? dbp::record_provisioning_recovery_terminal(conn, r)
                                                    : dbp::record_provisioning_attempt_terminal(conn, r);
  ASSERT_TRUE(done) << done.error().code;
}

TEST_F(Mainline, SettledLeafDecidesWhatBeginDoes) {
  auto s = experiment_scope();
  auto authority = lease(s);
  auto root = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(root) << root.error();
  const std::string root_id = (*root)["operationId"];

  end_attempt(conn_, root_id, "failed", "terminal-failed", "retryable", "retry");
  auto retry = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_NE((*retry)["operationId"], root_id);
  EXPECT_EQ((*retry)["rootOperationId"], root_id);
  EXPECT_EQ((*retry)["intent"], "retry");
  EXPECT_EQ((*retry)["resumed"], true);

  // Identity against the stored plan is checked whatever the leaf's state.
  auto with_parent = begin_input(s, authority);
  with_parent.parent_shared_identity_hash = std::string(64, 'c');
  EXPECT_EQ(error_of(pm::provisioning_mainline_begin(env(), with_parent)), "PROVISIONING_MAINLINE_IDENTITY_CONFLICT");

  end_attempt(conn_, (*retry)["operationId"], "partial", "terminal-partial", "repair-required", "repair",
              "physical-only");
  auto repair = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(repair) << repair.error();
  EXPECT_EQ((*repair)["intent"], "repair");
  EXPECT_EQ((*repair)["rootOperationId"], root_id);

  // A recovery-required leaf keeps its claim; a repair chained after it releases that claim.
  end_attempt(conn_, (*repair)["operationId"], "failed", "terminal-recovery-required",
              "provisioning-recovery-required", "recover", "physical-only");
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 1);
  auto after_recovery = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(after_recovery) << after_recovery.error();
  EXPECT_EQ((*after_recovery)["intent"], "repair");
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 1);
  EXPECT_EQ(conn_.query_int("SELECT COUNT(*) FROM manuscript_provisioning_active_claims WHERE operation_id=?1",
                            {(*after_recovery)["operationId"].get<std::string>()})
                .value_or(-1),
            1);

  // The repair attempt, resumed by this process, completes.
  auto done = provision(s, authority);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["operationStatus"], "terminal-completed");
}

TEST_F(Mainline, StoppedLeafBlocksContinuation) {
  auto s = experiment_scope();
  auto authority = lease(s);
  auto root = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(root);
  // The repository writes no blocked tuple; plant one as another writer could leave it.
  end_attempt(conn_, (*root)["operationId"], "failed", "terminal-failed", "retryable", "retry");
  ASSERT_TRUE(conn_.execute("UPDATE manuscript_provisioning_operation_attempts SET operation_status='terminal-blocked', "
                            "phase='blocked', result_classification='blocked', next_action='stop'"));
  EXPECT_EQ(error_of(pm::provisioning_mainline_begin(env(), begin_input(s, authority))),
            "PROVISIONING_MAINLINE_CONTINUATION_BLOCKED");
}

TEST_F(Mainline, AttemptOfAnEndedProcessIsEndedForRepairAndContinued) {
  auto s = experiment_scope();
  auto authority = lease(s);
  auto earlier = pm::provisioning_mainline_begin(env("earlier-process"), begin_input(s, authority));
  ASSERT_TRUE(earlier) << earlier.error();
  const std::string earlier_id = (*earlier)["operationId"];
  make_entries(conn_, directory_of(s), manuscripts_of(s), s);
  EXPECT_EQ(error_of(pm::provisioning_mainline_finish(
                env(), finish_input(s, earlier_id, reports_for(*earlier, s, directory_of(s), manuscripts_of(s)),
                                    authority))),
            "PROVISIONING_MAINLINE_ACTIVE_CLAIM_CONFLICT");

  auto continued = pm::provisioning_mainline_begin(env(), begin_input(s, authority));
  ASSERT_TRUE(continued) << continued.error();
  EXPECT_EQ((*continued)["intent"], "repair");
  EXPECT_EQ((*continued)["rootOperationId"], earlier_id);
  auto ended = **dbp::read_provisioning_attempt(conn_, earlier_id);
  EXPECT_EQ(ended.operation_status, "terminal-failed");
  EXPECT_EQ(ended.result_classification, "repair-required");
  EXPECT_EQ(ended.next_action, "repair");
  EXPECT_EQ(ended.original_cause_code, "PROVISIONING_MAINLINE_ACTIVE_CLAIM_CONFLICT");
  EXPECT_EQ(ended.final_verification_outcome, "not-run");
  EXPECT_EQ(ended.binding_id, "mb-primary-exp-1");

  auto reports = reports_for(*continued, s, directory_of(s), manuscripts_of(s), "reused");
  auto done = pm::provisioning_mainline_finish(env(), finish_input(s, (*continued)["operationId"], reports, authority));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["operationStatus"], "terminal-completed");
}

}  // namespace
}  // namespace provtest

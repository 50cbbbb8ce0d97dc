// Creating a root provisioning attempt: the whole record or nothing.
#include <fstream>

#include <nlohmann/json.hpp>

#include "db/managed_root_setting.h"
#include "db/provisioning/precondition.h"
#include "db/provisioning/repository.h"
#include "db_fixture.h"

namespace provtest {
namespace {

// Checks the returned record against the request and the context, then that a second call with the
// same request is refused and not answered with the first attempt.
TEST_F(ProvisioningDb, ExperimentRootAttemptIsWrittenWhole) {
  auto request = request_for(experiment_scope());
  auto made = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->attempt.operation_id, request.operation_id);
  EXPECT_EQ(made->attempt.phase, "preflight");
  EXPECT_EQ(made->attempt.operation_status, "active");
  // The claim belongs to the process that made it, through the instance id in the context, and not
  // to anything in the request.
  EXPECT_EQ(made->claim.claim_owner_token, context_.process_instance_id);
  EXPECT_EQ(made->claim.last_heartbeat_at, "1765700000123");  // epoch-ms digits
  // The two times of the claim differ in form: progress repeats the created_at text of the
  // request, while the heartbeat is a string of digits.
  EXPECT_EQ(made->claim.last_progress_at, request.created_at);
  EXPECT_TRUE(made->claim.claim_id.starts_with("claim-"));
  EXPECT_EQ(made->plan.plan_template_kind, "experiment-primary");
  EXPECT_EQ(made->plan.planner_version, "vx12-a3-mainline-v1");
  // This has to stop the test on a mismatch, because the loop below indexes seven steps without
  // looking at the size again.
  ASSERT_EQ(made->steps.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(made->steps[i].step_ordinal, static_cast<std::int64_t>(i));
    EXPECT_EQ(made->steps[i].boundary, "intended");
  }
  // An experiment has no literature channels, so its attempt must leave this table empty.
  EXPECT_EQ(count("manuscript_provisioning_literature_child_states"), 0);
  // Autocommit again, and the same scope is now claimed.
  EXPECT_NE(sqlite3_get_autocommit(conn_.handle()), 0);
  // The transaction of the first call is closed, so the refusal comes from the stored claim and
  // not from a lock. The count after it shows that no second attempt row was added.
  auto again = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request);
  EXPECT_EQ(error_or(again, std::string()), "active-claim-conflict");
  EXPECT_EQ(count("manuscript_provisioning_operation_attempts"), 1);
}

// The plan and step ids have to follow from the request, so that the same request gives them
// again, while the claim id must be new for each claim.
TEST_F(ProvisioningDb, SameRequestGivesSameIdentitiesButANewClaim) {
  auto request = request_for(experiment_scope());
  auto first = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request);
  ASSERT_TRUE(first);
  // Steps and claim id are copied out here to be compared after the rows have been deleted.
  auto first_steps = first->steps;
  auto first_claim = first->claim.claim_id;
  // Start afresh on a new database file with the same owner rows.
  exec("DELETE FROM manuscript_provisioning_step_progress; DELETE FROM manuscript_provisioning_step_plans; "
       "DELETE FROM manuscript_provisioning_active_claims; DELETE FROM manuscript_provisioning_operation_attempts;");
  // This runs on the same connection. Deleting the claim row is what frees the scope; otherwise
  // the call would end in active-claim-conflict, as the test above shows.
  auto second = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->plan.plan_id, first->plan.plan_id);
  EXPECT_EQ(second->plan.plan_identity_fingerprint, first->plan.plan_identity_fingerprint);
  // Index 6 is the last of the seven steps of an experiment plan.
  EXPECT_EQ(second->steps[6].step_id, first_steps[6].step_id);
  EXPECT_NE(second->claim.claim_id, first_claim);
}

// An aggregate covers both channels of a literature at once, so it has eleven steps where an
// experiment has seven, and one state row for each channel.
TEST_F(ProvisioningDb, LiteratureAggregateWritesElevenStepsAndBothProjections) {
  auto made =
      dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(aggregate_scope(), "literature-aggregate-v1"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->steps.size(), 11u);
  EXPECT_EQ(made->plan.plan_template_kind, "literature-aggregate");
  // The query counts only rows that hold every expected starting value, so a wrong value in one of
  // them lowers the count below 2. A failed query gives -1 and cannot pass by accident.
  auto rows = conn_.query_int(
      "SELECT COUNT(*) FROM manuscript_provisioning_literature_child_states WHERE child_summary_status='assigned' AND "
      "default_readiness='not-verified' AND final_verification_outcome='not-run' AND revision=0 AND "
      "manuscript_channel IN ('literature_outline','dedicated_notes')");
  EXPECT_EQ(rows.value_or(-1), 2);
  // A channel attempt of the same literature is blocked by the aggregate's claim.
  pid::ProvisioningScope outline{"lit-7", pid::ScopeKind::channel, pid::ManuscriptChannel::literature_outline,
                                 pid::OwnerType::literature};
  // The descriptor fits the channel scope, so the request is valid in itself and only the claim
  // already held stands in its way.
  auto blocked = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(outline, "literature-channel-v1"));
  EXPECT_EQ(error_or(blocked, std::string()), "active-claim-conflict");
}

// Each row breaks a valid request in one way. The last one is well formed and fails only when the
// owner is looked up in the database, which is why its code is of another kind.
TEST_F(ProvisioningDb, RefusalsTouchNothing) {
  struct Case {
    std::string name;
    // The change is applied to a request that is valid until then, so the code that comes back
    // belongs to this one change.
    std::function<void(dbp::MainlineRootInitializationRequest&)> change;
    std::string code;
  };
  // The created_at row with "+00:00" names a valid UTC time, but the text must end in "Z". An
  // upper-case hash digit is refused too instead of being folded to lower case.
  const Case cases[] = {
      {"owner id with a space", [](auto& r) { r.scope.owner_id = "exp 1"; }, "PROVISIONING_MAINLINE_SCOPE_CONFLICT"},
      {"operation id of 129 bytes", [](auto& r) { r.operation_id = std::string(129, 'a'); },
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"created_at without Z", [](auto& r) { r.created_at = "2026-12-14T10:00:00.000+00:00"; },
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"created_at month 13", [](auto& r) { r.created_at = "2026-13-14T10:00:00.000Z"; },
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"upper-case hash", [](auto& r) { r.canonical_placement_identity_hash[3] = 'B'; },
       "PROVISIONING_MAINLINE_IDENTITY_INVALID"},
      {"wrong descriptor key", [](auto& r) { r.descriptor_key = "literature-channel-v1"; },
       "PROVISIONING_MAINLINE_DESCRIPTOR_CONFLICT"},
      {"literature child",
       [](auto& r) {
         // Scope and descriptor are changed together, so this row tests the pairing of a
         // literature child with the channel descriptor.
         r.scope = {"lit-7", pid::ScopeKind::literature_child, pid::ManuscriptChannel::dedicated_notes,
                    pid::OwnerType::literature};
         r.descriptor_key = "literature-channel-v1";
       },
       "PROVISIONING_MAINLINE_DESCRIPTOR_CONFLICT"},
      {"owner row missing", [](auto& r) { r.scope.owner_id = "exp-404"; }, "durable-not-found"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, or the faults of earlier rows would add up and hide the one under
    // test.
    auto request = request_for(experiment_scope());
    c.change(request);
    auto made = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request);
    EXPECT_EQ(error_or(made, std::string()), c.code) << c.name;
    EXPECT_EQ(provisioning_rows(), 0) << c.name;
    // SQLite reports a nonzero value when no transaction is open. One left open by a refusal would
    // carry over into the next row.
    EXPECT_NE(sqlite3_get_autocommit(conn_.handle()), 0) << c.name;
  }
}

TEST_F(ProvisioningDb, HeldWriteLockGivesRepositoryBusy) {
  auto other = connect();
  // BEGIN IMMEDIATE takes the write lock at once, without a write, so the other connection blocks
  // any writer from here on.
  ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE"));
  // Without a busy timeout SQLite reports the lock immediately, so the test does not sit out a
  // wait and the result does not depend on timing.
  sqlite3_busy_timeout(conn_.handle(), 0);
  auto made = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(experiment_scope()));
  EXPECT_EQ(error_or(made, std::string()), "PROVISIONING_MAINLINE_REPOSITORY_BUSY");
  ASSERT_TRUE(other.execute_batch("ROLLBACK"));
  EXPECT_EQ(provisioning_rows(), 0);
}

// Fails the write whose label matches `failing_label`.
std::string failing_label;
// Returning true lets the write go ahead, false makes it fail. The label is read from a variable
// outside the function, so the test can aim at another write without installing a new hook.
bool fail_matching(std::string_view label) { return label != failing_label; }

TEST_F(ProvisioningDb, FaultAtEachWriteLeavesNoRow) {
  // The aggregate request is used because it also writes the assignment projection, which an
  // experiment does not. Only a failed commit has a code of its own; the failed inserts share one.
  const std::pair<std::string, std::string> faults[] = {
      {"insert operation attempt", "PROVISIONING_OPERATION_DATABASE_ERROR"},
      {"insert active claim", "PROVISIONING_OPERATION_DATABASE_ERROR"},
      {"insert immutable Plan Header", "PROVISIONING_OPERATION_DATABASE_ERROR"},
      {"insert intended Step skeleton", "PROVISIONING_OPERATION_DATABASE_ERROR"},
      {"insert Literature assignment projection", "PROVISIONING_OPERATION_DATABASE_ERROR"},
      {"commit", "PROVISIONING_MAINLINE_COMMIT_FAILED"},
  };
  // The hook stays installed for the whole loop. The checks inside are EXPECT and not ASSERT, so a
  // failed one cannot leave the test before the hook is taken out again.
  dbp::set_initialization_fault_hook(fail_matching);
  for (const auto& [label, code] : faults) {
    failing_label = label;
    auto made = dbp::initialize_provisioning_mainline_attempt(conn_, context_,
                                                              request_for(aggregate_scope(), "literature-aggregate-v1"));
    EXPECT_EQ(error_or(made, std::string()), code) << label;
    // The later the fault, the more rows were already written: at "commit" all of them. Zero rows
    // each time shows that the whole transaction is undone.
    EXPECT_EQ(provisioning_rows(), 0) << label;
    EXPECT_NE(sqlite3_get_autocommit(conn_.handle()), 0) << label;
  }
  // The hook outlives a single call, and failing_label still says "commit", so leaving it in place
  // would break the call below and later tests in this program.
  dbp::set_initialization_fault_hook(nullptr);
  // The same scope can now be claimed, so none of the failed attempts left a claim behind.
  EXPECT_TRUE(dbp::initialize_provisioning_mainline_attempt(conn_, context_,
                                                            request_for(aggregate_scope(), "literature-aggregate-v1")));
}

TEST_F(ProvisioningDb, ExperimentCaptureMatchesTheSharedSnapshotBytes) {
  std::ifstream in(MARLUNE_SOURCE_DIR "/tests/vectors/provisioning_identity.json");
  auto expected = nlohmann::json::parse(in)["preconditionSnapshots"][0];
  // Captures and edits run in one transaction on one connection, so the captures see the edits,
  // and the rollback at the end undoes them.
  ASSERT_TRUE(conn_.execute_batch("BEGIN IMMEDIATE"));
  dbp::ProvisioningAttemptIdentity identity{"op-1", experiment_scope(), std::nullopt, pid::Intent::create_default};
  auto capture = dbp::capture_provisioning_durable_precondition(conn_, identity, false);
  ASSERT_TRUE(capture);
  // Compared as text and not as parsed JSON, because the hash depends on the exact bytes: the same
  // values in another key order would give another hash.
  EXPECT_EQ(capture->canonical_json, expected["bytes"].get<std::string>());
  EXPECT_EQ(capture->snapshot_hash, expected["hash"].get<std::string>());
  // A capture is valid only for the operation, scope and intent it was made for. Here "op-1"
  // passes, and the next check changes nothing but the operation id.
  EXPECT_TRUE(dbp::verify_durable_precondition_capture(*capture, "op-1", identity.scope, pid::Intent::create_default));
  // The fallback given to error_or is deliberately another kind than the expected one, so a call
  // that succeeds by mistake cannot look like the right failure.
  EXPECT_EQ(error_or(dbp::verify_durable_precondition_capture(*capture, "op-2", identity.scope, pid::Intent::create_default), pid::ProvisioningFailureKind::active_claim_conflict),
            pid::ProvisioningFailureKind::durable_identity_conflict);
  // A deleted owner is refused unless deleted rows are allowed.
  ASSERT_TRUE(conn_.execute_batch("UPDATE experiments SET deleted_at='t1' WHERE id='exp-1'"));
  EXPECT_EQ(error_or(dbp::capture_provisioning_durable_precondition(conn_, identity, false), pid::ProvisioningFailureKind::active_claim_conflict),
            pid::ProvisioningFailureKind::durable_invalid_operation_state);
  // With deleted rows allowed the same owner is captured, and the bytes say so, which keeps a
  // deleted owner distinct from a live one.
  auto deleted = dbp::capture_provisioning_durable_precondition(conn_, identity, true);
  ASSERT_TRUE(deleted);
  EXPECT_NE(deleted->canonical_json.find("\"lifecycle\":\"deleted\""), std::string::npos);
  // A deletion time that is not a text (a blob) cannot be read, even where deleted rows are allowed.
  ASSERT_TRUE(conn_.execute_batch("UPDATE experiments SET deleted_at=X'74' WHERE id='exp-1'"));
  EXPECT_EQ(error_or(dbp::capture_provisioning_durable_precondition(conn_, identity, true), pid::ProvisioningFailureKind::active_claim_conflict),
            pid::ProvisioningFailureKind::durable_repository_unavailable);
  dbp::rollback_if_in_transaction(conn_);
}

// The file reference, binding and managed-root rows read deleted_at as the owner row does: a text
// marks the row deleted, a value of another kind cannot be read.
TEST_F(ProvisioningDb, EveryCapturedRowReadsItsDeletionTimeAsText) {
  // The three rows belong together: the binding points to file reference fr-1, and both belong to
  // exp-1, the owner that is captured.
  exec(R"sql(
INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, file_type, path,
  path_identity_key, title, created_at, updated_at)
VALUES ('fr-1', 'experiment', 'exp-1', 'primary', 'file', 'manuscript', 'md', '/r/e.md', '/r/e.md', 'T', 't0', 't0');
INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id, created_at,
  updated_at) VALUES ('b-1', 'experiment', 'exp-1', 'primary', 'fr-1', 't0', 't0');
INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) VALUES ('managed-root', '/r', 't0', 't0');
)sql");
  dbp::ProvisioningAttemptIdentity identity{"op-1", experiment_scope(), std::nullopt, pid::Intent::create_default};
  // Deleted rows are allowed in every capture, so a failure below comes from the type of the value
  // and not from the row being deleted.
  auto capture = [&] { return dbp::capture_provisioning_durable_precondition(conn_, identity, true); };
  ASSERT_TRUE(conn_.execute_batch("BEGIN IMMEDIATE"));
  // The baseline with all rows live; each deletion below has to change the bytes against it.
  auto live = capture();
  ASSERT_TRUE(live);
  for (const char* table : {"file_refs", "manuscript_bindings", "managed_root_settings"}) {
    SCOPED_TRACE(table);
    // The savepoint lets each table be changed alone inside the open transaction.
    exec(std::string("SAVEPOINT row; UPDATE ") + table + " SET deleted_at = 't1'");
    auto deleted = capture();
    ASSERT_TRUE(deleted);
    // If the deletion did not reach the snapshot, a row deleted after one capture would go
    // unnoticed in the next.
    EXPECT_NE(deleted->canonical_json, live->canonical_json);
    exec(std::string("UPDATE ") + table + " SET deleted_at = X'74'");
    EXPECT_EQ(error_or(capture(), pid::ProvisioningFailureKind::active_claim_conflict),
              pid::ProvisioningFailureKind::durable_repository_unavailable);
    // ROLLBACK TO restores the row but keeps the savepoint on the stack; RELEASE then removes it.
    // Without the first, the next table would be tested with this one still damaged.
    exec("ROLLBACK TO row; RELEASE row");
  }
  // The one shared reader of the setting names the column it cannot read.
  exec("UPDATE managed_root_settings SET deleted_at = X'74'");
  // Read directly here, since the capture reports only a failure kind, while the reader's own
  // error also carries a message that names the column.
  auto setting = db::read_managed_root_setting(conn_);
  ASSERT_FALSE(setting);
  EXPECT_EQ(setting.error().message, "Invalid column type Blob at index: 3, name: deleted_at");
  dbp::rollback_if_in_transaction(conn_);
}

}  // namespace
}  // namespace provtest

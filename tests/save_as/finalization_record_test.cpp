// The finalization record's JSON form, the read-only commands, the list bounds and order, and
// the timestamp rule on a fixed clock.
#include "db/save_as/finalization/record/timestamp.h"
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

using Record = FinalizationTest;

TEST_F(Record, ReadbackAnswersNullOrTheRowWithAll36KeysInTableOrder) {
  EXPECT_TRUE(readback("nothing").is_null());
  seed_operation("op1");
  presented("op1");
  auto reply = run(cmd::readback_save_as_finalization_command, {{"operationId", "op1"}});
  ASSERT_TRUE(reply.ok);
  // The wire text keeps the table order; absent values are present and null.
  shell::CommandCall call(shell_, "readback_save_as_finalization", "main");
  // The command is called directly here because key order has to be judged on the dumped text, not
  // on the parsed value.
  call.set_value("operationId", "op1");
  const std::string wire = cmd::readback_save_as_finalization_command(call)->dump();
  const std::vector<std::string> keys = {
      "operationId", "revision", "finalizationState", "receiptId", "ownerType", "ownerId", "channel",
      "candidateFileRefId", "p4PermitId", "p4OperationGeneration", "p4ProcessGeneration", "terminalOutcomeId",
      "terminalOutcomeCode", "terminalOutcomeRevision", "finalizationRequestId", "acknowledgementNonce",
      "ownerInstanceToken", "mountToken", "leaseToken", "mountGeneration", "replacementGeneration",
      "provisionalInstallId", "lifecycleDecisionId", "lifecycleDecision", "lifecycleDecisionCreatedAt",
      "revokeDecisionId", "revokeDecisionCreatedAt", "claimToken", "claimRevision", "claimProcessGeneration",
      "claimGeneration", "claimNamespace", "custodyAtFinalization", "createdAt", "updatedAt", "terminalAt"};
  std::size_t at = 0;
  for (const auto& key : keys) {
    // Each search starts at the previous match, so a key that stands before its predecessor is not
    // found. The quotes and colon are part of the pattern: "lifecycleDecision" cannot match inside
    // "lifecycleDecisionId", nor "revision" inside "claimRevision".
    auto found = wire.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // The loop above proves that the 36 listed keys are present; the count proves that there are no
  // others. It has to come before the lookups below, which could add keys.
  EXPECT_EQ(reply.value.size(), 36u);
  // On a non-const object, nlohmann's operator[] inserts null for an absent key, so these checks
  // alone would pass for a missing one. The search of the wire text is what proves presence.
  for (const char* key : {"finalizationRequestId", "replacementGeneration", "claimRevision", "custodyAtFinalization",
                          "terminalAt"})
    EXPECT_TRUE(reply.value[key].is_null()) << key;
  EXPECT_EQ(reply.value["p4OperationGeneration"], 3);
}

TEST_F(Record, PendingListBoundsOrderAndExclusions) {
  for (const char* id : {"b", "a", "c", "blocked", "compensated", "finished"}) {
    seed_operation(id);
    presented(id);
  }
  // Equal times come in byte order of the operation id; later times after them.
  sql("UPDATE manuscript_save_as_finalizations SET updated_at='2026-01-01T00:00:00.005Z'");
  // Row c gets .001 against .005 for the others, so it leads the list although its id sorts after
  // a and b: time outranks id.
  sql("UPDATE manuscript_save_as_finalizations SET updated_at='2026-01-01T00:00:00.001Z' WHERE operation_id='c'");
  // This row and the compensated one are left out because of their operation row alone; apart from
  // the time, their finalization rows stay as `presented` left them. The list therefore has to
  // look at both tables.
  sql("UPDATE manuscript_save_as_operations SET stage='reconciliation_blocked', reconciliation_state='blocked',"
      " blocking_code='SAVE_AS_OPERATION_STALE' WHERE operation_id='blocked'");
  sql("UPDATE manuscript_save_as_operations SET stage='finalization_compensated' WHERE operation_id='compensated'");
  // The opposite case: the finalization row itself is terminal while its operation row is left
  // untouched.
  sql("UPDATE manuscript_save_as_finalizations SET finalization_state='finalization_blocked',"
      " finalization_request_id='r', acknowledgement_nonce='n', owner_instance_token='i', mount_token='m',"
      " lease_token='l', mount_generation=1, replacement_generation=0, terminal_at=updated_at"
      " WHERE operation_id='finished'");
  auto ids = [&](std::uint64_t limit) {
    std::vector<std::string> out;
    for (const auto& row : ok(run(cmd::list_pending_save_as_finalizations_command, {{"limit", limit}})))
      out.push_back(row["operationId"]);
    return out;
  };
  EXPECT_EQ(ids(100), (std::vector<std::string>{"c", "a", "b"}));
  // A limit of 0 is raised to 1; it means neither an empty list nor an unlimited one.
  EXPECT_EQ(ids(0), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"c", "a"}));
}

TEST_F(Record, ListsCapAtOneThousand) {
  seed_operation("seed");
  presented("seed");
  // The recursive query counts i from 1 to 1005 and copies the seed row once for each, with i
  // appended to the operation id and the target key to keep them distinct. A WITH clause lasts for
  // one statement only, so the second insert repeats it. Operations go in first, so that each
  // finalization has its operation.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005)"
      " INSERT INTO manuscript_save_as_operations SELECT 'bulk' || i, revision, commit_fence_revision,"
      " operation_generation, producer_process_generation, owner_type, owner_id, channel, source_window_role,"
      " source_file_ref_id, source_path_identity_key, source_revision, source_runtime_generation, snapshot_sha256,"
      " snapshot_byte_length, encoding_contract_version, newline_contract_version, target_display_path,"
      " target_path_identity_key || i, target_location_mode, target_parent_path_identity_key,"
      " target_parent_physical_identity_hash, d1_physical_identity_hash, d1_readback_sha256, d1_readback_revision,"
      " d1_byte_length, d1_proof_generation, target_file_ref_id, d2_readback_revision, containment_fence_token,"
      " reconciliation_result_code, reconciliation_resolved_at, stage, d1_commit_state, d2_commit_state,"
      " reconciliation_state, blocking_code, claim_token, claim_revision, claim_process_generation,"
      " observation_generation, observation_revision, created_at, updated_at, terminal_at"
      " FROM manuscript_save_as_operations, n WHERE operation_id='seed';"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005)"
      " INSERT INTO manuscript_save_as_finalizations (operation_id, revision, finalization_state, receipt_id,"
      " owner_type, owner_id, channel, candidate_file_ref_id, p4_permit_id, p4_operation_generation,"
      " p4_process_generation, terminal_outcome_id, terminal_outcome_code, terminal_outcome_revision, created_at,"
      " updated_at) SELECT 'bulk' || i, 0, 'presentation_completed', 'r' || i, 'experiment', 'o', 'primary', 't',"
      " 'p' || i, 1, 'g', 'o', 'TERMINAL_SUCCESS', 1, '" + std::string(seeded_at) + "', '" + seeded_at + "' FROM n;");
  // With the seed there are 1006 pending rows, so 1000 is the cap at work and not a shortage of
  // rows. A limit of 5000 is lowered, not refused.
  EXPECT_EQ(ok(run(cmd::list_pending_save_as_finalizations_command, {{"limit", 5000}})).size(), 1000u);
}

TEST_F(Record, NextTimestampFollowsThePreviousOnlyWhenTheClockIsNotPastIt) {
  using db::save_as::next_save_as_finalization_timestamp;
  // Milliseconds since the epoch times 1,000,000 gives nanoseconds, the unit of `now_ns`; the
  // cases below are offsets from this instant.
  const std::int64_t previous_ns = 1767225600999LL * 1'000'000;  // 2026-01-01T00:00:00.999Z
  // The clock is compared in nanoseconds, before the text is cut to milliseconds. At or behind the
  // previous time, the answer is previous plus 1 ms, so .999 carries over to 01.000. A clock 0.4
  // ms ahead counts as past it and still prints .999, so two successive stamps can be equal but do
  // not go back. With an unparsable previous value the clock alone decides: 0.999 s plus 7.654321
  // ms is 1.006654321 s, cut to 01.006.
  struct Case {
    const char* previous;
    std::int64_t now_ns;
    const char* expected;
  } cases[] = {
      {"2026-01-01T00:00:00.999Z", previous_ns - 5'000'000'000LL, "2026-01-01T00:00:01.000Z"},  // clock behind
      {"2026-01-01T00:00:00.999Z", previous_ns, "2026-01-01T00:00:01.000Z"},                    // same instant
      {"2026-01-01T00:00:00.999Z", previous_ns + 400'000, "2026-01-01T00:00:00.999Z"},          // 0.4 ms after
      {"2026-01-01T00:00:00.999Z", previous_ns + 2'000'000, "2026-01-01T00:00:01.001Z"},        // clock ahead
      {"not a time", previous_ns + 7'654'321, "2026-01-01T00:00:01.006Z"},                      // unparsable
  };
  for (const auto& c : cases) EXPECT_EQ(next_save_as_finalization_timestamp(c.previous, c.now_ns), c.expected) << c.previous;
}

}  // namespace
}  // namespace save_as_test

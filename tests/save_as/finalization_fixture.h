// Shared fixture of the finalization tests: the record store's temporary database, the guard
// authority of the running process, rows seeded where the earlier save-as phases would have left
// them, and a driver from P4 to any later step.
#pragma once
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "authorities/manuscript_save_as_target_guard.h"
#include "db/records_test_fixture.h"
#include "db/save_as/save_as.h"

namespace save_as_test {

using records_test::Answer;
namespace cmd = db::save_as;

// Seeds save-as operations in a temporary database and drives them through the real commands, so a
// test can start at the step it needs. Each driver builds on the one before: presentation,
// request, claim, then the decisions. Every command returns the finalization row, and the next
// input takes its revision, tokens and ids from that row, so passing an older row is how a test
// makes a stale input. The two generations decide whether an operation belongs to the running
// process or to an earlier one.
inline constexpr const char* running_generation = "11111111-1111-4111-8111-111111111111";
// Default producer of seeded operations, so containment treats them as left by another process
// unless a test says otherwise.
inline constexpr const char* old_generation = "22222222-2222-4222-8222-222222222222";
// Fixed and shared by all seeded rows, which keeps it distinct from times the commands write.
inline constexpr const char* seeded_at = "2026-01-01T00:00:00.000Z";

// The inputs the interface builds from the last finalization row it read.
inline nlohmann::json request_input(const nlohmann::json& row, const std::string& lease = "lease-1") {
  // The row is const, so operator[] needs each key to be present; pass a full finalization row,
  // not a null or refused answer. The instance, mount and lease values are fixed here and come
  // back later through the row.
  return {{"operationId", row["operationId"]}, {"expectedFinalizationRevision", row["revision"]},
          {"receiptId", row["receiptId"]},     {"ownerInstanceToken", "instance-1"},
          {"mountToken", "mount-1"},           {"leaseToken", lease},
          {"mountGeneration", 1},              {"replacementGeneration", 0}};
}
inline nlohmann::json claim_input(const nlohmann::json& row, std::int64_t generation = 1) {
  // The row must come from a request, which is what gives it a finalizationRequestId. A first
  // claim uses generation 1.
  return {{"operationId", row["operationId"]},
          {"expectedFinalizationRevision", row["revision"]},
          {"finalizationRequestId", row["finalizationRequestId"]},
          {"claimGeneration", generation}};
}
// Decision and install ids default to ones of the operation (both are unique across rows).
inline nlohmann::json receipt(const nlohmann::json& row, const std::string& decision, std::string decision_id = "",
                              std::string install_id = "") {
  const std::string op = row["operationId"];
  // For op1 the defaults are decision-op1 and install-op1. Successive decisions on one row
  // therefore share both ids unless the caller passes others, as a revocation does for its
  // decision id.
  if (decision_id.empty()) decision_id = "decision-" + op;
  if (install_id.empty()) install_id = "install-" + op;
  // Everything that ties the receipt to its claim is copied from the row; only the version, the
  // two ids, the decision and its time are set here.
  return {{"decisionVersion", 1},
          {"lifecycleDecisionId", decision_id},
          {"finalizationRequestId", row["finalizationRequestId"]},
          {"acknowledgementNonce", row["acknowledgementNonce"]},
          {"operationId", row["operationId"]},
          {"receiptId", row["receiptId"]},
          {"ownerType", row["ownerType"]},
          {"ownerId", row["ownerId"]},
          {"channel", row["channel"]},
          {"candidateFileRefId", row["candidateFileRefId"]},
          {"ownerInstanceToken", row["ownerInstanceToken"]},
          {"mountToken", row["mountToken"]},
          {"leaseToken", row["leaseToken"]},
          {"mountGeneration", row["mountGeneration"]},
          {"replacementGeneration", row["replacementGeneration"]},
          {"provisionalInstallId", install_id},
          {"decision", decision},
          {"decisionCreatedAt", "2026-02-01T00:00:00.000Z"}};
}
inline nlohmann::json decision_input(const nlohmann::json& row, const nlohmann::json& receipt) {
  // The operation id is not repeated at this level, because the receipt carries it. Revision and
  // claim token come from the row, which may be a different one from the row the receipt was built
  // from.
  return {{"expectedFinalizationRevision", row["revision"]}, {"claimToken", row["claimToken"]}, {"receipt", receipt}};
}
inline nlohmann::json settle_input(const nlohmann::json& row) {
  // Serves both block and compensation, so a test can send one input to either and compare the
  // answers.
  return {{"operationId", row["operationId"]},
          {"expectedFinalizationRevision", row["revision"]},
          {"claimToken", row["claimToken"]}};
}
inline nlohmann::json finalize_input(const nlohmann::json& row) {
  // Unlike settling, finalizing also names the decision and the install, so the row must already
  // have a recorded decision.
  return {{"operationId", row["operationId"]},
          {"expectedFinalizationRevision", row["revision"]},
          {"claimToken", row["claimToken"]},
          {"lifecycleDecisionId", row["lifecycleDecisionId"]},
          {"provisionalInstallId", row["provisionalInstallId"]}};
}

class FinalizationTest : public records_test::RecordStoreTest {
 protected:
  // The base fixture comes first because it prepares the shell whose state receives the authority.
  // The authority carries running_generation, the value containment compares with the generations
  // in the rows.
  void SetUp() override {
    RecordStoreTest::SetUp();
    ASSERT_TRUE(shell_.state()
                    .put(std::make_shared<authorities::ManuscriptSaveAsTargetGuardAuthority>(running_generation))
                    .has_value());
  }

  // Opens a connection for each call, so connection settings changed by one batch do not reach the
  // next. A failed ASSERT leaves only this helper: the test is marked failed but goes on.
  void sql(const std::string& statement) {
    auto conn = db::open_database_file_with_foreign_keys(db_path_);
    ASSERT_TRUE(conn.has_value());
    auto done = conn->execute_batch(statement);
    ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << statement;
  }
  std::string text(const std::string& query) {
    auto conn = db::open_database_file_with_foreign_keys(db_path_);
    auto v = conn->query_value(query);
    // A failed query, no value, a NULL and a value that is not text all give the same marker. An
    // integer column therefore reads as <null> unless the query turns it into text, as joining
    // with || does.
    if (!v || !*v || !std::holds_alternative<std::string>(**v)) return "<null>";
    return std::get<std::string>(**v);
  }
  std::int64_t number(const std::string& query) {
    auto conn = db::open_database_file_with_foreign_keys(db_path_);
    auto v = conn->query_int(query);
    // A failed query gives -1, which no revision, count or truth value expected by these tests can
    // equal.
    return v ? *v : -1;
  }

  // These three names are also spelled out in the containment test's inputs, so a changed prefix
  // must be changed there too.
  static std::string receipt_of(const std::string& id) { return "receipt-" + id; }
  static std::string target_ref_of(const std::string& id) { return "target-ref-" + id; }
  static std::string target_key_of(const std::string& id) { return "key:target:" + id; }

  // An operation waiting for presentation, produced by `producer`, with its custody held under
  // `custody_state` by `authority` and both file references live.
  void seed_operation(const std::string& id, const std::string& producer = old_generation,
                      const std::string& custody_state = "activated_held",
                      const std::string& authority = "r3_authority", bool source_ref = true) {
    // Sixty-four characters, the length of a SHA-256 in hex. One value serves all the hash
    // columns, as the tests never need them to differ.
    const std::string hash(64, 'a');
    // File references go in before the operation that names them, and the operation before its
    // custody, because this connection enforces foreign keys. The source reference is shared by
    // all operations, hence OR IGNORE, while each id gets its own target reference, so an id can
    // be seeded once per test. Operation revision 6, custody revision 2, operation generation 3
    // and runtime generation 4 reappear as literals in the inputs and must be changed together
    // with them. Ids are joined into the SQL unquoted and must not contain a single quote.
    sql("INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, file_type,"
        " path, path_identity_key, title, created_at, updated_at) VALUES ('" + target_ref_of(id) +
        "', 'experiment', 'owner-1', 'primary', 'file', 'manuscript', 'md', '/t/" + id + ".md', '" +
        target_key_of(id) + "', 'Target', '" + seeded_at + "', '" + seeded_at + "');"
        "INSERT OR IGNORE INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role,"
        " file_type, path, path_identity_key, title, created_at, updated_at) VALUES ('source-ref', 'experiment',"
        " 'owner-1', 'primary', 'file', 'manuscript', 'md', '/s.md', 'key:source', 'Source', '" + seeded_at + "', '" +
        seeded_at + "');"
        "INSERT INTO manuscript_save_as_operations (operation_id, revision, commit_fence_revision,"
        " operation_generation, producer_process_generation, owner_type, owner_id, channel, source_window_role,"
        " source_file_ref_id, source_path_identity_key, source_revision, source_runtime_generation, snapshot_sha256,"
        " snapshot_byte_length, encoding_contract_version, newline_contract_version, target_display_path,"
        " target_path_identity_key, target_location_mode, target_parent_path_identity_key,"
        " target_parent_physical_identity_hash, d1_physical_identity_hash, d1_readback_sha256, d1_readback_revision,"
        " d1_byte_length, d1_proof_generation, target_file_ref_id, stage, d1_commit_state, d2_commit_state,"
        " reconciliation_state, created_at, updated_at) VALUES ('" + id + "', 6, 6, 3, '" + producer +
        "', 'experiment', 'owner-1', 'primary', 'current', " + (source_ref ? "'source-ref'" : "NULL") +
        ", 'key:source', 'rev-1', 1, '" + hash + "', 5, 'utf8-v1', 'lf-v1', '/t/" + id + ".md', '" +
        target_key_of(id) + "', 'external', 'key:/t', '" + hash + "', '" + hash + "', '" + hash +
        "', 'manuscript-physical-v2:x', 5, 3, '" + target_ref_of(id) +
        "', 'p4_presentation_pending', 'confirmed', 'confirmed', 'resolved', '" + seeded_at + "', '" + seeded_at +
        "');"
        "INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id,"
        " operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id,"
        " candidate_role, runtime_handle, runtime_consumer_id, runtime_generation, activation_authority,"
        " current_custody_authority, custody_state, created_at, updated_at) VALUES ('" + id + "', 2, 1, '" +
        receipt_of(id) + "', 3, '" + producer + "', 'experiment', 'owner-1', 'primary', '" + target_ref_of(id) +
        "', 'save_as_target', 'handle-1', 'consumer-1', 4, 'r3_authority', '" + authority + "', '" + custody_state +
        "', '" + seeded_at + "', '" + seeded_at + "');");
  }
  void set_custody(const std::string& id, const std::string& authority, const std::string& state) {
    // A closed custody has no runtime handle but does have a resolution time and a close result,
    // so these change along with the state. For any other state the three columns keep what they
    // had.
    const bool closed = state == "cleanup_resolved" || state == "process_generation_retired";
    // The custody revision is not raised, so inputs that name revision 2 remain current after this
    // change.
    sql("UPDATE manuscript_save_as_candidate_custody SET current_custody_authority='" + authority +
        "', custody_state='" + state + "'" +
        (closed ? ", runtime_handle=NULL, resolved_at='" + std::string(seeded_at) + "', final_close_result='closed'"
                : std::string()) +
        " WHERE operation_id='" + id + "'");
  }

  // Most commands take their fields wrapped in an input object; the listings and the readback take
  // theirs directly and go through run().
  Answer call(Fn fn, const nlohmann::json& input) { return run(fn, {{"input", input}}); }
  // Does not stop the test on a refusal: it records the failure and returns the error value, so a
  // later step that reads row fields from it will fail as well.
  nlohmann::json ok(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }

  nlohmann::json p4_input(const std::string& id, const std::string& producer = old_generation) {
    // The revision and generation literals are those seed_operation wrote, and producer must be
    // the generation the operation was seeded with.
    return {{"operationId", id},          {"expectedOperationRevision", 6}, {"receiptId", receipt_of(id)},
            {"permitId", "permit-" + id}, {"operationGeneration", 3},       {"processGeneration", producer},
            {"terminalOutcomeId", "outcome-" + id}, {"terminalOutcomeCode", "TERMINAL_SUCCESS"},
            {"terminalOutcomeRevision", 1}};
  }
  // Fits only operations seeded with the default producer; use presented_by for another one. The
  // resulting row has revision 0.
  nlohmann::json presented(const std::string& id) { return ok(call(cmd::record_save_as_presentation_completed_command, p4_input(id))); }
  // P4 by the producer; the stored outcome then names `p4_generation`.
  nlohmann::json presented_by(const std::string& id, const std::string& producer,
                              const std::string& p4_generation = "") {
    // The outcome is recorded with the producer's own generation first and changed by SQL
    // afterwards, so the command sees a matching input.
    auto row = ok(call(cmd::record_save_as_presentation_completed_command, p4_input(id, producer)));
    if (!p4_generation.empty())
      sql("UPDATE manuscript_save_as_finalizations SET p4_process_generation='" + p4_generation +
          "' WHERE operation_id='" + id + "'");
    // This row was read before the UPDATE and does not show a replaced p4_generation.
    return row;
  }
  nlohmann::json requested(const std::string& id) {
    // Starts from the presentation itself, so requested, claimed and installed each expect a
    // seeded operation that has not been presented yet.
    return ok(call(cmd::issue_save_as_finalization_request_command, request_input(presented(id))));
  }
  // Reaches revision 2: the request makes it 1 and the claim 2.
  nlohmann::json claimed(const std::string& id) { return ok(call(cmd::claim_save_as_finalization_command, claim_input(requested(id)))); }
  // Takes a row instead of an id so that decisions can be chained, each one naming the revision
  // the last one returned.
  nlohmann::json decided(const nlohmann::json& row, const std::string& decision) {
    return ok(call(cmd::record_save_as_lifecycle_decision_command, decision_input(row, receipt(row, decision))));
  }
  // Prepared must come before installed, and both carry the same default decision and install ids.
  // The row ends at revision 4.
  nlohmann::json installed(const std::string& id) { return decided(decided(claimed(id), "prepared"), "installed"); }

  nlohmann::json readback(const std::string& id) {
    // Reads through the command, so the result has the same form as the rows the other commands
    // return and can be compared with them whole.
    return ok(run(cmd::readback_save_as_finalization_command, {{"operationId", id}}));
  }
  std::string stage(const std::string& id) {
    // A missing operation reads as the <null> marker, which differs from every stage the tests
    // expect.
    return text("SELECT stage FROM manuscript_save_as_operations WHERE operation_id='" + id + "'");
  }
  std::string custody_state(const std::string& id) {
    return text("SELECT custody_state FROM manuscript_save_as_candidate_custody WHERE operation_id='" + id + "'");
  }
};

}  // namespace save_as_test

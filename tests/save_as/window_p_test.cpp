// Window P containment: the file reference proofs, the successor rule, replay and the result.
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

// Exercises the command that contains a save-as whose producing process is gone before its
// presentation was recorded. A case seeds an operation with its custody and file references, may
// alter those rows by SQL, and sends an input that repeats what was seeded. On success the
// operation is blocked and the custody retired under one timestamp, with a blocking code that
// depends on whether the source can still be proved. Refusals leave the operation at its stage,
// and a repeat is answered from the contained rows as long as the source proof comes out the same.
class WindowP : public FinalizationTest {
 protected:
  // The revisions, handle, consumer and runtime generation must match what seed_operation()
  // stores. A refusal case alters one entry of this input, so the others must be right for its
  // code to be the one reported.
  nlohmann::json input(const std::string& id) {
    return {{"operationId", id},
            {"expectedOperationRevision", 6},
            {"expectedCustodyRevision", 2},
            {"receiptId", receipt_of(id)},
            {"ownerType", "experiment"},
            {"ownerId", "owner-1"},
            {"channel", "primary"},
            {"sourceFileRefId", "source-ref"},
            {"sourcePathIdentityKey", "key:source"},
            {"targetFileRefId", target_ref_of(id)},
            {"targetPathIdentityKey", target_key_of(id)},
            {"expectedProcessGeneration", old_generation},
            {"expectedRuntimeHandle", "handle-1"},
            {"expectedRuntimeConsumerId", "consumer-1"},
            {"expectedRuntimeGeneration", 4}};
  }
  Answer contain(const nlohmann::json& in) { return call(cmd::contain_pre_presentation_missing_binding_save_as_command, in); }
};

TEST_F(WindowP, ContainsWithTheCodeOfTheSourceProof) {
  struct Case {
    const char* name;
    // SQL that alters the source reference after seeding; empty means the seeded rows are used as
    // they are.
    std::string setup;
    bool null_source_id;
    bool complete;
  } cases[] = {
      {"one source reference", "", false, true},
      {"no source id, one reference at the path", "", true, true},
      {"source deleted", "UPDATE file_refs SET deleted_at='x' WHERE id='source-ref'", false, false},
      {"source key changed", "UPDATE file_refs SET path_identity_key='key:moved' WHERE id='source-ref'", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source reference is shared by the cases, so the deletion or moved key of an earlier case
    // is undone before the next one is seeded.
    sql("UPDATE file_refs SET deleted_at=NULL,"
        " path_identity_key='key:source' WHERE id='source-ref'");
    const std::string id = "op" + std::to_string(n++);
    seed_operation(id, old_generation, "activated_held", "r3_authority", !c.null_source_id);
    // Puts the operation's time far ahead of the custody's. The shared stamp must then follow the
    // operation, 1 ms later, and the custody row jumps to 2031 with it.
    sql("UPDATE manuscript_save_as_operations SET updated_at='2031-01-01T00:00:00.000Z' WHERE operation_id='" + id + "'");
    if (!c.setup.empty()) sql(c.setup);
    auto in = input(id);
    // The operation was seeded without a source id as well, so input and row agree. The source is
    // then proved by the one reference found at its path.
    if (c.null_source_id) in.erase("sourceFileRefId");
    auto result = ok(contain(in));
    // An incomplete source proof does not stop the containment; it changes the code. Both rows are
    // settled either way.
    const char* code = c.complete ? "SAVE_AS_RUNTIME_GENERATION_STALE" : "SAVE_AS_SOURCE_SNAPSHOT_INVALID";
    EXPECT_EQ(result["blockingCode"], code);
    EXPECT_EQ(result["sourceProofComplete"], c.complete);
    EXPECT_EQ(result["operation"]["stage"], "reconciliation_blocked");
    EXPECT_EQ(result["operation"]["blockingCode"], code);
    EXPECT_EQ(result["custody"]["custodyState"], "process_generation_retired");
    // Retiring the custody also clears its handle, which belonged to a process that no longer
    // runs.
    EXPECT_TRUE(result["custody"]["runtimeHandle"].is_null());
    // One time for both rows, after the later of their previous times.
    EXPECT_EQ(result["operation"]["updatedAt"], "2031-01-01T00:00:00.001Z");
    EXPECT_EQ(result["custody"]["updatedAt"], "2031-01-01T00:00:00.001Z");
    // A repeat with the same proof answers the contained rows unchanged.
    EXPECT_EQ(ok(contain(in)), result);
  }
}

TEST_F(WindowP, RefusalsInTheirOrderWriteNothing) {
  struct Case {
    const char* name;
    std::string setup;
    std::function<void(nlohmann::json&)> change;
    const char* code;
  } cases[] = {
      {"outcome already recorded", "P4", [](auto&) {}, "SAVE_AS_WINDOW_P_FINALIZATION_ALREADY_EXISTS"},
      {"source id left out while the operation has one", "", [](auto& in) { in.erase("sourceFileRefId"); },
       "SAVE_AS_WINDOW_P_CONTAINMENT_IDENTITY_CONFLICT"},
      {"target deleted", "UPDATE file_refs SET deleted_at='x' WHERE id LIKE 'target-ref-%'", [](auto&) {},
       "SAVE_AS_WINDOW_P_TARGET_IDENTITY_CONFLICT"},
      {"target moved to another owner", "UPDATE file_refs SET owner_id='owner-2' WHERE id LIKE 'target-ref-%'",
       [](auto&) {}, "SAVE_AS_WINDOW_P_TARGET_IDENTITY_CONFLICT"},
      {"target became a folder", "UPDATE file_refs SET resource_kind='folder' WHERE id LIKE 'target-ref-%'",
       [](auto&) {}, "SAVE_AS_WINDOW_P_TARGET_IDENTITY_CONFLICT"},
      {"target key changed", "UPDATE file_refs SET path_identity_key=path_identity_key || ':moved' WHERE id LIKE 'target-ref-%'", [](auto&) {},
       "SAVE_AS_WINDOW_P_TARGET_IDENTITY_CONFLICT"},
      {"custody transferred", "UPDATE manuscript_save_as_candidate_custody SET custody_state='transferred' WHERE custody_state='activated_held'",
       [](auto&) {}, "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT"},
      {"stale custody revision", "", [](auto& in) { in["expectedCustodyRevision"] = 1; },
       "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT"},
      {"other runtime generation", "", [](auto& in) { in["expectedRuntimeGeneration"] = 5; },
       "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT"},
      {"running process produced it", "RUNNING", [](auto& in) { in["expectedProcessGeneration"] = running_generation; },
       "SAVE_AS_WINDOW_P_PROCESS_STILL_CURRENT"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows of earlier cases stay in the tables, so each case needs an id of its own.
    const std::string id = "op" + std::to_string(n++);
    // The process case is seeded with the running generation and expects it too. The two agree, so
    // the refusal comes from the process still being current.
    seed_operation(id, c.setup == "RUNNING" ? running_generation : old_generation);
    if (c.setup == "P4") presented(id);
    else if (!c.setup.empty() && c.setup != "RUNNING") sql(c.setup);
    auto in = input(id);
    c.change(in);
    EXPECT_EQ(contain(in).value, c.code);
    // Also holds after the P4 setup: recording the outcome leaves the operation at this stage, and
    // the refusal does not move it.
    EXPECT_EQ(stage(id), "p4_presentation_pending");
    // The target setups match every target reference by pattern, so they are undone for all.
    // "target-ref-" has 11 characters and SQLite counts from 1, so for target-ref-op3 substr(id,
    // 12) gives op3 and the key becomes key:target:op3.
    sql("UPDATE file_refs SET deleted_at=NULL, owner_id='owner-1', resource_kind='file',"
        " path_identity_key='key:target:' || substr(id, 12) WHERE id LIKE 'target-ref-%'");
  }
}

// The repeat proves the source anew. With the reference deleted the proof leads to
// SAVE_AS_SOURCE_SNAPSHOT_INVALID, but the contained row holds SAVE_AS_RUNTIME_GENERATION_STALE,
// so it cannot be answered as the same containment.
TEST_F(WindowP, AChangedSourceProofMakesTheRepeatAStateConflict) {
  seed_operation("op1");
  EXPECT_EQ(ok(contain(input("op1")))["blockingCode"], "SAVE_AS_RUNTIME_GENERATION_STALE");
  sql("UPDATE file_refs SET deleted_at='x' WHERE id='source-ref'");
  EXPECT_EQ(contain(input("op1")).value, "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT");
}

TEST_F(WindowP, TheResultWireTextIsCompactInKeyOrder) {
  seed_operation("op1");
  shell::CommandCall call_(shell_, "contain_pre_presentation_missing_binding_save_as", "main");
  call_.set_value("input", input("op1"));
  const std::string wire = cmd::contain_pre_presentation_missing_binding_save_as_command(call_)->dump();
  // Sorted keys would put blockingCode first. Starting with operation, and ending with the code
  // and the proof flag, shows that the result keeps its own order.
  EXPECT_TRUE(wire.starts_with("{\"operation\":{")) << wire;
  EXPECT_TRUE(wire.ends_with(",\"blockingCode\":\"SAVE_AS_RUNTIME_GENERATION_STALE\",\"sourceProofComplete\":true}"));
  // Finding custody directly after the closing brace of operation settles the middle of the order
  // and shows that no spaces are written between members.
  EXPECT_NE(wire.find("},\"custody\":{"), std::string::npos);
}

}  // namespace
}  // namespace save_as_test

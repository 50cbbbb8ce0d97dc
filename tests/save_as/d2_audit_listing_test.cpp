// The reconciliation listings and the terminal integrity audit.
#include "save_as/d2_fixture.h"

#include "db/save_as/save_as.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

// Checks which operations the two listings show, in what order and up to what limit, and what the
// audit of a settled operation reports and records. The insert helpers start from a contained
// operation row and overwrite the fields that make it terminal or conflicting. Commands then run
// against those rows, and ids() reduces a listing to its order. The audit compares a terminal row
// with the file on disk, so tests change that file between audits and count the recorded
// incidents.
class D2ListingTest : public D2Test {
 protected:
  // An operation settled by reconciliation, with its file reference; target written.
  void insert_terminal(const std::string& id, const std::string& updated_at = "2026-01-01T09:00:00.000Z") {
    auto row = operation_row(id, "d2_reconciliation_contained");
    row["stage"] = "d2_reconciled_terminal";
    row["d2_commit_state"] = "confirmed";
    row["reconciliation_state"] = "resolved";
    row["reconciliation_result_code"] = "file_ref_reconciled_non_success";
    row["reconciliation_resolved_at"] = updated_at;
    row["target_file_ref_id"] = "save-as-d2-" + id;
    row["updated_at"] = updated_at;
    row["terminal_at"] = updated_at;
    insert_operation(row);
    // The matching file is written too, so an audit passes until a test removes or changes it.
    write_target(id);
  }
  void insert_visible(const std::string& id, const std::string& stage, const std::string& updated_at) {
    auto row = operation_row(id, "d2_reconciliation_contained");
    // Only the conflict stage changes the row. With any other stage the row stays contained,
    // whatever name was passed.
    if (stage == "d2_reconciliation_conflict") {
      row["stage"] = stage;
      row["d2_commit_state"] = "blocked";
      row["reconciliation_state"] = "blocked";
      row["blocking_code"] = "D2_UNKNOWN_PHYSICAL_TARGET_MISSING";
      row["reconciliation_result_code"] = "D2_UNKNOWN_PHYSICAL_TARGET_MISSING";
      row["terminal_at"] = updated_at;
    }
    row["updated_at"] = updated_at;
    insert_operation(row);
  }
  // Keeps the order of the answer, so comparing with a plain vector also checks the sorting.
  std::vector<std::string> ids(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& op : a.value) out.push_back(op["operationId"]);
    return out;
  }
  Answer audit(const std::string& id) {
    return as_third(sa::audit_terminal_save_as_d2_integrity_command, {{"operationId", id}});
  }
  // Counts this one event type across all operations, so other audit events do not disturb the
  // number.
  std::int64_t incidents() {
    return count("SELECT COUNT(*) FROM save_as_reconciliation_audit_events WHERE event_type="
                 "'post_reconciliation_physical_integrity_incident'");
  }
};

TEST_F(D2ListingTest, VisibleAndTerminalListingsSeparateOrderAndHideDismissed) {
  insert_visible("a", "d2_reconciliation_contained", "2026-01-01T09:00:02.000Z");
  insert_visible("B", "d2_reconciliation_conflict", "2026-01-01T09:00:01.000Z");
  insert_visible("c", "d2_reconciliation_conflict", "2026-01-01T09:00:01.000Z");
  insert_terminal("t1");
  auto visible = run(sa::list_visible_save_as_d2_containment_command, {{"limit", 250}});
  ASSERT_TRUE(visible.ok) << visible.value.dump();
  // Oldest update first: B and c at second 01, then a at second 02, although a was inserted first.
  // The terminal t1 is absent.
  EXPECT_EQ(ids(visible), (std::vector<std::string>{"B", "c", "a"}));
  ASSERT_EQ(visible.value[0].size(), 45u);
  EXPECT_EQ(ids(run(sa::list_reconciled_terminal_save_as_d2_operations_command, {{"limit", 250}})),
            std::vector<std::string>{"t1"});
  // A limit of 0 is raised to 1, so one of the three visible rows comes back.
  EXPECT_EQ(run(sa::list_visible_save_as_d2_containment_command, {{"limit", 0}}).value.size(), 1u);

  // Both conflicts get a receipt, but only c's is a dismissal. B stays listed, so a receipt of
  // another type does not hide its operation.
  exec("INSERT INTO save_as_reconciliation_action_receipts (operation_id, action_type, action_id, "
       "expected_operation_revision, expected_fence_revision, actor_process_generation, result_code, "
       "resulting_operation_stage, resulting_operation_revision, resulting_fence_revision, created_at) "
       "VALUES ('B','conflict','x',3,2,'p','D2_UNKNOWN_PHYSICAL_TARGET_MISSING','d2_reconciliation_conflict',3,2,"
       "'2026-01-01T09:00:03.000Z'),('c','dismiss_notice','y',3,2,'p','notice_dismissed',"
       "'d2_reconciliation_conflict',3,2,'2026-01-01T09:00:03.000Z')");
  EXPECT_EQ(ids(run(sa::list_visible_save_as_d2_containment_command, {{"limit", 250}})),
            (std::vector<std::string>{"B", "a"}));
  auto none = run(sa::list_reconciled_terminal_save_as_d2_operations_command, {{"limit", 0}});
  EXPECT_EQ(none.value.size(), 1u);
}

TEST_F(D2ListingTest, ALimitAboveOneThousandIsCapped) {
  auto conn = connect();
  // One transaction around the inserts avoids a commit for each of the 1001 rows.
  ASSERT_TRUE(conn.execute("BEGIN"));
  // One row more than the cap, so a listing without it would return 1001.
  for (int i = 0; i < 1001; ++i) {
    auto row = operation_row("bulk-" + std::to_string(i), "d2_reconciliation_contained");
    std::string cols, marks;
    std::vector<db::Value> values;
    for (const auto& [key, value] : row.items()) {
      cols += (cols.empty() ? "" : ",") + key;
      // The number is taken before the value is added: the first pass gives "?1", the second
      // appends ",?2". Placeholders and values therefore stay in step.
      marks += (marks.empty() ? "?" : ",?") + std::to_string(values.size() + 1);
      // Null and integers keep their type. Anything else is read as a string, and get() throws if
      // the fixture row holds another kind.
      if (value.is_null()) values.emplace_back(nullptr);
      else if (value.is_number_integer()) values.emplace_back(value.get<std::int64_t>());
      else values.emplace_back(value.get<std::string>());
    }
    ASSERT_TRUE(conn.execute("INSERT INTO manuscript_save_as_operations (" + cols + ") VALUES (" + marks + ")", values));
  }
  ASSERT_TRUE(conn.execute("COMMIT"));
  // Of the 5000 asked for and 1001 stored, 1000 come back.
  EXPECT_EQ(run(sa::list_visible_save_as_d2_containment_command, {{"limit", 5000}}).value.size(), 1000u);
}

TEST_F(D2ListingTest, AuditVerifiesOrRecordsOneIncident) {
  insert_terminal("t1");
  // Kept to show at the end that auditing never altered the operation row.
  const nlohmann::json row = row_json("t1");
  auto verified = audit("t1");
  ASSERT_TRUE(verified.ok) << verified.value.dump();
  EXPECT_EQ(verified.value["integrityState"], "verified");
  EXPECT_EQ(verified.value["incidentCode"], nullptr);
  EXPECT_EQ(verified.value["fileUseAllowed"], true);
  EXPECT_EQ(incidents(), 0);

  // With the file gone the audit still succeeds as a command; the finding is in the incident code
  // and the refused file use.
  std::filesystem::remove(target_path("t1"));
  auto missing = audit("t1");
  ASSERT_TRUE(missing.ok);
  EXPECT_EQ(missing.value["incidentCode"], "D2_UNKNOWN_PHYSICAL_TARGET_MISSING");
  EXPECT_EQ(missing.value["fileUseAllowed"], false);
  // The replacement has the same length as the original, so the size cannot give it away and the
  // content has to be compared.
  write_target("t1", std::string(text_body.size(), 'z'));
  auto edited = audit("t1");
  EXPECT_EQ(edited.value["incidentCode"], "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH");
  // Two audits failed with different codes, yet one event is stored: the first incident stands for
  // the operation.
  EXPECT_EQ(incidents(), 1);
  // The event id is built from the operation id and the event type and has no random or time part,
  // so a repeated incident leads to the same id.
  EXPECT_EQ(column("save_as_reconciliation_audit_events", "event_id", "operation_id", "t1"),
            "save-as:t1:2:post_reconciliation_physical_integrity_incident");
  EXPECT_EQ(row_json("t1"), row);
}

TEST_F(D2ListingTest, AuditRefusals) {
  // A conflict is not a settled operation, so the audit refuses it and names the stage it
  // expected.
  insert_visible("c1", "d2_reconciliation_conflict", "2026-01-01T09:00:01.000Z");
  auto conflict = audit("c1");
  ASSERT_FALSE(conflict.ok);
  EXPECT_EQ(conflict.value["code"], "D2_UNKNOWN_TERMINAL_STATE_CONFLICT");
  EXPECT_EQ(conflict.value["expectedState"], "d2_reconciled_terminal");
  auto empty = audit("");
  EXPECT_EQ(empty.value["code"], "SAVE_AS_J0_INPUT_INVALID");
  // Reading the row again cannot help when the id itself is empty, so the caller is not told to
  // reread.
  EXPECT_EQ(empty.value["mustReread"], false);
  // An id that is well formed but unknown fails at the row lookup and gets a reason of its own.
  EXPECT_EQ(audit("nope").value["reason"], "terminal D2 integrity readback returned no row");
}

}  // namespace
}  // namespace d2_test

// The guards of soft delete, restore and hard delete: records of inactive runs, permanently
// deleted file references and file references held by an unfinished switch recovery.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records_test_fixture.h"

namespace {

using namespace records_test;
using nlohmann::json;

// Adds a way to fill tables that the record commands do not accept, such as the switch recoveries,
// without listing all their required columns.
class RecordDeleteGuards : public RecordStoreTest {
 protected:
  // Inserts a row giving every NOT NULL column without a default a value: `values` first, else
  // 'managed' for location modes, 1 for integers and 'x' for the rest.
  void insert_row(const std::string& table, const json& values) {
    auto conn = connect();
    auto info = conn.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1)");
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(info->bind(1, table).has_value());
    std::string names, marks;
    std::vector<db::Value> params;
    while (*info->step()) {
      const std::string name = info->column_text(0), type = info->column_text(1);
      // A column needs a value when it is NOT NULL and its default is null, meaning none is
      // declared. Others are left out unless the caller names them.
      const bool needed = info->column_int(2) != 0 && info->column_is_null(3);
      if (!values.contains(name) && !needed) continue;
      // Names, marks and parameters grow together, so the nth mark belongs to the nth column. Two
      // columns a and b give "a, b" and "?, ?".
      names += (names.empty() ? "" : ", ") + name;
      marks += marks.empty() ? "?" : ", ?";
      if (values.contains(name)) {
        // Given values must be JSON strings. Another kind makes get throw.
        params.push_back(values[name].get<std::string>());
      } else if (name.ends_with("location_mode")) {
        params.push_back(std::string("managed"));
      } else if (type == "INTEGER") {
        params.push_back(std::int64_t{1});
      } else {
        params.push_back(std::string("x"));
      }
    }
    // Table and column names cannot be bound in SQL, so they are joined into the text, while the
    // values still go in as parameters.
    exec("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", params);
  }
};

TEST_F(RecordDeleteGuards, RecordsOfAnInactiveRunStayAsTheyAre) {
  seed_run();
  ASSERT_TRUE(save("result_metrics", metric("m1", "r1")).ok);
  ASSERT_TRUE(save("result_metrics", metric("m2", "r1")).ok);
  // m2 has to reach the bin while its run is still active. Afterwards the soft delete itself would
  // be refused, and there would be no binned row for the restore and hard delete below.
  ASSERT_TRUE(soft_delete("result_metrics", "m2").ok);
  ASSERT_TRUE(save("file_refs", file_ref("f1", "experimentRun", "r1")).ok);
  exec("UPDATE experiment_runs SET deleted_at = '2026-01-02T00:00:00.000Z' WHERE id = 'r1'");

  // Taken after the run is marked deleted, so it shows only what the refused commands might
  // change.
  const json before = snapshot();
  for (auto [table, id] : {std::pair{"result_metrics", "m1"}, {"file_refs", "f1"}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(soft_delete(table, id).value, "EXPERIMENT_RUN_DELETED");
  }
  EXPECT_EQ(restore("result_metrics", "m2").value, "EXPERIMENT_RUN_DELETED");
  EXPECT_EQ(hard_delete("result_metrics", "m2").value, "EXPERIMENT_RUN_DELETED");
  EXPECT_EQ(snapshot(), before);

  // Now the run is active but its experiment is deleted, which is a separate refusal with its own
  // text.
  exec("UPDATE experiments SET deleted_at = '2026-01-02T00:00:00.000Z' WHERE id = 'e1'");
  exec("UPDATE experiment_runs SET deleted_at = NULL WHERE id = 'r1'");
  EXPECT_EQ(soft_delete("result_metrics", "m1").value, "EXPERIMENT_RUN_PARENT_DELETED");
  exec("UPDATE experiments SET deleted_at = NULL WHERE id = 'e1'");
  // With both parents active again the same calls succeed, so the earlier refusals came from the
  // parents' state and not from the metrics.
  EXPECT_EQ(soft_delete("result_metrics", "m1").value, true);
  EXPECT_EQ(hard_delete("result_metrics", "m2").value, true);

  // Bindings and file references of other owners pass without a run.
  ASSERT_TRUE(save("manuscript_bindings", {{"id", "b1"}, {"owner_type", "experiment"}, {"owner_id", "e1"},
                                           {"created_at", "2026-01-01T00:00:00.000Z"},
                                           {"updated_at", "2026-01-01T00:00:00.000Z"}})
                  .ok);
  EXPECT_EQ(soft_delete("manuscript_bindings", "b1").value, true);
  // A missing row is no error for the single command. It answers false.
  EXPECT_EQ(soft_delete("tasks", "t-none").value, false);
}

// f1 and f2 are treated alike except for the permanent marks on f1, so f2 shows that an ordinary
// binned file reference can still be restored.
TEST_F(RecordDeleteGuards, APermanentlyDeletedFileRefIsNeverRestored) {
  ASSERT_TRUE(save("file_refs", file_ref("f1", "experiment", "e1")).ok);
  ASSERT_TRUE(save("file_refs", file_ref("f2", "experiment", "e1")).ok);
  ASSERT_TRUE(soft_delete("file_refs", "f1").ok);
  ASSERT_TRUE(soft_delete("file_refs", "f2").ok);
  exec("UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', permanent_delete_lifecycle_action_id = "
       "'a1', permanently_deleted_at = '2026-01-03T00:00:00.000Z' WHERE id = 'f1'");
  EXPECT_EQ(restore("file_refs", "f1").value, "FILE_REF_PERMANENTLY_TERMINAL");
  // The refused restore must leave f1 in the bin.
  EXPECT_FALSE(get_deleted("file_refs", "f1").value.is_null());
  EXPECT_EQ(restore("file_refs", "f2").value["id"], "f2");
}

TEST_F(RecordDeleteGuards, AnUnfinishedSwitchRecoveryHoldsItsFileRefs) {
  // All four are binned first, as a hard delete works on binned rows. The recovery names three of
  // them, one in each of its file reference columns, and f-free in none.
  for (const char* id : {"f-old", "f-target", "f-default", "f-free"}) {
    ASSERT_TRUE(save("file_refs", file_ref(id, "experiment", "e1")).ok);
    ASSERT_TRUE(soft_delete("file_refs", id).ok);
  }
  // Only the columns that matter here are given. insert_row fills the other required ones.
  insert_row("experiment_run_manuscript_switch_recoveries",
             {{"recovery_id", "rec1"}, {"operation_id", "op1"}, {"owner_type", "experimentRun"}, {"run_id", "r1"},
              {"manuscript_channel", "primary"}, {"phase", "writeback_applied"}, {"old_current_file_ref_id", "f-old"},
              {"target_file_ref_id", "f-target"}, {"default_file_ref_id", "f-default"}});
  for (const char* id : {"f-old", "f-target", "f-default"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(hard_delete("file_refs", id).value, "RUN_SWITCH_RECOVERY_BLOCKED");
  }
  EXPECT_EQ(hard_delete("file_refs", "f-free").value, true);
  // The recovery row stays and still names f-target. Its phase alone decides whether the file
  // references are held.
  exec("UPDATE experiment_run_manuscript_switch_recoveries SET phase = 'cancelled_safe'");
  EXPECT_EQ(hard_delete("file_refs", "f-target").value, true);
}

}  // namespace

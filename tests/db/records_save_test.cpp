// db_save_record and db_insert_record_if_absent: upserts, the experiment and run guards, the
// run-owner guards, the literature channel rule, and the literature create-if-absent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records_test_fixture.h"

namespace {

using namespace records_test;
using nlohmann::json;
namespace r = db::records;

// Copies a record and applies changes to it. The marker text removes a key, while null is set as a
// real value, so a case can send either a missing member or a null one.
json with(json base, const json& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_string() && value == "<absent>") {
      base.erase(key);
    } else {
      base[key] = value;
    }
  }
  return base;
}

class RecordSave : public RecordStoreTest {
 protected:
  // e1 (p1) with active run r1; soft-deleted experiment e-gone; soft-deleted runs r-gone and "7";
  // soft-deleted experiment "5"; metric m-gone under r-gone.
  void seed_guards() {
    seed_run();
    // The rows are saved active and marked deleted afterwards with SQL, because an ordinary save
    // refuses an experiment that starts deleted.
    for (const char* id : {"e-gone", "5"}) ASSERT_TRUE(save("experiments", experiment(id)).ok);
    for (const char* id : {"r-gone", "7"}) ASSERT_TRUE(save("experiment_runs", run_row(id, "e1")).ok);
    // This has to happen while r-gone is still active, since a metric of a deleted run is refused.
    ASSERT_TRUE(save("result_metrics", metric("m-gone", "r-gone")).ok);
    exec("UPDATE experiments SET deleted_at = '2026-01-02T00:00:00.000Z' WHERE id IN ('e-gone', '5')");
    exec("UPDATE experiment_runs SET deleted_at = '2026-01-02T00:00:00.000Z' WHERE id IN ('r-gone', '7')");
  }
};

TEST_F(RecordSave, RefusesNonObjectsBeforeTouchingTheDatabase) {
  TestShell untouched(root_ / "untouched");
  for (const json& record : {json::array(), json("x"), json(nullptr), json(5)}) {
    shell::CommandCall call(untouched, "db_save_record", "main");
    call.set_value("tableName", "tasks");
    call.set_value("record", record);
    auto reply = r::db_save_record(call);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "SQLite record payload must be an object");
  }
  // The missing folder shows that the payload is judged before a database is opened.
  EXPECT_FALSE(std::filesystem::exists(untouched.app_data_dir()));
}

TEST_F(RecordSave, EveryRefusalNamesItsCauseAndChangesNothing) {
  seed_guards();
  struct Case {
    const char* label;
    const char* table;
    json record;
    std::string error;  // the whole text, or a prefix ending in ": "
  };
  // Experiments and runs share this text, whether a save would touch a deleted row or start a new
  // one deleted.
  const std::string lifecycle = "ordinary save cannot change Experiment lifecycle state; use experimentRunLifecycleService";
  // Some cases fix which check wins. Moving r1 under e-gone is reported as a change of an
  // immutable column, not as a deleted parent. Saving m-gone with the active r1 as its run still
  // fails, because the run stored in the row is checked as well as the one in the payload. Ids
  // sent as the numbers 5 and 7 must reach the guards for the rows stored as texts.
  const Case cases[] = {
      {"table off the list", "schema_migrations", {{"id", "1"}}, "unsupported SQLite table: schema_migrations"},
      {"table in other case", "Tasks", task("t1"), "unsupported SQLite table: Tasks"},
      {"no id", "tasks", with(task("t1"), {{"id", "<absent>"}}), "SQLite record payload must include id"},
      {"only id", "tasks", {{"id", "t1"}}, "failed to save SQLite record: "},
      {"NOT NULL column missing", "tasks", with(task("t1"), {{"title", "<absent>"}}), "failed to save SQLite record: "},
      // experiments
      {"stored experiment soft-deleted", "experiments", with(experiment("e-gone"), {{"deleted_at", nullptr}}), lifecycle},
      {"new experiment starting deleted", "experiments", with(experiment("e9"), {{"deleted_at", "2026-01-02"}}), lifecycle},
      {"numeric id of a soft-deleted experiment", "experiments", with(experiment("5"), {{"id", 5}, {"deleted_at", nullptr}}), lifecycle},
      {"bad creation date", "experiments", with(experiment("e9"), {{"created_local_date", "2023-02-29"}}),
       "experiments created local date must be a valid YYYY-MM-DD value"},
      {"upper-case identity", "experiments", with(experiment("e9"), {{"workspace_title_identity", "Study"}}),
       "experiments workspace-title identity must already be frozen and safe"},
      {"changed creation time", "experiments", with(experiment("e1"), {{"created_local_time", "0931"}}),
       "immutable Experiment creation-local-time column cannot be changed by ordinary save"},
      {"changed identity", "experiments", with(experiment("e1"), {{"workspace_title_identity", "other"}}),
       "immutable workspace-title identity cannot be changed by ordinary Experiment save"},
      // experiment runs
      {"run id numeric", "experiment_runs", with(run_row("r9", "e1"), {{"id", 9}}),
       "ExperimentRun SQLite payload must include a non-empty id"},
      {"run id empty", "experiment_runs", with(run_row("r9", "e1"), {{"id", ""}}), "ExperimentRun SQLite payload must include a non-empty id"},
      {"run without parent", "experiment_runs", with(run_row("r9", "e1"), {{"experiment_id", "<absent>"}}),
       "ExperimentRun parent experiment is required"},
      {"run with empty project", "experiment_runs", with(run_row("r9", "e1"), {{"project_id", ""}}),
       "ExperimentRun project must be fixed by its parent experiment"},
      {"new run under a missing experiment", "experiment_runs", run_row("r9", "e-none"), "EXPERIMENT_RUN_PARENT_NOT_FOUND"},
      {"new run in another project", "experiment_runs", run_row("r9", "e1", "p2"), "EXPERIMENT_RUN_PROJECT_MISMATCH"},
      {"new run under a deleted experiment", "experiment_runs", run_row("r9", "e-gone"), "EXPERIMENT_RUN_PARENT_DELETED"},
      {"stored run soft-deleted", "experiment_runs", run_row("r-gone", "e1"), lifecycle},
      {"run moved to another experiment", "experiment_runs", run_row("r1", "e-gone"),
       "immutable ExperimentRun column cannot be changed by ordinary save"},
      {"run creation time changed", "experiment_runs", with(run_row("r1", "e1"), {{"created_local_time", "1001"}}),
       "immutable ExperimentRun creation-local-time column cannot be changed by ordinary save"},
      {"run identity changed", "experiment_runs", with(run_row("r1", "e1"), {{"workspace_title_identity", "run-x"}}),
       "immutable workspace-title identity cannot be changed by ordinary ExperimentRun save"},
      // records owned by a run
      {"metric of a deleted run", "result_metrics", metric("m9", "r-gone"), "EXPERIMENT_RUN_DELETED"},
      {"metric of a missing run", "result_metrics", metric("m9", "r-none"), "EXPERIMENT_RUN_NOT_FOUND"},
      {"metric naming a deleted run by number", "result_metrics", metric("m9", 7), "EXPERIMENT_RUN_DELETED"},
      {"stored metric of a deleted run", "result_metrics", metric("m-gone", "r1"), "EXPERIMENT_RUN_DELETED"},
      {"file ref of a deleted run", "file_refs", file_ref("f9", "experimentRun", "r-gone"), "EXPERIMENT_RUN_DELETED"},
      {"file ref naming a deleted run by number", "file_refs", with(file_ref("f9", "experimentRun", ""), {{"owner_id", 7}}),
       "EXPERIMENT_RUN_DELETED"},
      // literature manuscripts never sit on 'primary'
      {"literature manuscript on the default channel", "file_refs",
       with(file_ref("f9", "literature", "l1"), {{"file_role", "manuscript"}}),
       "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary"},
      {"literature binding on primary", "manuscript_bindings",
       {{"id", "b9"}, {"owner_type", "literature"}, {"owner_id", "l1"}, {"manuscript_channel", "primary"},
        {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-01T00:00:00.000Z"}},
       "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary"},
  };
  const json before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = save(c.table, c.record);
    ASSERT_FALSE(answer.ok);
    const std::string text = answer.value.get<std::string>();
    // For refusals that end with SQLite's own message, the case fixes the prefix and requires that
    // some text follows it. Other texts are compared whole.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RecordSave, UpsertsByIdKeepingUnnamedColumns) {
  // not_a_column names no column of tasks. The save drops it instead of failing.
  ASSERT_TRUE(save("tasks", with(task("t1", "First"), {{"blocker", "waiting"}, {"not_a_column", 1}})).ok);
  // blocker is not sent again. Columns that the payload does not name keep their stored value, so
  // waiting survives the update.
  ASSERT_TRUE(save("tasks", with(task("t1", "Second"), {{"status", "done"}})).ok);
  auto row = get("tasks", "t1").value;
  EXPECT_EQ(row["title"], "Second");
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["blocker"], "waiting");
  EXPECT_FALSE(row.contains("not_a_column"));
  EXPECT_EQ(run(r::db_count_records, {{"tableName", "tasks"}}).value, 1);

  // A numeric id is bound as a number and stored as its text.
  ASSERT_TRUE(save("tasks", with(task(""), {{"id", 5}})).ok);
  EXPECT_EQ(get("tasks", "5").value["id"], "5");
}

TEST_F(RecordSave, ProtectsExperimentAndRunIdentityButSavesTheRest) {
  seed_run();
  // A null deleted_at passes here because e1 is active and its state stays the same. For the
  // soft-deleted e-gone the same null would mean a restore, and the refusal cases above show it
  // turned away.
  ASSERT_TRUE(save("experiments", with(experiment("e1"), {{"title", "Renamed"}, {"deleted_at", nullptr}})).ok);
  EXPECT_EQ(get("experiments", "e1").value["title"], "Renamed");
  ASSERT_TRUE(save("experiment_runs", with(run_row("r1", "e1"), {{"status", "done"}})).ok);
  EXPECT_EQ(get("experiment_runs", "r1").value["status"], "done");
  // A number naming experiment 5 reaches the same guards as the text "5".
  ASSERT_TRUE(save("experiments", experiment("5")).ok);
  // The experiment was stored under the text 5 and is now addressed by the number. The guards'
  // lookup must treat the two as one id, or the changed creation time would go unnoticed.
  auto moved = save("experiments", with(experiment("5"), {{"id", 5}, {"created_local_time", "0931"}}));
  EXPECT_EQ(moved.value, "immutable Experiment creation-local-time column cannot be changed by ordinary save");
}

TEST_F(RecordSave, LetsRecordsOutsideRunsPassTheOwnerGuards) {
  seed_run();
  // A null run_id passes the guards; the column's NOT NULL then refuses it.
  EXPECT_EQ(save("result_metrics", metric("m1", nullptr)).value, "failed to save SQLite record: NOT NULL constraint failed: result_metrics.run_id");
  EXPECT_TRUE(save("result_metrics", metric("m2", "r1")).ok);
  // The experiment e-none does not exist, yet the reference is saved: the guard acts on references
  // whose owner type is experimentRun and does not look up this owner.
  EXPECT_TRUE(save("file_refs", file_ref("f1", "experiment", "e-none")).ok);
  EXPECT_TRUE(save("file_refs", file_ref("f2", "ExperimentRun", "r-none")).ok) << "owner types match exactly";
  EXPECT_TRUE(save("file_refs", file_ref("f3", "experimentRun", "r1")).ok);
}

TEST_F(RecordSave, KeepsLiteratureManuscriptsOffThePrimaryChannel) {
  const json outline = with(file_ref("f1", "literature", "l1"), {{"file_role", "manuscript"}, {"manuscript_channel", "literature_outline"}});
  ASSERT_TRUE(save("file_refs", outline).ok);
  EXPECT_TRUE(save("file_refs", with(file_ref("f2", "literature", "l1"), {})).ok) << "an attachment may use primary";
  // The rule is tied to literature owners; a manuscript of an experiment may sit on primary.
  EXPECT_TRUE(save("file_refs", with(file_ref("f3", "experiment", "e1"), {{"file_role", "manuscript"}})).ok);

  // Moving the stored manuscript to primary is refused; so is turning a primary attachment into one.
  EXPECT_EQ(save("file_refs", with(outline, {{"manuscript_channel", "primary"}})).value,
            "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary");
  // The payload names neither owner nor channel. The guard has to fill them in from the stored f2,
  // a literature attachment on primary, to see that the saved row would break the rule.
  EXPECT_EQ(save("file_refs", {{"id", "f2"}, {"file_role", "manuscript"}, {"title", "x"}}).value,
            "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary");
  EXPECT_EQ(get("file_refs", "f1").value["manuscript_channel"], "literature_outline");

  const json binding{{"id", "b1"}, {"owner_type", "literature"}, {"owner_id", "l1"},
                     {"manuscript_channel", "dedicated_notes"}, {"created_at", "2026-01-01T00:00:00.000Z"},
                     {"updated_at", "2026-01-01T00:00:00.000Z"}};
  ASSERT_TRUE(save("manuscript_bindings", binding).ok);
  // b2 repeats the owner and channel of b1 under a new id. The channel rule lets it through and
  // the database refuses it, so the text is SQLite's.
  auto clash = save("manuscript_bindings", with(binding, {{"id", "b2"}}));
  EXPECT_TRUE(clash.value.get<std::string>().starts_with("failed to save SQLite record: ")) << clash.value;
  EXPECT_EQ(save("manuscript_bindings", with(binding, {{"id", "b3"}, {"manuscript_channel", "<absent>"}})).value,
            "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary")
      << "the column default is primary";
}

class RecordInsertIfAbsent : public RecordStoreTest {
 protected:
  // The value of the answer is true when a row was created, false when the id was already there,
  // and a text on refusal.
  Answer insert(const std::string& table, const json& record) {
    return run(r::db_insert_record_if_absent, {{"tableName", table}, {"record", record}});
  }
};

TEST_F(RecordInsertIfAbsent, RefusesWhatIsNotOneNewLiterature) {
  // 67 characters of three bytes each make 201 bytes. The id is too long by bytes though far below
  // 200 characters, so this case shows which of the two is counted.
  const std::string too_long_utf8 = [] {
    std::string s;
    for (int i = 0; i < 67; ++i) s += "课";  // 201 bytes
    return s;
  }();
  struct Case {
    const char* label;
    const char* table;
    json record;
    const char* error;
  };
  // A known table and an unknown one get the same answer, since nothing but literatures is
  // accepted. The blank id mixes spaces with U+3000, the ideographic space, so the blank check has
  // to cover more than ASCII.
  const Case cases[] = {
      {"array", "literatures", json::array(), "SQLite atomic create payload must be an object"},
      {"tasks", "tasks", literature("l1"), "atomic create-if-absent is bounded to Literature creation"},
      {"unknown table", "books", literature("l1"), "atomic create-if-absent is bounded to Literature creation"},
      {"no id", "literatures", with(literature("l1"), {{"id", "<absent>"}}), "Literature atomic create payload must include a non-empty id"},
      {"numeric id", "literatures", with(literature("l1"), {{"id", 1}}), "Literature atomic create payload must include a non-empty id"},
      {"blank id", "literatures", literature(" \u3000 "), "Literature atomic create payload must include a non-empty id"},
      {"starts deleted", "literatures", with(literature("l1"), {{"deleted_at", "2026-01-02"}}), "Literature atomic create cannot start deleted"},
      {"201 ASCII bytes", "literatures", literature(std::string(201, 'a')), "Literature atomic create identity is too long"},
      {"201 UTF-8 bytes", "literatures", literature(too_long_utf8), "Literature atomic create identity is too long"},
  };
  const json before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = insert(c.table, c.record);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_EQ(snapshot(), before);
  // Checked apart from the table because its text goes on with SQLite's message, so just the start
  // is compared. The record passes the checks on the payload and fails in the insert itself.
  auto missing_title = insert("literatures", with(literature("l1"), {{"title", "<absent>"}}));
  EXPECT_TRUE(missing_title.value.get<std::string>().starts_with("failed to atomically create Literature record: "));
}

TEST_F(RecordInsertIfAbsent, CreatesOnceAndNeverMerges) {
  // A null deleted_at counts as not deleted; a text there is refused in the test above. The
  // leading blank belongs to the id and is kept, although an id made of blanks alone is refused.
  EXPECT_EQ(insert("literatures", with(literature(" l1"), {{"deleted_at", nullptr}})).value, true);
  EXPECT_EQ(get("literatures", " l1").value["id"], " l1") << "stored untrimmed";
  // The second call meets the same id and changes nothing, so the title sent with it is dropped.
  // The two blanks in the expected title are the one after Paper and the one that begins the id.
  EXPECT_EQ(insert("literatures", with(literature(" l1"), {{"title", "Other"}})).value, false);
  EXPECT_EQ(get("literatures", " l1").value["title"], "Paper  l1");

  // Exactly 200 bytes is accepted and 201 is refused, so 200 is the longest id.
  EXPECT_EQ(insert("literatures", literature(std::string(200, 'a'))).value, true);
  ASSERT_TRUE(soft_delete("literatures", " l1").ok);
  // A soft-deleted row still holds its id. The insert returns false and neither replaces nor
  // revives it.
  EXPECT_EQ(insert("literatures", literature(" l1")).value, false);
  EXPECT_FALSE(get_deleted("literatures", " l1").value.is_null()) << "the soft-deleted row stays as it was";
}

}  // namespace

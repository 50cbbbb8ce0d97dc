// The record read commands, the table-name refusals of every generic command, and the round trip
// save -> read -> soft delete -> recycle view -> restore -> hard delete.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records_test_fixture.h"

namespace {

using namespace records_test;
using nlohmann::json;
namespace r = db::records;

class RecordReads : public RecordStoreTest {};

TEST_F(RecordReads, RefuseTablesOffTheListBeforeOpeningTheDatabase) {
  // A shell whose app-data folder does not exist: any database access would create it.
  TestShell untouched(root_ / "untouched");
  // lifecycle_refused marks the commands that also turn away the two experiment tables, though
  // those tables can be read through the list commands.
  struct Command {
    const char* name;
    Fn fn;
    bool lifecycle_refused;
  };
  const Command commands[] = {
      {"db_get_record", r::db_get_record, false},
      {"db_list_records", r::db_list_records, false},
      {"db_count_records", r::db_count_records, false},
      {"db_get_deleted_record", r::db_get_deleted_record, false},
      {"db_list_deleted_records", r::db_list_deleted_records, false},
      {"db_list_matching_records", r::db_list_matching_records, false},
      {"db_soft_delete_record", r::db_soft_delete_record, true},
      {"db_restore_record", r::db_restore_record, true},
      {"db_hard_delete_record", r::db_hard_delete_record, true},
  };
  for (const Command& command : commands) {
    // Near misses of a listed name, such as other case, a leading blank, the singular, or SQL
    // behind the name. Names have to match exactly, with no trimming or case folding.
    for (const char* table : {"Tasks", " tasks", "task", "schema_migrations", "tasks; DROP TABLE tasks"}) {
      SCOPED_TRACE(std::string(command.name) + " " + table);
      shell::CommandCall call(untouched, command.name, "main");
      for (const char* key : {"id", "updatedAt", "deletedAt"}) call.set_value(key, "x");
      call.set_value("tableName", table);
      auto reply = command.fn(call);
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), std::string("unsupported SQLite table: ") + table);
    }
    // The lifecycle tables are refused by the three delete commands, also before any access.
    if (command.lifecycle_refused) {
      for (const char* table : {"experiments", "experiment_runs"}) {
        SCOPED_TRACE(std::string(command.name) + " " + table);
        shell::CommandCall call(untouched, command.name, "main");
        // No experiment has this id. The answer is still the lifecycle text and not false or null
        // as for an unknown id, so the table is judged before the row.
        for (const char* key : {"id", "updatedAt", "deletedAt"}) call.set_value(key, "no-such-id");
        call.set_value("tableName", table);
        auto reply = command.fn(call);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "LIFECYCLE_TRANSACTION_FAILED: use the dedicated Experiment/ExperimentRun lifecycle command");
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(untouched.app_data_dir()));
}

// t1 goes from saved to soft-deleted to removed, t2 from soft-deleted to restored and then
// survives a hard delete. The replies tell what happened: soft and hard delete give true or false,
// restore gives the row or null.
TEST_F(RecordReads, RoundTripThroughTheRecycleView) {
  auto saved = save("tasks", task("t1", "First"));
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(get("tasks", "t1").value["title"], "First");
  EXPECT_EQ(run(r::db_list_records, {{"tableName", "tasks"}}).value.size(), 1u);

  EXPECT_EQ(soft_delete("tasks", "t1", "2026-01-02T00:00:00.000Z").value, true);
  EXPECT_EQ(soft_delete("tasks", "t1", "2026-01-05T00:00:00.000Z").value, false);  // keeps the first marks
  EXPECT_TRUE(get("tasks", "t1").value.is_null());
  auto deleted = get_deleted("tasks", "t1").value;
  EXPECT_EQ(deleted["deleted_at"], "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(deleted["updated_at"], "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(run(r::db_list_deleted_records, {{"tableName", "tasks"}}).value.size(), 1u);
  EXPECT_TRUE(run(r::db_list_records, {{"tableName", "tasks"}}).value.empty());
  EXPECT_EQ(run(r::db_count_records, {{"tableName", "tasks"}}).value, 1);  // counts soft-deleted rows

  // A hard delete works on soft-deleted rows alone. This one succeeds, while the one on the
  // restored t2 below returns false.
  EXPECT_EQ(hard_delete("tasks", "t1").value, true) << "a soft-deleted row can be removed";
  ASSERT_TRUE(save("tasks", task("t2")).ok);
  ASSERT_TRUE(soft_delete("tasks", "t2").ok);
  auto restored = restore("tasks", "t2", "2026-01-03T00:00:00.000Z");
  ASSERT_TRUE(restored.ok) << restored.value;
  EXPECT_TRUE(restored.value["deleted_at"].is_null());
  EXPECT_EQ(restored.value["updated_at"], "2026-01-03T00:00:00.000Z");
  EXPECT_TRUE(restore("tasks", "t2", "2026-01-09T00:00:00.000Z").value.is_null()) << "restoring an active row";
  EXPECT_EQ(get("tasks", "t2").value["updated_at"], "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(hard_delete("tasks", "t2").value, false) << "an active row stays";
  EXPECT_EQ(run(r::db_count_records, {{"tableName", "tasks"}}).value, 1);

  // Unknown ids are no errors.
  EXPECT_TRUE(get("tasks", "nope").value.is_null());
  EXPECT_TRUE(get_deleted("tasks", "nope").value.is_null());
  EXPECT_EQ(soft_delete("tasks", "nope").value, false);
  EXPECT_TRUE(restore("tasks", "nope").value.is_null());
  EXPECT_EQ(hard_delete("tasks", "nope").value, false);
  // A table without rows gives an empty array, not null.
  EXPECT_EQ(run(r::db_list_records, {{"tableName", "milestones"}}).value, json::array());
}

TEST_F(RecordReads, ListsComeNewestFirst) {
  for (auto [id, at] : {std::pair{"a", "2026-01-01T00:00:00.000Z"}, {"b", "2026-03-01T00:00:00.000Z"},
                        {"c", "2026-02-01T00:00:00.000Z"}}) {
    auto t = task(id);
    t["updated_at"] = at;
    ASSERT_TRUE(save("tasks", t).ok);
  }
  auto ids = [](const json& rows) {
    std::string out;
    for (const auto& row : rows) out += row["id"].get<std::string>();
    return out;
  };
  // The saved update times are January for a, March for b and February for c, which read newest
  // first as b, c, a.
  EXPECT_EQ(ids(run(r::db_list_records, {{"tableName", "tasks"}}).value), "bca");
  ASSERT_TRUE(soft_delete("tasks", "b", "2026-04-01T00:00:00.000Z").ok);
  ASSERT_TRUE(soft_delete("tasks", "a", "2026-05-01T00:00:00.000Z").ok);
  // a was deleted in May and b in April. A soft delete sets deleted_at and updated_at to the same
  // time, so this order holds for either column.
  EXPECT_EQ(ids(run(r::db_list_deleted_records, {{"tableName", "tasks"}}).value), "ab");
}

TEST_F(RecordReads, NewestListIsTheCreationOrderCutAfterTheLimit) {
  // id, created_at, updated_at: "b" and "d" share a creation time and part by their update time.
  for (auto [id, created, updated] : {std::tuple{"a", "2026-01-01", "2026-06-01"}, {"b", "2026-03-01", "2026-03-02"},
                                      {"c", "2026-02-01", "2026-02-01"}, {"d", "2026-03-01", "2026-03-05"},
                                      {"e", "2026-04-01", "2026-04-01"}}) {
    auto t = task(id);
    t["created_at"] = std::string(created) + "T00:00:00.000Z";
    t["updated_at"] = std::string(updated) + "T00:00:00.000Z";
    ASSERT_TRUE(save("tasks", t).ok);
  }
  // e has the latest creation time and would lead the list if soft-deleted rows were included.
  ASSERT_TRUE(soft_delete("tasks", "e", "2026-07-01T00:00:00.000Z").ok);
  auto ids = [&](std::uint64_t limit) {
    std::string out;
    for (const auto& row : run(r::db_list_newest_records, {{"tableName", "tasks"}, {"limit", limit}}).value)
      out += row["id"].get<std::string>();
    return out;
  };
  // By creation time b and d come first, then c, then a. d was updated on March 5 and b on March
  // 2, so d leads. a has the latest update of these four but stays last, because creation time is
  // compared first.
  EXPECT_EQ(ids(3), "dbc");
  EXPECT_EQ(ids(10), "dbca");
  // A limit of zero means no rows, not an unlimited list.
  EXPECT_EQ(ids(0), "");
  EXPECT_EQ(run(r::db_list_newest_records, {{"tableName", "tasks; --"}, {"limit", 1}}).value, "unsupported SQLite table: tasks; --");
}

TEST_F(RecordReads, MatchingListIsTheWholeListFilteredInItsOrder) {
  // Rows share update times in runs and were inserted in an order apart from their ids, some are
  // soft-deleted, and the long descriptions make the whole list's sort larger than the sorter
  // keeps in memory. A list of some projects must be the whole list's rows of those projects.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
          INSERT INTO tasks (id, project_id, title, description, task_type, priority, status, acceptance_criteria,
                             created_at, updated_at, deleted_at)
          SELECT 't' || ((i * 7919) % 3000), 'p' || (i % 7), 'Task', printf('%.2000c', 'x'), 'task', 'medium', 'todo', '',
                 '2026-01-01T00:00:00.000Z', printf('2026-01-%02dT00:00:00.000Z', 1 + (i * 13) % 5),
                 CASE WHEN i % 11 = 0 THEN '2026-02-01T00:00:00.000Z' END FROM n)");
  const json whole = run(r::db_list_records, {{"tableName", "tasks"}}).value;
  // Deleted rows are those whose i divides by 11: 0, 11 and so on up to 2992, which makes 273, and
  // 3000 minus 273 is 2727. Since 7919 and 3000 share no factor, the 3000 generated ids are all
  // different; i = 1 gives t1919 and i = 2 gives t838.
  ASSERT_EQ(whole.size(), 2727u);
  // One project, several, a known one beside an unknown one, none, and an unknown one alone. An
  // empty set of values must give an empty list, not an unfiltered one.
  for (const json& projects : {json{"p3"}, json{"p1", "p5", "p6"}, json{"p0", "nope"}, json::array(), json{"nope"}}) {
    SCOPED_TRACE(projects.dump());
    // The expected rows are filtered out of the whole list. Comparing JSON arrays takes order into
    // account, so rows that share an update time must also come in the same sequence in both
    // lists.
    json expected = json::array();
    for (const json& row : whole)
      if (std::ranges::find(projects, row["project_id"]) != projects.end()) expected.push_back(row);
    auto matching = run(r::db_list_matching_records, {{"tableName", "tasks"}, {"column", "project_id"}, {"values", projects}});
    ASSERT_TRUE(matching.ok) << matching.value;
    EXPECT_EQ(matching.value, expected);
  }
}

TEST_F(RecordReads, MatchingListRefusesColumnsOffTheTableAndValuesThatAreNotTexts) {
  ASSERT_TRUE(save("tasks", task("t1")).ok);
  // A column has to belong to this very table and match in case too; the test above shows that
  // project_id itself is accepted.
  for (const char* column : {"Project_id", "project_id; --", "run_id", ""}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(run(r::db_list_matching_records, {{"tableName", "tasks"}, {"column", column}, {"values", {"p1"}}}).value,
              std::string("unsupported SQLite column: ") + column);
  }
  // A bare text, an array holding a number, an object and null. The double braces around p1 and
  // true build an object, since nlohmann reads a list of pairs that start with a string as one.
  for (const json& values : {json("p1"), json{"p1", 1}, json{{"p1", true}}, json()}) {
    SCOPED_TRACE(values.dump());
    auto matching = run(r::db_list_matching_records, {{"tableName", "tasks"}, {"column", "project_id"}, {"values", values}},
                        "db_list_matching_records");
    EXPECT_FALSE(matching.ok);
    EXPECT_EQ(matching.value, "invalid args `values` for command `db_list_matching_records`: expected an array of texts");
  }
}

TEST_F(RecordReads, ReturnStoredValuesWithTheirStorageClass) {
  auto lit = literature("l1");
  lit["is_archived"] = true;
  // The largest unsigned 64-bit value lies beyond SQLite's signed limit of 9223372036854775807, so
  // the column ends up holding a float instead of an integer.
  lit["year"] = 18446744073709551615ull;
  // An object is stored as its JSON text with the keys sorted, which is why arxiv comes before doi
  // when it is read back.
  lit["external_ids"] = json{{"doi", "10.1/x"}, {"arxiv", "2401.1"}};
  auto saved = save("literatures", lit);
  ASSERT_TRUE(saved.ok) << saved.value;
  auto row = get("literatures", "l1").value;
  EXPECT_EQ(row["is_archived"], 1);
  EXPECT_TRUE(row["year"].is_number_float());
  EXPECT_EQ(row["external_ids"], R"({"arxiv":"2401.1","doi":"10.1/x"})");
  // Every column of the table, in or out of the list, in byte order of the names.
  EXPECT_TRUE(row.contains("deleted_at") && row["deleted_at"].is_null());
  EXPECT_LT(row.dump().find("\"created_at\""), row.dump().find("\"id\""));
}

TEST_F(RecordReads, FailWholeReadsOnAnExperimentRowWithAnImpossibleDate) {
  ASSERT_TRUE(save("experiments", experiment("e1")).ok);
  ASSERT_TRUE(save("experiments", experiment("e2")).ok);
  // SQLite 3.40's date() admits 2023-02-29, so the stored CHECK lets it in.
  exec("UPDATE experiments SET created_local_date = '2023-02-29' WHERE id = 'e2'");
  const std::string text = "experiments created local date must be a valid YYYY-MM-DD value";
  EXPECT_EQ(get("experiments", "e2").value, text);
  EXPECT_EQ(run(r::db_list_records, {{"tableName", "experiments"}}).value, text);
  // The bad date blocks reads that touch e2, while e1 read by its id still works.
  EXPECT_TRUE(get("experiments", "e1").ok);

  // A list of one experiment's runs fails on a bad run of another, as the whole list does, with
  // the text of the first refused run in the list's order.
  ASSERT_TRUE(save("experiment_runs", run_row("r1", "e1")).ok);
  ASSERT_TRUE(save("experiment_runs", run_row("r2", "e2")).ok);
  ASSERT_TRUE(save("experiment_runs", run_row("r3", "e2")).ok);
  const json of_e1{{"tableName", "experiment_runs"}, {"column", "experiment_id"}, {"values", {"e1"}}};
  // Before the rows are spoiled the filtered list holds r1 alone, which shows that the later
  // failure comes from runs the filter would leave out.
  EXPECT_EQ(run(r::db_list_matching_records, of_e1).value.size(), 1u);
  exec("UPDATE experiment_runs SET created_local_date = '2023-02-29', updated_at = '2026-03-01T00:00:00.000Z' WHERE id = 'r2'");
  // r3 is spoiled in another way, by upper-case letters in its identity, so the text returned
  // tells which of the two runs was met first. r2 comes first in the newest-first order through
  // its new update time.
  exec("UPDATE experiment_runs SET workspace_title_identity = 'Run-R3' WHERE id = 'r3'");
  const std::string first = "experiment_runs created local date must be a valid YYYY-MM-DD value";
  EXPECT_EQ(run(r::db_list_records, {{"tableName", "experiment_runs"}}).value, first);
  EXPECT_EQ(run(r::db_list_matching_records, of_e1).value, first);
}

TEST_F(RecordReads, RuntimeIdentityNamesTheFileWithoutOpeningIt) {
  TestShell fresh(root_ / "fresh" / "local.vorlix.desktop");
  shell::CommandCall call(fresh, "db_get_runtime_identity", "main");
  auto reply = r::db_get_runtime_identity(call);
  ASSERT_TRUE(reply.has_value());
  // An ordered_json keeps its members as written, so comparing the dumps checks their sequence as
  // well as their values.
  EXPECT_EQ(reply->dump(), nlohmann::ordered_json({{"source", "sqlite"},
                                                   {"databasePath", (fresh.app_data_dir() / "vorlix.sqlite3").string()},
                                                   {"databaseFileName", "vorlix.sqlite3"}})
                               .dump());
  // The call does create the app-data folder, but asking for the identity must not bring a
  // database file into being.
  EXPECT_TRUE(std::filesystem::is_directory(fresh.app_data_dir()));
  EXPECT_FALSE(std::filesystem::exists(fresh.app_data_dir() / "vorlix.sqlite3"));
}

}  // namespace

// db_apply_record_writes: a list of record writes in one transaction. Each write answers what its
// single command stores and reads back; any refusal, wherever it falls in the list, leaves nothing.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records_test_fixture.h"
#include "support/racing_writer.h"

namespace {

using namespace records_test;
using nlohmann::json;
namespace r = db::records;

// The stamps ascend and share one fixed-width format, so their text order is also their time
// order. The row builders below use t0, setup gives literature l1 the stamp t1, and t2 marks later
// changes.
constexpr const char* t0 = "2026-01-01T00:00:00.000Z";
constexpr const char* t1 = "2026-01-01T10:00:00.000Z";
constexpr const char* t2 = "2026-01-02T00:00:00.000Z";

// Apart from "op", the keys of these write objects are the arguments of the matching single
// command. EveryRefusalNamesItsWriteAndItsCause depends on that: it erases "op" and hands the rest
// to the single command.
json save_w(const std::string& table, const json& record) {
  return {{"op", "save"}, {"tableName", table}, {"record", record}};
}
// Without a token the expectedUpdatedAt key is left out altogether, not sent as null, so the write
// carries no guard. With one, the update is refused unless the stored updated_at still equals it.
json update_w(const std::string& table, const std::string& id, const json& patch,
              std::optional<std::string> expected = std::nullopt) {
  json w = {{"op", "update"}, {"tableName", table}, {"id", id}, {"record", patch}};
  if (expected) w["expectedUpdatedAt"] = *expected;
  return w;
}
// Both stamps are t2, so a test can recognise the deletion by deleted_at == t2.
json soft_delete_w(const std::string& table, const std::string& id) {
  return {{"op", "soft_delete"}, {"tableName", table}, {"id", id}, {"updatedAt", t2}, {"deletedAt", t2}};
}
json restore_w(const std::string& table, const std::string& id) {
  return {{"op", "restore"}, {"tableName", table}, {"id", id}, {"updatedAt", t2}};
}
json hard_delete_w(const std::string& table, const std::string& id) {
  return {{"op", "hard_delete"}, {"tableName", table}, {"id", id}};
}

// A complete candidate that the store accepts. ARefusalAtAnyPositionLeavesNothingStored removes
// project_id from a copy to get one that is refused.
json candidate(const std::string& id) {
  return {{"id", id}, {"project_id", "p1"}, {"title", "Candidate " + id}, {"candidate_type", "paper"},
          {"status", "draft"}, {"created_at", t0}, {"updated_at", t0}};
}
// owner_id names an output candidate, which may be one saved earlier in the same list.
json source_link(const std::string& id, const std::string& owner_id) {
  return {{"id", id}, {"project_id", "p1"}, {"owner_type", "outputCandidate"}, {"owner_id", owner_id},
          {"source_type", "finding"}, {"source_id", "fin1"}, {"source_title_snapshot", "Finding"},
          {"relation_type", "supports"}, {"created_at", t0}, {"updated_at", t0}};
}
// Two relations from this builder with the same target_id differ only in their id, and the table's
// UNIQUE constraint refuses the second. Setup stores rel-taken for c-taken, so a save of rel-9 for
// c-taken fails while one for c1 goes through.
json relation(const std::string& id, const std::string& target_id) {
  return {{"id", id}, {"project_id", "p1"}, {"source_type", "finding"}, {"source_id", "fin1"},
          {"target_type", "outputCandidate"}, {"target_id", target_id}, {"relation_type", "supports"},
          {"created_at", t0}, {"updated_at", t0}};
}

// Seeds the rows that the refusals need: deleted ones, a permanently deleted file, a taken unique
// key and a metric whose run is gone. Tests compare snapshots taken after this setup, so the
// seeded rows count as the unchanged state.
class RecordWrites : public RecordStoreTest {
 protected:
  void SetUp() override {
    // The base setup has to come first, since the saves below already run against its store.
    RecordStoreTest::SetUp();
    seed_run();
    ASSERT_TRUE(save("tasks", task("t1", "First")).ok);
    ASSERT_TRUE(save("tasks", task("t-deleted", "Deleted")).ok);
    ASSERT_TRUE(soft_delete("tasks", "t-deleted").ok);
    // l1 carries t1 where the builders use t0. An update expecting t1 therefore matches, and one
    // expecting t0 is stale.
    auto lit = literature("l1");
    lit["updated_at"] = t1;
    ASSERT_TRUE(save("literatures", lit).ok);
    ASSERT_TRUE(save("result_metrics", metric("m-gone-run", "r1")).ok);
    ASSERT_TRUE(save("file_refs", file_ref("f-terminal", "experiment", "e1")).ok);
    ASSERT_TRUE(soft_delete("file_refs", "f-terminal").ok);
    // The soft delete above goes through the command, but the permanent state is written straight
    // into the row. A restore of f-terminal must then be refused although the row sits in the bin
    // like any other deleted one.
    exec("UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', permanent_delete_lifecycle_action_id = "
         "'a1', permanently_deleted_at = ?1 WHERE id = 'f-terminal'",
         {std::string(t2)});
    ASSERT_TRUE(save("output_conversion_relations", relation("rel-taken", "c-taken")).ok);
    // The deleted run gets an experiment of its own, so e1 and r1 stay usable for the other cases.
    ASSERT_TRUE(save("experiments", experiment("e2")).ok);
    ASSERT_TRUE(save("experiment_runs", run_row("r-gone", "e2")).ok);
    ASSERT_TRUE(save("result_metrics", metric("m-of-gone", "r-gone")).ok);
    // The run is marked deleted only after its metric is stored, because a save under a deleted
    // run is refused with EXPERIMENT_RUN_DELETED. Plain SQL is used since the record commands
    // leave runs to the lifecycle commands.
    exec("UPDATE experiment_runs SET deleted_at = ?1 WHERE id = 'r-gone'", {std::string(t2)});
  }

  // On success the answer's value is an array with one entry per write, in list order. On refusal
  // ok is false and the value is the object that refusal() builds.
  Answer apply(const json& writes) { return run(r::db_apply_record_writes, {{"writes", writes}}, "db_apply_record_writes"); }

  // The index counts from 0. It equals the length of the list when the writes passed and the
  // commit failed.
  static json refusal(std::size_t index, const std::string& error) { return {{"index", index}, {"error", error}}; }
};

TEST_F(RecordWrites, EachWriteAnswersItsRowAsTheReadsGiveIt) {
  // The order matters. t1 is renamed and then binned, so its soft delete must answer the new
  // title. t2 is saved, binned and then hard deleted, because a hard delete accepts only a row
  // already in the bin. The literature update passes its guard since l1 still holds t1.
  auto answer = apply({save_w("tasks", task("t2", "Second")), update_w("tasks", "t1", {{"title", "First, renamed"}}),
                       update_w("literatures", "l1", {{"updated_at", t2}, {"title", "Renamed"}}, t1),
                       soft_delete_w("tasks", "t1"), restore_w("tasks", "t-deleted"), soft_delete_w("tasks", "t2"),
                       hard_delete_w("tasks", "t2")});
  ASSERT_TRUE(answer.ok) << answer.value;
  // An assertion, not an expectation, because the lines below index up to 6.
  ASSERT_EQ(answer.value.size(), 7u);
  // The save's row then the update's, as read after the list; the later writes saw the earlier ones.
  EXPECT_EQ(answer.value[0]["title"], "Second");
  EXPECT_EQ(answer.value[1]["title"], "First, renamed");
  // No later write of the list touches l1, so reading it now must give exactly what the update
  // answered. The same holds for the two tasks compared whole below.
  EXPECT_EQ(answer.value[2], get("literatures", "l1").value);
  EXPECT_EQ(answer.value[3], get_deleted("tasks", "t1").value);
  EXPECT_EQ(answer.value[3]["title"], "First, renamed");
  EXPECT_EQ(answer.value[4], get("tasks", "t-deleted").value);
  // t2 no longer exists once the list is done, so this answer cannot be compared with a read. The
  // stamp shows that it was taken while the row was still in the bin.
  EXPECT_EQ(answer.value[5]["deleted_at"], t2);
  // A hard delete leaves no row to read back, so its entry is null and keeps the positions of the
  // answer aligned with the list.
  EXPECT_TRUE(answer.value[6].is_null());
  EXPECT_TRUE(get_deleted("tasks", "t2").value.is_null());
  // The save's answer has every column, as a read has.
  ASSERT_TRUE(save("tasks", task("t3", "Third")).ok);
  // json::array is spelled out because a brace list holding a single json value can be taken as
  // that value itself and not as an array of one. The save also hits an existing id, so it
  // replaces the title of t3.
  auto saved = apply(json::array({save_w("tasks", task("t3", "Third again"))}));
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value[0], get("tasks", "t3").value);
}

// Each refusal is the single command's own text, or the one text for a write that changed no
// row; the list stored nothing, not even the save before it.
TEST_F(RecordWrites, EveryRefusalNamesItsWriteAndItsCause) {
  // The table and id follow this prefix, as in "RECORD_WRITE_TARGET_GONE: tasks t-none". Such
  // texts do not end in ": ", so they are compared whole.
  const std::string gone = "RECORD_WRITE_TARGET_GONE: ";
  const std::string lifecycle = "LIFECYCLE_TRANSACTION_FAILED: use the dedicated Experiment/ExperimentRun lifecycle command";
  struct Case {
    const char* label;
    json write;
    std::string error;  // the whole text, or a prefix ending in ": "
    // False for writes whose target row did not match. Outside a list that need not be an error: a
    // single soft delete of a missing task answers false.
    bool single_says_the_same;
  };
  json no_id = task("t9");
  no_id.erase("id");
  const Case cases[] = {
      {"save to a table off the list", save_w("x", task("t9")), "unsupported SQLite table: x", true},
      {"save of a non-object", save_w("tasks", json::array()), "SQLite record payload must be an object", true},
      {"save without an id", save_w("tasks", no_id), "SQLite record payload must include id", true},
      {"save under a deleted run", save_w("result_metrics", metric("m9", "r-gone")), "EXPERIMENT_RUN_DELETED", true},
      {"save breaking a constraint", save_w("output_conversion_relations", relation("rel-9", "c-taken")),
       "failed to save SQLite record: UNIQUE constraint failed: ", true},
      {"update of a missing row", update_w("tasks", "t-none", {{"title", "x"}}), gone + "tasks t-none", false},
      {"update of a deleted row", update_w("tasks", "t-deleted", {{"title", "x"}}), gone + "tasks t-deleted", false},
      {"update with a stale token", update_w("literatures", "l1", {{"updated_at", t2}}, t0), gone + "literatures l1", false},
      {"update without a column", update_w("tasks", "t1", {{"id", "t1"}}),
       "SQLite update payload must include at least one mutable column", true},
      {"update with a token off its tables", update_w("tasks", "t1", {{"updated_at", t2}}, t0),
       "atomic updatedAt guards are bounded to ExperimentRun and Literature updates", true},
      {"update of a deleted run", update_w("experiment_runs", "r-gone", {{"title", "x"}}), "EXPERIMENT_RUN_DELETED", true},
      {"soft delete of a missing row", soft_delete_w("tasks", "t-none"), gone + "tasks t-none", false},
      {"soft delete of a deleted row", soft_delete_w("tasks", "t-deleted"), gone + "tasks t-deleted", false},
      {"soft delete of an experiment", soft_delete_w("experiments", "e1"), lifecycle, true},
      {"soft delete of a deleted run's metric", soft_delete_w("result_metrics", "m-of-gone"), "EXPERIMENT_RUN_DELETED", true},
      {"restore of an active row", restore_w("tasks", "t1"), gone + "tasks t1", false},
      {"restore of a permanently deleted file", restore_w("file_refs", "f-terminal"), "FILE_REF_PERMANENTLY_TERMINAL", true},
      {"restore of a run", restore_w("experiment_runs", "r-gone"), lifecycle, true},
      {"hard delete of an active row", hard_delete_w("tasks", "t1"), gone + "tasks t1", false},
      {"hard delete of a missing row", hard_delete_w("tasks", "t-none"), gone + "tasks t-none", false},
      {"hard delete off the list", hard_delete_w("x", "t1"), "unsupported SQLite table: x", true},
  };
  // One snapshot serves all the cases, since each of them must leave the store as it was. A case
  // that stored something would also fail the ones after it.
  const json before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A good save goes first, so the refused write has index 1 and the rollback has something to
    // undo. If t-new survived, the snapshots would differ.
    auto answer = apply({save_w("tasks", task("t-new")), c.write});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["index"], 1);
    const std::string text = answer.value["error"].get<std::string>();
    // Only the UNIQUE case uses a prefix, because SQLite appends the columns of the broken
    // constraint. The size check demands that something does follow the prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(snapshot(), before);
    if (!c.single_says_the_same) continue;
    // The single command refuses the same write with the same words.
    const std::string op = c.write["op"];
    json args = c.write;
    // What remains is exactly the argument object of the single command.
    args.erase("op");
    // hard_delete is the fallback of this chain, so a write with a new op needs a branch of its
    // own here.
    const Fn single = op == "save"          ? r::db_save_record
                      : op == "update"      ? r::db_update_record
                      : op == "soft_delete" ? r::db_soft_delete_record
                      : op == "restore"     ? r::db_restore_record
                                            : r::db_hard_delete_record;
    auto alone = run(single, args);
    ASSERT_FALSE(alone.ok);
    EXPECT_EQ(alone.value, text);
  }
}

// A deposition, a path change and a bin entry in one list, refused at each of its writes in turn.
TEST_F(RecordWrites, ARefusalAtAnyPositionLeavesNothingStored) {
  // f-old is stored before the snapshot, so the list can bin it and a rollback has to bring it
  // back.
  ASSERT_TRUE(save("file_refs", file_ref("f-old", "experiment", "e1")).ok);
  json unowned = candidate("c1");
  unowned.erase("project_id");
  // The link and the relation refer to c1, which the first write of the same list creates. Run in
  // full, the list touches five tables with saves, a soft delete and an update.
  const json whole = {save_w("output_candidates", candidate("c1")),
                      save_w("output_source_links", source_link("sl1", "c1")),
                      save_w("output_conversion_relations", relation("rel1", "c1")),
                      save_w("file_refs", file_ref("f-new", "experiment", "e1")),
                      soft_delete_w("file_refs", "f-old"),
                      update_w("tasks", "t1", {{"title", "Deposited"}})};
  // failing[k] takes the place of whole[k] and keeps its op, but is refused: no project_id, a
  // table off the list, a taken target, a deleted owning run, a missing row, a deleted row. The
  // two lists must stay equally long and in the same order.
  const json failing[] = {save_w("output_candidates", unowned),
                          save_w("output_source_links_x", source_link("sl1", "c1")),
                          save_w("output_conversion_relations", relation("rel1", "c-taken")),
                          save_w("file_refs", file_ref("f-new", "experimentRun", "r-gone")),
                          soft_delete_w("file_refs", "f-none"),
                          update_w("tasks", "t-deleted", {{"title", "Deposited"}})};
  const json before = snapshot();
  for (std::size_t k = 0; k < whole.size(); ++k) {
    SCOPED_TRACE(k);
    // Each round starts from a fresh copy, so exactly one write is bad. With k = 5, five good
    // writes have already run when the refusal comes, and all five must be undone.
    json list = whole;
    list[k] = failing[k];
    auto answer = apply(list);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["index"], k) << answer.value;
    EXPECT_EQ(snapshot(), before);
  }
  // The unchanged list now succeeds, which shows that the refusals above came from the swapped
  // write alone and that nothing left behind by them stands in its way.
  auto answer = apply(whole);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(get("output_source_links", "sl1").value["owner_id"], "c1");
  EXPECT_FALSE(get_deleted("file_refs", "f-old").value.is_null());
  EXPECT_EQ(get("tasks", "t1").value["title"], "Deposited");
}

// The whole list is parsed before any write runs. That is why good saves stand ahead of the bad
// element in several cases: they must not cause the store to be opened either.
TEST_F(RecordWrites, MalformedListsAreRefusedBeforeTheDatabaseIsOpened) {
  struct Case {
    json writes;
    json refusal;
  };
  // A fault of the list as a whole, such as an object or an empty array, is reported at index 0. A
  // fault of one element gives its position in both the index and the text: "upsert" as the third
  // write answers index 2 and "record write 2: ...".
  const Case cases[] = {
      {json::object(), refusal(0, "record writes: invalid type: object, expected a sequence")},
      {json::array(), refusal(0, "record writes must list at least one write")},
      {{save_w("tasks", task("t9")), "save"}, refusal(1, "record write 1: invalid type: string \"save\", expected an object")},
      {{save_w("tasks", task("t9")), {{"tableName", "tasks"}}}, refusal(1, "record write 1: missing field `op`")},
      {{save_w("tasks", task("t9")), save_w("tasks", task("t8")), {{"op", "upsert"}}},
       refusal(2, "record write 2: unknown op \"upsert\"")},
      {{{{"op", "save"}, {"record", task("t9")}}}, refusal(0, "record write 0: missing field `tableName`")},
      {{{{"op", "hard_delete"}, {"tableName", "tasks"}, {"id", 5}}},
       refusal(0, "record write 0: invalid type: number, expected a string")},
      {{{{"op", "update"}, {"tableName", "tasks"}, {"id", "t1"}}}, refusal(0, "record write 0: missing field `record`")},
  };
  // This shell has a data directory of its own that nothing has created, unlike the store the
  // fixture has already set up.
  TestShell untouched(root_ / "untouched");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes.dump());
    shell::CommandCall call(untouched, "db_apply_record_writes", "main");
    call.set_value("writes", c.writes);
    auto reply = r::db_apply_record_writes(call);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(json(reply.error()), c.refusal);
  }
  // One look after the loop covers all the cases, because a directory made by any of them would
  // still be there.
  EXPECT_FALSE(std::filesystem::exists(untouched.app_data_dir()));
}

// Another connection holds the write lock: one busy wait, then the list is refused at its first
// write with the store's words, and nothing of it is stored.
TEST_F(RecordWrites, AHeldLockRefusesTheListAtItsStart) {
  const json before = snapshot();
  auto holder = connect();
  // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. The update
  // sets each title to itself, so even the holder changes no value.
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE; UPDATE tasks SET title = title;").has_value());
  auto answer = apply({save_w("tasks", task("t9")), soft_delete_w("tasks", "t1"), update_w("tasks", "t1", {{"title", "x"}})});
  // The lock is released before the snapshot is taken, so the holder cannot disturb that read.
  ASSERT_TRUE(holder.execute_batch("ROLLBACK;").has_value());
  ASSERT_FALSE(answer.ok);
  // The words are those of a failed save because the first write is a save, though the lock was
  // missed before anything was stored.
  EXPECT_EQ(answer.value, refusal(0, "failed to save SQLite record: database is locked"));
  EXPECT_EQ(snapshot(), before);
}

// A reader that keeps its read transaction open from just before the commit: the commit cannot
// finish, so the list is refused past its last write and rolled back.
TEST_F(RecordWrites, ARefusedCommitIsTheIndexPastTheLastWrite) {
  const json before = snapshot();
  // Declared outside the hook so that the connection, and with it the read transaction, outlives
  // the hook and is still open when the commit is tried.
  std::optional<db::Connection> reader;
  test_support::RacingWriter racer{"db:before-commit", [&] {
                                     reader.emplace(connect());
                                     // In SQLite a plain BEGIN takes no lock. The SELECT is what
                                     // starts the read, and the open transaction then keeps it.
                                     ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM tasks;").has_value());
                                   }};
  auto answer = apply({save_w("tasks", task("t9")), soft_delete_w("tasks", "t1")});
  // Without this check, a hook that was never reached would look like a list that merely failed to
  // be refused.
  ASSERT_TRUE(racer.fired());
  // Closing the reader ends its transaction before the store is read again.
  reader.reset();
  ASSERT_FALSE(answer.ok);
  // The two writes have indexes 0 and 1, so 2 stands for the commit. The text takes the wording of
  // the last write, here the soft delete.
  EXPECT_EQ(answer.value, refusal(2, "failed to soft delete SQLite record: database is locked"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RecordWrites, AThousandSavesAreStoredTogether) {
  json writes = json::array();
  // The ids run from bulk-0 to bulk-999 and are distinct, so each save adds a row and none
  // replaces another.
  for (int i = 0; i < 1000; ++i) writes.push_back(save_w("tasks", task("bulk-" + std::to_string(i), "Bulk " + std::to_string(i))));
  auto answer = apply(writes);
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(answer.value.size(), 1000u);
  EXPECT_EQ(answer.value[999]["title"], "Bulk 999");
  // The thousand new rows plus the two tasks counted before them.
  EXPECT_EQ(run(r::db_count_records, {{"tableName", "tasks"}}).value, 1002);
  auto listed = run(r::db_list_records, {{"tableName", "tasks"}});
  std::size_t bulk = 0;
  // The table also holds tasks from the setup, so only ids with the bulk prefix are counted.
  for (const auto& row : listed.value) bulk += row["id"].get<std::string>().starts_with("bulk-") ? 1 : 0;
  EXPECT_EQ(bulk, 1000u);
}

}  // namespace

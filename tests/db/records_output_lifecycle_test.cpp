// commit_output_lifecycle_transaction: soft delete and restore of output-layer owners together
// with their operation log and recycle entry, all or nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records_test_fixture.h"

namespace {

using namespace records_test;
using nlohmann::json;
namespace r = db::records;

// Deletes in these tests happen at the first time and restores at the second, so a stored
// timestamp tells which of the two steps wrote it.
constexpr const char* at = "2026-03-01T12:00:00.000Z";
constexpr const char* later = "2026-03-02T12:00:00.000Z";

json log_record(const std::string& id) {
  return {{"id", id},          {"operation_type", "delete"}, {"source", "user"},   {"module", "outputs"},
          {"status", "success"}, {"risk_level", "low"},       {"target", "output"}, {"summary", "Moved to the bin"},
          {"actor_id", "local"}, {"actor_label", "Local user"}, {"created_at", at},   {"updated_at", at}};
}

// An open recycle entry for one owner. entity_type takes the stored kind, so an owner sent as
// researchOutput needs output here, while finding is the same word on both sides. log_id has to
// equal the id of the log record sent along, or the transaction answers with an identity mismatch.
json recycle_record(const std::string& id, const std::string& entity_type, const std::string& entity_id,
                    const std::string& log_id) {
  return {{"id", id},           {"entity_type", entity_type},   {"entity_id", entity_id},
          {"title", "Output"},  {"module", "outputs"},         {"entity_deleted_at", at},
          {"deleted_by", "local"}, {"operation_log_id", log_id}, {"can_restore", 1},
          {"restore_status", "not_started"}, {"created_at", at}, {"updated_at", at}};
}

json soft_delete_input(const std::string& owner_type, const std::string& owner_id, const json& log, const json& entry) {
  return {{"mode", "softDelete"}, {"ownerType", owner_type}, {"ownerId", owner_id}, {"occurredAt", at},
          {"operationLogRecord", log}, {"recycleEntryRecord", entry}};
}

// A restore names an entry that already exists instead of bringing a record. entry_id is json and
// not a string so that a case can pass null and reach the check for a missing id.
json restore_input(const std::string& owner_type, const std::string& owner_id, const json& log, const json& entry_id) {
  return {{"mode", "restore"}, {"ownerType", owner_type}, {"ownerId", owner_id}, {"occurredAt", later},
          {"operationLogRecord", log}, {"recycleEntryId", entry_id}};
}

// Starts each test with active outputs o1 and o2, an active finding fd1 and the output o-gone,
// which is already soft-deleted. A test can thus meet an owner in either state without preparing
// it.
class OutputLifecycle : public RecordStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    for (const char* id : {"o1", "o2", "o-gone"}) {
      ASSERT_TRUE(save("outputs", {{"id", id}, {"project_id", "p1"}, {"output_name", id}, {"output_type", "paper"},
                                   {"description", ""}, {"created_at", "2026-01-01T00:00:00.000Z"},
                                   {"updated_at", "2026-01-01T00:00:00.000Z"}})
                      .ok);
    }
    ASSERT_TRUE(save("findings", {{"id", "fd1"}, {"project_id", "p1"}, {"title", "F"}, {"summary", "S"},
                                  {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-01T00:00:00.000Z"}})
                    .ok);
    ASSERT_TRUE(soft_delete("outputs", "o-gone").ok);
  }

  // Sends the request as the single argument input. The command's name is passed too because the
  // texts for malformed arguments quote it.
  Answer commit(const json& input) {
    return run(r::commit_output_lifecycle_transaction, {{"input", input}}, "commit_output_lifecycle_transaction");
  }
};

TEST_F(OutputLifecycle, SoftDeleteThenRestoreMovesOwnerLogAndEntryTogether) {
  auto deleted = commit(soft_delete_input("researchOutput", "o1", log_record("log-1"),
                                          recycle_record("rec-1", "output", "o1", "log-1")));
  ASSERT_TRUE(deleted.ok) << deleted.value;
  // Both sides are dumped from json, which sorts object keys, so this compares names and values
  // and says nothing about member order. The direct call further down checks the order.
  EXPECT_EQ(deleted.value.dump(), json::parse(R"({"committed":true,"ownerDeletedAt":"2026-03-01T12:00:00.000Z",
      "operationLogId":"log-1","recycleEntryId":"rec-1","recycleRestoreStatus":"not_started",
      "recycleCanRestore":true,"durableReadbackConfirmed":true})").dump());
  auto owner = get_deleted("outputs", "o1").value;
  EXPECT_EQ(owner["deleted_at"], at);
  EXPECT_EQ(owner["updated_at"], at);
  EXPECT_FALSE(get("operation_logs", "log-1").value.is_null());

  // The reply keeps its members in the fixed order.
  shell::CommandCall call(shell_, "commit_output_lifecycle_transaction", "main");
  call.set_value("input", soft_delete_input("finding", "fd1", log_record("log-2"), recycle_record("rec-2", "finding", "fd1", "log-2")));
  auto ordered = r::commit_output_lifecycle_transaction(call);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), R"({"committed":true,"ownerDeletedAt":"2026-03-01T12:00:00.000Z","operationLogId":"log-2","recycleEntryId":"rec-2","recycleRestoreStatus":"not_started","recycleCanRestore":true,"durableReadbackConfirmed":true})");

  // Restore, given as the seven-value array form, ignoring a recycle record.
  auto restored = commit(json::array({"restore", "researchOutput", "o1", later, log_record("log-3"),
                                      recycle_record("ignored", "output", "o1", "log-3"), "rec-1"}));
  // By position the array holds mode, owner type, owner id, time, log record, recycle record and
  // entry id. A restore uses the last one, rec-1, and writes no row for the record before it.
  ASSERT_TRUE(restored.ok) << restored.value;
  EXPECT_EQ(restored.value["ownerDeletedAt"], nullptr);
  EXPECT_EQ(restored.value["recycleRestoreStatus"], "restored");
  EXPECT_EQ(restored.value["recycleCanRestore"], false);
  EXPECT_EQ(get("outputs", "o1").value["updated_at"], later);
  // The restore rewrites rec-1 in place: its log id moves from log-1 to log-3 and can_restore
  // drops from 1 to 0, which closes the entry.
  auto entry = get("recycle_entries", "rec-1").value;
  EXPECT_EQ(entry["revision"], 1);
  EXPECT_EQ(entry["operation_log_id"], "log-3");
  EXPECT_EQ(entry["updated_at"], later);
  EXPECT_EQ(entry["can_restore"], 0);
  EXPECT_EQ(entry["cannot_restore_reason"], "Entity metadata has already been restored.");
  EXPECT_TRUE(get("recycle_entries", "ignored").value.is_null());

  // The closed entry cannot restore again, even once the owner is deleted anew.
  ASSERT_TRUE(soft_delete("outputs", "o1").ok);
  EXPECT_EQ(commit(restore_input("researchOutput", "o1", log_record("log-4"), "rec-1")).value,
            "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH");
}

TEST_F(OutputLifecycle, AcceptsAnEmptyLogIdOnlyWithARecordThatNamesNoLog) {
  json entry = recycle_record("rec-1", "output", "o2", "");
  // The key is dropped and not set to another id, because a recycle record that names a different
  // log is refused as an identity mismatch.
  entry.erase("operation_log_id");
  EXPECT_TRUE(commit(soft_delete_input("researchOutput", "o2", log_record(""), entry)).ok);
}

TEST_F(OutputLifecycle, EveryRejectionLeavesTheDatabaseAsItWas) {
  // An open entry for the deleted o-gone, and one for the active o2 (whose owner cannot be restored).
  exec("INSERT INTO recycle_entries (id, entity_type, entity_id, title, module, entity_deleted_at, deleted_by, "
       "can_restore, restore_status, created_at, updated_at) VALUES ('open-gone', 'output', 'o-gone', 't', 'm', ?1, 'u', "
       "1, 'not_started', ?1, ?1), ('open-o2', 'output', 'o2', 't', 'm', ?1, 'u', 1, 'not_started', ?1, ?1)",
       {std::string(at)});
  const json log = log_record("log-x");
  const json entry = recycle_record("rec-x", "output", "o1", "log-x");
  // Prefix of the errors raised while the argument is decoded. Requests that decode properly but
  // break a rule get a bare OUTPUT_LIFECYCLE code or the SQLite text instead.
  const std::string wrapper = "invalid args `input` for command `commit_output_lifecycle_transaction`: ";
  auto without = [](json input, const char* key) {
    input.erase(key);
    return input;
  };
  // Replaces whole top-level members and does not merge nested objects. To alter one field of a
  // nested record, the cases nest the calls, as in changing id inside log and then putting that
  // log into base.
  auto changed = [](json input, const json& changes) {
    for (const auto& [k, v] : changes.items()) input[k] = v;
    return input;
  };
  // This entry and the deleted log below pass the field checks and are written, and then fail when
  // the transaction reads its rows back. They show that a refusal after the writes undoes them.
  json no_restore_flag = entry;
  no_restore_flag.erase("can_restore");
  json deleted_log = log;
  deleted_log["deleted_at"] = at;
  // Without summary SQLite itself refuses the log row, in a delete as well as in a restore.
  json incomplete_log = log;
  incomplete_log.erase("summary");

  struct Case {
    const char* label;
    json input;
    std::string error;
  };
  // A valid delete of o1. The cases derived from it break one thing each, so an error can be
  // traced to that change.
  const json base = soft_delete_input("researchOutput", "o1", log, entry);
  // An absent operationLogRecord fails in decoding, while null gets through and meets the record
  // check. An absent recycleEntryRecord decodes as well, since restores may send none, and the
  // delete branch then asks for it.
  const Case cases[] = {
      {"input is text", "softDelete", wrapper + "expected an object or an array of 7 values"},
      {"mode missing", without(base, "mode"), wrapper + "missing field mode"},
      {"owner id a number", changed(base, {{"ownerId", 1}}), wrapper + "field ownerId must be a string"},
      {"log record missing", without(base, "operationLogRecord"), wrapper + "missing field operationLogRecord"},
      {"six values", json::array({"softDelete", "researchOutput", "o1", at, log, entry}),
       wrapper + "expected an array of 7 values, got 6"},
      {"owner type in other case", changed(base, {{"ownerType", "Finding"}}), "OUTPUT_LIFECYCLE_OWNER_UNSUPPORTED: Finding"},
      {"entity type as owner type", changed(base, {{"ownerType", "output"}}), "OUTPUT_LIFECYCLE_OWNER_UNSUPPORTED: output"},
      {"log record null", changed(base, {{"operationLogRecord", nullptr}}), "OUTPUT_LIFECYCLE_OPERATION_LOG_RECORD_INVALID"},
      {"log id a number", changed(base, {{"operationLogRecord", changed(log, {{"id", 7}})}}), "OUTPUT_LIFECYCLE_OPERATION_LOG_ID_REQUIRED"},
      {"mode misspelt", changed(base, {{"mode", "soft_delete"}}), "OUTPUT_LIFECYCLE_MODE_UNSUPPORTED"},
      {"no recycle record", without(base, "recycleEntryRecord"), "OUTPUT_LIFECYCLE_RECYCLE_RECORD_REQUIRED"},
      {"recycle record without id", changed(base, {{"recycleEntryRecord", without(entry, "id")}}), "OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED"},
      {"owner type as entity type", changed(base, {{"recycleEntryRecord", changed(entry, {{"entity_type", "researchOutput"}})}}),
       "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH"},
      {"entry for another owner", changed(base, {{"recycleEntryRecord", changed(entry, {{"entity_id", "o2"}})}}),
       "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH"},
      {"entry for another log", changed(base, {{"recycleEntryRecord", changed(entry, {{"operation_log_id", "log-y"}})}}),
       "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH"},
      {"owner already deleted", soft_delete_input("researchOutput", "o-gone", log, recycle_record("rec-x", "output", "o-gone", "log-x")),
       "OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE"},
      {"owner missing", soft_delete_input("researchOutput", "o-none", log, recycle_record("rec-x", "output", "o-none", "log-x")),
       "OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE"},
      {"log row refused", changed(base, {{"operationLogRecord", incomplete_log}}),
       "failed to save SQLite record: NOT NULL constraint failed: operation_logs.summary"},
      {"entry stored as not restorable", changed(base, {{"recycleEntryRecord", no_restore_flag}}),
       "OUTPUT_LIFECYCLE_TRANSACTION_READBACK_FAILED"},
      {"log stored as deleted", changed(base, {{"operationLogRecord", deleted_log}}), "OUTPUT_LIFECYCLE_TRANSACTION_READBACK_FAILED"},
      {"restore without entry id", restore_input("researchOutput", "o-gone", log, nullptr), "OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED"},
      {"restore with another owner's entry", restore_input("researchOutput", "o-gone", log, "open-o2"),
       "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH"},
      {"restore as another owner kind", restore_input("finding", "o-gone", log, "open-gone"),
       "OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH"},
      {"restore of an active owner", restore_input("researchOutput", "o2", log, "open-o2"), "OUTPUT_LIFECYCLE_OWNER_NOT_DELETED"},
      {"restore writing a refused log", restore_input("researchOutput", "o-gone", incomplete_log, "open-gone"),
       "failed to save SQLite record: NOT NULL constraint failed: operation_logs.summary"},
  };
  // Taken after the two open entries are inserted, so they count as part of the state to keep.
  const json before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = commit(c.input);
    // An accepted request would change the rows that later cases rely on, so the loop stops here
    // instead of reporting follow-on failures.
    ASSERT_FALSE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_EQ(snapshot(), before);
}

}  // namespace

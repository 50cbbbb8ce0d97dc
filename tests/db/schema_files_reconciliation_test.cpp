// The one-time conversion of legacy experiment switch records into switch recoveries.
#include <fstream>

#include <nlohmann/json.hpp>

#include "db/schema/migrations.h"
#include "schema_files_fixture.h"

namespace schema_files_test {
namespace {

using nlohmann::json;

// Feeds old experiment switch records, kept as JSON in the feedback of operation logs, to the
// conversion and checks the recovery rows that come out. The conversion runs once per file,
// guarded by ledger row 37, so the fixture migrates fully and then removes that row. Tests add log
// entries, run the conversion and read two results: the recovery table and a marker log that names
// how a record was classified. The outcome depends on the record, other logs, the referenced rows
// and the real content of the old manuscript file.
class LegacyReconciliation : public TempDatabase {
 protected:
  void SetUp() override {
    TempDatabase::SetUp();
    migrate_fresh();
    insert_owner_rows();
    // The full migration has recorded version 37 already. With that row in place the conversion
    // returns at once and the tests would see nothing happen.
    exec("DELETE FROM schema_migrations WHERE version = 37;");
    manuscript_ = dir_ / "old.md";
    // The unnamed stream closes at the end of the statement, so the byte is on disk before the
    // conversion can read the file.
    std::ofstream(manuscript_) << "a";  // FNV-1a 64 of "a" is af63dc4c8601ec8c
    // f1 is the old current file of the switch records, so its path must lead to a real file whose
    // hash can be compared with theirs.
    exec("UPDATE file_refs SET path = '" + manuscript_.string() + "' WHERE id = 'f1';");
    exec("UPDATE experiments SET title = 'Experiment' WHERE id = 'e1';");
  }

  // A switch of experiment e1 from f1 to f2 under binding b1 (whose current file is f1).
  static json switch_record(json overrides = json::object()) {
    // Neither hash of the old file matches the real one of "a", so by default the file proves
    // neither the state before the switch nor the one after it. Tests that need such proof
    // override a hash.
    json r = {{"operationId", "op-1"},
              {"experimentId", "e1"},
              {"bindingId", "b1"},
              {"oldCurrentFileRefId", "f1"},
              {"defaultFileRefId", "f1"},
              {"targetFileRefId", "f2"},
              {"phase", "prepared"},
              {"occurredAt", "2024-01-01T00:00:00.000Z"},
              {"expectedOwnerUpdatedAt", "owner-t"},
              {"oldCurrentPreRevision", "rev-pre"},
              {"oldCurrentPreHash", "fnv1a64:0000000000000000"},
              {"oldCurrentExpectedPostHash", "fnv1a64:1111111111111111"},
              {"writebackDigest", "wd"},
              {"writebackByteLength", 12},
              {"targetRevision", "rev-t"},
              {"targetHash", "th"},
              {"targetByteLength", 7},
              {"correlationId", "corr"}};
    // Replaces or adds the given keys and keeps the rest, so a test names just what differs.
    r.update(overrides);
    return r;
  }
  // `feedback` is pasted between single quotes and must not contain one. The time 'cand-time' is
  // recognisable later: it returns as the resolution and recording time of the recovery.
  void add_candidate(const std::string& id, const std::string& feedback, const std::string& status = "pending") {
    exec("INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
         "feedback, actor_id, actor_label, created_at, updated_at) VALUES ('" +
         id + "', 'custom', 'user', 'experiment', '" + status + "', 'low', '{}', 's', '" + feedback +
         "', 'u', 'u', 'cand-time', 'cand-time');");
  }
  // The conversion looks for the record at this path, details.manuscriptSwitchRecovery; the name
  // occurring elsewhere in the feedback does not count.
  static std::string wrapped(const json& record) {
    return json{{"details", {{"manuscriptSwitchRecovery", record}}}}.dump();
  }
  std::string reconcile() {
    auto r = db::schema::reconcile_legacy_experiment_switch_recoveries(conn_);
    return r ? std::string("ok") : r.error().message;
  }
  std::string recovery_summary() {
    return text("SELECT phase || '|' || activation_status || '|' || COALESCE(writeback_verification_result, '-') || "
                "'|' || COALESCE(last_error_code, '-') || '|' || COALESCE(resolved_at, '-') FROM "
                "experiment_manuscript_switch_recoveries");
  }
  std::string classification(const std::string& log_key) {
    return text("SELECT json_extract(feedback, '$.details.classification') FROM operation_logs WHERE id = "
                "'legacy-experiment-switch-migration-" +
                log_key + "'");
  }

  std::filesystem::path manuscript_;
};

TEST_F(LegacyReconciliation, DoesNothingOnceVersion37IsRecorded) {
  add_candidate("c1", "not json");
  exec("INSERT INTO schema_migrations (version, name) VALUES (37, 'experiment_manuscript_canonical_recovery');");
  EXPECT_EQ(reconcile(), "ok");
  // The one log is the candidate itself, so no marker was added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 1);
}

// The version is recorded even if there was nothing to convert, so a later start need not search
// the logs again.
TEST_F(LegacyReconciliation, WithoutCandidatesOnlyTheVersionMarkIsWritten) {
  EXPECT_EQ(reconcile(), "ok");
  EXPECT_EQ(text("SELECT name FROM schema_migrations WHERE version = 37"), "experiment_manuscript_canonical_recovery");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
}

// Five records that cannot become recoveries. They do not fail the step: four leave a marker with
// the reason, and one is passed over.
TEST_F(LegacyReconciliation, SkippedRecordsAreLoggedUnderTheirKey) {
  // Contains the record's name but cannot be parsed, so no operation id is available and the log
  // id becomes the key.
  add_candidate("c-bad", "{manuscriptSwitchRecovery");
  // Valid JSON that mentions the name in a note but has no record under details. It is ignored
  // without a marker.
  add_candidate("c-none", R"({"details":{"other":1},"note":"manuscriptSwitchRecovery"})");
  // The record is an array where an object is expected, so it has no identity to read.
  add_candidate("c-array", R"({"details":{"manuscriptSwitchRecovery":["x"]}})");
  add_candidate("c-orphan", wrapped(switch_record({{"operationId", "op-orphan"}, {"experimentId", "nope"}})));
  // Marks the target file of the next record as deleted. The row still exists, but the reference
  // counts as missing.
  exec("UPDATE file_refs SET deleted_at = 't' WHERE id = 'f2';");
  add_candidate("c-missing", wrapped(switch_record({{"operationId", "op-missing"}})));
  ASSERT_EQ(reconcile(), "ok");

  EXPECT_EQ(classification("c-bad"), "invalid_json");
  // No experiment can be read from broken JSON, so the entity is "unknown". Keys are in
  // alphabetical order because the JSON library sorts them.
  EXPECT_EQ(text("SELECT target FROM operation_logs WHERE id = 'legacy-experiment-switch-migration-c-bad'"),
            R"({"entityId":"unknown","entityType":"experiment"})");
  EXPECT_EQ(text("SELECT feedback FROM operation_logs WHERE id = 'legacy-experiment-switch-migration-c-bad'"),
            R"({"details":{"classification":"invalid_json","code":"LEGACY_EXPERIMENT_SWITCH_MIGRATED"},"status":"success"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE id = 'legacy-experiment-switch-migration-c-none'"), 0);
  EXPECT_EQ(classification("c-array"), "invalid_identity");
  // This key is the operation id and not 'c-orphan', as the record could be read.
  EXPECT_EQ(classification("op-orphan"), "orphan_skipped");
  EXPECT_EQ(classification("op-missing"), "identity_missing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries"), 0);
  // Skipped records do not hold back the version mark, so they are not looked at again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = 37"), 1);
}

// Runs six combinations of phase, log status, file hash and later records through the conversion
// and compares the resulting state.
TEST_F(LegacyReconciliation, ClassifiesEachSwitchFromItsEvidence) {
  struct Case {
    std::string name;
    std::string candidate_id;
    std::string status;
    json overrides;
    std::string setup;     // extra SQL before the run
    std::string expected;  // phase|activation|verification|error|resolved_at
  };
  // The last two fields shared by the blocked cases: the error code and no resolution time. A case
  // puts phase, activation and verification in front of it.
  const std::string blocked = "|LEGACY_RECOVERY_EVIDENCE_UNCERTAIN|-";
  // A record that already carries its proof: the revision after writing equals the expected hash,
  // and the check was stored as exact-post.
  const json verified = {{"phase", "db_commit_unknown"},
                         {"oldCurrentPostRevision", "fnv1a64:1111111111111111"},
                         {"writebackVerificationResult", "exact-post"}};
  // Its hash before switching equals the hash op-1 expected after writing, and it happened a day
  // later. That is evidence that op-1's text did reach the file.
  json observed_later = switch_record({{"operationId", "op-later"},
                                       {"oldCurrentPreHash", "fnv1a64:1111111111111111"},
                                       {"occurredAt", "2024-01-02T00:00:00.000Z"},
                                       {"experimentId", "e-other"}});
  // A prepared switch is cancelled unless a success log bears its operation id. Proven writeback
  // resolves when its own log says success, but the same proof under a pending log is blocked. A
  // file that matches the expected hash is still blocked, whereas a later switch that saw the text
  // resolves the case although the present file conflicts.
  for (const Case& c : std::vector<Case>{
           {"safe prepared", "c1", "pending", json::object(), "", "cancelled_safe|pending|pre-write|-|cand-time"},
           {"prepared with a success log", "c1", "pending", json::object(),
            "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
            "actor_id, actor_label, created_at, updated_at) VALUES ('op-1', 'custom', 'user', 'experiment', "
            "'success', 'low', '{}', 's', 'u', 'u', 't', 't');",
            "blocked|pending|conflict" + blocked},
           {"verified writeback, own success log", "op-1", "success", verified, "", "resolved|complete|exact-post|-|cand-time"},
           {"verified writeback, other status", "c1", "pending", verified, "", "blocked|pending|exact-post" + blocked},
           {"file already holds the expected text", "c1", "pending",
            {{"phase", "writeback_unknown"}, {"oldCurrentExpectedPostHash", "fnv1a64:af63dc4c8601ec8c"}}, "",
            "blocked|pending|exact-post" + blocked},
           {"a later switch saw the written text", "c1", "pending", {{"phase", "writeback_unknown"}}, "later",
            "resolved|complete|conflict|-|cand-time"},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows and markers of the previous one must go. Ledger row 37
    // goes as well, or the next conversion would do nothing.
    exec("DELETE FROM experiment_manuscript_switch_recoveries; DELETE FROM operation_logs;"
         "DELETE FROM schema_migrations WHERE version = 37;");
    // "later" is a keyword of this test and not SQL, so it must be caught before the branch that
    // executes `setup`.
    if (c.setup == "later") {
      // Same experiment and old current file, seen later with the content this switch meant to write.
      observed_later["experimentId"] = "e1";
      add_candidate("c-later", wrapped(observed_later));
      exec("UPDATE operation_logs SET module = 'experiment' WHERE id = 'c-later';");
      // Keep the later record out of the recovery table: its target equals its old current file.
      exec("UPDATE operation_logs SET feedback = json_set(feedback, '$.details.manuscriptSwitchRecovery.bindingId', "
           "'nope') WHERE id = 'c-later';");
    } else if (!c.setup.empty()) {
      exec(c.setup);
    }
    add_candidate(c.candidate_id, wrapped(switch_record(c.overrides)), c.status);
    ASSERT_EQ(reconcile(), "ok");
    EXPECT_EQ(text("SELECT phase || '|' || activation_status || '|' || COALESCE(writeback_verification_result, '-') "
                   "|| '|' || COALESCE(last_error_code, '-') || '|' || COALESCE(resolved_at, '-') FROM "
                   "experiment_manuscript_switch_recoveries WHERE operation_id = 'op-1'"),
              c.expected);
    // The marker repeats the phase, which is the part before the first bar:
    // "cancelled_safe|pending|..." gives "cancelled_safe".
    EXPECT_EQ(classification("op-1"), c.expected.substr(0, c.expected.find('|')));
  }
}

// Shows where the stored values come from: the experiment, the binding, the file references, the
// switch record or the log entry.
TEST_F(LegacyReconciliation, RecordsTheSnapshotsOfTheRow) {
  // The record has no time for the binding, so the current one of the row is expected in the
  // recovery.
  exec("UPDATE experiments SET purpose_and_question = 'P', other = 'O', rating = 'A' WHERE id = 'e1';"
       "UPDATE manuscript_bindings SET updated_at = 'binding-now' WHERE id = 'b1';");
  // Neither 12.5 nor the text "7" is an integer. Both lengths are stored as 0 instead of being
  // rounded or parsed.
  add_candidate("c1", wrapped(switch_record({{"writebackByteLength", 12.5}, {"targetByteLength", "7"}})));
  ASSERT_EQ(reconcile(), "ok");
  // The owner time comes from the record, the binding time from its row. The path identity k1
  // belongs to the old file f1, and the location mode to the target f2. The outline text gains its
  // label here, while `other` is copied as it is.
  EXPECT_EQ(text("SELECT before_purpose_and_question || '|' || before_other || '|' || tags_json || '|' || "
                 "rating_snapshot || '|' || expected_binding_updated_at || '|' || expected_owner_updated_at || '|' || "
                 "writeback_byte_length || '|' || target_byte_length || '|' || project_title_snapshot || '|' || "
                 "old_current_path_identity || '|' || target_location_mode || '|' || last_diagnostic_summary || '|' || "
                 "recorded_at FROM experiment_manuscript_switch_recoveries"),
            "实验目的：\nP|O|[]|A|binding-now|owner-t|0|0|legacy migration|k1|managed|"
            "evidence_classification:cancelled_safe;legacy_log:c1|cand-time");
  // The six clear actions have "action" before "key" because the JSON library sorts keys, unlike
  // the fixed text migration 52 writes. A comparison by text must allow for that.
  EXPECT_EQ(text("SELECT outline_replacements_json FROM experiment_manuscript_switch_recoveries"),
            R"([{"action":"clear","key":"purposeAndQuestion"},{"action":"clear","key":"conditionSummary"},)"
            R"({"action":"clear","key":"methodSummary"},{"action":"clear","key":"resultSummary"},)"
            R"({"action":"clear","key":"conclusionAndNextSteps"},{"action":"clear","key":"other"}])");
}

// -1 is an integer, so it is passed on unchanged and meets the table's CHECK, unlike the values
// above that become 0.
TEST_F(LegacyReconciliation, ARowTheTableRefusesFailsTheWholeStep) {
  add_candidate("c1", wrapped(switch_record({{"writebackByteLength", -1}})));
  // 23 is the length of the expected words; what SQLite adds after them is not compared.
  EXPECT_EQ(reconcile().substr(0, 23), "CHECK constraint failed");
  // Without the version mark the conversion is tried again on the next run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = 37"), 0);
}

}  // namespace
}  // namespace schema_files_test

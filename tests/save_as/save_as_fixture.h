// Shared pieces of the save-as tests: a migrated database in a temporary folder, a clock moved
// by hand, and the canonical proposal of a new operation.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/sha256.h"
#include "core/time.h"
#include "db/database.h"
#include "db/save_as/create/record/record.h"
#include "db/schema/runner.h"

namespace save_as_test {

// Gives save-as tests a real SQLite file with the migrated schema and a time source that moves
// only when a test tells it to. SetUp builds folder, connection and schema in that order, and
// TearDown undoes them in reverse. Tests pass conn_ and clock_ to the code under test, create rows
// from proposal(), and use the SQL helpers to force states directly. Those helpers go around the
// production writers, so revisions and timestamps stay as they were unless the SQL names them.
class FakeClock final : public core::WallClock {
 public:
  explicit FakeClock(std::int64_t ms = *core::parse_iso8601_ms("2026-01-01T10:00:00.000Z")) : ms_(ms) {}
  std::expected<std::int64_t, int> now_unix_ms() const override { return ms_; }
  void set(std::int64_t ms) { ms_ = ms; }
  void advance(std::int64_t ms) { ms_ += ms; }

 private:
  std::int64_t ms_;
};

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart. A process id can be reused, so leftovers under the same name are removed before
// the folder is made.
inline std::filesystem::path fresh_dir(const std::string& name) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("marlune-save-as-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class SaveAsDatabase : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so a test does not run on a
  // connection that failed to open or a half-migrated schema.
  void SetUp() override {
    dir_ = fresh_dir("db");
    auto conn = db::open_database_file_with_foreign_keys(dir_ / "vorlix.sqlite3");
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    auto r = db::schema::run_migrations(conn_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  void TearDown() override {
    // Assigning an empty connection lets go of the database before its folder is deleted.
    conn_ = db::Connection();
    std::filesystem::remove_all(dir_);
  }
  // A further connection to the same file, for cases that need two at once; conn_ stays open
  // beside it.
  std::expected<db::Connection, std::string> open() {
    return db::open_database_file_with_foreign_keys(dir_ / "vorlix.sqlite3");
  }
  // The ASSERT returns from this helper only. The calling test is marked failed but runs on, so
  // later failures may merely follow from the first SQL error.
  void exec(const std::string& sql) {
    auto r = conn_.execute_batch(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  }

  // The finalization and custody tables cut down to the columns the save-as record reads, so a
  // case can seed a row in any state without the writers of those tables.
  void simplify_authority_tables() {
    exec("PRAGMA foreign_keys = OFF; DROP TABLE manuscript_save_as_finalizations;"
         " DROP TABLE manuscript_save_as_candidate_custody;"
         " CREATE TABLE manuscript_save_as_finalizations(operation_id TEXT PRIMARY KEY, finalization_state TEXT);"
         " CREATE TABLE manuscript_save_as_candidate_custody(operation_id TEXT PRIMARY KEY,"
         " current_custody_authority TEXT, custody_state TEXT); PRAGMA foreign_keys = ON;");
  }
  void finalization(const std::string& id, const std::string& state) {
    // The values go in by position and fit the two-column table, so simplify_authority_tables()
    // must run first. REPLACE lets a case call this again to change the state of the same id.
    exec("INSERT OR REPLACE INTO manuscript_save_as_finalizations VALUES ('" + id + "', '" + state + "')");
  }
  void custody(const std::string& id) {
    exec("INSERT INTO manuscript_save_as_candidate_custody VALUES ('" + id + "', 'resolved', 'process_generation_retired')");
  }
  // Moves an existing row to a state by hand (the writers of those states are elsewhere).
  void set(const std::string& id, const std::string& assignments) {
    // The assignments are pasted in as raw SQL, so text values need their own quotes, as in
    // updated_at='...'.
    exec("UPDATE manuscript_save_as_operations SET " + assignments + " WHERE operation_id = '" + id + "'");
  }

  std::filesystem::path dir_;
  db::Connection conn_;
  FakeClock clock_;
};

// The proposal the interface sends for a new operation on `target_key`.
inline db::save_as::SaveAsOperationRecord proposal(const std::string& id, const std::string& target_key = "/t/a.md",
                                                   const std::string& text = "hello") {
  db::save_as::SaveAsOperationRecord r;
  r.operation_id = id;
  r.operation_generation = 1;
  r.producer_process_generation = "proc-1";
  r.owner_type = "experiment";
  r.owner_id = "e1";
  r.channel = "primary";
  r.source_window_role = "current";
  r.source_file_ref_id = "f1";
  r.source_path_identity_key = "/s/source.md";
  r.source_revision = "rev-1";
  r.snapshot_sha256 = core::sha256_hex_lower(text);
  // Hash and length come from the same text and must agree; the length counts bytes, not
  // characters, which differ outside ASCII.
  r.snapshot_byte_length = static_cast<std::int64_t>(text.size());
  r.encoding_contract_version = "utf-8-v1";
  r.newline_contract_version = "none-v1";
  r.target_display_path = target_key;
  r.target_path_identity_key = target_key;
  r.target_location_mode = "external";
  r.target_parent_path_identity_key = "/t";
  r.target_parent_physical_identity_hash = std::string(64, 'a');
  r.claim_token = "token-1";
  r.claim_revision = 0;
  r.claim_process_generation = "proc-1";
  r.observation_generation = 0;
  r.observation_revision = 0;
  // Not a time: creation stamps the row from the clock. The first transition in the transition
  // tests gets 10:00:00.001, which needs a stored 10:00:00.000.
  r.created_at = r.updated_at = "x";
  return r;
}

// The operation expectation the interface builds from a row it read back.
inline nlohmann::json expectation_of(const nlohmann::json& r) {
  // The row must hold all the keys named below, with null for an unset value: operator[] on a
  // const nlohmann::json must not be given an absent key.
  nlohmann::json identity;
  for (auto key : {"operationGeneration", "producerProcessGeneration", "ownerType", "ownerId", "channel",
                   "sourceWindowRole", "sourceFileRefId", "sourcePathIdentityKey", "sourceRevision",
                   "sourceRuntimeGeneration", "snapshotSha256", "snapshotByteLength", "encodingContractVersion",
                   "newlineContractVersion", "targetDisplayPath", "targetPathIdentityKey", "targetLocationMode",
                   "targetParentPathIdentityKey", "targetParentPhysicalIdentityHash"})
    identity[key] = r[key];
  nlohmann::json e;
  for (auto key : {"revision", "commitFenceRevision", "stage", "d1CommitState", "d2CommitState",
                   "reconciliationState", "claimToken", "claimRevision", "claimProcessGeneration",
                   "observationGeneration", "observationRevision"})
    e[key] = r[key];
  e["identity"] = identity;
  return e;
}

}  // namespace save_as_test

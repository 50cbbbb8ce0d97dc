// Shared set-up of the schema-file tests: a database file in a temporary folder, either empty,
// freshly migrated to the current schema, or hand-made in an older shape.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/schema/runner.h"

namespace schema_files_test {

class TempDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "marlune-schema-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "vorlix.sqlite3";
    auto conn = db::Connection::open(path_);
    ASSERT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_.execute_batch("PRAGMA foreign_keys = ON;").has_value());
  }
  void TearDown() override {
    conn_ = db::Connection();
    std::filesystem::remove_all(dir_);
  }

  // Runs the whole creation chain; fails the test with the schema error text otherwise.
  void migrate_fresh() {
    auto r = db::schema::run_migrations(conn_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  void exec(const std::string& sql) {
    auto r = conn_.execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
  }
  // The SQLite message of a statement expected to fail, or "ok".
  std::string outcome(const std::string& sql) {
    auto r = conn_.execute_batch(sql);
    return r ? std::string("ok") : r.error().message;
  }
  std::int64_t count(const std::string& sql) {
    auto n = conn_.query_int(sql);
    EXPECT_TRUE(n.has_value()) << sql;
    return n.value_or(-1);
  }
  std::string text(const std::string& sql) {
    auto v = conn_.query_value(sql);
    if (!v || !*v) return "<none>";
    if (auto* s = std::get_if<std::string>(&**v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&**v)) return std::to_string(*i);
    return "<null>";
  }

  // Rows the constraint tests hang on: a task, an experiment 'e1' with runs 'r1' and 'r2', and
  // file references 'f1' to 'f3' of the experiment with a binding 'b1' naming them.
  void insert_owner_rows() {
    exec(R"sql(
INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, data_path,
  result_summary, created_local_date, created_local_time, created_at, updated_at, workspace_title_identity)
VALUES ('e1', 'p1', 'n', 'm', 'f', 's', 'd', 'r', '2024-02-29', '0959', 't0', 't0', 'experiment');
INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, created_local_time,
  created_at, updated_at, workspace_title_identity)
VALUES ('r1', 'e1', 'p1', 'run 1', 'draft', '2024-03-01', '1200', 't0', 't0', 'run'),
       ('r2', 'e1', 'p1', 'run 2', 'draft', '2024-03-01', '1200', 't0', 't0', 'run');
INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, updated_at, resource_kind,
  file_role, location_mode, path_identity_key)
VALUES ('f1', 'experiment', 'e1', 'markdown', '/m/a.md', 'a', 't0', 't0', 'file', 'manuscript', 'managed', 'k1'),
       ('f2', 'experiment', 'e1', 'markdown', '/m/b.md', 'b', 't0', 't0', 'file', 'manuscript', 'managed', 'k2'),
       ('f3', 'experiment', 'e1', 'folder', '/m', 'm', 't0', 't0', 'folder', 'defaultFolder', 'managed', 'k3');
INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, default_folder_file_ref_id,
  default_manuscript_file_ref_id, current_file_ref_id, created_at, updated_at)
VALUES ('b1', 'experiment', 'e1', 'primary', 'f3', 'f1', 'f1', 't0', 't0');
)sql");
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  db::Connection conn_;
};

}  // namespace schema_files_test

// Shared fixture of the record store tests: a temporary app-data folder with the real schema,
// a minimal shell, and helpers that run one command the way the dispatcher hands it over.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/database.h"
#include "db/records/records.h"
#include "db/schema/initialize.h"
#include "shell/command.h"
#include "shell/shell.h"

namespace records_test {

// Gives each test its own database file and runs record commands against it in process.
// RecordStoreTest makes a temporary folder and a TestShell that reports a subfolder of it as app
// data; SetUp builds the schema there and keeps the database path. The command helpers pack their
// arguments into a CommandCall and turn the reply into an Answer, while exec and snapshot open
// their own connections to the same file. The row builders return JSON that a test may alter
// before saving it.
class NoDialogs final : public shell::DialogPort {
 public:
  std::expected<std::optional<std::string>, std::string> save_file(const shell::SaveDialogRequest&) override {
    return std::unexpected(std::string("no dialogs in tests"));
  }
  std::expected<std::vector<std::string>, std::string> open_files(const shell::OpenDialogRequest&) override {
    return std::unexpected(std::string("no dialogs in tests"));
  }
};

// Reports success without doing anything, so unlike a dialog request, a call to the opener leaves
// no trace in the command's result.
class NoOpener final : public shell::OpenerPort {
 public:
  std::expected<void, std::string> open_path(const std::string&) override { return {}; }
  std::expected<void, std::string> reveal_item(const std::string&) override { return {}; }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

// Only the app-data folder matters to the record commands.
class TestShell final : public shell::Shell {
 public:
  explicit TestShell(std::filesystem::path app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}
  std::filesystem::path app_data_dir() const override { return app_data_dir_; }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    return std::unexpected(std::string("no resources in tests"));
  }
  void emit(std::string_view, const nlohmann::json&) override {}
  // Runs the task on the calling thread before returning, so tests need no event loop. Work posted
  // here has finished by the time the command continues.
  void post_to_main(std::function<void()> task) override { task(); }
  std::shared_ptr<shell::Channel> channel(std::int64_t, std::string_view) override { return nullptr; }
  // Matches the window label that run() puts into its CommandCall.
  bool has_window(std::string_view label) const override { return label == "main"; }
  std::expected<void, std::string> install_window_icons() override { return {}; }
  shell::DialogPort& dialogs() override { return dialogs_; }
  shell::OpenerPort& opener() override { return opener_; }

 private:
  std::filesystem::path app_data_dir_;
  NoDialogs dialogs_;
  NoOpener opener_;
};

// ok tells a reply from an error, and value holds whichever came back. An update that matches no
// row can still be ok with value false, so tests have to look at both.
struct Answer {
  bool ok = false;
  nlohmann::json value;
};

// The process id keeps parallel test processes apart and the counter keeps fixtures within one
// process apart: in process 4242 the first two folders for "records" end in records-4242-0 and
// records-4242-1.
inline std::filesystem::path fresh_temp_dir(const char* tag) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("marlune-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids get reused, so a folder left by an earlier run may have the same name. A missing
  // folder is no error here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class RecordStoreTest : public ::testing::Test {
 protected:
  // Only root_ exists at this point; the app-data subfolder is passed to the schema setup without
  // being created here.
  RecordStoreTest() : root_(fresh_temp_dir("records")), shell_(root_ / "local.vorlix.desktop") {}
  ~RecordStoreTest() override { std::filesystem::remove_all(root_); }

  // A fatal failure here keeps the test body from running, so tests can rely on db_path_ being
  // set.
  void SetUp() override {
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    ASSERT_TRUE(path.has_value()) << path.error();
    db_path_ = *path;
  }

  using Fn = shell::Reply (*)(shell::CommandCall&);

  // Runs one command with already converted arguments (absent optional ones left out).
  Answer run(Fn fn, const nlohmann::json& args, const char* name = "command") {
    // The function is called directly, not looked up by name, so the default name is enough for
    // most callers.
    shell::CommandCall call(shell_, name, "main");
    for (const auto& [key, value] : args.items()) call.set_value(key, value);
    auto reply = fn(call);
    // Lists come as their JSON text, read back here as the page would.
    if (reply && core::raw_json_text(*reply)) return {true, nlohmann::json::parse(*core::raw_json_text(*reply))};
    // Reached only when the reply holds no raw JSON text. The order matters: raw text has to be
    // parsed first, or tests would not see the list itself.
    if (reply) return {true, nlohmann::json(*reply)};
    // The error becomes a JSON string, which lets tests compare value with plain text.
    return {false, nlohmann::json(reply.error())};
  }

  Answer save(const std::string& table, const nlohmann::json& record) {
    return run(db::records::db_save_record, {{"tableName", table}, {"record", record}});
  }
  Answer get(const std::string& table, const std::string& id) {
    return run(db::records::db_get_record, {{"tableName", table}, {"id", id}});
  }
  Answer get_deleted(const std::string& table, const std::string& id) {
    return run(db::records::db_get_deleted_record, {{"tableName", table}, {"id", id}});
  }
  // One instant serves as both updatedAt and deletedAt. The defaults rise by a day from the
  // builders' 2026-01-01 to this 2026-01-02 and restore's 2026-01-03, so save, delete, restore
  // moves forward in time.
  Answer soft_delete(const std::string& table, const std::string& id, const std::string& at = "2026-01-02T00:00:00.000Z") {
    return run(db::records::db_soft_delete_record, {{"tableName", table}, {"id", id}, {"updatedAt", at}, {"deletedAt", at}});
  }
  Answer restore(const std::string& table, const std::string& id, const std::string& at = "2026-01-03T00:00:00.000Z") {
    return run(db::records::db_restore_record, {{"tableName", table}, {"id", id}, {"updatedAt", at}});
  }
  Answer hard_delete(const std::string& table, const std::string& id) {
    return run(db::records::db_hard_delete_record, {{"tableName", table}, {"id", id}});
  }
  // patch holds just the columns to change. Without expected, the argument is left out altogether
  // rather than sent as null.
  Answer update(const std::string& table, const std::string& id, const nlohmann::json& patch,
                std::optional<std::string> expected = std::nullopt) {
    nlohmann::json args{{"tableName", table}, {"id", id}, {"record", patch}};
    if (expected) args["expectedUpdatedAt"] = *expected;
    return run(db::records::db_update_record, args);
  }

  // Opens a new connection on each call, so a helper sees what the commands have committed to the
  // file.
  db::Connection connect() {
    auto conn = db::open_database_file_with_foreign_keys(db_path_);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  // Goes straight to SQL, past the checks of the record commands, to set up states they would not
  // produce in one step. A failed assertion leaves this helper only; the calling test goes on.
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto conn = connect();
    auto r = conn.execute(sql, params);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  // Every row of every table, to show that a refused command changed nothing.
  nlohmann::json snapshot() {
    auto conn = connect();
    nlohmann::json all = nlohmann::json::object();
    auto tables = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    // The names are collected first, so the listing is finished before the per-table queries
    // begin.
    std::vector<std::string> names;
    while (tables && *tables->step()) names.push_back(tables->column_text(0));
    for (const auto& name : names) {
      // The double quotes make SQLite read the name as an identifier even if it is also a keyword.
      auto stmt = conn.prepare("SELECT * FROM \"" + name + "\"");
      nlohmann::json rows = nlohmann::json::array();
      while (stmt && *stmt->step()) {
        // Cells follow column order. NULL becomes JSON null and stays distinct from empty text;
        // other values are compared in their text form.
        nlohmann::json row = nlohmann::json::array();
        for (int i = 0; i < stmt->column_count(); ++i)
          row.push_back(stmt->column_is_null(i) ? nlohmann::json() : nlohmann::json(stmt->column_text(i)));
        rows.push_back(std::move(row));
      }
      all[name] = std::move(rows);
    }
    return all;
  }

  // Complete rows that the schema accepts; tests add or override members.
  static nlohmann::json task(const std::string& id, const std::string& title = "Task") {
    return {{"id", id},           {"project_id", "p1"},  {"title", title},
            {"status", "todo"},   {"priority", "medium"}, {"task_type", "task"},
            {"description", ""},  {"acceptance_criteria", ""},
            {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-01T00:00:00.000Z"}};
  }
  static nlohmann::json literature(const std::string& id) {
    return {{"id", id},
            {"title", "Paper " + id},
            {"reading_status", "unread"},
            {"created_at", "2026-01-01T00:00:00.000Z"},
            {"updated_at", "2026-01-01T00:00:00.000Z"}};
  }
  // Title and identity derive from the id, so e1 gets "experiment-e1" and rows with different ids
  // do not share an identity.
  static nlohmann::json experiment(const std::string& id, const std::string& project = "p1") {
    return {{"id", id},
            {"project_id", project},
            {"title", "Experiment " + id},
            {"experiment_name", "Experiment " + id},
            {"machine_object", ""},
            {"fault_type", ""},
            {"sensor_config", ""},
            {"data_path", ""},
            {"result_summary", ""},
            {"created_local_date", "2026-01-01"},
            {"created_local_time", "0930"},
            {"workspace_title_identity", "experiment-" + id},
            {"created_at", "2026-01-01T00:00:00.000Z"},
            {"updated_at", "2026-01-01T00:00:00.000Z"}};
  }
  static nlohmann::json run_row(const std::string& id, const std::string& experiment_id, const std::string& project = "p1") {
    return {{"id", id},
            {"experiment_id", experiment_id},
            {"project_id", project},
            {"title", "Run " + id},
            {"status", "planned"},
            {"created_local_date", "2026-01-01"},
            {"created_local_time", "1000"},
            {"workspace_title_identity", "run-" + id},
            {"created_at", "2026-01-01T00:00:00.000Z"},
            {"updated_at", "2026-01-01T00:00:00.000Z"}};
  }
  // owner_type and owner_id together name the owner. The path is derived from the id, "/tmp/f1.md"
  // for f1, and no such file is created.
  static nlohmann::json file_ref(const std::string& id, const std::string& owner_type, const std::string& owner_id) {
    return {{"id", id},
            {"owner_type", owner_type},
            {"owner_id", owner_id},
            {"file_type", "markdown"},
            {"path", "/tmp/" + id + ".md"},
            {"path_identity_key", "/tmp/" + id + ".md"},
            {"title", id},
            {"created_at", "2026-01-01T00:00:00.000Z"},
            {"updated_at", "2026-01-01T00:00:00.000Z"}};
  }
  // run_id is JSON rather than a string so that a test can also pass null.
  static nlohmann::json metric(const std::string& id, const nlohmann::json& run_id) {
    return {{"id", id},
            {"run_id", run_id},
            {"name", "accuracy"},
            {"value", "0.9"},
            {"created_at", "2026-01-01T00:00:00.000Z"},
            {"updated_at", "2026-01-01T00:00:00.000Z"}};
  }

  // An experiment e1 in project p1 with an active run r1.
  void seed_run() {
    // The experiment goes first because the run refers to it.
    ASSERT_TRUE(save("experiments", experiment("e1")).ok);
    auto r = save("experiment_runs", run_row("r1", "e1"));
    ASSERT_TRUE(r.ok) << r.value;
  }

  // Must stay declared before shell_: members are initialised in this order, and shell_ is built
  // from root_.
  std::filesystem::path root_;
  TestShell shell_;
  std::filesystem::path db_path_;
};

}  // namespace records_test

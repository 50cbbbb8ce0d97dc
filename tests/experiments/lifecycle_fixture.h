// Shared fixture of the lifecycle tests: a temporary app-data folder with the real schema, the
// token store on a fake clock, rows seeded with only the columns a case cares about, and the
// commands run the way the dispatcher hands them over.
#pragma once
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/experiments/lifecycle_commands.h"
#include "db/experiments/lifecycle_token_store.h"
#include "db/records_test_fixture.h"

namespace lifecycle_test {

// The reply as a value, and as sent (members in the order the command wrote them).
struct Answer {
  // When ok is false, value and raw hold the error the command returned, so tests compare value
  // with an error code directly.
  bool ok = false;
  nlohmann::json value;
  std::string raw;
};
using Columns = std::vector<std::pair<std::string, nlohmann::json>>;
using Fn = shell::Reply (*)(shell::CommandCall&);

// The time at which the fake clock starts, in milliseconds since the epoch. Expiry tests add to
// it: a token issued at this moment expires at issue_ms + 300000.
constexpr std::int64_t issue_ms = 1'800'000'000'000;

// The members are public because the case tables in the tests hold free lambdas that take the
// fixture by reference and seed rows through it.
class LifecycleTest : public ::testing::Test {
 public:
  // Members are initialised in the order they are declared below: shell_ needs root_, and store_
  // needs clock_. The store's callback holds its own copy of the shared pointer, so assigning to
  // *clock_ moves the time the store sees on its next call.
  LifecycleTest()
      : root_(records_test::fresh_temp_dir("lifecycle")),
        shell_(root_ / "local.vorlix.desktop"),
        clock_(std::make_shared<std::chrono::system_clock::time_point>(at_ms(issue_ms))),
        store_(std::make_shared<db::experiments::LifecycleTokenStore>([clock = clock_] { return *clock; })) {}
  ~LifecycleTest() override { std::filesystem::remove_all(root_); }

  // Negative values give times before 1970, which the hard delete tests use to provoke a clock
  // error.
  static std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }

  // The order counts: the database file must exist before the seeding connection opens it, and the
  // store must be in the shell's state before a command runs. A fatal failure here makes gtest
  // skip the test body.
  void SetUp() override {
    auto path = db::schema::initialize_database_at(shell_.app_data_dir());
    ASSERT_TRUE(path.has_value()) << path.error();
    db_path_ = *path;
    // The shell and the fixture share this one store, so a test can look at its size after running
    // commands.
    ASSERT_TRUE(shell_.state().put(store_).has_value());
    auto conn = db::Connection::open(db_path_);
    ASSERT_TRUE(conn.has_value());
    seed_conn_ = std::move(*conn);
    // Seeded rows carry placeholder values, so neither CHECKs nor foreign keys are enforced on
    // this connection; the commands' own connections enforce both.
    ASSERT_TRUE(seed_conn_.execute_batch("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;"));
  }

  // Inserts one row: the given columns, and a placeholder for every other NOT NULL column
  // without a default (text 't', or 0 for integer columns).
  void seed(const std::string& table, const Columns& columns) {
    auto info = seed_conn_.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1)");
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(info->bind(1, table).has_value());
    std::vector<std::string> names;
    std::vector<db::Value> values;
    for (const auto& [name, value] : columns) {
      names.push_back(name);
      // An explicit null stays NULL and counts as given, so no placeholder replaces it. Besides
      // null, values must be integers or strings; nlohmann::json throws on another type in the
      // last branch.
      if (value.is_null()) values.emplace_back(nullptr);
      else if (value.is_number_integer()) values.emplace_back(value.get<std::int64_t>());
      else values.emplace_back(value.get<std::string>());
    }
    for (;;) {
      auto row = info->step();
      ASSERT_TRUE(row.has_value());
      if (!*row) break;
      const std::string name = info->column_text(0);
      bool given = false;
      for (const auto& n : names) given = given || n == name;
      // Left out are columns already given, nullable ones, and those with a default of their own.
      // Without the first test a column would appear twice in the INSERT.
      if (given || info->column_int(2) == 0 || !info->column_is_null(3)) continue;
      names.push_back(name);
      if (info->column_text(1).starts_with("INTEGER")) values.emplace_back(std::int64_t{0});
      else values.emplace_back(std::string("t"));
    }
    std::string cols, marks;
    // For id and title this builds "id,title" and "?1,?2". Names and values were pushed in pairs,
    // so the numbers line up with the bound values.
    for (std::size_t i = 0; i < names.size(); ++i) {
      cols += (i ? "," : "") + names[i];
      marks += (i ? ",?" : "?") + std::to_string(i + 1);
    }
    auto r = seed_conn_.execute("INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")", values);
    ASSERT_TRUE(r.has_value()) << table << ": " << r.error().message;
  }

  // `base` with the columns of `more` replacing or added.
  static Columns merged(Columns base, const Columns& more) {
    // The first column with the same name is overwritten in place and unknown names are appended,
    // so add_file_ref can be given its own path_identity_key. If more repeats a name, the last
    // value stays.
    for (const auto& [name, value] : more) {
      auto same = std::find_if(base.begin(), base.end(), [&](const auto& column) { return column.first == name; });
      if (same != base.end()) same->second = value;
      else base.emplace_back(name, value);
    }
    return base;
  }
  // Owners are soft-deleted by default because a token is refused for live ones. updated_at is
  // what the census reports as the owner's revision.
  void add_experiment(const std::string& id, bool deleted = true) {
    seed("experiments", {{"id", id},
                         {"project_id", "p1"},
                         {"updated_at", "2026-01-01T00:00:00.000Z"},
                         {"deleted_at", deleted ? nlohmann::json("2026-01-02T00:00:00.000Z") : nullptr}});
  }
  void add_run(const std::string& id, const std::string& experiment, bool deleted = true) {
    seed("experiment_runs", {{"id", id},
                             {"experiment_id", experiment},
                             {"project_id", "p1"},
                             {"updated_at", "2026-01-01T00:00:00.000Z"},
                             {"deleted_at", deleted ? nlohmann::json("2026-01-02T00:00:00.000Z") : nullptr}});
  }
  void add_file_ref(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                    const Columns& more = {}) {
    // Distinct identity keys by default: an owner's references are unique by key.
    seed("file_refs",
         merged({{"id", id}, {"owner_type", owner_type}, {"owner_id", owner_id}, {"path_identity_key", "/" + id}}, more));
  }
  // The default channel is primary; tests pass another one through more to get a binding that the
  // census refuses.
  void add_binding(const std::string& id, const std::string& owner_type, const std::string& owner_id,
                   const Columns& more = {}) {
    seed("manuscript_bindings",
         merged({{"id", id}, {"owner_type", owner_type}, {"owner_id", owner_id}, {"manuscript_channel", "primary"}}, more));
  }
  void add_relation(const std::string& id, const std::string& experiment, const std::string& run, int sort_order) {
    seed("experiment_representative_runs", {{"id", id},
                                            {"experiment_id", experiment},
                                            {"run_id", run},
                                            {"sort_order", sort_order},
                                            {"created_at", "t"},
                                            {"updated_at", "t"}});
  }

  // Returns "" on success and the SQLite message otherwise, so a failed comparison prints the
  // reason.
  std::string exec(const std::string& sql) {
    auto r = seed_conn_.execute_batch(sql);
    return r ? "" : r.error().message;
  }
  // A failed query marks the test as failed and gives -1, which no row count can equal.
  std::int64_t count(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto n = seed_conn_.query_int(sql, params);
    EXPECT_TRUE(n.has_value()) << sql;
    return n ? *n : -1;
  }
  std::string text(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto v = seed_conn_.query_value(sql, params);
    if (!v || !*v || !std::holds_alternative<std::string>(**v)) return "<none>";
    return std::get<std::string>(**v);
  }

  // Calls the command function directly with the arguments under "input". Both outcomes are
  // serialised and parsed again, so tests see what would be sent.
  Answer run(Fn fn, const nlohmann::json& input, const char* name = "command") {
    shell::CommandCall call(shell_, name, "main");
    call.set_value("input", input);
    auto reply = fn(call);
    if (reply) return {true, nlohmann::json::parse(reply->dump()), reply->dump()};
    return {false, nlohmann::json::parse(reply.error().dump()), reply.error().dump()};
  }
  Answer inspect(const std::string& type, const std::string& id) {
    return run(db::experiments::db_inspect_experiment_run_lifecycle, {{"ownerType", type}, {"ownerId", id}});
  }
  // Just the state digest varies between calls; the other two digests are fixed, so a refusal in
  // these tests comes from the owner or its digest.
  Answer issue(const std::string& type, const std::string& id, const std::string& digest) {
    return run(db::experiments::db_issue_experiment_run_lifecycle_preflight_token,
               {{"ownerType", type},
                {"ownerId", id},
                {"expectedStateDigest", digest},
                {"sessionDigest", "0000000000000000"},
                {"externalDependencyDigest", ""}});
  }
  // Inspect, then issue against the digest just seen; the token text, or "" on a refusal.
  std::string token_for(const std::string& type, const std::string& id) {
    auto report = inspect(type, id);
    EXPECT_TRUE(report.ok) << report.value;
    if (!report.ok) return "";
    auto issued = issue(type, id, report.value["stateDigest"]);
    EXPECT_TRUE(issued.ok) << issued.value;
    return issued.ok ? issued.value["preflightToken"].get<std::string>() : "";
  }
  // The operation id becomes part of the log row's id, which is unique, so two deletes that are
  // both meant to succeed in one test need different ones.
  Answer confirm(const std::string& token, const std::string& operation_id = "op-hard") {
    return run(db::experiments::db_confirm_experiment_run_hard_metadata_delete,
               {{"preflightToken", token}, {"occurredAt", "2026-02-01T00:00:00.000Z"}, {"operationId", operation_id}});
  }
  Answer mutate(Fn fn, const std::string& type, const std::string& id, const std::string& at, const std::string& op) {
    return run(fn, {{"ownerType", type}, {"ownerId", id}, {"occurredAt", at}, {"operationId", op}});
  }

  // The declaration order is also the order of construction, so clock_ has to stay above store_
  // and root_ above shell_.
  std::filesystem::path root_;
  records_test::TestShell shell_;
  std::filesystem::path db_path_;
  std::shared_ptr<std::chrono::system_clock::time_point> clock_;
  std::shared_ptr<db::experiments::LifecycleTokenStore> store_;
  db::Connection seed_conn_;
};

}  // namespace lifecycle_test

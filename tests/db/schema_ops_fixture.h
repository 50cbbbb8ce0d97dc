// Shared helpers of the schema-operation tests: a fresh database in a temporary folder, migrated
// through the whole chain, and small statement helpers that report the database's own message.
#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/schema/runner.h"

namespace schema_ops_test {

class TempDatabase {
 public:
  TempDatabase() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("marlune-schema-ops-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    auto conn = db::Connection::open(dir_ / "vorlix.sqlite3");
    EXPECT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
    EXPECT_TRUE(conn_.execute_batch("PRAGMA foreign_keys = ON;").has_value());
  }
  ~TempDatabase() {
    conn_ = db::Connection();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  db::Connection& conn() { return conn_; }

 private:
  std::filesystem::path dir_;
  db::Connection conn_;
};

// A database taken through the whole creation run (user_version 59).
class FreshSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = db::schema::run_migrations(db_.conn());
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  db::Connection& conn() { return db_.conn(); }
  // "" when the statement succeeds, otherwise the database's message.
  std::string exec(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    return r ? std::string() : r.error().message;
  }
  std::int64_t count(const std::string& sql) {
    auto n = conn().query_int(sql);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
    return n ? *n : -1;
  }
  TempDatabase db_;
};

// "INSERT INTO {table} (cols) VALUES (vals)" from column / SQL-literal pairs; later pairs with the
// same column replace earlier ones, so a case can override one value of a valid row.
using Row = std::vector<std::pair<std::string, std::string>>;
inline std::string insert_sql(const std::string& table, Row base, const Row& overrides) {
  for (const auto& [column, value] : overrides) {
    bool replaced = false;
    for (auto& [c, v] : base)
      if (c == column) v = value, replaced = true;
    if (!replaced) base.emplace_back(column, value);
  }
  std::string columns, values;
  for (const auto& [c, v] : base) {
    columns += (columns.empty() ? "" : ", ") + c;
    values += (values.empty() ? "" : ", ") + v;
  }
  return "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")";
}

// True when `message` names the constraint failure the case expects ("" expects success).
inline bool refused_as(const std::string& message, const std::string& expected) {
  if (expected.empty()) return message.empty();
  return message.find(expected) != std::string::npos;
}

}  // namespace schema_ops_test

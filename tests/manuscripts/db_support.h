// A migrated database in a temporary app-data folder, for the binding and managed-root tests.
#pragma once
#include "db/database.h"
#include "db/schema/initialize.h"
#include "support.h"

namespace mtest {

// Migrates a fresh database under the temporary data folder before each test body runs; connect()
// and exec() then open a new connection per call, so state passes between calls only through the
// database.
class DatabaseFixture : public ::testing::Test {
 protected:
  DatabaseFixture() : shell_(dir_.path() / "data") {
    std::filesystem::create_directories(dir_.path() / "data");
    auto path = db::schema::initialize_database_at(dir_.path() / "data");
    EXPECT_TRUE(path) << (path ? "" : path.error());
  }
  db::Connection connect() {
    auto conn = db::open_database(shell_);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    return std::move(*conn);
  }
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto conn = connect();
    auto r = conn.execute(sql, params);
    // A failed ASSERT returns from exec() alone, so the calling test goes on.
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  TempDir dir_;
  TestShell shell_;
};

}  // namespace mtest

// The provider's connection: kept between calls like every command connection, refusing writes
// when lent for reading, yet still never creating a database file that is gone.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "provisioning_runtime/dependencies.h"

namespace {

namespace fs = std::filesystem;
namespace pr = provisioning_runtime;

TEST(DatabaseProvider, ItsConnectionIsReusedButAMissingFileIsNeverCreated) {
  const fs::path dir = fs::temp_directory_path() / ("marlune-provider-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "vorlix.sqlite3";
  {
    auto conn = db::Connection::open(path);
    ASSERT_TRUE(conn && conn->execute_batch("CREATE TABLE t (x INTEGER);"));
  }
  auto provider = pr::DatabaseProvider::create(path);
  ASSERT_TRUE(provider);
  {
    auto conn = (*provider)->open_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_int("PRAGMA foreign_keys"), 1);
    // A mark only this handle carries: the page-cache setting.
    ASSERT_TRUE(conn->execute_batch("PRAGMA cache_size = -777;"));
  }
  {
    auto conn = (*provider)->open_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_int("PRAGMA cache_size"), -777);
    ASSERT_TRUE(conn->execute("INSERT INTO t (x) VALUES (1)"));
  }
  {
    // The runtime's reads take the same connection, refusing writes while they hold it.
    auto reader = (*provider)->open_read_only();
    ASSERT_TRUE(reader);
    EXPECT_EQ(*(*reader)->query_int("PRAGMA cache_size"), -777);
    EXPECT_FALSE((*reader)->execute("INSERT INTO t (x) VALUES (2)"));
    EXPECT_EQ(*(*reader)->query_int("SELECT COUNT(*) FROM t"), 1);
  }
  {
    auto conn = (*provider)->open_connection();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_int("PRAGMA query_only"), 0);
    ASSERT_TRUE(conn->execute("INSERT INTO t (x) VALUES (3)"));
  }

  fs::remove(path);
  auto gone = (*provider)->open_connection();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), pr::Code::database_provider_failed);
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(dir);
}

}  // namespace

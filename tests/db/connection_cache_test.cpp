// Connections kept between commands: what a reused connection must never carry over (another
// file's rows, a transaction or a switched-off foreign-key check) and that threads never share;
// the compiled statements a connection keeps and what they must never carry over.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/database.h"

namespace {

namespace fs = std::filesystem;

// A connection's page-cache setting marks it: a connection opened afresh has SQLite's default.
constexpr std::int64_t mark = -777;
constexpr std::int64_t default_cache_size = -2000;

class ConnectionCacheTest : public ::testing::Test {
 protected:
  ConnectionCacheTest()
      : dir_(fs::temp_directory_path() / ("marlune-conn-cache-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        path_(dir_ / "vorlix.sqlite3") {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    make_file(path_, "first");
  }
  ~ConnectionCacheTest() override { fs::remove_all(dir_); }

  // A database with parent(id) and child(parent_id REFERENCES parent) and one row `word` in t.
  static void make_file(const fs::path& path, const std::string& word) {
    auto conn = db::Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE t (word TEXT NOT NULL);"
        "CREATE TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TABLE child (parent_id TEXT REFERENCES parent(id));"));
    ASSERT_TRUE(conn->execute("INSERT INTO t (word) VALUES (?1)", {word}));
  }

  db::Connection open() {
    auto conn = db::open_database_file_cached(path_);
    EXPECT_TRUE(conn) << conn.error();
    return conn ? std::move(*conn) : db::Connection();
  }

  // Opens, marks the connection and hands it back.
  void open_and_mark() {
    auto conn = open();
    ASSERT_TRUE(conn.execute_batch(std::string("PRAGMA cache_size = ").append(std::to_string(mark)).append(";")));
  }

  static std::int64_t cache_size(db::Connection& conn) { return *conn.query_int("PRAGMA cache_size"); }

  fs::path dir_;
  fs::path path_;
};

TEST_F(ConnectionCacheTest, HandsBackTheSameConnectionReadyForTheNextCommand) {
  open_and_mark();
  auto conn = open();
  EXPECT_EQ(cache_size(conn), mark);
  EXPECT_EQ(*conn.query_int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(std::get<std::string>(**conn.query_value("SELECT word FROM t")), "first");
  // Two connections in use at once are two handles.
  auto second = open();
  EXPECT_NE(second.handle(), conn.handle());
  EXPECT_EQ(cache_size(second), default_cache_size);
}

// The file at the path changes between two commands: the next one reads the new file, or fails
// as a first open would, never the rows of the file it had open before.
TEST_F(ConnectionCacheTest, AFileChangedBetweenCommandsIsOpenedAfresh) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& path)> change;
    std::optional<std::string> word;  // nullopt: the fresh file has no table t
  };
  const Case cases[] = {
      {"replaced by a rename",
       [](const fs::path& path) {
         auto other = path.parent_path() / "other.sqlite3";
         make_file(other, "second");
         fs::rename(other, path);
       },
       "second"},
      {"deleted", [](const fs::path& path) { fs::remove(path); }, std::nullopt},
      {"permissions changed", [](const fs::path& path) { ::chmod(path.c_str(), 0400); }, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    make_file(path_, "first");
    open_and_mark();
    c.change(path_);
    auto conn = open();
    EXPECT_EQ(cache_size(conn), default_cache_size);
    auto word = conn.query_value("SELECT word FROM t");
    if (c.word) {
      ASSERT_TRUE(word) << word.error().message;
      EXPECT_EQ(std::get<std::string>(**word), *c.word);
    } else {
      ASSERT_FALSE(word);
      EXPECT_EQ(word.error().message, "no such table: t");
    }
  }
}

// A command that fails halfway and returns without rolling back: nothing of it stays, and no
// lock is left for the next writer.
TEST_F(ConnectionCacheTest, ATransactionLeftOpenIsRolledBackAndTheConnectionNotKept) {
  auto failing_command = [this]() -> std::expected<void, db::DbError> {
    auto conn = open();
    EXPECT_TRUE(conn.execute_batch(std::string("PRAGMA cache_size = ").append(std::to_string(mark)).append(";")));
    // The second insert breaks NOT NULL after the first succeeded inside the open transaction.
    auto r = conn.execute_batch("BEGIN IMMEDIATE; INSERT INTO t (word) VALUES ('half'); INSERT INTO t VALUES (NULL);");
    EXPECT_FALSE(sqlite3_get_autocommit(conn.handle()));
    return r;
  };
  ASSERT_FALSE(failing_command());

  auto other = db::Connection::open(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE; INSERT INTO t (word) VALUES ('next'); COMMIT;"));

  auto conn = open();
  EXPECT_EQ(cache_size(conn), default_cache_size);
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM t WHERE word = 'half'"), 0);
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM t"), 2);
  auto tx = db::Transaction::begin_immediate(conn);
  EXPECT_TRUE(tx);
}

TEST_F(ConnectionCacheTest, ForeignKeysSwitchedOffAreNotCarriedToTheNextCommand) {
  {
    auto conn = open();
    ASSERT_TRUE(conn.execute_batch("PRAGMA cache_size = -777; PRAGMA foreign_keys = OFF;"));
  }
  auto conn = open();
  EXPECT_EQ(cache_size(conn), default_cache_size);
  EXPECT_EQ(*conn.query_int("PRAGMA foreign_keys"), 1);
  auto orphan = conn.execute("INSERT INTO child (parent_id) VALUES ('missing')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

// Kept statements: a schema changed by another connection since they were compiled, and values
// bound by their previous use.
TEST_F(ConnectionCacheTest, KeptStatementsFollowSchemaChangesAndForgetTheirBindings) {
  auto conn = open();
  const std::string find = "SELECT word FROM t WHERE word = ?1";
  EXPECT_EQ(std::get<std::string>(**conn.query_value(find, {std::string("first")})), "first");

  auto other = db::Connection::open(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch(
      "DROP TABLE t; CREATE TABLE t (id INTEGER, word TEXT NOT NULL); INSERT INTO t VALUES (7, 'changed');"));
  auto found = conn.query_value(find, {std::string("changed")});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(std::get<std::string>(**found), "changed");
  ASSERT_TRUE(other->execute_batch("DROP TABLE t;"));
  auto gone = conn.query_value(find, {std::string("changed")});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no such table: t");

  ASSERT_TRUE(conn.query_value("SELECT ?1", {std::string("bound before")}));
  auto again = conn.prepare_cached("SELECT ?1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->step());
  EXPECT_TRUE(again->column_is_null(0));
}

// The same text used again while its statement is still stepping gets a statement of its own;
// many texts stay within the cache's bound; a connection whose statements are all back is kept.
TEST_F(ConnectionCacheTest, ATextInUseTwiceStepsTwiceAndManyTextsStayBounded) {
  {
    auto conn = open();
    ASSERT_TRUE(conn.execute_batch(std::string("PRAGMA cache_size = ").append(std::to_string(mark)).append(";")));
    ASSERT_TRUE(conn.execute("INSERT INTO t (word) VALUES ('second')"));
    const std::string list = "SELECT word FROM t ORDER BY word";
    auto outer = conn.prepare_cached(list);
    ASSERT_TRUE(outer && *outer->step());
    EXPECT_EQ(outer->column_text(0), "first");
    auto inner = conn.prepare_cached(list);
    ASSERT_TRUE(inner && *inner->step());
    EXPECT_EQ(inner->column_text(0), "first");
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(outer->column_text(0), "second");
    for (int i = 0; i < 200; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(*conn.query_int("SELECT " + std::to_string(i)), i);
    }
    int open_statements = 0;
    for (auto* s = sqlite3_next_stmt(conn.handle(), nullptr); s; s = sqlite3_next_stmt(conn.handle(), s))
      ++open_statements;
    EXPECT_LE(open_statements, 50);
  }
  auto conn = open();
  EXPECT_EQ(cache_size(conn), mark);
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM t"), 2);
}

// A statement still stepping when its command returns: the connection is closed rather than kept
// (it holds a read), and the statement stays safe to finish and drop after the close.
TEST_F(ConnectionCacheTest, AStatementHeldPastItsCommandKeepsTheConnectionOutOfTheCache) {
  std::optional<db::Statement> held;
  {
    auto conn = open();
    ASSERT_TRUE(conn.execute_batch(std::string("PRAGMA cache_size = ").append(std::to_string(mark)).append(";")));
    auto stmt = conn.prepare_cached("SELECT word FROM t");
    ASSERT_TRUE(stmt && *stmt->step());
    held.emplace(std::move(*stmt));
  }
  auto conn = open();
  EXPECT_EQ(cache_size(conn), default_cache_size);
  EXPECT_EQ(held->column_text(0), "first");
  held.reset();
  ASSERT_TRUE(conn.execute("INSERT INTO t (word) VALUES ('after')"));
  EXPECT_EQ(*conn.query_int("SELECT COUNT(*) FROM t"), 2);
}

TEST_F(ConnectionCacheTest, ThreadsNeverShareAConnection) {
  // What a thread's next open sees after `before` ran there.
  auto seen_by_other_thread = [this](std::function<void()> before) {
    std::int64_t seen = 0;
    std::thread([&] {
      before();
      auto conn = open();
      seen = cache_size(conn);
    }).join();
    return seen;
  };
  open_and_mark();
  EXPECT_EQ(seen_by_other_thread([] {}), default_cache_size);

  // A connection that ends on another thread is closed there, kept by neither thread.
  auto moved = std::make_shared<db::Connection>(open());
  EXPECT_EQ(cache_size(*moved), mark);
  EXPECT_EQ(seen_by_other_thread([&] { *moved = db::Connection(); }), default_cache_size);
  auto conn = open();
  EXPECT_EQ(cache_size(conn), default_cache_size);
}

TEST_F(ConnectionCacheTest, OpenFailuresKeepTheirInitializationText) {
  auto conn = db::open_database_file_cached(dir_);  // a folder, not a database file
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), db::initialization_error("open", dir_.string(), "unable to open database file"));
}

}  // namespace

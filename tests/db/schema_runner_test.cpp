// The migration driver: creation of a new file, the files it refuses, and what a failure leaves.
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "db/schema/probes.h"
#include "db/schema/runner.h"
#include "schema_ops_fixture.h"
#include "support/headless_process.h"

namespace {

using schema_ops_test::TempDatabase;

// The process id keeps test processes running at the same time apart. Within one process the same
// name gives the same path, so leftovers are removed first; the loop over refused files relies on
// this when it reuses its name.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string file_bytes(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, so two reads can be compared exactly. The stream is
  // read to its end into one string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The database file the headless shell uses under this data home.
std::filesystem::path database_under(const std::filesystem::path& data_home) {
  // The folder and file names must match those the shell uses, or a prepared file would go
  // unnoticed. The folder is created here so that a test can put a database in place before the
  // first start; an existing folder is left as it is.
  auto dir = data_home / "local.vorlix.desktop";
  std::filesystem::create_directories(dir);
  return dir / "vorlix.sqlite3";
}

TEST(SchemaRunner, FreshFileEndsAtVersion59WithEveryLedgerRow) {
  TempDatabase db;
  auto r = db::schema::run_migrations(db.conn());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(db::schema::read_user_version(db.conn()).value(), 59);
  // The count follows from the numbers in use: 1, then 33 from 5 to 37, then 21 from 39 to 59,
  // which makes 55.
  EXPECT_EQ(db.conn().query_int("SELECT COUNT(*) FROM schema_migrations").value(), 55);
  // 1, 5..37 and 39..59: numbers 2, 3, 4 and 38 are not used.
  EXPECT_EQ(db.conn().query_int("SELECT COUNT(*) FROM schema_migrations WHERE version IN (2, 3, 4, 38)").value(), 0);
  // The sum is 1 + 59. Together with the count and the absent numbers, it ties the ledger to its
  // two ends.
  EXPECT_EQ(db.conn().query_int("SELECT MIN(version) + MAX(version) FROM schema_migrations").value(), 60);
  // A second start only checks.
  auto again = db::schema::run_migrations(db.conn());
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST(SchemaRunner, StartsThroughTheShellAndASecondStartChangesNothing) {
  auto home = fresh_dir("marlune-schema-start");
  auto first = test_support::run_headless(home, "{\"id\":1,\"cmd\":\"app_health\"}\n");
  ASSERT_EQ(first.exit_status, 0) << first.stderr_text;
  auto path = database_under(home);
  EXPECT_NE(first.stderr_text.find("SQLite database path: " + path.string() + "\n"), std::string::npos);
  // The bytes are read after the first process has ended, so they are what a second start finds.
  // Sending the same request again then leaves the start-up work as the thing under test.
  const auto before = file_bytes(path);
  auto second = test_support::run_headless(home, "{\"id\":1,\"cmd\":\"app_health\"}\n");
  ASSERT_EQ(second.exit_status, 0) << second.stderr_text;
  EXPECT_EQ(file_bytes(path), before);
  std::filesystem::remove_all(home);
}

TEST(SchemaRunner, RefusedFilesStopStartUpAndStayByteIdentical) {
  struct Case {
    const char* name;
    const char* setup;
    std::string error;
  };
  // The versions lie on both sides of the accepted ones: 57 is one too old, 60 one too new. The
  // third file keeps user_version 0 but holds a table, so it is refused at a different stage: a
  // zero stamp alone does not make a file fresh.
  const std::vector<Case> cases = {
      {"version 57", "PRAGMA user_version = 57;",
       "code=source-version-unsupported stage=v59-predecessor-version version=59 table=none retryable=false "
       "message=Only fresh databases and admitted v58 predecessors are supported; found 57"},
      {"version 60", "PRAGMA user_version = 60;",
       "code=source-version-unsupported stage=v59-predecessor-version version=59 table=none retryable=false "
       "message=Only fresh databases and admitted v58 predecessors are supported; found 60"},
      {"unversioned with a table", "CREATE TABLE notes (id TEXT);",
       "code=source-version-unsupported stage=v59-fresh-admission version=59 table=none retryable=false "
       "message=An unversioned existing schema is not a fresh database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = fresh_dir("marlune-schema-refused");
    auto path = database_under(home);
    {
      // The inner block ends the connection's life before the bytes are read and before the shell
      // opens the file.
      auto conn = db::Connection::open(path);
      ASSERT_TRUE(conn && conn->execute_batch(c.setup));
    }
    const auto before = file_bytes(path);
    auto run = test_support::run_headless(home, "{\"id\":1,\"cmd\":\"app_health\"}\n");
    EXPECT_EQ(run.exit_status, 101);
    // The shell adds the database path to the migration error and ends the line there, so the
    // search covers the error's full text as well as its end.
    EXPECT_NE(run.stderr_text.find(c.error + " database_path=" + path.string() + "\n"), std::string::npos)
        << run.stderr_text;
    // No answer to app_health may appear: the refusal comes before any request is served.
    EXPECT_TRUE(run.stdout_lines.empty());
    EXPECT_EQ(file_bytes(path), before);
    std::filesystem::remove_all(home);
  }
}

// Refuses the creation of one table, as a failing statement deep in the run would.
int deny_table(void* name, int action, const char* arg1, const char*, const char*, const char*) {
  // SQLite passes the table's name as the first argument for this action, and the void pointer is
  // the one given at registration. For other actions the argument can be null, and a string_view
  // must not be built from null, so that test comes first. A denial makes the statement fail to
  // compile.
  return action == SQLITE_CREATE_TABLE && arg1 && std::string_view(arg1) == static_cast<const char*>(name)
             ? SQLITE_DENY
             : SQLITE_OK;
}

TEST(SchemaRunner, AFailureMidCreationLeavesAnEmptyUnversionedFile) {
  TempDatabase db;
  static const char table[] = "ai_context_requests";
  // The callback only reads the name, so casting away const is harmless; the interface takes a
  // plain void pointer.
  sqlite3_set_authorizer(db.conn().handle(), deny_table, const_cast<char*>(table));
  auto r = db::schema::run_migrations(db.conn());
  // The hook is removed before the checks, and above all before the retry, which has to create
  // this very table.
  sqlite3_set_authorizer(db.conn().handle(), nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "DB_MIGRATION_FAILED");
  EXPECT_EQ(r.error().stage, "same-conversation-ai-context-request-approval-loop");
  EXPECT_EQ(r.error().version, 57u);
  // The denied table belongs to step 57, yet nothing of the earlier steps remains either: creation
  // is all or nothing, and the version stamp stays 0.
  EXPECT_EQ(db.conn().query_int("SELECT COUNT(*) FROM sqlite_master").value(), 0);
  EXPECT_EQ(db::schema::read_user_version(db.conn()).value(), 0);
  // Nothing was half-built, so the next start creates the file as new.
  auto retry = db::schema::run_migrations(db.conn());
  EXPECT_TRUE(retry.has_value()) << retry.error().text();
}

TEST(SchemaRunner, CurrentFileWithoutItsVersion59RowIsRefused) {
  TempDatabase db;
  ASSERT_TRUE(db::schema::run_migrations(db.conn()).has_value());
  // The version stamp still says 59 after this, so the refusal shows that a start checks more than
  // user_version.
  ASSERT_TRUE(db.conn().execute_batch("DELETE FROM schema_migrations WHERE version = 59;").has_value());
  auto r = db::schema::run_migrations(db.conn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "code=DB_MIGRATION_FAILED stage=v59-relation-contract version=59 table=experiments retryable=false "
            "message=Query is not read-only");
}

}  // namespace

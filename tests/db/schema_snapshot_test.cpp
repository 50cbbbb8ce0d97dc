// A new file is created from the build-time snapshot: it must be exactly what the chain makes.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/schema/fresh_snapshot.h"
#include "db/schema/runner.h"

namespace {

namespace fs = std::filesystem;

// A bar goes before each value, so a row with one column reads "|name" and the caller cuts off the
// first character. The function returns a value, which rules out fatal assertions; a statement
// that does not compile is recorded as a failure and gives an empty list.
std::vector<std::string> rows_as_text(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return out;
  while (stmt->step().value_or(false)) {
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      row += "|";
      row += stmt->column_is_null(i) ? std::string("NULL") : stmt->column_text(i);
    }
    out.push_back(row);
  }
  return out;
}

// The catalogue, every table's rows (with rowids where there are any) and the stamps.
std::vector<std::string> describe(db::Connection& conn) {
  // Sorting by type and name takes creation order out of the comparison, since the two files may
  // create their objects in different orders.
  auto out = rows_as_text(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const auto& table : rows_as_text(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string name = table.substr(1);
    // SQLite cannot compile this query for a table made WITHOUT ROWID, so preparing it is enough
    // to tell the two kinds apart.
    bool has_rowid = conn.prepare("SELECT rowid FROM \"" + name + "\"").has_value();
    // A column defaulting to the current time holds the creating run's time: only its presence counts.
    std::string select = has_rowid ? "rowid" : "";
    for (const auto& column : rows_as_text(conn, "SELECT name, coalesce(dflt_value, '') FROM pragma_table_info('" + name +
                                                     "') ORDER BY cid")) {
      // The search starts at 1 to skip the leading bar. For "|applied_at|CURRENT_TIMESTAMP" it
      // finds 11, so the name is the 10 characters from 1 and the default starts at 12. A column
      // without a default gives an empty text.
      const auto bar = column.find('|', 1);
      const std::string col = std::string("\"").append(column.substr(1, bar - 1)).append("\"");
      const std::string dflt = column.substr(bar + 1);
      const bool time = dflt.find("CURRENT_") != std::string::npos || dflt.find("now") != std::string::npos;
      // The list may still be empty here, for a table without rowids, and then no comma may come
      // first.
      select += (select.empty() ? "" : ", ") + (time ? "CASE WHEN " + col + " IS NULL THEN NULL ELSE 'time' END" : col);
    }
    auto rows = rows_as_text(conn, "SELECT " + select + " FROM \"" + name + "\" ORDER BY 1");
    // The count gives an empty table a line too, and it marks where each table's rows begin.
    out.push_back(name + ": " + std::to_string(rows.size()) + " rows");
    out.insert(out.end(), rows.begin(), rows.end());
  }
  // The foreign key check gives rows only for broken references, so a sound file adds no line for
  // it.
  for (const char* pragma : {"PRAGMA user_version", "PRAGMA application_id", "PRAGMA foreign_key_check"})
    for (const auto& row : rows_as_text(conn, pragma)) out.push_back(std::string(pragma) + row);
  return out;
}

TEST(SchemaSnapshot, ANewFileFromTheSnapshotEqualsTheChainsResult) {
  ASSERT_FALSE(db::schema::fresh_schema_snapshot().empty());
  const fs::path dir = fs::temp_directory_path() / ("marlune-snapshot-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto by_chain = db::Connection::open(dir / "chain.sqlite3");
  ASSERT_TRUE(by_chain);
  ASSERT_TRUE(by_chain->execute_batch("PRAGMA foreign_keys = ON; BEGIN IMMEDIATE;"));
  auto chained = db::schema::apply_numbered_migrations(*by_chain, 0);
  ASSERT_TRUE(chained) << chained.error().text();
  ASSERT_TRUE(by_chain->execute_batch("COMMIT;"));

  // Taken after the chain has finished and before the second file exists. It has the same form as
  // CURRENT_TIMESTAMP, UTC down to the second, so the two can be compared as text.
  const std::string before = std::get<std::string>(**by_chain->query_value("SELECT datetime('now')"));
  auto by_snapshot = db::Connection::open(dir / "snapshot.sqlite3");
  ASSERT_TRUE(by_snapshot);
  auto created = db::schema::run_migrations(*by_snapshot);
  ASSERT_TRUE(created) << created.error().text();

  auto expected = describe(*by_chain);
  auto actual = describe(*by_snapshot);
  // Two empty descriptions would also be equal, so this lower bound makes sure there was something
  // to compare.
  EXPECT_GT(expected.size(), 285u);
  // Line by line, so a difference is shown rather than two long lists.
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const std::string a = i < actual.size() ? actual[i] : "(missing)";
    const std::string e = i < expected.size() ? expected[i] : "(missing)";
    // One missing line shifts those after it, so only the first difference is reported.
    if (a != e) {
      ADD_FAILURE() << "line " << i << "\n snapshot: " << a << "\n chain:    " << e;
      break;
    }
  }
  EXPECT_EQ(*by_snapshot->query_int("SELECT COUNT(*) FROM schema_migrations"), 55);
  // Ledger times must be those of this run, not of the build that made the snapshot. The
  // comparison above hides times, so they are checked here; >= allows for rows written within the
  // same second.
  EXPECT_EQ(*by_snapshot->query_int("SELECT COUNT(*) FROM schema_migrations WHERE applied_at >= ?1", {before}), 55);
  // The file the snapshot made passes the start-up check of an existing file.
  auto checked = db::schema::run_migrations(*by_snapshot);
  EXPECT_TRUE(checked) << checked.error().text();
  fs::remove_all(dir);
}

}  // namespace

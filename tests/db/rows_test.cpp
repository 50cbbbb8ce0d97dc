// The row loop: every row in order, the first error of a row's reader returned as it is.
#include <gtest/gtest.h>

#include "db/rows.h"

namespace {

// Runs the row helpers over a three-row table whose middle text is NULL, once to the end and once
// into an error. The in-memory database lives only as long as its connection, so the connection is
// moved out to the test.
db::Connection open_with_rows() {
  auto conn = db::Connection::open(":memory:");
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->execute_batch("CREATE TABLE t (n INTEGER, s TEXT);"
                                  "INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, 'c');")
                  .has_value());
  return std::move(*conn);
}

TEST(Rows, ColumnTextsReadEveryRowInOrderWithNullAsEmpty) {
  auto conn = open_with_rows();
  auto stmt = conn.prepare("SELECT s FROM t ORDER BY n");
  ASSERT_TRUE(stmt.has_value());
  // The NULL in row 2 keeps its place as an empty string, so positions still match rows.
  auto texts = db::column_texts(*stmt, 0);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "", "c"}));
}

TEST(Rows, AReaderErrorStopsTheLoopAndIsReturnedUnchanged) {
  auto conn = open_with_rows();
  auto stmt = conn.prepare("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(stmt.has_value());
  std::vector<std::int64_t> seen;
  auto done = db::for_each_row(*stmt, [&](db::Statement& s) -> std::expected<void, db::DbError> {
    seen.push_back(s.column_int(0));
    // The value is recorded before this check, so seen includes 2, and the absent 3 proves that
    // the loop stopped.
    if (s.column_int(0) == 2) return std::unexpected(db::DbError{7, "stop at two"});
    return {};
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "stop at two");
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

}  // namespace

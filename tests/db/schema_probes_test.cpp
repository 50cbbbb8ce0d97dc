// The catalogue probes and the two shape edits built on them.
#include <gtest/gtest.h>

#include "db/schema/probes.h"
#include "db/schema/schema_sql_text.h"
#include "schema_ops_fixture.h"

namespace {

using db::schema::add_column_if_missing;
using db::schema::column_exists;
using db::schema::column_is_not_null;
using db::schema::ensure_index;
using db::schema::index_matches;
using db::schema::table_has_exact_columns;

// GoogleTest builds a new fixture object for each test, so each one starts from its own database.
// An index replaced or a column added by one test is not seen by another, and the tests need no
// order among themselves.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two tables share the column names a and b, and each has an index of its own. That lets a
    // test ask for a real index under the wrong table name. A fatal failure here keeps the test
    // body from running against a half-made schema.
    ASSERT_TRUE(conn()
                    .execute_batch("CREATE TABLE t (a TEXT NOT NULL, b TEXT, c INTEGER);"
                                   "CREATE TABLE other (a TEXT, b TEXT);"
                                   "CREATE UNIQUE INDEX idx_ab ON t(a, b);"
                                   "CREATE INDEX idx_other ON other(a);")
                    .has_value());
  }
  db::Connection& conn() { return db_.conn(); }
  schema_ops_test::TempDatabase db_;
};

TEST_F(Probes, ColumnQuestionsAnswerFalseForAbsentTablesAndColumns) {
  struct Case {
    const char* table;
    const char* column;
    bool exists;
    bool not_null;
  };
  // The "A" row pins an exact comparison of names, although SQLite itself would accept A for
  // column a in a statement. An absent table or column must give a plain false for both questions,
  // not an error, since value() is called on each result.
  for (const auto& c : std::vector<Case>{{"t", "a", true, true},
                                         {"t", "b", true, false},
                                         {"t", "A", false, false},
                                         {"t", "zz", false, false},
                                         {"missing", "a", false, false}}) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    EXPECT_EQ(column_exists(conn(), c.table, c.column).value(), c.exists);
    EXPECT_EQ(column_is_not_null(conn(), c.table, c.column).value(), c.not_null);
  }
}

TEST_F(Probes, IndexMatchesOnlyTheExactShapeOnTheNamedTable) {
  struct Case {
    const char* table;
    const char* index;
    std::vector<std::string_view> columns;
    bool unique;
    bool expected;
  };
  // Starting from the one true shape of idx_ab, the next rows change one thing at a time: column
  // order, uniqueness, letter case and a shortened column list. The idx_other pair differs only in
  // the table asked about, so an index that exists under another table must count as no match.
  for (const auto& c : std::vector<Case>{{"t", "idx_ab", {"a", "b"}, true, true},
                                         {"t", "idx_ab", {"b", "a"}, true, false},
                                         {"t", "idx_ab", {"a", "b"}, false, false},
                                         {"t", "idx_ab", {"a", "B"}, true, false},
                                         {"t", "idx_ab", {"a"}, true, false},
                                         {"t", "idx_other", {"a"}, false, false},
                                         {"other", "idx_other", {"a"}, false, true},
                                         {"t", "idx_none", {"a"}, false, false}}) {
    SCOPED_TRACE(std::string(c.table) + " " + c.index);
    EXPECT_EQ(index_matches(conn(), c.table, c.index, c.columns, c.unique).value(), c.expected);
  }
}

TEST_F(Probes, ExactColumnsCompareSetsNotOrder) {
  EXPECT_TRUE(table_has_exact_columns(conn(), "t", {"c", "a", "b"}).value());
  EXPECT_FALSE(table_has_exact_columns(conn(), "t", {"a", "b"}).value());
  EXPECT_FALSE(table_has_exact_columns(conn(), "t", {"a", "b", "c", "d"}).value());
  EXPECT_FALSE(table_has_exact_columns(conn(), "missing", {}).value());
}

TEST_F(Probes, AddColumnIfMissingLeavesAnExistingDeclarationAlone) {
  // Column b was created as nullable TEXT. The request still succeeds, but its declaration is
  // ignored: b stays nullable, where applying NOT NULL would have turned the next answer true.
  ASSERT_TRUE(add_column_if_missing(conn(), "t", "b", "INTEGER NOT NULL DEFAULT 7").has_value());
  EXPECT_FALSE(column_is_not_null(conn(), "t", "b").value());
  // Column d is absent, so here the declaration is applied. SQLite accepts a NOT NULL column in
  // ALTER TABLE only with a default that is not null, which is why one is given.
  ASSERT_TRUE(add_column_if_missing(conn(), "t", "d", "TEXT NOT NULL DEFAULT '[]'").has_value());
  EXPECT_TRUE(column_is_not_null(conn(), "t", "d").value());
}

TEST_F(Probes, EnsureIndexReplacesOnlyAMisshapenIndex) {
  // With IF NOT EXISTS this statement does nothing while the fixture's idx_ab on (a, b) is still
  // there. Finding (b, a) afterwards shows that the old index was dropped first.
  const char* create = "CREATE UNIQUE INDEX IF NOT EXISTS idx_ab ON t(b, a);";
  ASSERT_TRUE(ensure_index(conn(), "t", "idx_ab", {"b", "a"}, true, create).has_value());
  EXPECT_TRUE(index_matches(conn(), "t", "idx_ab", {"b", "a"}, true).value());
  // Wrong uniqueness is replaced as well.
  ASSERT_TRUE(ensure_index(conn(), "t", "idx_ab", {"b", "a"}, false, "CREATE INDEX IF NOT EXISTS idx_ab ON t(b, a);")
                  .has_value());
  EXPECT_TRUE(index_matches(conn(), "t", "idx_ab", {"b", "a"}, false).value());
  // A matching index is kept: its stored statement stays the one that created it.
  ASSERT_TRUE(ensure_index(conn(), "t", "idx_ab", {"b", "a"}, false, "CREATE INDEX IF NOT EXISTS idx_ab ON t(b,a);")
                  .has_value());
  // The last call spelled its columns "b,a" without a blank. Finding "b, a" in the catalogue shows
  // that the statement was not run again; a match is judged by shape, not by text. SQLite leaves
  // IF NOT EXISTS out of what it stores.
  EXPECT_EQ(std::get<std::string>(*conn().query_value("SELECT sql FROM sqlite_master WHERE name='idx_ab'").value()),
            "CREATE INDEX idx_ab ON t(b, a)");
}

TEST_F(Probes, NamesOutsidePlainIdentifiersAreRefusedNotWrittenIntoSql) {
  // The result must be an error, not false, so a caller can tell a refused name from a column that
  // is merely absent. The second name would otherwise slip an extra column into the ALTER TABLE.
  EXPECT_FALSE(column_exists(conn(), "t); DROP TABLE t; --", "a").has_value());
  EXPECT_FALSE(add_column_if_missing(conn(), "t", "x INTEGER, y", "TEXT").has_value());
  EXPECT_TRUE(db::schema::table_exists(conn(), "t").value());
}

TEST_F(Probes, UserVersionCheckNamesTheValueFound) {
  ASSERT_TRUE(db::schema::set_user_version(conn(), 58).has_value());
  auto r = db::schema::verify_user_version(conn());
  ASSERT_FALSE(r.has_value());
  // The version field carries the expected 59, while the value found, 58, appears only in the
  // message. The whole line is compared, so a change to any field or to the field order shows up
  // here.
  EXPECT_EQ(r.error().text(),
            "code=DB_SCHEMA_VERSION_INVALID stage=user-version-check version=59 table=none retryable=false "
            "message=PRAGMA user_version is 58, expected 59");
  ASSERT_TRUE(db::schema::set_user_version(conn(), 59).has_value());
  EXPECT_TRUE(db::schema::verify_user_version(conn()).has_value());
}

}  // namespace

namespace {

// Stored statements written by another tool may space their tokens with any white space.
TEST(SchemaText, EveryWhiteSpaceCharacterFoldsToOneBlank) {
  // Runs of mixed white space shrink to one blank: U+2028, a tab and a blank before x become a
  // single one. White space at either end disappears, and letters are lowered. The next check
  // shows that the folding also reaches inside quoted text.
  EXPECT_EQ(db::schema::fold_schema_sql(" CREATE\u00a0TABLE\u2028\t x (A\u3000INT,\vb\u0085TEXT) \n"),
            "create table x (a int, b text)");
  // Other characters beyond ASCII, and bytes that are no character at all, are kept as they are.
  EXPECT_EQ(db::schema::fold_schema_sql("'Caf\u00e9\u00a0\u2029' \xc2"), "'caf\u00e9 ' \xc2");
}

}  // namespace

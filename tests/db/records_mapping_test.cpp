// The allow-list, the JSON <-> SQLite value mapping and the experiment row checks.
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/database.h"
#include "db/records/allow_list.h"
#include "db/records/row_checks.h"
#include "db/records/row_json.h"

namespace {

using db::records::record_table_columns;

TEST(RecordAllowList, HoldsTheTwentyTablesWithTheirColumnLists) {
  // The column count with the second and last names catches a column that was added, dropped or
  // moved at either end, without repeating the full lists.
  struct Case {
    const char* table;
    std::size_t count;
    const char* first_after_id;
    const char* last;
  };
  const Case cases[] = {
      {"tasks", 18, "project_id", "deleted_at"},
      {"milestones", 13, "project_id", "deleted_at"},
      {"experiments", 43, "project_id", "deleted_at"},
      {"experiment_runs", 32, "experiment_id", "deleted_at"},
      {"result_metrics", 20, "run_id", "deleted_at"},
      {"result_items", 27, "project_id", "deleted_at"},
      {"findings", 18, "project_id", "deleted_at"},
      {"outputs", 14, "project_id", "deleted_at"},
      {"output_candidates", 17, "project_id", "deleted_at"},
      {"output_gaps", 16, "project_id", "deleted_at"},
      {"output_gap_feedback_cards", 12, "project_id", "deleted_at"},
      {"output_conversion_relations", 12, "project_id", "deleted_at"},
      {"output_source_links", 15, "project_id", "deleted_at"},
      {"literatures", 28, "title", "deleted_at"},
      {"literature_links", 18, "literature_id", "deleted_at"},
      {"file_refs", 24, "owner_type", "permanently_deleted_at"},
      {"manuscript_bindings", 12, "owner_type", "revision"},
      {"operation_logs", 26, "operation_type", "effect_type"},
      {"recycle_entries", 22, "entity_type", "terminal_at"},
      {"research_trace_event_preferences", 9, "project_id", "deleted_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto columns = record_table_columns(c.table);
    // Stops before the dereferences below, which need a list to be there.
    ASSERT_TRUE(columns.has_value());
    ASSERT_EQ(columns->size(), c.count);
    EXPECT_EQ((*columns)[0], "id");
    EXPECT_EQ((*columns)[1], c.first_after_id);
    EXPECT_EQ(columns->back(), c.last);
    // The stamps are looked up by name because deleted_at is not the last column everywhere: the
    // file_refs list, for one, ends in permanently_deleted_at.
    for (const char* required : {"created_at", "updated_at", "deleted_at"})
      EXPECT_NE(std::find(columns->begin(), columns->end(), required), columns->end()) << required;
  }
}

// Names are compared as they come, with no trimming or case folding. Tables that do exist in the
// database, such as sqlite_master or the switch recoveries, are refused too, since the list
// decides and not the schema.
TEST(RecordAllowList, MatchesNamesExactly) {
  for (const char* name : {"Tasks", " tasks", "tasks ", "task", "TASKS", "", "schema_migrations", "sqlite_master",
                           "tasks; DROP TABLE tasks", "experiment_run_manuscript_switch_recoveries"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(record_table_columns(name).has_value());
  }
}

// The bound value as "CLASS value", so a failure shows both storage class and value.
std::string describe(const db::Value& v) {
  // The prefix keeps equal numbers of different classes apart: integer 1 gives "INTEGER 1" and
  // double 1 gives "REAL 1.000000". to_string writes six decimals, so smaller differences between
  // doubles would not show.
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (auto* i = std::get_if<std::int64_t>(&v)) return "INTEGER " + std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return "REAL " + std::to_string(*d);
  if (auto* t = std::get_if<std::string>(&v)) return "TEXT " + *t;
  return "BLOB";
}

TEST(JsonToSqlValue, BindsEachJsonKindAsItsSqlClass) {
  struct Case {
    const char* json;
    db::Value bound;
  };
  // Integers keep their class up to both ends of the 64-bit signed range. 18446744073709551615
  // lies beyond it and becomes REAL, and 2e3 stays REAL although it is whole. Objects and arrays
  // are bound as compact JSON text with sorted keys at every depth and with non-ASCII characters
  // left unescaped.
  const Case cases[] = {
      {"null", nullptr},
      {"true", std::int64_t{1}},
      {"false", std::int64_t{0}},
      {"-5", std::int64_t{-5}},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::int64_t{INT64_MIN}},
      {"18446744073709551615", 18446744073709551615.0},
      {"1.5", 1.5},
      {"2e3", 2000.0},
      {"\"text\"", std::string("text")},
      {R"({"b":[2,3],"a":1})", std::string(R"({"a":1,"b":[2,3]})")},
      {R"([{"z":"课题","y":null}, "x"])", std::string(R"([{"y":null,"z":"课题"},"x"])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(describe(db::records::json_to_sql_value(nlohmann::json::parse(c.json))), describe(c.bound));
  }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a hex escape takes in all the hex digits that follow, and "b"
  // is one. The number of replacements is what matters: a cut-off but so far valid prefix such as
  // F0 9F 98 gives one, while the bytes of a surrogate or an overlong form count one by one.
  const Case cases[] = {
      {"plain 课题", "plain 课题"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE2\x82", "a" + r},                // truncated sequence at the end
      {"\xF0\x9F\x98x", r + "x"},            // one replacement for the whole truncated prefix
      {"\xED\xA0\x80", r + r + r},           // an encoded surrogate is three invalid bytes
      {"\xC0\xAF", r + r},                   // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(db::records::lossy_utf8(c.in), c.out);
}

TEST(QueryRecordsAsJson, MapsValuesByStorageClassIntoSortedObjects) {
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn.has_value());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers never pass
  // through one. 1e999 overflows to infinity, which JSON cannot express, so it is expected as
  // null. The blob holds an invalid byte between "a" and "b".
  auto rows = db::records::query_records_as_json(
      *conn, "SELECT 9007199254740993 AS updated_at, 1e999 AS inf, -1e999 AS ninf, x'61FF62' AS blob, NULL AS n, 2.5 AS r, "
             "'z' AS id, 'a' AS created_at",
      std::nullopt);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row["updated_at"].get<std::int64_t>(), 9007199254740993);
  EXPECT_TRUE(row["inf"].is_null());
  EXPECT_TRUE(row["ninf"].is_null());
  EXPECT_EQ(row["blob"], "a\xEF\xBF\xBD" "b");
  // Members in byte order of their names, whatever the column order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"blob", "created_at", "id", "inf", "n", "ninf", "r", "updated_at"}));

  // No rows gives an empty array, not null.
  auto none = db::records::query_records_as_json(*conn, "SELECT 1 WHERE 0", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_array());
  EXPECT_TRUE(none->empty());

  auto bad = db::records::query_records_as_json(*conn, "SELECT * FROM missing", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "failed to prepare SQLite query: no such table: missing");
  // The statement has no placeholder for the extra value. It prepares well and fails afterwards,
  // hence the other prefix than for the missing table.
  auto extra = db::records::query_records_as_json(*conn, "SELECT 1", std::string("x"));
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().starts_with("failed to query SQLite records: ")) << extra.error();
}

// The list commands write their rows as text; the page must get exactly the bytes of the JSON form.
TEST(QueryRecordsAsJsonText, WritesTheBytesOfTheJsonForm) {
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn.has_value());
  // v and w have no declared type, so they keep the class of each value. The rows bring together
  // what two writers could format differently: large, tiny and negative numbers, infinity, quotes,
  // a backslash, control characters, an invalid byte and a column name that itself contains a
  // quote.
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE t (id TEXT, v, w, \"quo\"\"te\" TEXT);"
      "INSERT INTO t VALUES ('a', 9007199254740993, -0.0, 'line\nbreak \"q\" back\\slash tab\t' || char(1) || ' 课题'),"
      " ('b', 0.1, 1e300, x'61FF62'), ('c', 1e999, NULL, ''), ('d', -7, 2.5e-8, '0123456789abcdef0123456789\"');"));
  // The second query yields two columns named id. A JSON object holds one member per name, so the
  // text writer has to settle on the same one. The third query covers the empty result.
  for (const char* sql : {"SELECT * FROM t", "SELECT id, v AS id, w FROM t", "SELECT * FROM t WHERE 0"}) {
    SCOPED_TRACE(sql);
    auto json = db::records::query_records_as_json(*conn, sql, std::nullopt);
    auto text = db::records::query_records_as_json_text(*conn, sql, std::nullopt, nullptr);
    ASSERT_TRUE(json.has_value() && text.has_value());
    EXPECT_EQ(*text, core::dump_json(*json));
    // Text wrapped by raw_json must come out of the dump unchanged, neither escaped nor
    // reformatted.
    EXPECT_EQ(core::dump_json(core::raw_json(*text)), *text);
  }
  auto bad = db::records::query_records_as_json_text(*conn, "SELECT * FROM missing", std::nullopt, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "failed to prepare SQLite query: no such table: missing");

  // A refused row fails the read with the first refusal; the check sees the row's texts only.
  std::vector<std::string> seen;
  auto refused = db::records::query_records_as_json_text(
      *conn, "SELECT * FROM t", std::nullopt, [&](const db::records::RowTextLookup& text_of) -> std::expected<void, std::string> {
        // The lookup returns a pointer that is null when the column holds no text. id is text in
        // all four rows, so it can be dereferenced here.
        const std::string* id = text_of("id");
        // v holds numbers, so the lookup should find nothing and the id is recorded. If numbers
        // were offered as text, "text" would turn up in the list.
        seen.push_back(text_of("v") ? "text" : *id);
        // Row d would be refused as well, but reading ends at b. The error is therefore "refused
        // b", and c and d are never seen.
        if (*id == "b" || *id == "d") return std::unexpected("refused " + *id);
        return {};
      });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "refused b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// The identity is taken as json, so a test can also pass null or a number.
nlohmann::json experiment_row(const std::string& date, const std::string& time, const nlohmann::json& identity) {
  return {{"created_local_date", date}, {"created_local_time", time}, {"workspace_title_identity", identity}};
}

TEST(ExperimentRowChecks, RefuseImpossibleCreationDatesAndTimes) {
  struct Case {
    const char* date;
    const char* time;
    const char* error;  // empty: passes
  };
  const char* bad_date = "experiments created local date must be a valid YYYY-MM-DD value";
  const char* bad_time = "experiments created local time must be a valid HHmm value";
  // The leap year cases follow the Gregorian rule: 2000 divides by 400 and has a 29 February, 1900
  // does not, and year 0000 counts as a leap year. Widths are exact, so "2024-1-01", a trailing
  // space and "930" are refused, and 2400 and 1260 lie just past the last hour and minute.
  const Case cases[] = {
      {"2024-02-29", "0000", ""},      {"2000-02-29", "2359", ""},      {"0000-02-29", "1200", ""},
      {"2023-02-29", "1200", bad_date}, {"1900-02-29", "1200", bad_date}, {"2024-04-31", "1200", bad_date},
      {"2024/01/01", "1200", bad_date}, {"2024-1-01", "1200", bad_date},  {"2024-13-01", "1200", bad_date},
      {"2024-00-10", "1200", bad_date}, {"2024-01-00", "1200", bad_date}, {"2024-01-01 ", "1200", bad_date},
      {"2024-01-01", "2400", bad_time}, {"2024-01-01", "1260", bad_time}, {"2024-01-01", "930", bad_time},
      {"2024-01-01", "09:30", bad_time}, {"2023-02-29", "2400", bad_date},  // the date is reported first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    auto r = db::records::check_experiment_row("experiments", experiment_row(c.date, c.time, "experiment-a"));
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A missing date is refused with the same text as a malformed one, and the text starts with the
  // name of the table.
  auto missing = db::records::check_experiment_row("experiment_runs", nlohmann::json{{"created_local_time", "1200"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "experiment_runs created local date must be a valid YYYY-MM-DD value");
  auto row = experiment_row("2024-01-01", "1200", "x");
  // The number 1200 has the right digits but is not a string, so it is refused.
  row["created_local_time"] = 1200;
  auto numeric = db::records::check_experiment_row("experiments", row);
  ASSERT_FALSE(numeric.has_value());
  EXPECT_EQ(numeric.error(), bad_time);
}

TEST(ExperimentRowChecks, AcceptOnlyFrozenSafeWorkspaceIdentities) {
  const char* required = "experiments workspace-title identity is required";
  const char* unsafe = "experiments workspace-title identity must already be frozen and safe";
  // 120 characters of three bytes each, 360 bytes in all. That it passes while 121 are refused
  // shows that the limit counts characters and not bytes.
  std::string chinese_120;
  for (int i = 0; i < 120; ++i) chinese_120 += "课";
  struct Case {
    nlohmann::json identity;
    const char* error;  // empty: passes
  };
  // An underscore passes only at the front of a Windows device name, with or without an extension:
  // _con and _com1.md pass, while _com, _com0, _con_x and gear_box do not. Capitals, any kind of
  // space, a trailing dot and a hyphen at either end or doubled are refused. An empty, null or
  // non-string identity counts as missing and gets the other text.
  const Case cases[] = {
      {"gearbox-fault-study", ""},
      {"_con", ""},
      {"_com1.md", ""},
      {"_lpt9.txt", ""},
      {chinese_120, ""},
      {std::string(120, 'a'), ""},
      {std::string(121, 'a'), unsafe},
      {chinese_120 + "课", unsafe},
      {"Gearbox", unsafe},
      {"gearbox Ä", unsafe},
      {"straße-ǅ", unsafe},  // a title-case letter of another script
      {"gear box", unsafe},
      {"gear\u3000box", unsafe},
      {"gearbox.", unsafe},
      {"-gearbox", unsafe},
      {"gearbox-", unsafe},
      {"gear--box", unsafe},
      {"gear_box", unsafe},
      {"_com", unsafe},
      {"_com0", unsafe},
      {"_con_x", unsafe},
      {"a:b", unsafe},
      {"a\x7f", unsafe},
      {"", required},
      {nullptr, required},
      {42, required},
  };
  for (const Case& c : cases) {
    // dump() shows null, numbers and the empty string distinctly in the trace.
    SCOPED_TRACE(c.identity.dump());
    auto r = db::records::check_experiment_row("experiments", experiment_row("2024-01-01", "1200", c.identity));
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ExperimentRowChecks, LetRowsOfOtherTablesPassUnchecked) {
  // An empty object has neither date, time nor identity, so it can pass only if the table's rows
  // are not looked at.
  EXPECT_TRUE(db::records::check_experiment_row("tasks", nlohmann::json::object()).has_value());
  // Runs go through the same checks as experiments. Date and time are valid here, so the check
  // gets as far as the missing identity.
  auto run = db::records::check_experiment_row("experiment_runs", experiment_row("2024-01-01", "1200", nullptr));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "experiment_runs workspace-title identity is required");
}

}  // namespace

// The strict row readers: a refused value fails the whole row with its column and reason.
#include <gtest/gtest.h>

#include "db/provisioning/records.h"

namespace {

using db::Value;
namespace dbp = db::provisioning;

// Sixty-four lower-case characters, the shape the hash columns accept; the plan cases show that
// the same length in upper case is refused.
const std::string hash(64, 'a');

// Holds a plan row that reads without refusal, in column order. A value's place in the list,
// counted from 0, is its column number, so a case can replace `row[15]` (the step count) and a
// refusal can name the same column. Inserting a value in the middle would shift every later index
// used in the cases.
std::vector<Value> plan_row() {
  return {hash, std::string("op"), std::int64_t{1}, std::string("experiment-primary"), hash, hash,
          std::string("restricted-jcs-sha256-v1"), std::string("experiment"), std::string("exp-1"),
          std::string("channel"), std::string("primary"), std::string("create-default"), hash, hash, nullptr,
          std::int64_t{7}, std::string("vx12-a3-mainline-v1"), std::string("2026-12-14T10:00:00Z")};
}

// A step that has not begun: boundary "intended" at column 8, effect "unobserved" at 9, and the
// four columns from 17 on still null. Cases that claim more progress must change several of these
// columns together, because the reader checks them against each other.
std::vector<Value> step_row() {
  return {hash, std::string("plan"), std::string("op"), std::int64_t{0}, std::string("ensure-directory"),
          std::string("primary"), std::int64_t{1}, std::int64_t{1}, std::string("intended"), std::string("unobserved"),
          std::string("not-run"), nullptr, nullptr, std::int64_t{1}, std::int64_t{0},
          std::string("2026-12-14T10:00:00Z"), std::string("2026-12-14T10:00:00Z"), nullptr, nullptr, nullptr, nullptr};
}

// A literature child still "assigned" at column 7, so its result columns 8 and 9 are null. The
// cases move it to an ended state by replacing columns 7 to 11.
std::vector<Value> child_row() {
  return {std::string("agg"), std::string("literature"), std::string("lit-7"), std::string("literature_outline"),
          std::string("agg"), std::string("literature-aggregate"), std::int64_t{0}, std::string("assigned"), nullptr,
          nullptr, std::string("not-verified"), std::string("not-run"), nullptr, std::string("2026-12-14T10:00:00Z")};
}

// Runs the row through `reader` as a SELECT of bound values.
template <typename Reader>
auto read(const std::vector<Value>& row, Reader reader) {
  // A static inside a template exists once per `Reader` type, so each reader opens its own
  // in-memory database once and reuses it for its later rows. No tables are needed, since the
  // SELECT only returns its parameters.
  static db::Connection conn = std::move(*db::Connection::open(":memory:"));
  std::string sql = "SELECT ";
  // A row of three values gives "SELECT ?1,?2,?3". Placeholders count from 1 and result columns
  // from 0, so `?1` comes back as column 0, matching the index in the row vector.
  for (std::size_t i = 1; i <= row.size(); ++i) sql += (i > 1 ? ",?" : "?") + std::to_string(i);
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt && stmt->bind_all(row));
  // The reader takes its values from the current result row, so the statement must be stepped
  // before it is handed over. EXPECT is used because gtest's ASSERT macros cannot appear in a
  // function that returns a value.
  EXPECT_TRUE(stmt->step().value_or(false));
  return reader(*stmt);
}

// Flattens a result into one comparable string: "read" on success, otherwise the column and the
// reason, as in "6 enum-decode-invalid". One comparison then checks both parts of the error.
template <typename Result>
std::string refusal(const Result& r) {
  return r ? "read" : std::to_string(r.error().column) + " " + r.error().reason;
}

TEST(RowReaders, PlanRows) {
  struct Case {
    std::string name;
    int column;
    Value value;
    std::string expected;
  };
  // A bad single value is reported at its own column, but a fact that spans columns is reported at
  // a fixed column that may not be the changed one. Step count 33 written to column 15 is refused
  // at column 2, and count 0 in the same place is refused at column 9.
  const Case cases[] = {
      {"as stored", 0, hash, "read"},
      {"step count 33", 15, std::int64_t{33}, "2 step-progress-facts-invalid"},
      {"step count 0 outside recover", 15, std::int64_t{0}, "9 step-progress-facts-invalid"},
      {"another profile", 6, std::string("jcs"), "6 enum-decode-invalid"},
      {"upper-case fingerprint", 4, std::string(64, 'A'), "4 hash-vocabulary-invalid"},
      {"offset timestamp", 17, std::string("2026-12-14T10:00:00+00:00"), "17 timestamp-invalid"},
      {"integer in a text column", 8, std::int64_t{5}, "8 storage-type-invalid"},
      {"literature on primary", 7, std::string("literature"), "9 step-progress-facts-invalid"},
  };
  for (const auto& c : cases) {
    auto row = plan_row();
    row[c.column] = c.value;
    EXPECT_EQ(refusal(read(row, dbp::read_plan_row)), c.expected) << c.name;
  }
  // Count 0 was refused above while column 11 held "create-default". Changing that column to
  // "recover" makes the same count acceptable.
  auto recover = plan_row();
  recover[15] = std::int64_t{0};
  recover[11] = std::string("recover");
  EXPECT_EQ(refusal(read(recover, dbp::read_plan_row)), "read");
}

TEST(RowReaders, StepAndChildRows) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, Value>> changes;
    std::string expected;
  };
  // In the "without Z" case both column 16 and column 8 are bad, and 16 is the one reported, so
  // the checks do not simply run in column order. The effect case fills column 17 but leaves 18
  // null, which contradicts an observed effect.
  const Case steps[] = {
      {"intended skeleton", {}, "read"},
      {"ordinal 32", {{3, std::int64_t{32}}}, "7 step-progress-facts-invalid"},
      {"not required", {{7, std::int64_t{0}}}, "7 step-progress-facts-invalid"},
      {"updated_at without Z", {{16, std::string("2026-12-14T10:00:00")}, {8, std::string("bogus")}},
       "16 timestamp-invalid"},
      {"effect observed without its instant",
       {{8, std::string("effect-observed")}, {9, std::string("created")}, {10, std::string("effect-observed")},
        {11, hash}, {17, std::string("2026-12-14T10:00:01Z")}},
       "8 step-progress-facts-invalid"},
      {"unknown step kind", {{4, std::string("Ensure-directory")}}, "4 enum-decode-invalid"},
  };
  for (const auto& c : steps) {
    auto row = step_row();
    for (const auto& [i, v] : c.changes) row[i] = v;
    EXPECT_EQ(refusal(read(row, dbp::read_step_row)), c.expected) << c.name;
  }
  // Each ended state needs matching companions: "terminal-completed" cannot stand beside
  // "not-ready", and "retryable" cannot carry the action "repair". These conflicts are reported at
  // column 7, whichever column was changed.
  const Case children[] = {
      {"assigned", {}, "read"},
      {"primary channel", {{3, std::string("primary")}}, "7 step-progress-facts-invalid"},
      {"completed but not ready",
       {{7, std::string("terminal-completed")}, {8, std::string("completed")}, {9, std::string("none")},
        {10, std::string("not-ready")}, {11, std::string("passed")}},
       "7 step-progress-facts-invalid"},
      {"unresolved pair out of place",
       {{7, std::string("terminal-unresolved")}, {8, std::string("retryable")}, {9, std::string("repair")}},
       "7 step-progress-facts-invalid"},
  };
  for (const auto& c : children) {
    auto row = child_row();
    for (const auto& [i, v] : c.changes) row[i] = v;
    EXPECT_EQ(refusal(read(row, dbp::read_child_projection_row)), c.expected) << c.name;
  }
}

}  // namespace

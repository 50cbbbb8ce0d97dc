// The record: its JSON both ways, the row read, the composite state text and the timestamp rule.
#include <gtest/gtest.h>

#include "core/json.h"
#include "db/save_as/create/create.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/record/timestamp.h"
#include "save_as_fixture.h"

namespace {

using namespace db::save_as;
using save_as_test::FakeClock;
using save_as_test::proposal;

// Pins the forms one save-as record takes: a JSON value, JSON text appended to a string, a short
// state text and a database row. Cases start from proposal(), change the fields they need and
// compare whole records or exact text, so a field dropped in a conversion shows up. The JSON,
// state and timestamp tests need no database; the row test at the end uses the migrated one and
// damages a stored row by hand.
TEST(SaveAsRecord, JsonHasAll45KeysInOrderAndReadsBack) {
  auto r = proposal("op-1");
  r.blocking_code = SaveAsFailureCode::guard_stale;
  auto json = save_as_operation_to_json(r);
  ASSERT_EQ(json.size(), 45u);
  EXPECT_EQ(json.begin().key(), "operationId");
  auto last = json.end();
  --last;
  EXPECT_EQ(last.key(), "terminalAt");
  EXPECT_TRUE(json["terminalAt"].is_null());
  EXPECT_EQ(json["blockingCode"], "SAVE_AS_GUARD_STALE");
  // The written value keeps insertion order (operationId stands before blockingCode), while a
  // plain nlohmann::json sorts its keys. Parsing the dump therefore shows that the reader finds
  // fields by name, not by position.
  auto back = save_as_operation_from_json(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
  auto trailing = r;
  trailing.target_display_path += " ";
  EXPECT_NE(trailing, r);
}

// Listings write rows straight into the reply text: it must be byte for byte the value's text,
// whatever a stored text holds.
TEST(SaveAsRecord, AppendedTextIsTheJsonValueDumped) {
  auto full = proposal("op-1");
  full.blocking_code = SaveAsFailureCode::d2_unknown_fence_conflict;
  full.d1_byte_length = -1;
  // This is 2^53 + 1. A double cannot hold it and would give 9007199254740992, so the text shows
  // whether the number stays an integer.
  full.d1_proof_generation = 9007199254740993;
  full.d1_readback_sha256 = "";
  full.terminal_at = "2026-01-01T09:00:00.000Z";
  auto awkward = proposal("op-2");
  awkward.source_file_ref_id.reset();
  awkward.claim_token.reset();
  awkward.claim_revision.reset();
  awkward.target_display_path = "/t/\"q\" \\ \n\t\x01\x7f 稿件.md";
  // These bytes are not UTF-8: 0xff cannot occur, 0xc3 lacks its second byte and the last
  // character stops after two of three. Both writers must render them alike.
  awkward.owner_id = std::string("bad \xff\xc3 utf8 \xe6\x96");
  for (const auto& r : {full, awkward}) {
    SCOPED_TRACE(r.operation_id);
    // Starts non-empty, so a writer that replaces the string instead of appending to it fails.
    std::string text = "x";
    append_save_as_operation_json(r, text);
    EXPECT_EQ(text, std::string("x").append(core::dump_json(save_as_operation_to_json(r))));
  }
}

TEST(SaveAsRecord, JsonReaderRefusesAndIgnoresAsTheRecordSays) {
  auto base = nlohmann::json::parse(save_as_operation_to_json(proposal("op-1")).dump());
  auto extra = base;
  extra["unknownKey"] = 1;
  // terminalAt may be absent altogether, unlike updatedAt in the cases below.
  extra.erase("terminalAt");
  EXPECT_TRUE(save_as_operation_from_json(extra));
  const std::pair<std::function<void(nlohmann::json&)>, std::string> cases[] = {
      {[](auto& j) { j.erase("updatedAt"); }, "missing field `updatedAt`"},
      {[](auto& j) { j["revision"] = nullptr; }, "invalid type: null, expected i64"},
      {[](auto& j) { j["revision"] = 1.5; }, "invalid type: number, expected i64"},
      {[](auto& j) { j["stage"] = "Pre_d1_claimed"; }, "unknown variant `Pre_d1_claimed`, expected one of"},
      {[](auto& j) { j["blockingCode"] = "NOPE"; }, "unknown variant `NOPE`, expected one of `SAVE_AS_SOURCE"},
  };
  for (const auto& [mutate, error] : cases) {
    auto j = base;
    mutate(j);
    auto r = save_as_operation_from_json(j);
    ASSERT_FALSE(r) << error;
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
  }
}

TEST(SaveAsRecord, CompositeStateText) {
  auto r = proposal("op-1");
  EXPECT_EQ(format_save_as_composite_state(r), "pre_d1_claimed/not_started/not_started/not_required@0");
  r.stage = SaveAsOperationStage::d1_commit_unknown;
  r.d1_commit_state = SaveAsCommitState::unknown;
  r.reconciliation_state = SaveAsReconciliationState::pending;
  r.revision = 12;
  EXPECT_EQ(format_save_as_composite_state(r), "d1_commit_unknown/unknown/not_started/pending@12");
}

TEST(SaveAsTimestamp, NeverGoesBackAndStepsOneMillisecond) {
  FakeClock clock;  // 2026-01-01T10:00:00.000Z
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-01T10:00:05.000Z", "2026-01-01T10:00:05.001Z"},  // previous ahead of the clock
      {"2026-01-01T09:00:00.000Z", "2026-01-01T10:00:00.000Z"},  // an hour behind
      {"2026-01-01T10:00:00.000Z", "2026-01-01T10:00:00.001Z"},  // the same millisecond
      {"", "2026-01-01T10:00:00.000Z"},
      {"not a time", "2026-01-01T10:00:00.000Z"},
  };
  // The result is the later of the clock and the previous time plus 1 ms; a previous text that is
  // no time is ignored. With the clock at 10:00:00.000, 10:00:05.000 gives 10:00:05.001, but
  // 09:00:00.000 gives 10:00:00.000.
  for (const auto& [previous, next] : cases) EXPECT_EQ(next_save_as_timestamp(previous, clock), next) << previous;
  // Two writes in one millisecond, each given the other's result: strictly increasing.
  auto a = next_save_as_timestamp("2026-01-01T10:00:00.000Z", clock);
  auto b = next_save_as_timestamp(a, clock);
  // Compared as text, which agrees with time order because the format has a fixed width: a ends in
  // .001Z, b in .002Z.
  EXPECT_LT(a, b);
}

class SaveAsRowRead : public save_as_test::SaveAsDatabase {};

TEST_F(SaveAsRowRead, AbsentIsNotAFailureAndAnUnknownStageIsResponseLoss) {
  auto none = read_save_as_operation_row(conn_, "missing");
  ASSERT_TRUE(none);
  // There are two layers: the outer value says the read worked, the inner one is empty because no
  // row has this id.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(create_save_as_operation(conn_, proposal("op-1"), clock_));
  auto row = read_save_as_operation_row(conn_, "op-1");
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->blocking_code);
  // The table's CHECK guards the stage column; a damaged row is made with the checks off.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE manuscript_save_as_operations SET stage = 'bogus';"
       " PRAGMA ignore_check_constraints = OFF;");
  auto broken = read_save_as_operation_row(conn_, "op-1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "SAVE_AS_J0_RESPONSE_LOSS");
}

}  // namespace

// Creation: the canonical intent, the two source guards and the classification of the insert.
#include <gtest/gtest.h>

#include "db/save_as/create/create.h"
#include "db/save_as/create/record/row.h"
#include "save_as_fixture.h"

namespace {

using namespace db::save_as;
using save_as_test::proposal;

class SaveAsCreate : public save_as_test::SaveAsDatabase {
 protected:
  // The dereference relies on the query succeeding; count(*) gives one row even for an empty
  // table.
  std::int64_t rows() { return *conn_.query_int("SELECT count(*) FROM manuscript_save_as_operations"); }
};

TEST_F(SaveAsCreate, StoresTheCanonicalRowWithTheCreationTime) {
  // The id uses upper and lower case, digits, colon, underscore and hyphen, the counterpart of the
  // blank, slash and non-ASCII ids refused below.
  auto created = create_save_as_operation(conn_, proposal("Op:1_a-Z9"), clock_);
  ASSERT_TRUE(created) << created.error().reason;
  EXPECT_EQ(created->created_at, "2026-01-01T10:00:00.000Z");
  EXPECT_EQ(created->updated_at, created->created_at);
  // The number after @ is the revision, which starts at 0; the "revision 1" case below ends in @1.
  EXPECT_EQ(format_save_as_composite_state(*created), "pre_d1_claimed/not_started/not_started/not_required@0");
  auto stored = read_save_as_operation_row(conn_, "Op:1_a-Z9");
  // The outer test is for a read that succeeded, the inner one for a row that exists.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *created);
}

TEST_F(SaveAsCreate, RefusesBeforeAnyWrite) {
  using Change = std::function<void(SaveAsOperationRecord&)>;
  // Each case breaks one field of a valid proposal. The third value is the expected field class:
  // "input" for a malformed operation id, "state" for a record that is not in its initial form.
  // The fourth is the expected actual state, where an empty string means it is not compared.
  const std::tuple<const char*, Change, std::string, std::string> cases[] = {
      {"empty id", [](auto& r) { r.operation_id = ""; }, "input", ""},
      {"space", [](auto& r) { r.operation_id = "a b"; }, "input", ""},
      {"slash", [](auto& r) { r.operation_id = "a/b"; }, "input", ""},
      {"non-ascii", [](auto& r) { r.operation_id = "caf\xc3\xa9"; }, "input", ""},
      {"revision 1", [](auto& r) { r.revision = 1; }, "state", "pre_d1_claimed/not_started/not_started/not_required@1"},
      {"no claim token", [](auto& r) { r.claim_token.reset(); }, "state",
       "pre_d1_claimed/not_started/not_started/not_required@0"},
      {"observation 1", [](auto& r) { r.observation_generation = 1; }, "state", ""},
      {"blocking code", [](auto& r) { r.blocking_code = SaveAsFailureCode::guard_stale; }, "state", ""},
      {"empty producer", [](auto& r) { r.producer_process_generation = ""; }, "state", ""},
      {"generation 0", [](auto& r) { r.operation_generation = 0; }, "state", ""},
      {"upper-case digest", [](auto& r) { r.snapshot_sha256 = std::string(64, 'A'); }, "state", ""},
      {"short digest", [](auto& r) { r.snapshot_sha256 = std::string(63, 'a'); }, "state", ""},
      {"d1 field", [](auto& r) { r.d1_byte_length = 1; }, "state", ""},
      {"terminal", [](auto& r) { r.terminal_at = std::string("x"); }, "state", ""},
  };
  for (const auto& [name, change, field_class, actual] : cases) {
    // A fresh proposal for each case, so that changes do not add up.
    auto p = proposal("op-1");
    change(p);
    auto r = create_save_as_operation(conn_, p, clock_);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "SAVE_AS_J0_INPUT_INVALID") << name;
    EXPECT_EQ(r.error().field_class, field_class) << name;
    // The table is empty, so there is no stored row the caller would have to read again.
    EXPECT_FALSE(r.error().must_reread) << name;
    if (!actual.empty()) {
      EXPECT_EQ(r.error().actual_state, actual) << name;
    }
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(SaveAsCreate, IdentityConflictsAndCheckFailuresAreTold) {
  ASSERT_TRUE(create_save_as_operation(conn_, proposal("op-1"), clock_));
  // The id is taken but the target is new, so the id alone causes the conflict.
  auto again = create_save_as_operation(conn_, proposal("op-1", "/t/other.md"), clock_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "SAVE_AS_J0_CLAIM_CONFLICT");
  EXPECT_EQ(again.error().reason, "operation or target identity is already durably claimed");
  EXPECT_TRUE(again.error().must_reread);
  // The reverse: a new id with the default target that op-1 already holds. Both conflicts share
  // one code, and the caller has to read again to learn which it was.
  auto same_target = create_save_as_operation(conn_, proposal("op-2"), clock_);
  ASSERT_FALSE(same_target);
  EXPECT_EQ(same_target.error().code, "SAVE_AS_J0_CLAIM_CONFLICT");

  // Id and target are both unused, so only the channel can be at fault. The failed insert is then
  // reported as invalid input and not as a claim conflict, and reading again would not help.
  auto bad_channel = proposal("op-3", "/t/c.md");
  bad_channel.channel = "other";
  auto refused = create_save_as_operation(conn_, bad_channel, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SAVE_AS_J0_INPUT_INVALID");
  EXPECT_EQ(refused.error().reason, "durable create rejected the proposed canonical record");
  EXPECT_FALSE(refused.error().must_reread);

  // A target held by an operation outside the live stages is free again.
  set("op-1", "stage='pre_d1_closed', blocking_code='SAVE_AS_CANCELLED_PRE_D1', terminal_at=updated_at");
  // The same proposal was refused above while op-1 was live.
  EXPECT_TRUE(create_save_as_operation(conn_, proposal("op-2"), clock_));
  EXPECT_EQ(rows(), 2);
}

TEST_F(SaveAsCreate, AnUnresolvedBareD2OfTheSourceRefusesTheOldestFirst) {
  // op-b and op-a share the earliest time and op-b is inserted first, while op-0 has the smallest
  // id but a later time. Expecting op-a shows that the time decides first and the id breaks the
  // tie.
  const std::pair<const char*, const char*> rows[] = {
      {"op-b", "2026-01-01T09:00:00.000Z"}, {"op-a", "2026-01-01T09:00:00.000Z"}, {"op-0", "2026-01-01T09:30:00.000Z"}};
  // All three are created before any is marked unknown, because the first unresolved one would
  // refuse the others from the same source. Each gets its own target to avoid a claim conflict.
  for (auto [id, at] : rows) ASSERT_TRUE(create_save_as_operation(conn_, proposal(id, std::string("/t/") + id), clock_));
  for (auto [id, at] : rows) {
    set(id, std::string("stage='d2_commit_unknown', d1_commit_state='confirmed', d2_commit_state='unknown', "
                        "reconciliation_state='pending', updated_at='") + at + "'");
  }
  auto r = create_save_as_operation(conn_, proposal("op-new"), clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "D2_UNKNOWN_SOURCE_UNRESOLVED");
  // The actual state carries the id of the blocking operation here, not a composite state.
  EXPECT_EQ(r.error().actual_state, "op-a");
  auto other_source = proposal("op-new");
  // Without the file reference the proposal no longer matches the blocked source, and the same id
  // and target are accepted.
  other_source.source_file_ref_id.reset();
  EXPECT_TRUE(create_save_as_operation(conn_, other_source, clock_));
}

// An interrupted operation freezes its source only while blocked as stale with its
// presentation completed; one blocked before any finalization row no longer does.
TEST_F(SaveAsCreate, InterruptedSourceGuardKeepsOnlyTheStaleBranch) {
  const struct {
    const char* blocking_code;
    const char* finalization_state;  // nullptr: no finalization row
    bool frozen;
  } cases[] = {
      {"SAVE_AS_OPERATION_STALE", "presentation_completed", true},
      {"SAVE_AS_OPERATION_STALE", "finalized", false},
      {"SAVE_AS_RUNTIME_GENERATION_STALE", nullptr, false},
      {"SAVE_AS_SOURCE_SNAPSHOT_INVALID", nullptr, false},
  };
  simplify_authority_tables();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocking_code);
    // Removes the rows of the previous case, so that only this case's operation can freeze the
    // source.
    exec("DELETE FROM manuscript_save_as_candidate_custody; DELETE FROM manuscript_save_as_finalizations;"
         " DELETE FROM manuscript_save_as_operations;");
    const std::string id = "old-" + std::to_string(n++);
    auto old = proposal(id, "/t/old.md");
    // Neither operation has a file reference, which leaves the source path as the only link
    // between them.
    old.source_file_ref_id.reset();
    ASSERT_TRUE(create_save_as_operation(conn_, old, clock_));
    set(id, std::string("stage='reconciliation_blocked', d1_commit_state='blocked', reconciliation_state='blocked', "
                        "blocking_code='") + c.blocking_code + "', terminal_at=updated_at");
    custody(id);
    // The stale code freezes the source only together with a presentation_completed row, so the
    // finalization state matters as much as the code.
    if (c.finalization_state) finalization(id, c.finalization_state);
    // The target differs from the old one, so a refusal cannot come from the target claim.
    auto fresh = proposal("new-" + std::to_string(n), "/t/new.md");
    fresh.source_file_ref_id.reset();  // matched on the source path alone
    auto r = create_save_as_operation(conn_, fresh, clock_);
    EXPECT_EQ(!r, c.frozen);
    if (!r) {
      EXPECT_EQ(r.error().actual_state, id);
    }
  }
}

}  // namespace

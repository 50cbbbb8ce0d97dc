// Transitions, the observation claim and the reconcilable list over one database.
#include <gtest/gtest.h>

#include "db/save_as/create/create.h"
#include "db/save_as/create/record/expectation.h"
#include "db/save_as/create/observation_claim.h"
#include "db/save_as/save_as.h"
#include "db/save_as/create/readback.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/transition.h"
#include "save_as_fixture.h"

namespace {

using namespace db::save_as;
using save_as_test::proposal;
using S = SaveAsOperationStage;

// Drives stored save-as operations through their stages and checks both the accepted result and
// the row left behind by a refusal. A case creates a row, builds an expectation from the record it
// holds, and sends that with a mutation or a claim; every accepted write raises the revision, so
// an expectation from an older record goes stale. The start-up sweep and the reconcilable list
// then work over several rows at once. This proof sits on the lower limits: length 0 and
// generation 1 are accepted, while -1 and 0 are refused further down.
const ConfirmD1 good_proof{std::string(64, 'b'), std::string(64, 'c'), "manuscript-physical-v2:x", 0, 1};

class SaveAsTransition : public save_as_test::SaveAsDatabase {
 protected:
  // An empty target becomes "/t/" plus the id, giving each operation a target of its own. That
  // matters because an open claim holds its target, as the sweep test shows. The record returned
  // is the stored one, with its revision and times.
  SaveAsOperationRecord create(const std::string& id, const std::string& target = "") {
    auto r = create_save_as_operation(conn_, proposal(id, target.empty() ? "/t/" + id : target), clock_);
    EXPECT_TRUE(r);
    return *r;
  }
  // The expectation comes from the record passed in, not from the database. Passing an older
  // record is thus how a case plays a caller whose knowledge is out of date.
  std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> apply(const SaveAsOperationRecord& row,
                                                                       SaveAsOperationMutation m) {
    return apply_save_as_transition(conn_, {row.operation_id, build_save_as_operation_expectation(row), std::move(m)},
                                    clock_);
  }
  // Both the read and the row are taken for granted here, so use this only for an id known to
  // exist and to be readable.
  SaveAsOperationRecord row(const std::string& id) { return **read_save_as_operation_row(conn_, id); }
};

TEST_F(SaveAsTransition, TheD1PathAndItsStates) {
  auto created = create("op-1");
  auto doubt = apply(created, EnterD1CommitUnknown{});
  ASSERT_TRUE(doubt) << doubt.error().reason;
  EXPECT_EQ(format_save_as_composite_state(*doubt), "d1_commit_unknown/unknown/not_started/pending@1");
  // The fence goes from 0 to 1 as the operation enters doubt, so an expectation carrying the old
  // fence no longer fits the row.
  EXPECT_EQ(doubt->commit_fence_revision, 1);
  EXPECT_EQ(doubt->blocking_code, SaveAsFailureCode::physical_effect_unknown);
  auto confirmed = apply(*doubt, good_proof);
  ASSERT_TRUE(confirmed) << confirmed.error().reason;
  EXPECT_EQ(format_save_as_composite_state(*confirmed), "d1_confirmed/confirmed/not_started/resolved@2");
  // The confirmation lifts the doubt: the code set one step earlier is cleared and reconciliation
  // goes from pending to resolved.
  EXPECT_FALSE(confirmed->blocking_code);
  EXPECT_EQ(confirmed->d1_byte_length, 0);
  // Both writes fell in one millisecond of the clock: each is 1 ms after the one before.
  EXPECT_EQ(doubt->updated_at, "2026-01-01T10:00:00.001Z");
  EXPECT_EQ(confirmed->updated_at, "2026-01-01T10:00:00.002Z");
  // The first expectation is now stale, and nothing is written.
  auto repeated = apply(created, EnterD1CommitUnknown{});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().code, "SAVE_AS_OPERATION_REVISION_CONFLICT");
  // The expected and actual states hold just the revisions here: the caller still has 0, while two
  // accepted writes have brought the row to 2.
  EXPECT_EQ(repeated.error().expected_state, "0");
  EXPECT_EQ(repeated.error().actual_state, "2");
  EXPECT_EQ(row("op-1"), *confirmed);
}

// At start-up only claims of another process that never began their write are closed; the
// closed target is free for a new save-as.
TEST_F(SaveAsTransition, TheStartUpSweepClosesOnlyEarlierClaimsBeforeTheirWrite) {
  create("op-earlier", "/t/earlier.md");
  auto mine = proposal("op-mine", "/t/mine.md");
  // Both generations are changed, so this claim belongs wholly to proc-2. The other rows keep
  // proc-1 from proposal().
  mine.producer_process_generation = "proc-2";
  mine.claim_process_generation = "proc-2";
  ASSERT_TRUE(create_save_as_operation(conn_, mine, clock_));
  // This row is also from proc-1, but its write may have begun. Closing it would lose track of a
  // file that may already exist, so the sweep must leave it in doubt.
  ASSERT_TRUE(apply(create("op-doubt"), EnterD1CommitUnknown{}));

  auto closed = close_earlier_pre_d1_claims(conn_, "proc-2", clock_);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, 1);
  auto after = row("op-earlier");
  EXPECT_EQ(format_save_as_composite_state(after), "pre_d1_closed/not_started/not_started/not_required@1");
  EXPECT_EQ(after.blocking_code, SaveAsFailureCode::cancelled_pre_d1);
  EXPECT_EQ(after.terminal_at, after.updated_at);
  EXPECT_EQ(row("op-mine").stage, S::pre_d1_claimed);
  EXPECT_EQ(row("op-doubt").stage, S::d1_commit_unknown);
  // The target is the one op-earlier held. The new row comes from proc-1 too, so the next sweep
  // finds it along with op-mine.
  EXPECT_TRUE(create_save_as_operation(conn_, proposal("op-again", "/t/earlier.md"), clock_));
  // A later start closes what the two earlier processes left, and only once.
  EXPECT_EQ(close_earlier_pre_d1_claims(conn_, "proc-3", clock_).value_or(-1), 2);
  // The sweep before this one closed op-mine and op-again and passed over op-doubt, so nothing is
  // left to close. value_or(-1) keeps a failed sweep from looking like a count of 0.
  EXPECT_EQ(close_earlier_pre_d1_claims(conn_, "proc-3", clock_).value_or(-1), 0);
}

TEST_F(SaveAsTransition, ClosePreD1IsTerminalAndStaysSo) {
  auto created = create("op-1");
  auto closed = apply(created, ClosePreD1{SaveAsFailureCode::cancelled_pre_d1});
  ASSERT_TRUE(closed);
  EXPECT_EQ(format_save_as_composite_state(*closed), "pre_d1_closed/not_started/not_started/not_required@1");
  EXPECT_EQ(closed->terminal_at, closed->updated_at);
  // The expectation is built from the closed row and so is up to date. The refusal therefore comes
  // from the terminal stage and not from a stale revision.
  auto again = apply(*closed, BlockReconciliation{SaveAsFailureCode::operation_stale});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "SAVE_AS_OPERATION_TERMINAL_STATE_CONFLICT");
  EXPECT_EQ(again.error().actual_state, "pre_d1_closed/not_started/not_started/not_required@1");
}

TEST_F(SaveAsTransition, IllegalIntentsAndBadProofsAreRefused) {
  auto doubt = *apply(create("op-1"), EnterD1CommitUnknown{});
  // Copies the good proof and spoils one field, so a refusal can be traced to that field alone.
  auto bad = [](auto change) {
    ConfirmD1 c = good_proof;
    change(c);
    return c;
  };
  // The first six cases spoil a proof for an intent that is legal from this stage; the last four
  // send intents that this stage does not allow. Both kinds must give the same code and category.
  const std::pair<const char*, SaveAsOperationMutation> cases[] = {
      {"upper-case hash", bad([](ConfirmD1& c) { c.d1_physical_identity_hash = std::string(64, 'B'); })},
      {"63 digits", bad([](ConfirmD1& c) { c.d1_readback_sha256 = std::string(63, 'c'); })},
      {"65 digits", bad([](ConfirmD1& c) { c.d1_readback_sha256 = std::string(65, 'c'); })},
      {"empty revision", bad([](ConfirmD1& c) { c.d1_readback_revision = ""; })},
      {"negative length", bad([](ConfirmD1& c) { c.d1_byte_length = -1; })},
      {"generation 0", bad([](ConfirmD1& c) { c.d1_proof_generation = 0; })},
      {"r3 from d1 doubt", EnterR3ActivationPending{}},
      {"p4 from d1 doubt", EnterP4PresentationPending{}},
      {"close from d1 doubt", ClosePreD1{SaveAsFailureCode::cancelled_pre_d1}},
      {"d2 doubt from d1 doubt", EnterD2CommitUnknown{}},
  };
  // One record serves the whole loop, because a refusal writes nothing and the revision stays at
  // 1. If a case did write, the next one would fail with a revision conflict instead.
  for (const auto& [name, mutation] : cases) {
    auto r = apply(doubt, mutation);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "SAVE_AS_OPERATION_ILLEGAL_TRANSITION") << name;
    EXPECT_EQ(r.error().category, "validation") << name;
    EXPECT_EQ(r.error().actual_state, "d1_commit_unknown/unknown/not_started/pending@1") << name;
  }
  EXPECT_EQ(row("op-1"), doubt);
  // The same record is still good for a legal intent, which shows that the refusals above did not
  // come from its expectation. This write takes the revision from 1 to 2.
  auto blocked = apply(doubt, BlockReconciliation{SaveAsFailureCode::d1_readback_mismatch});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(format_save_as_composite_state(*blocked), "reconciliation_blocked/blocked/not_started/blocked@2");
}

// The order is generation, owner, the rest of the identity, revision, fence, stage, claim token,
// observation. Two cases break several parts at once to show which is reported: generation wins
// over owner, and revision wins over stage and token. A caller thus learns first that it has the
// wrong operation, and only then that its view is old.
TEST_F(SaveAsTransition, TheExpectationIsComparedInItsOrder) {
  auto row = create("op-1");
  using Change = std::function<void(SaveAsOperationExpectation&)>;
  const std::tuple<const char*, Change, const char*, const char*, const char*> cases[] = {
      {"generation and owner", [](auto& e) { e.identity.operation_generation = 9; e.identity.owner_id = std::string("x"); },
       "SAVE_AS_OPERATION_GENERATION_MISMATCH", nullptr, nullptr},
      {"owner", [](auto& e) { e.identity.owner_id = std::string("x"); }, "SAVE_AS_OPERATION_OWNER_IDENTITY_MISMATCH", nullptr, nullptr},
      {"display path", [](auto& e) { e.identity.target_display_path += " "; },
       "SAVE_AS_OPERATION_IMMUTABLE_IDENTITY_MISMATCH", nullptr, nullptr},
      {"digest case", [](auto& e) { e.identity.snapshot_sha256[0] = 'A'; },
       "SAVE_AS_OPERATION_IMMUTABLE_IDENTITY_MISMATCH", nullptr, nullptr},
      {"empty source ref", [](auto& e) { e.identity.source_file_ref_id = ""; },
       "SAVE_AS_OPERATION_IMMUTABLE_IDENTITY_MISMATCH", nullptr, nullptr},
      {"revision, stage and token",
       [](auto& e) { e.revision = -1; e.stage = S::d1_confirmed; e.claim_token.reset(); },
       "SAVE_AS_OPERATION_REVISION_CONFLICT", "-1", "0"},
      {"fence", [](auto& e) { e.commit_fence_revision = 6; }, "D2_UNKNOWN_FENCE_CONFLICT", "6", "0"},
      {"stage", [](auto& e) { e.stage = S::d1_confirmed; }, "SAVE_AS_OPERATION_STAGE_CONFLICT",
       "d1_confirmed/not_started/not_started/not_required@0", "pre_d1_claimed/not_started/not_started/not_required@0"},
      {"claim token", [](auto& e) { e.claim_token.reset(); }, "SAVE_AS_OPERATION_CLAIM_TOKEN_MISMATCH", nullptr, nullptr},
      {"observation", [](auto& e) { e.observation_revision.reset(); },
       "SAVE_AS_OPERATION_OBSERVATION_TOKEN_MISMATCH", nullptr, nullptr},
  };
  for (const auto& [name, change, code, expected, actual] : cases) {
    // A fresh matching expectation for each case, so the changes of one case do not carry into the
    // next.
    auto e = build_save_as_operation_expectation(row);
    change(e);
    auto r = check_save_as_operation_expectation(row, e);
    // A value here means a rejection, the reverse of apply(), where a value means success. The
    // closing check of an unchanged expectation therefore wants it empty.
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->code, code) << name;
    EXPECT_TRUE(r->must_reread && !r->retryable) << name;
    // A std::string must not be built from a null pointer, so null is turned into an empty
    // optional before the comparison.
    EXPECT_EQ(r->expected_state, expected ? std::optional<std::string>(expected) : std::nullopt) << name;
    EXPECT_EQ(r->actual_state, actual ? std::optional<std::string>(actual) : std::nullopt) << name;
  }
  EXPECT_FALSE(check_save_as_operation_expectation(row, build_save_as_operation_expectation(row)));
}

TEST(SaveAsTransitionInput, ReadsObjectsAndArraysAndRefusesBadValues) {
  // The claim token, the observation fields and sourceFileRefId are left out, and the input is
  // still accepted: they are optional. The key extra is unknown and is passed over.
  auto expected = nlohmann::json::parse(R"({"revision":0,"commitFenceRevision":0,"stage":"pre_d1_claimed",
    "d1CommitState":"not_started","d2CommitState":"not_started","reconciliationState":"not_required","extra":1,
    "identity":{"operationGeneration":1,"producerProcessGeneration":"p","ownerType":"o","ownerId":"i",
    "channel":"primary","sourceWindowRole":"current","sourcePathIdentityKey":"s","sourceRevision":"r",
    "sourceRuntimeGeneration":0,"snapshotSha256":"h","snapshotByteLength":0,"encodingContractVersion":"e",
    "newlineContractVersion":"n","targetDisplayPath":"d","targetPathIdentityKey":"k","targetLocationMode":"external",
    "targetParentPathIdentityKey":"pk","targetParentPhysicalIdentityHash":"ph"}})");
  auto input = [&](nlohmann::json mutation) {
    return nlohmann::json{{"operationId", "op-1"}, {"expected", expected}, {"mutation", mutation}, {"x", 1}};
  };
  auto close = deserialize_save_as_transition_input(
      input({{"intent", "close_pre_d1"}, {"blocking_code", "SAVE_AS_CANCELLED_PRE_D1"}, {"other", 2}}));
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(std::get<ClosePreD1>(close->mutation).blocking_code, SaveAsFailureCode::cancelled_pre_d1);
  // The array form goes by position: operation id, expectation, mutation. Inside the mutation the
  // intent comes first and its fields follow in order, so the closing 2 is the proof generation.
  auto positional = deserialize_save_as_transition_input(nlohmann::json::array(
      {"op-1", expected, nlohmann::json::array({"confirm_d1", "a", "b", "c", 1, 2})}));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(std::get<ConfirmD1>(positional->mutation).d1_proof_generation, 2);

  // Puts one value in the place of the revision and leaves the rest valid, so the error must be
  // about that value.
  auto with_revision = [&](nlohmann::json v) {
    auto e = expected;
    e["revision"] = v;
    return nlohmann::json{{"operationId", "op-1"}, {"expected", e}, {"mutation", {{"intent", "enter_d1_commit_unknown"}}}};
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. It must be refused
  // by value and not wrap round to a negative revision.
  const std::pair<nlohmann::json, const char*> refused[] = {
      {with_revision(3.5), "invalid type: number, expected i64"},
      {with_revision("3"), "invalid type: string \"3\", expected i64"},
      {with_revision(9223372036854775808ULL), "invalid value: integer `9223372036854775808`, expected i64"},
      {input({{"blocking_code", "SAVE_AS_CANCELLED_PRE_D1"}}), "missing field `intent`"},
      {input({{"intent", "close_pre_d1"}, {"blocking_code", nullptr}}), "invalid type: null, expected a string"},
      {input({{"intent", "reopen"}}), "unknown variant `reopen`, expected one of `enter_d1_commit_unknown`"},
      {nlohmann::json::array({"op-1", expected}),
       "invalid length 2, expected struct SaveAsOperationTransitionInput with 3 elements"},
  };
  for (const auto& [value, error] : refused) {
    auto r = deserialize_save_as_transition_input(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
  }
}

TEST_F(SaveAsTransition, ClaimTakesOnlyANewerGenerationOfARowInDoubt) {
  auto doubt = *apply(create("op-1"), EnterD1CommitUnknown{});
  auto claim = [&](const SaveAsOperationRecord& row, std::int64_t generation, const char* process = "proc-2") {
    return claim_save_as_operation_observation(
        conn_, {row.operation_id, build_save_as_operation_expectation(row), generation}, process, clock_);
  };
  // The stored generation is 0 (as created): equal is refused, one more is taken.
  for (std::int64_t generation : {-1, 0}) {
    auto r = claim(doubt, generation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SAVE_AS_J0_ILLEGAL_SAME_STAGE_INTENT");
    EXPECT_EQ(r.error().actual_state, "d1_commit_unknown/unknown/not_started/pending@1");
  }
  // The clock now reads 09:59:00, before the row's last update at 10:00:00.001. The claim must
  // still be stamped later than that, which updated_at is checked for below.
  clock_.advance(-60'000);  // the clock stepped back
  auto first = claim(doubt, 1);
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_EQ(format_save_as_composite_state(*first), "d1_commit_unknown/unknown/not_started/claimed@2");
  EXPECT_EQ(first->claim_revision, 2);
  EXPECT_EQ(first->observation_revision, 1);
  EXPECT_EQ(first->observation_generation, 1);
  EXPECT_EQ(first->claim_process_generation, "proc-2");
  // 36 characters is the length of a UUID written with hyphens; the token from proposal() has 7,
  // so the claim has put its own in place.
  EXPECT_EQ(first->claim_token->size(), 36u);
  // The claim moves the fence from 1 to 2, so whoever held the row before can no longer write with
  // the old fence.
  EXPECT_EQ(first->commit_fence_revision, doubt.commit_fence_revision + 1);
  EXPECT_GT(first->updated_at, doubt.updated_at);
  // Generation 5 would be new enough, but the expectation is still at revision 1 while the row is
  // at 2. The stale view is reported before the generation counts.
  auto stale = claim(doubt, 5);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "SAVE_AS_OPERATION_REVISION_CONFLICT");
  // A row already claimed can be claimed again by another process, provided it knows the current
  // row and brings a newer generation: 2 after 1.
  auto second = claim(*first, 2, "proc-3");
  ASSERT_TRUE(second);
  EXPECT_NE(second->claim_token, first->claim_token);
  EXPECT_EQ(second->claim_process_generation, "proc-3");
  // A claimed row is settled by transition.
  EXPECT_TRUE(apply(*second, BlockReconciliation{SaveAsFailureCode::physical_effect_unknown}));
  auto missing = claim_save_as_operation_observation(conn_, {"nope", build_save_as_operation_expectation(doubt), 9},
                                                     "p", clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "SAVE_AS_OPERATION_NOT_FOUND");
  EXPECT_FALSE(missing.error().retryable);
}

TEST_F(SaveAsTransition, ListIsTheOldestQualifyingOperationsOfBothKinds) {
  // Must come before the finalization() calls below, which fill the cut-down table.
  simplify_authority_tables();
  auto stamp = [&](const std::string& id, const std::string& at) { set(id, "updated_at='" + at + "'"); };
  // Pending (d1 doubt) and past the second phase (p4), interleaved in time.
  for (int i = 0; i < 5; ++i) {
    // p0 to p4 get the even seconds 0 to 8 and q0 to q4 the odd seconds 1 to 9, so the two kinds
    // alternate. Five rounds keep the second to one digit, as the text built here needs.
    auto p = "p" + std::to_string(i);
    ASSERT_TRUE(apply(create(p), EnterD1CommitUnknown{}));
    stamp(p, "2026-01-01T10:00:0" + std::to_string(2 * i) + ".000Z");
    auto q = "q" + std::to_string(i);
    create(q);
    set(q, "stage='p4_presentation_pending', d1_commit_state='confirmed', d2_commit_state='confirmed', "
           "updated_at='2026-01-01T10:00:0" + std::to_string(2 * i + 1) + ".000Z'");
  }
  // This row is only created and stays at pre_d1_claimed. It must not be listed, so the large
  // limit below finds ten rows and not eleven.
  create("closed-one");
  auto ids = [&](std::uint64_t limit) {
    std::vector<std::string> out;
    auto list = list_reconcilable_save_as_operations(conn_, limit);
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const auto& r : *list) out.push_back(r.operation_id);
    return out;
  };
  EXPECT_EQ(ids(3), (std::vector<std::string>{"p0", "q0", "p1"}));
  // A limit of 0 still gives one row: it is raised to 1 and does not mean an empty list or no
  // limit.
  EXPECT_EQ(ids(0).size(), 1u);
  EXPECT_EQ(ids(5000).size(), 10u);
  finalization("q0", "presentation_completed");
  // With q0 finished, p1 moves up into its place. The limit counts qualifying rows, so finished
  // ones must be left out before it is applied.
  EXPECT_EQ(ids(2), (std::vector<std::string>{"p0", "p1"}));
  finalization("q0", "lifecycle_install_pending");
  EXPECT_EQ(ids(2), (std::vector<std::string>{"p0", "q0"}));
  // Same time: byte order of the ids (digit, upper case, lower case).
  for (auto id : {"p1", "p2", "p3"}) stamp(id, "2026-01-01T09:00:00.000Z");
  set("p2", "operation_id='A'");
  set("p3", "operation_id='a'");
  // The shared time of 09:00:00 puts these three ahead of p0. Among them the first byte decides: A
  // is 0x41, a is 0x61 and p is 0x70.
  EXPECT_EQ(ids(3), (std::vector<std::string>{"A", "a", "p1"}));
  // One unreadable row fails the whole list.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE manuscript_save_as_operations SET d1_commit_state='zz' "
       "WHERE operation_id='q4'; PRAGMA ignore_check_constraints = OFF;");
  // A limit of 100 takes in all ten rows, so the damaged q4, the newest at 10:00:09, is among
  // those read.
  auto broken = list_reconcilable_save_as_operations(conn_, 100);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "SAVE_AS_J0_RESPONSE_LOSS");
}

}  // namespace

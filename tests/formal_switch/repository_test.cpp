// The operations repository: load and integrity, the compare-and-set and its conflicts, containment,
// the unresolved list, and prepare with its revalidation and replay.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "db/formal_switch/repository.h"
#include "switch_scenario.h"

namespace {

using namespace db::formal_switch;
using formal_switch_test::SwitchScenario;
using Kind = FormalSwitchRepositoryError::Kind;

// Rows made by the scenario's own prepared() are looked up under this id, so it has to stay the
// same as the one used there.
constexpr const char* repository_op_id = "experiment-formal-switch-1";
// The default of insert_row's last parameter repeats this number; offsets such as t0 + 7 are
// milliseconds.
constexpr std::int64_t t0 = 1767261600000;  // the scenario's creation time

// For results whose error is a plain string; the phase moves return a typed error, which kind_of
// turns into text.
std::string repository_error_of(const auto& r) { return r ? std::string() : r.error(); }
std::string kind_of(const auto& r) { return r ? std::string() : r.error().text(); }

// The one move from prepared that these tests expect to succeed.
MatrixState started() { return {"settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", {}}; }

// Inserts a row as prepare would, with `edit` applied to the column values first.
void insert_row(const SwitchScenario& s, const std::string& id, const std::function<void(std::vector<db::Value>&)>& edit,
                std::int64_t created = 1767261600000) {
  auto conn = s.connect();
  auto e = s.build_envelope(conn, id, created);
  // Payload, hash and identity columns are all derived from one envelope before the edit runs, so
  // an edited column disagrees with the others unless the edit also adjusts them.
  auto payload = *encode_formal_switch_immutable_envelope(e);
  auto hash = core::sha256(payload);
  auto m = *materialize_formal_switch_envelope_identity(e);
  // The order must follow the SQL parameters: v[n] is bound to ?(n+1). The tests edit by index: 2
  // is the owner id, 11 the descriptor hash, 16 the payload, 17 its hash and 19 the attempt
  // metadata.
  std::vector<db::Value> v{m.operation_id, m.owner_type, m.owner_id, m.manuscript_channel, m.entry_kind,
                           m.owner_subtype, m.payload_version, m.canonical_encoding_version,
                           m.engine_contract_version, m.descriptor_identity, m.descriptor_version,
                           db::Blob{std::string(m.descriptor_hash.begin(), m.descriptor_hash.end())},
                           m.candidate_contract_version, m.settlement_plan_version, m.transaction_payload_version,
                           m.recovery_payload_version, db::Blob{payload}, db::Blob{std::string(hash.begin(), hash.end())},
                           m.created_at_epoch_ms, nullptr};
  edit(v);
  // Parameter ?19 is used for both the creation and the update time, so they start equal, as they
  // do in a row that prepare writes.
  s.exec("INSERT INTO formal_switch_operations(operation_id,owner_type,owner_id,manuscript_channel,entry_kind,"
         "owner_subtype,payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,"
         "descriptor_version,descriptor_hash,candidate_contract_version,settlement_plan_version,"
         "transaction_payload_version,recovery_payload_version,immutable_payload,payload_sha256,phase,phase_revision,"
         "settlement_outcome,db_outcome,activation_outcome,created_at_epoch_ms,updated_at_epoch_ms,attempt_metadata) "
         "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,'prepared',0,'UNKNOWN','NOT_APPLIED',"
         "'PENDING',?19,?19,?20)",
         v);
}

TEST(FormalSwitchRepository, LoadChecksTheRowAgainstItsPayload) {
  struct Case {
    const char* name;
    std::function<void(std::vector<db::Value>&)> edit;
    std::string error;
  };
  // Each case breaks one thing and leaves the rest consistent, so the code shows which check
  // caught it. For the attempt metadata, 106 in the error is the character code of "j", the first
  // byte of "junk".
  const Case cases[] = {
      {"intact", [](auto&) {}, ""},
      {"hash of other bytes", [](auto& v) { v[17] = db::Blob{std::string(32, 'x')}; }, "PAYLOAD_INTEGRITY_CONFLICT"},
      {"owner id column disagrees", [](auto& v) { v[2] = std::string("exp-2"); }, "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH"},
      {"descriptor hash column disagrees", [](auto& v) { v[11] = db::Blob{std::string(32, 'y')}; },
       "MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH"},
      {"forged payload bytes",
       [](auto& v) {
         // The hash is computed again over the longer bytes, so the hash check passes and it is
         // the decoder that must refuse the extra byte.
         std::string forged = std::get<db::Blob>(v[16]).bytes + "x";
         auto h = core::sha256(forged);
         v[16] = db::Blob{forged};
         v[17] = db::Blob{std::string(h.begin(), h.end())};
       },
       "CANONICAL_TRAILING_BYTES"},
      {"bad attempt metadata", [](auto& v) { v[19] = db::Blob{"junk"}; }, "CANONICAL_TAG_MISMATCH:16:106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts the same operation id, so each needs a scenario of its own.
    SwitchScenario s;
    insert_row(s, repository_op_id, c.edit);
    auto conn = s.connect();
    EXPECT_EQ(repository_error_of(load_formal_switch_operation(conn, repository_op_id)), c.error);
    if (!c.error.empty()) {
      // The raw read returns the row even though load refuses it. Passing the row's own hash to
      // the move rules out a caller's wrong digest as the reason, and whatever the damage was, the
      // move reports it as the one integrity conflict.
      auto rec = *read_formal_switch_operation_row(conn, repository_op_id);
      EXPECT_EQ(kind_of(cas_formal_switch_phase(conn, repository_op_id, "prepared", 0, rec->payload_sha256, started(), t0)),
                "PayloadIntegrityConflict");
    }
  }
  {
    // A column of the wrong storage class is never coerced.
    SwitchScenario s;
    // The same bytes are bound as text instead of a blob; the index in the error counts columns
    // from 0.
    insert_row(s, repository_op_id, [](auto& v) { v[16] = std::get<db::Blob>(v[16]).bytes; });
    auto conn = s.connect();
    EXPECT_EQ(repository_error_of(load_formal_switch_operation(conn, repository_op_id)),
              "FORMAL_SWITCH_OPERATION_READ_FAILED:Invalid column type Text at index: 16, name: immutable_payload");
  }
  SwitchScenario s;
  auto conn = s.connect();
  EXPECT_EQ(repository_error_of(load_formal_switch_operation(conn, "none")), "NOT_FOUND");
  // The missing row is reported although the digest passed is empty too, so the lookup comes
  // before the digest comparison.
  EXPECT_EQ(kind_of(cas_formal_switch_phase(conn, "none", "prepared", 0, "", started(), t0)), "NotFound");
}

TEST(FormalSwitchRepository, CompareAndSetRefusesInOrderAndWritesNothing) {
  SwitchScenario s;
  auto prepared = s.prepared();
  const std::string hash = prepared.payload_sha256;
  auto conn = s.connect();
  struct Case {
    const char* name;
    std::string phase;
    std::int64_t revision;
    std::string hash;
    MatrixState next;
    std::string error;
  };
  // Expected phase, revision and digest describe the row as the caller last saw it, and each of
  // the first three cases gets one of them wrong. The last two get all three right and fail on the
  // target phase instead, since neither can be reached directly from prepared.
  const Case cases[] = {
      {"other digest", "prepared", 0, std::string(32, 'z'), started(), "PayloadIntegrityConflict"},
      {"revision behind", "prepared", -1, hash, started(), "RevisionConflict"},
      {"other phase", "settlement_started", 0, hash, started(), "PhaseConflict"},
      {"skipping to db_pending", "prepared", 0, hash, {"db_pending", "UNKNOWN", "NOT_APPLIED", "PENDING", {}},
       "InvalidTransition"},
      {"contained from settlement_complete is not a move", "prepared", 0, hash,
       {"settlement_complete", "APPLIED", "NOT_APPLIED", "PENDING", {}}, "InvalidTransition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(cas_formal_switch_phase(conn, repository_op_id, c.phase, c.revision, c.hash, c.next, t0 + 5)), c.error);
    // Every refusal leaves the row as it was, which also gives the next case the same starting
    // point.
    EXPECT_EQ(s.text("SELECT phase||':'||phase_revision FROM formal_switch_operations"), "prepared:0");
  }
  // An accepted move raises the revision from 0 to 1 and stores the time passed in. Later calls
  // must therefore name revision 1.
  auto moved = cas_formal_switch_phase(conn, repository_op_id, "prepared", 0, hash, started(), t0 + 7);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->phase_revision, 1);
  EXPECT_EQ(moved->updated_at_epoch_ms, t0 + 7);
  EXPECT_FALSE(moved->last_error_code.has_value());
  EXPECT_FALSE(moved->resolved_at_epoch_ms.has_value());

  // Containment is guarded by the same expected phase, revision and digest as an ordinary move.
  // The row gets a terminal code but no resolved time, because it still waits for a decision.
  auto blocked = record_formal_switch_terminal_containment(conn, repository_op_id, "settlement_started", 1, hash, false, "UNKNOWN",
                                                           "NOT_APPLIED", "PENDING", t0 + 9);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().text();
  EXPECT_EQ(blocked->terminal_code, "BLOCKED_MANUAL_ADJUDICATION_REQUIRED");
  EXPECT_FALSE(blocked->resolved_at_epoch_ms.has_value());
  // The state accepted from prepared above is refused here: a blocked row takes no further
  // ordinary move.
  EXPECT_EQ(kind_of(cas_formal_switch_phase(conn, repository_op_id, "blocked", 2, hash, started(), t0 + 10)), "TerminalConflict");
}

TEST(FormalSwitchRepository, TwoConnectionsRacingOneMoveOneWins) {
  // Repeated because the interleaving of the threads differs from run to run.
  for (int round = 0; round < 3; ++round) {
    SwitchScenario s;
    auto prepared = s.prepared();
    std::atomic<int> wins{0};
    // Each thread writes only its own element, so the vector needs no lock; the shared counter is
    // atomic.
    std::vector<std::string> losses(2);
    auto racer = [&](int i) {
      // Opened inside the thread, so that the two racers meet in the database and not on one
      // shared connection.
      auto conn = s.connect();
      auto r = cas_formal_switch_phase(conn, repository_op_id, "prepared", 0, prepared.payload_sha256, started(), t0 + i);
      if (r) ++wins;
      else losses[i] = r.error().text();
    };
    std::thread a(racer, 0), b(racer, 1);
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1);
    // The winner's entry stays empty, so joining both gives the loser's text. A loser that reads
    // after the winner's write sees a changed phase or revision; one that collides with the write
    // itself may get a persistence error.
    std::string loss = losses[0] + losses[1];
    EXPECT_TRUE(loss == "PhaseConflict" || loss == "RevisionConflict" || loss.starts_with("Persistence(")) << loss;
    // Revision 1 shows that only one of the two moves was written.
    EXPECT_EQ(s.integer("SELECT phase_revision FROM formal_switch_operations"), 1);
  }
}

TEST(FormalSwitchRepository, UnresolvedListOrderAndSlots) {
  SwitchScenario s;
  auto conn = s.connect();
  EXPECT_EQ(list_unresolved_formal_switch_operations(conn)->size(), 0u);
  insert_row(s, "op-b", [](auto&) {}, 5);
  // The first operation is closed, with a resolved time, before the second is inserted for the
  // same owner; the prepare tests show that a second open one is refused.
  s.exec("UPDATE formal_switch_operations SET phase='cancelled_safe',phase_revision=1,terminal_code='CANCELLED_SAFE',"
         "resolved_at_epoch_ms=6 WHERE operation_id='op-b'");
  insert_row(s, "op-c", [](auto&) {}, 5);
  // A terminal code alone does not take an operation off the list: this row has one but no
  // resolved time, so it is still returned.
  s.exec("UPDATE formal_switch_operations SET phase='blocked',phase_revision=1,"
         "terminal_code='BLOCKED_MANUAL_ADJUDICATION_REQUIRED' WHERE operation_id='op-c'");
  auto listed = list_unresolved_formal_switch_operations(conn);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].operation_id, "op-c");
  EXPECT_EQ((*listed)[0].terminal_code, "BLOCKED_MANUAL_ADJUDICATION_REQUIRED");
}

TEST(FormalSwitchRepository, ErrorTextEscapesPersistenceMessages) {
  EXPECT_EQ((FormalSwitchRepositoryError{Kind::revision_conflict, ""}.text()), "RevisionConflict");
  EXPECT_EQ((FormalSwitchRepositoryError{Kind::persistence, "a \"b\"\\\n\t\x01"}.text()),
            "Persistence(\"a \\\"b\\\"\\\\\\n\\t\\u{1}\")");
}

TEST(FormalSwitchPrepare, ReplaysWhilePreparedAndRefusesChangedState) {
  SwitchScenario s;
  auto conn = s.connect();
  auto e = s.build_envelope(conn, repository_op_id);
  auto first = s.prepare(conn, e);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Preparing the identical envelope again while the row is still prepared returns the stored
  // record, so a caller that lost the first answer can simply retry.
  auto replay = s.prepare(conn, e);
  ASSERT_TRUE(replay.has_value()) << replay.error();
  EXPECT_EQ(replay->payload_sha256, first->payload_sha256);
  EXPECT_EQ(replay->operation.record, first->operation.record);
  EXPECT_EQ(first->operation.record.created_at_epoch_ms, first->operation.record.updated_at_epoch_ms);

  // One millisecond more in the creation time changes the payload, so the same id no longer counts
  // as a replay.
  auto later = s.build_envelope(conn, repository_op_id, 1767261600001);
  EXPECT_EQ(repository_error_of(s.prepare(conn, later)), "FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT");
  // A new id does not help while the owner's channel already has an open operation.
  auto second_slot = s.build_envelope(conn, "experiment-formal-switch-2");
  EXPECT_EQ(repository_error_of(s.prepare(conn, second_slot)), "FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT");
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM formal_switch_operations"), 1);

  auto bad = e;
  auto c = s.confirmation(e);
  // The context below keeps the digest made before this edit, so only the confirmation's content
  // is off.
  c.preview_snapshot_identity = "edited";  // digest no longer its own
  auto refs = *read_formal_switch_file_ref(conn, e.owner_type, e.manuscript_channel, "exp-1", "fr-old");
  auto target = *read_formal_switch_file_ref(conn, e.owner_type, e.manuscript_channel, "exp-1", "fr-target");
  PrepareRevalidationContext ctx{c.confirmation_digest, s.old_runtime(), s.target_runtime(), refs, target,
                                 nullptr};
  // The row for this id is still prepared and the envelope is unchanged, yet the call is not
  // answered as a replay: the confirmation has to match first.
  EXPECT_EQ(repository_error_of(prepare_formal_switch_operation(conn, bad, c, s.old_runtime(), s.target_runtime(), ctx)),
            "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH");
}

TEST(FormalSwitchPrepare, RevalidationCatchesEveryChangeSinceBegin) {
  struct Case {
    const char* name;
    std::function<void(SwitchScenario&)> change;
  };
  // The temporary ofstream truncates the file and closes it at the end of the statement, so the
  // new content is on disk before prepare reads it. The owner is deleted by setting deleted_at;
  // its row stays.
  const Case cases[] = {
      {"target edited", [](SwitchScenario& s) { std::ofstream(s.target_path()) << "edited"; }},
      {"old current edited", [](SwitchScenario& s) { std::ofstream(s.old_path()) << "edited"; }},
      {"owner field", [](SwitchScenario& s) { s.exec("UPDATE experiments SET other='x' WHERE id='exp-1'"); }},
      {"owner deleted", [](SwitchScenario& s) { s.exec("UPDATE experiments SET deleted_at='x' WHERE id='exp-1'"); }},
      {"binding column", [](SwitchScenario& s) { s.exec("UPDATE manuscript_bindings SET updated_at='y'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchScenario s;
    auto conn = s.connect();
    // The envelope must be built before the change. Built afterwards, it would record the changed
    // state and there would be no conflict to find.
    auto e = s.build_envelope(conn, repository_op_id);
    c.change(s);
    EXPECT_EQ(repository_error_of(s.prepare(conn, e)), "FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT");
    // The refusal must leave no row behind, or the owner's channel would stay occupied by an
    // operation that never began.
    EXPECT_EQ(s.integer("SELECT COUNT(*) FROM formal_switch_operations"), 0);
  }
}

}  // namespace

// The drive loop, the database step, activation and containment on a recorded experiment switch.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/formal_switch/activation.h"
#include "db/formal_switch/bridge/actions.h"
#include "db/formal_switch/bridge/handlers.h"
#include "db/formal_switch/db_step.h"
#include "db/formal_switch/drive.h"
#include "db/formal_switch/settlement.h"
#include "manuscripts/path_rules.h"
#include "switch_scenario.h"

namespace {

using namespace db::formal_switch;
using formal_switch_test::SwitchScenario;
using formal_switch_test::insert_legacy_recovery;

// The scenario records its operation under this id, so every drive, resolve and cancel below has
// to use it to find the row.
constexpr const char* op_id = "experiment-formal-switch-1";
constexpr const char* at = "2026-01-02T10:00:00.000Z";
// The same instant as the text above: 1767225600000 is midnight UTC on 2026-01-01, and 34 hours,
// or 122400000 ms, later it is 10:00 on 2026-01-02.
constexpr std::int64_t at_ms = 1767348000000;

// Reads in binary mode, so comparisons and lengths count the bytes on disk. A file that cannot be
// opened gives an empty string rather than an error.
std::string drive_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives an empty string on success, so an expected error can be compared in one line whatever type
// the result carries.
std::string drive_error_of(const auto& r) { return r ? std::string() : r.error(); }

// Builds the activation read-back that a resolve accepts. The identity and the file reference come
// from the drive's answer, and the revision and length from the target file as it is now, so it
// can only be called after a drive has returned activationRequired. Tests then spoil one field to
// provoke one refusal.
bridge_request::ResolveActivation activation_for(const SwitchScenario& s, const nlohmann::ordered_json& required) {
  bridge_request::ResolveActivation r;
  r.operation_id = op_id;
  // Five milliseconds after the drive, so that the resolve time in the row can be told from the
  // drive time.
  r.occurred_at_epoch_ms = at_ms + 5;
  auto target = drive_read(s.target_path());
  auto snapshot = manuscripts::read_explicit_manuscript_for_switch(
      s.target_path(), manuscripts::path_identity_key_of_path(s.target_path()), "target.md", "external", std::nullopt);
  // Filled by position. The length is the byte count of the file just read, not a count of
  // characters.
  r.activation = {"handle-target", 2, "consumer", required["activationLogicalIdentity"].get<std::string>(),
                  required["targetFileRefId"].get<std::string>(), true, snapshot->revision, target.size()};
  return r;
}

// Follows one operation through its whole life: one drive up to the pending activation, a repeated
// drive, the resolve, and then both calls again on the resolved row. The repeats matter because a
// caller that lost an answer has to be able to ask again and get the same one.
TEST(FormalSwitchDrive, ContinuesARecordedSwitchToActivationAndResolvesIt) {
  SwitchScenario s;
  auto prepared = s.prepared();
  EXPECT_EQ(prepared.operation.record.phase, "prepared");
  EXPECT_EQ(prepared.operation.record.phase_revision, 0);
  EXPECT_EQ(prepared.operation.record.owner_subtype, "");
  auto conn = s.connect();

  // One call makes every move up to the point where the runtime has to confirm the activation.
  auto required = drive_formal_switch_operation(conn, op_id, at, at_ms);
  ASSERT_TRUE(required.has_value()) << required.error();
  EXPECT_EQ((*required)["status"], "activationRequired");
  EXPECT_EQ((*required)["ownerSubtype"], nullptr);
  EXPECT_EQ((*required)["finalizationIdentity"], prepared.operation.envelope.finalization_identity);
  // The row starts at revision 0 and each phase move adds one: settlement_started,
  // settlement_complete, db_pending, db_complete and activation_pending make 5.
  EXPECT_EQ(s.text("SELECT phase||':'||phase_revision||':'||settlement_outcome||':'||db_outcome FROM formal_switch_operations"),
            "activation_pending:5:APPLIED:COMMITTED");
  // The settlement appends the archive and leaves the old text as an untouched prefix.
  EXPECT_EQ(drive_read(s.old_path()), s.old_text() + s.archive());
  // Going through json_array keeps an empty string apart from NULL, which a plain concatenation
  // would not. The owner's updated_at still shows the day before the switch, unlike the binding's
  // below.
  EXPECT_EQ(s.text("SELECT json_array(purpose_and_question,condition_summary,method_summary,result_summary,"
                   "conclusion_and_next_steps,other,updated_at) FROM experiments WHERE id='exp-1'"),
            R"(["new purpose","new condition","","",null,"new other","2026-01-01T10:00:00.000Z"])");
  EXPECT_EQ(s.text("SELECT current_file_ref_id||'@'||updated_at FROM manuscript_bindings WHERE id='b1'"),
            std::string("fr-target@") + at);
  // The confirmation is checked as raw text because its exact form counts: compact, with
  // confirmationId first and required last. Parsing it would hide a changed order or added blanks.
  std::string confirmation = s.text("SELECT confirmation FROM operation_logs WHERE formal_switch_operation_id='" +
                                    std::string(op_id) + "'");
  EXPECT_TRUE(confirmation.starts_with(R"({"confirmationId":")")) << confirmation;
  EXPECT_TRUE(confirmation.ends_with(R"("required":true})")) << confirmation;
  EXPECT_EQ(confirmation.find(' '), std::string::npos);
  EXPECT_EQ(confirmation.find("ownerSpecificPostEvidence"), std::string::npos);

  // A second call answers the same without writing.
  auto again = drive_formal_switch_operation(conn, op_id, at, at_ms + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *required);
  // Still 5, so the repeated drive made no phase move.
  EXPECT_EQ(s.integer("SELECT phase_revision FROM formal_switch_operations"), 5);

  auto resolved = resolve_activation_action(conn, activation_for(s, *required));
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // Compared as dumped text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(resolved->dump(),
            R"({"status":"resolved","operationId":"experiment-formal-switch-1","ownerType":"experiment","ownerId":"exp-1",)"
            R"("manuscriptChannel":"primary","ownerSubtype":null,"targetFileRefId":"fr-target","defaultFileRefId":"fr-default"})");
  EXPECT_EQ(s.text("SELECT phase||':'||activation_outcome||':'||terminal_code||':'||resolved_at_epoch_ms FROM "
                   "formal_switch_operations"),
            "resolved:ALREADY_ACTIVE:RESOLVED:" + std::to_string(at_ms + 5));
  // Once the operation is resolved, a drive returns the stored resolution instead of asking for
  // activation again, and the later time passed here does not show in the answer.
  auto after = drive_formal_switch_operation(conn, op_id, at, at_ms + 9);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *resolved);
  // Resolved again, whatever the read-back says.
  auto stale = activation_for(s, *required);
  stale.activation.exact_active = false;
  EXPECT_EQ(resolve_activation_action(conn, stale), resolved);
}

// Each case records a switch, disturbs one thing and then drives it. It checks three things
// together: the error returned, the phase left in the row, and whether the binding moved.
TEST(FormalSwitchDrive, ContainmentCauses) {
  auto cases = formal_switch_test::containment_causes();
  // This cause leaves the phase at prepared, so the operation is held back without being
  // contained, and the checks on later refusal are skipped for it.
  cases.push_back({"legacy recovery undrained", [](SwitchScenario& s) { insert_legacy_recovery(s); },
                   "LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED", "prepared"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchScenario s;
    s.prepared();
    // The interference comes after the operation is recorded and before the drive, so it is the
    // drive that has to notice it.
    c.interfere(s);
    auto conn = s.connect();
    EXPECT_EQ(drive_error_of(drive_formal_switch_operation(conn, op_id, at, at_ms)), c.error);
    EXPECT_EQ(s.text("SELECT phase FROM formal_switch_operations"), c.phase);
    // The binding shows whether the database step took effect. In these cases a contained
    // operation already has its binding on the target, and with the other end phases it still
    // points at the old file.
    EXPECT_EQ(s.text("SELECT current_file_ref_id FROM manuscript_bindings"),
              c.phase == "contained" ? "fr-target" : "fr-old");
    // A contained or blocked operation is refused from then on, and stays listed.
    if (c.phase != "prepared") {
      EXPECT_EQ(drive_error_of(drive_formal_switch_operation(conn, op_id, at, at_ms)),
                "FORMAL_SWITCH_OPERATION_REQUIRES_ADJUDICATION");
      EXPECT_EQ(list_unresolved_formal_switch_operations(conn)->size(), 1u);
    }
  }
  // No operation is recorded in this scenario, so the drive finds no row for the id.
  SwitchScenario s;
  auto conn = s.connect();
  EXPECT_EQ(drive_error_of(drive_formal_switch_operation(conn, "missing", at, at_ms)), "NOT_FOUND");
}

// Every boundary where a process can die: the effect done, its phase move not yet written. The
// next drive recognises the effect and ends in the same rows and bytes as an uninterrupted run.
TEST(FormalSwitchDrive, ContinuesFromEveryPhaseBoundary) {
  // Fingerprint of an uninterrupted run, which every interrupted run below has to reproduce.
  std::string reference;
  {
    SwitchScenario s;
    s.prepared();
    auto conn = s.connect();
    ASSERT_TRUE(drive_formal_switch_operation(conn, op_id, at, at_ms).has_value());
    reference = s.fingerprint();
  }
  // Writes a phase move by hand, as the drive would, and returns the operation as it stands after
  // the move. A case with several moves has to carry that result into the next one, since each
  // move names the phase it starts from.
  auto advance = [](db::Connection& conn, const LoadedFormalSwitchOperation& op, const char* from, MatrixState next) {
    auto moved = advance_formal_switch_phase(conn, op, from, next, at_ms);
    EXPECT_TRUE(moved.has_value()) << (moved ? "" : moved.error());
    return *moved;
  };
  // Writes the old manuscript without recording it. Expecting applied proves that the write
  // happened here, so the following drive really meets a finished effect.
  auto settle = [](const SwitchScenario& s, const LoadedFormalSwitchOperation& op) {
    SettlementTarget target{"fr-old", s.old_path(), manuscripts::path_identity_key_of_path(s.old_path()), "old.md",
                            std::nullopt, "external"};
    EXPECT_EQ(apply_formal_switch_settlement_write(op.envelope, target), SettlementWriteClass::applied);
  };
  struct Case {
    const char* name;
    std::function<void(SwitchScenario&, db::Connection&, LoadedFormalSwitchOperation)> run;
    // The two outcomes the row must hold at the end. They tell an effect that was recorded
    // normally from one the drive found already done.
    const char* settlement;
    const char* db;
  };
  const Case cases[] = {
      {"after the move to settlement_started",
       [&](SwitchScenario&, db::Connection& c, LoadedFormalSwitchOperation op) {
         // The phase says the settlement has started but nothing was written, so the drive does
         // the write itself and records APPLIED.
         advance(c, op, "prepared", {"settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", {}});
       },
       "APPLIED", "COMMITTED"},
      {"after the file was written",
       [&](SwitchScenario& s, db::Connection& c, LoadedFormalSwitchOperation op) {
         op = advance(c, op, "prepared", {"settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", {}});
         // The file is written while the row still says settlement_started and UNKNOWN. The drive
         // finds the archive in place and records ALREADY_APPLIED; appending it again would change
         // the bytes.
         settle(s, op);
       },
       "ALREADY_APPLIED", "COMMITTED"},
      {"after the database commit",
       [&](SwitchScenario& s, db::Connection& c, LoadedFormalSwitchOperation op) {
         op = advance(c, op, "prepared", {"settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", {}});
         settle(s, op);
         // The settlement is recorded as done before the database step runs, so the commit is the
         // only effect left for the drive to recognise.
         op = advance(c, op, "settlement_started", {"settlement_complete", "APPLIED", "NOT_APPLIED", "PENDING", {}});
         op = advance(c, op, "settlement_complete", {"db_pending", "APPLIED", "NOT_APPLIED", "PENDING", {}});
         // Commits while the row stays at db_pending with NOT_APPLIED, which is why the drive ends
         // with ALREADY_COMMITTED.
         EXPECT_EQ(apply_formal_switch_db_step(c, op, formal_switch_owner_handler(ManuscriptOwnerType::experiment), at),
                   FormalSwitchDbStepResult::committed);
       },
       "APPLIED", "ALREADY_COMMITTED"},
      {"after the move to db_complete",
       [&](SwitchScenario& s, db::Connection& c, LoadedFormalSwitchOperation op) {
         op = advance(c, op, "prepared", {"settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", {}});
         settle(s, op);
         op = advance(c, op, "settlement_started", {"settlement_complete", "APPLIED", "NOT_APPLIED", "PENDING", {}});
         op = advance(c, op, "settlement_complete", {"db_pending", "APPLIED", "NOT_APPLIED", "PENDING", {}});
         (void)apply_formal_switch_db_step(c, op, formal_switch_owner_handler(ManuscriptOwnerType::experiment), at);
         // Here the commit is recorded as well, so the drive keeps COMMITTED and only the move to
         // activation_pending remains.
         advance(c, op, "db_pending", {"db_complete", "APPLIED", "COMMITTED", "PENDING", {}});
       },
       "APPLIED", "COMMITTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchScenario s;
    auto prepared = s.prepared();
    auto conn = s.connect();
    c.run(s, conn, prepared.operation);
    auto required = drive_formal_switch_operation(conn, op_id, at, at_ms);
    ASSERT_TRUE(required.has_value()) << required.error();
    // The outcomes differ from case to case, so they are checked separately from the fingerprint,
    // which must be equal in all of them.
    EXPECT_EQ(s.fingerprint(), reference);
    EXPECT_EQ(s.text("SELECT settlement_outcome||':'||db_outcome FROM formal_switch_operations"),
              std::string(c.settlement) + ":" + c.db);
    // A second log row would mean that the database step had run twice.
    EXPECT_EQ(s.integer("SELECT COUNT(*) FROM operation_logs WHERE operation_type='formal_switch'"), 1);
  }
}

// F14: an owner edited after the commit neither strands nor blocks the operation.
TEST(FormalSwitchDrive, AnOwnerEditedAfterTheCommitStillActivates) {
  SwitchScenario s;
  s.prepared();
  auto conn = s.connect();
  auto required = drive_formal_switch_operation(conn, op_id, at, at_ms);
  ASSERT_TRUE(required.has_value());
  // Changes a column the switch itself wrote, other, and one it did not, title. Neither may count
  // against the commit.
  s.exec("UPDATE experiments SET title='renamed', other='edited later' WHERE id='exp-1'");
  EXPECT_EQ(drive_formal_switch_operation(conn, op_id, at, at_ms), required);
  auto resolved = resolve_activation_action(conn, activation_for(s, *required));
  EXPECT_TRUE(resolved.has_value()) << resolved.error();
  // With the binding moved away from the target, the commit no longer stands.
  SwitchScenario t;
  t.prepared();
  auto conn2 = t.connect();
  ASSERT_TRUE(drive_formal_switch_operation(conn2, op_id, at, at_ms).has_value());
  // Only the current file is put back; the operation row stays at activation_pending, so the
  // refusal comes from comparing the binding with the target.
  t.exec("UPDATE manuscript_bindings SET current_file_ref_id='fr-old' WHERE id='b1'");
  EXPECT_EQ(drive_error_of(drive_formal_switch_operation(conn2, op_id, at, at_ms)),
            "FORMAL_SWITCH_FINALIZATION_DB_POST_NOT_EXACT");
}

// Checks the runtime evidence on its own first, then shows what inexact evidence does to a
// recorded operation. Locks are kept per activation identity, so the count tells whether repeated
// checks share one.
TEST(FormalSwitchActivation, UnknownRuntimeContainsAndTheLockMapGrowsOncePerIdentity) {
  SwitchScenario s;
  s.prepared();
  auto conn = s.connect();
  auto required = drive_formal_switch_operation(conn, op_id, at, at_ms);
  ASSERT_TRUE(required.has_value());
  // Later counts are taken as differences from this one, so locks left by earlier calls do not
  // matter.
  std::size_t before = formal_switch_activation_lock_count();
  FormalSwitchActivationHandoff handoff{op_id, "experiment", "exp-1", "primary", "fr-target", "id-a", "f", ""};
  FormalSwitchActivationEvidence ok{"h", "c", "id-a", "fr-target", 1, true};
  struct Case {
    const char* name;
    FormalSwitchActivationEvidence evidence;
    FormalSwitchActivationClass expected;
  };
  // Each failing case differs from the exact evidence in one field. Identities are compared with
  // case, and a handle of blanks counts as none even when all else matches.
  const Case cases[] = {
      {"exact", ok, FormalSwitchActivationClass::already_active},
      {"not active", {"h", "c", "id-a", "fr-target", 1, false}, FormalSwitchActivationClass::unknown},
      {"identity in other case", {"h", "c", "ID-A", "fr-target", 1, true}, FormalSwitchActivationClass::unknown},
      {"blank handle", {"  ", "c", "id-a", "fr-target", 1, true}, FormalSwitchActivationClass::unknown},
      {"other file", {"h", "c", "id-a", "fr-old", 1, true}, FormalSwitchActivationClass::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_formal_switch_runtime_activation(handoff, c.evidence), c.expected);
  }
  // Five checks for id-a added a single lock; the first check for id-b below adds the second.
  EXPECT_EQ(formal_switch_activation_lock_count(), before + 1);
  handoff.activation_logical_identity = "id-b";
  // The result is not looked at, because the evidence still names id-a; only the new lock counts.
  check_formal_switch_runtime_activation(handoff, ok);
  EXPECT_EQ(formal_switch_activation_lock_count(), before + 2);

  auto r = activation_for(s, *required);
  // Evidence that cannot confirm the activation is not a mere refusal: the operation is contained,
  // so the second resolve fails on the phase before anything else can be decided.
  r.activation.exact_active = false;
  EXPECT_EQ(drive_error_of(resolve_activation_action(conn, r)), "FORMAL_SWITCH_ACTIVATION_CONVERGENCE_UNKNOWN");
  EXPECT_EQ(s.text("SELECT phase||':'||activation_outcome||':'||terminal_code FROM formal_switch_operations"),
            "contained:UNKNOWN:CONTAINED_CONTINUATION_BLOCKED");
  EXPECT_EQ(drive_error_of(resolve_activation_action(conn, r)), "FORMAL_SWITCH_ACTIVATION_PHASE_INVALID");
}

// A mismatch in the target file or the binding is refused without containing the operation, unlike
// an unknown runtime state. The phase stays at activation_pending after both refusals.
TEST(FormalSwitchActivation, ResolveRefusesAStaleTargetOrBinding) {
  SwitchScenario s;
  s.prepared();
  auto conn = s.connect();
  auto required = drive_formal_switch_operation(conn, op_id, at, at_ms);
  ASSERT_TRUE(required.has_value());
  auto r = activation_for(s, *required);
  // The revision is left correct and the length is off by one byte, so the length has to be
  // checked in its own right.
  r.activation.authoritative_raw_byte_length += 1;
  EXPECT_EQ(drive_error_of(resolve_activation_action(conn, r)), "FORMAL_SWITCH_ACTIVATION_ACTUAL_TARGET_CONFLICT");
  s.exec("UPDATE manuscript_bindings SET deleted_at='x' WHERE id='b1'");
  // The evidence is built afresh, so the deleted binding is the only thing wrong.
  EXPECT_EQ(drive_error_of(resolve_activation_action(conn, activation_for(s, *required))),
            "FORMAL_SWITCH_ACTIVATION_BINDING_CONFLICT");
  EXPECT_EQ(s.text("SELECT phase FROM formal_switch_operations"), "activation_pending");
}

// Cancelling ends the operation for good: a second cancel and a later drive are refused with
// different errors, and the operation leaves the unresolved list.
TEST(FormalSwitchCancel, OnlyAPreparedOperationIsCancelledAndOnlyOnce) {
  SwitchScenario s;
  s.prepared();
  auto conn = s.connect();
  auto canceled = cancel_prepared_action(conn, {op_id, at_ms});
  ASSERT_TRUE(canceled.has_value()) << canceled.error();
  EXPECT_EQ(canceled->dump(), R"({"status":"canceled","operationId":"experiment-formal-switch-1"})");
  // The time passed to the cancel becomes the resolve time of the row.
  EXPECT_EQ(s.text("SELECT phase||':'||terminal_code||':'||resolved_at_epoch_ms FROM formal_switch_operations"),
            "cancelled_safe:CANCELLED_SAFE:" + std::to_string(at_ms));
  EXPECT_EQ(drive_error_of(cancel_prepared_action(conn, {op_id, at_ms})), "FORMAL_SWITCH_SAFE_CANCEL_NOT_ALLOWED");
  EXPECT_EQ(drive_error_of(drive_formal_switch_operation(conn, op_id, at, at_ms)), "FORMAL_SWITCH_OPERATION_CANCELLED_SAFE");
  EXPECT_EQ(list_unresolved_formal_switch_operations(conn)->size(), 0u);
  EXPECT_EQ(drive_error_of(cancel_prepared_action(conn, {"missing", at_ms})), "NOT_FOUND");
}

// Continue and cancel racing from two connections: exactly one of them moves the operation.
TEST(FormalSwitchCancel, RacingContinueAndCancelOneWins) {
  // The threads may run in either order, so several rounds give both winners a chance; the checks
  // hold for either.
  for (int round = 0; round < 3; ++round) {
    SwitchScenario s;
    s.prepared();
    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed.
    std::expected<nlohmann::ordered_json, std::string> driven, canceled;
    std::thread a([&] {
      // Each thread opens its own connection, so the two calls meet only in the database and the
      // files.
      auto conn = s.connect();
      driven = drive_formal_switch_operation(conn, op_id, at, at_ms);
    });
    std::thread b([&] {
      auto conn = s.connect();
      canceled = cancel_prepared_action(conn, {op_id, at_ms});
    });
    a.join();
    b.join();
    // Exactly one call must succeed: two successes would mean a cancelled switch was carried out,
    // two failures that the operation was left stuck.
    ASSERT_NE(driven.has_value(), canceled.has_value()) << drive_error_of(driven) << " / " << drive_error_of(canceled);
    std::string phase = s.text("SELECT phase FROM formal_switch_operations");
    if (canceled) {
      EXPECT_EQ(phase, "cancelled_safe");
      // A cancel that wins must leave no trace of the switch, neither in the old manuscript nor in
      // the binding.
      EXPECT_EQ(drive_read(s.old_path()), s.old_text());
      EXPECT_EQ(s.text("SELECT current_file_ref_id FROM manuscript_bindings"), "fr-old");
    } else {
      EXPECT_EQ(phase, "activation_pending");
      // The losing cancel may arrive at different stages, so only the common start of its error is
      // fixed.
      EXPECT_TRUE(drive_error_of(canceled).starts_with("FORMAL_SWITCH_SAFE_CANCEL_")) << drive_error_of(canceled);
    }
  }
}

}  // namespace

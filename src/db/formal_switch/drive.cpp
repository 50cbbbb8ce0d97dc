/*
 * Drives one switch operation from its stored phase to a response or an error, a step at a time.
 * Each step loads the operation again, picks the work from its phase and records the next phase,
 * so a later call can resume where an earlier one stopped. The path runs from settling the old
 * file, through the database step, to a response that asks for activation. Outcomes that can't be
 * continued are recorded as blocked or contained, and later calls then refuse the operation.
 */
#include "db/formal_switch/drive.h"

#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/file_refs.h"
#include "db/formal_switch/bridge/handlers.h"
#include "db/formal_switch/bridge/handoffs.h"
#include "db/formal_switch/db_step.h"
#include "db/formal_switch/settlement.h"

namespace db::formal_switch {
namespace {

using Json = nlohmann::ordered_json;
// One step: a response or an error ends the call; nullopt goes on with the next step.
using StepResult = std::expected<std::optional<Json>, std::string>;

// State shared by the steps of one call. The owner and channel start as defaults and are set by
// step() from the loaded envelope, so the other methods may run only after it has done so.
struct Drive {
  Connection& conn;
  std::string_view occurred_at;
  std::int64_t now;
  ManuscriptOwnerType owner{};
  ManuscriptChannel channel{};

  // Ends in an error either way: the given code once the containment is recorded, or the
  // containment's own error if that could not be written.
  StepResult contain(const LoadedFormalSwitchOperation& op, ContainmentKind kind, const char* code) {
    if (auto c = contain_formal_switch_after_unknown_outcome(conn, op, kind, now); !c) return std::unexpected(c.error());
    return std::unexpected(code);
  }

  // Success returns no value, which tells the loop to go on. The advanced operation is dropped
  // here because the next step loads it afresh.
  StepResult move(const LoadedFormalSwitchOperation& op, const char* from, MatrixState next) {
    auto moved = advance_formal_switch_phase(conn, op, from, next, now);
    if (!moved) return std::unexpected(moved.error());
    return std::nullopt;
  }

  // The target must still be the file the user confirmed.
  StepResult check_target(const LoadedFormalSwitchOperation& op) {
    const auto& e = op.envelope;
    auto ref = read_formal_switch_file_ref(conn, owner, channel, e.owner_id, e.target_file_ref_identity);
    if (!ref) return std::unexpected(ref.error());
    auto file = read_formal_switch_manuscript_file(*ref);
    if (!file) return std::unexpected(file.error());
    const auto& c = e.candidate;
    // Revision, hash, length and encoding must all agree. A mismatch blocks the operation, while a
    // file that can't be read returns a plain error above and leaves the phase as it was.
    if (file->revision != c.physical_revision || file->sha256 != c.sha256 || file->bytes.size() != c.byte_length ||
        file->encoding != c.encoding)
      return contain(op, ContainmentKind::blocked, "FORMAL_SWITCH_TARGET_CANDIDATE_CONFLICT");
    return std::nullopt;
  }

  // Takes its own copy of the operation, because the first phase move replaces it and the later
  // moves must start from the advanced record.
  StepResult settle(LoadedFormalSwitchOperation op) {
    if (op.record.phase == "prepared") {
      // The start is recorded with outcome UNKNOWN before the file is touched. If the process
      // stops during the write, the next call finds settlement_started, skips this move and runs
      // the write again, which can then report already_applied.
      auto started = advance_formal_switch_phase(conn, op, "prepared",
                                                 {"settlement_started", "UNKNOWN", "NOT_APPLIED", "PENDING", {}}, now);
      if (!started) return std::unexpected(started.error());
      op = std::move(*started);
    }
    const auto& e = op.envelope;
    // Settlement writes to the old current file, not to the target. The target is only read and
    // compared.
    auto ref = read_formal_switch_file_ref(conn, owner, channel, e.owner_id, e.old_current_file_ref_identity);
    if (!ref) return std::unexpected(ref.error());
    SettlementTarget target{ref->id, ref->path, ref->path_identity_key, ref->file_name, ref->managed_root,
                            ref->location_mode};
    auto written = apply_formal_switch_settlement_write(e, target);
    if (!written) return std::unexpected(written.error());
    switch (*written) {
      case SettlementWriteClass::applied:
      case SettlementWriteClass::already_applied: {
        const char* outcome = *written == SettlementWriteClass::applied ? "APPLIED" : "ALREADY_APPLIED";
        return move(op, "settlement_started", {"settlement_complete", outcome, "NOT_APPLIED", "PENDING", {}});
      }
      case SettlementWriteClass::conflict:
        return contain(op, ContainmentKind::blocked, "FORMAL_SWITCH_SETTLEMENT_CONFLICT");
      case SettlementWriteClass::unknown: break;
    }
    // An unknown result means the file may or may not have been changed, so the operation is
    // contained instead of being tried again.
    return contain(op, ContainmentKind::contained, "FORMAL_SWITCH_SETTLEMENT_UNKNOWN");
  }

  // If a call stopped after the commit but before db_complete was recorded, the phase is still
  // db_pending. The next call then gets already_committed from the database step and moves on
  // without writing the rows twice.
  StepResult database(const LoadedFormalSwitchOperation& op) {
    auto result = apply_formal_switch_db_step(conn, op, formal_switch_owner_handler(owner), occurred_at);
    const auto& r = op.record;
    if (!result) {
      // Only the unverifiable state is contained, recognised by its error text. Other errors leave
      // the operation at db_pending, where a later call can try again.
      if (result.error().find("DURABLE_STATE_UNVERIFIABLE") != std::string::npos)
        return contain(op, ContainmentKind::blocked, "FORMAL_SWITCH_DB_CAS_CONFLICT");
      return std::unexpected(result.error());
    }
    switch (*result) {
      case FormalSwitchDbStepResult::committed:
      case FormalSwitchDbStepResult::already_committed: {
        const char* outcome = *result == FormalSwitchDbStepResult::committed ? "COMMITTED" : "ALREADY_COMMITTED";
        return move(op, "db_pending", {"db_complete", r.settlement_outcome, outcome, "PENDING", {}});
      }
      case FormalSwitchDbStepResult::cas_conflict:
        return contain(op, ContainmentKind::blocked, "FORMAL_SWITCH_DB_CAS_CONFLICT");
      case FormalSwitchDbStepResult::inconsistent: break;
    }
    // The matrix admits db_pending -> contained only with the database outcome UNKNOWN.
    auto contained = record_formal_switch_terminal_containment(conn, r.operation_id, r.phase, r.phase_revision,
                                                               r.payload_sha256, true, r.settlement_outcome,
                                                               "UNKNOWN", r.activation_outcome, now);
    if (!contained) return std::unexpected("FORMAL_SWITCH_CONTAINMENT_FAILED:" + contained.error().text());
    return std::unexpected("FORMAL_SWITCH_DB_INCONSISTENT");
  }

  StepResult activation_pending(const LoadedFormalSwitchOperation& op) {
    const auto& r = op.record;
    // Built before the phase moves, so a failure here leaves the operation at db_complete. In
    // phase activation_pending nothing is moved, and repeated calls simply build the response
    // again.
    auto required = build_formal_switch_activation_required(conn, op);
    if (r.phase == "db_complete") {
      if (!required) return std::unexpected(required.error());
      auto moved = advance_formal_switch_phase(
          conn, op, "db_complete", {"activation_pending", r.settlement_outcome, r.db_outcome, "PENDING", {}}, now);
      if (!moved) return std::unexpected(moved.error());
      // The response is built again from the advanced operation, since the first one was made from
      // the record before the move.
      required = build_formal_switch_activation_required(conn, *moved);
    }
    if (!required) return std::unexpected(required.error());
    return std::optional<Json>(std::move(*required));
  }

  StepResult step(std::string_view operation_id) {
    auto loaded = load_formal_switch_operation(conn, operation_id);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& op = *loaded;
    auto parsed = parse_formal_switch_owner_type(owner_type_text(op.envelope.owner_type));
    if (!parsed) return std::unexpected(parsed.error());
    owner = *parsed;
    auto admitted = admit_formal_switch_owner_channel(owner, manuscript_channel_text(op.envelope.manuscript_channel));
    if (!admitted) return std::unexpected(admitted.error());
    channel = *admitted;
    const std::string& phase = op.record.phase;
    // The target is compared again before each step up to the database write. From db_complete on,
    // the binding already points to it and the check no longer applies.
    if (phase == "prepared" || phase == "settlement_started" || phase == "settlement_complete" || phase == "db_pending")
      if (auto checked = check_target(op); !checked) return checked;
    if (phase == "prepared" || phase == "settlement_started") return settle(op);
    if (phase == "settlement_complete")
      return move(op, "settlement_complete",
                  {"db_pending", op.record.settlement_outcome, "NOT_APPLIED", "PENDING", {}});
    if (phase == "db_pending") return database(op);
    if (phase == "db_complete" || phase == "activation_pending") return activation_pending(op);
    if (phase == "resolved") return std::optional<Json>(formal_switch_resolved_response(op));
    if (phase == "contained" || phase == "blocked") return std::unexpected("FORMAL_SWITCH_OPERATION_REQUIRES_ADJUDICATION");
    if (phase == "cancelled_safe") return std::unexpected("FORMAL_SWITCH_OPERATION_CANCELLED_SAFE");
    return std::unexpected("FORMAL_SWITCH_PHASE_UNKNOWN");
  }
};

}  // namespace

std::expected<Json, std::string> drive_formal_switch_operation(Connection& conn, std::string_view operation_id,
                                                               std::string_view occurred_at,
                                                               std::int64_t occurred_at_epoch_ms) {
  // A nonzero count of older recovery work stops the call before the operation is even loaded.
  auto drain = inspect_legacy_switch_recovery_drain(conn);
  if (!drain) return std::unexpected(drain.error());
  for (auto count : *drain)
    if (count != 0) return std::unexpected("LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  Drive drive{conn, occurred_at, occurred_at_epoch_ms};
  // A run from prepared takes four steps: settlement_complete, db_pending, db_complete, and then
  // the activation response. The bound of ten ends the call with an error if the phases ever fail
  // to reach a response.
  for (int steps = 0; steps < 10; ++steps) {
    auto result = drive.step(operation_id);
    if (!result) return std::unexpected(result.error());
    if (*result) return std::move(**result);
  }
  return std::unexpected("FORMAL_SWITCH_DRIVE_LIMIT_EXCEEDED");
}

}  // namespace db::formal_switch

// The formal switch operations repository: the one reader of an operation row and the one writer of
// its state. Every call runs on the caller's connection and opens no transaction of its own.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/formal_switch/codec/envelope.h"
#include "db/schema/formal_switch_matrix.h"
#include "db/schema/migrations.h"

namespace db::formal_switch {

using MatrixState = db::schema::formal_switch::MatrixState;

struct FormalSwitchOperationRecord : FormalSwitchRowOwner {
  std::int64_t payload_version = 0;
  std::string canonical_encoding_version;
  std::int64_t engine_contract_version = 0;
  std::string descriptor_identity;
  std::int64_t descriptor_version = 0;
  std::string descriptor_hash;
  std::int64_t candidate_contract_version = 0;
  std::int64_t settlement_plan_version = 0;
  std::int64_t transaction_payload_version = 0;
  std::int64_t recovery_payload_version = 0;
  std::string immutable_payload;
  std::string payload_sha256;
  std::string phase;
  std::int64_t phase_revision = 0;
  std::string settlement_outcome;
  std::string db_outcome;
  std::string activation_outcome;
  std::optional<std::string> terminal_code;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_diagnostic_summary;
  std::optional<std::string> attempt_metadata;
  std::int64_t created_at_epoch_ms = 0;
  std::int64_t updated_at_epoch_ms = 0;
  std::optional<std::int64_t> resolved_at_epoch_ms;

  MatrixState state() const { return {phase, settlement_outcome, db_outcome, activation_outcome, terminal_code}; }
  bool operator==(const FormalSwitchOperationRecord&) const = default;
};

struct LoadedFormalSwitchOperation {
  FormalSwitchOperationRecord record;
  FormalSwitchImmutableEnvelopeV1 envelope;
};

struct UnresolvedFormalSwitchOperation : FormalSwitchRowOwner {
  std::string phase;
  std::int64_t phase_revision = 0;
  std::optional<std::string> terminal_code;
};

struct FormalSwitchRepositoryError {
  enum class Kind : std::uint8_t {
    not_found, phase_conflict, revision_conflict, payload_integrity_conflict, terminal_conflict, invalid_transition,
    persistence
  };
  Kind kind = Kind::persistence;
  std::string message;  // Persistence only
  // "NotFound", …, or Persistence("…") with the message quoted and escaped.
  std::string text() const;
  bool operator==(const FormalSwitchRepositoryError&) const = default;
};

// nullopt when no row has that id; "FORMAL_SWITCH_OPERATION_READ_FAILED:{db}" on a database error.
std::expected<std::optional<FormalSwitchOperationRecord>, std::string> read_formal_switch_operation_row(
    Connection& conn, std::string_view operation_id);
// Payload hash, strict decode, identity columns, matrix state, attempt metadata, in that order.
std::expected<FormalSwitchImmutableEnvelopeV1, std::string> verify_formal_switch_payload_integrity(
    const FormalSwitchOperationRecord& record);
// "NOT_FOUND", the read error or the integrity check's text.
std::expected<LoadedFormalSwitchOperation, std::string> load_formal_switch_operation(Connection& conn,
                                                                                    std::string_view operation_id);

// Checks the move against the matrix, then updates only where id, phase, revision and payload hash
// still match; the row read back after the change.
std::expected<FormalSwitchOperationRecord, FormalSwitchRepositoryError> cas_formal_switch_phase(
    Connection& conn, std::string_view operation_id, std::string_view expected_phase, std::int64_t expected_revision,
    std::string_view expected_payload_sha256, const MatrixState& next, std::int64_t now_epoch_ms);
// To "contained" (contained) or "blocked", the three outcomes as given.
std::expected<FormalSwitchOperationRecord, FormalSwitchRepositoryError> record_formal_switch_terminal_containment(
    Connection& conn, std::string_view operation_id, std::string_view expected_phase, std::int64_t expected_revision,
    std::string_view expected_payload_sha256, bool contained, std::string settlement_outcome, std::string db_outcome,
    std::string activation_outcome, std::int64_t now_epoch_ms);

// Oldest first, then by id; errors are the matrix load text or the bare database text.
std::expected<std::vector<UnresolvedFormalSwitchOperation>, std::string> list_unresolved_formal_switch_operations(
    Connection& conn);
// nullopt when no success log exists.
std::expected<std::optional<std::string>, DbError> find_formal_switch_success_log_id(Connection& conn,
                                                                                     std::string_view operation_id);

using db::schema::inspect_legacy_switch_recovery_drain;

}  // namespace db::formal_switch

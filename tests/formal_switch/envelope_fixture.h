// A complete valid envelope for the formal switch tests.
#pragma once
#include "db/formal_switch/codec/envelope.h"

namespace formal_switch_test {

// Repeats one byte through the whole digest, so different fill values give digests that are easy
// to tell apart in a failure.
inline db::formal_switch::Digest filled(std::uint8_t byte) {
  db::formal_switch::Digest d{};
  d.fill(byte);
  return d;
}

// Tests start from this envelope and change single fields. The operation id goes into three
// places, so pass another id here rather than editing one of them, which would leave them unequal.
inline db::formal_switch::FormalSwitchImmutableEnvelopeV1 valid_envelope(std::string operation_id = "op-1") {
  db::formal_switch::FormalSwitchImmutableEnvelopeV1 e;
  e.operation_id = operation_id;
  e.descriptor_identity = "vorlix.experiment.primary.formal-switch/v1";
  e.descriptor_hash = filled(0x11);
  e.owner_id = "exp-1";
  e.old_current_file_ref_identity = "fr-old";
  e.default_file_ref_identity = "fr-default";
  e.target_file_ref_identity = "fr-target";
  e.old_current_logical_session_identity = "session-old";
  e.target_logical_session_identity = "session-target";
  // Names the same file reference as the target above; change both together.
  e.candidate = {"fr-target", "manuscript-physical-v2:x", filled(0x22), 12, "utf-8"};
  // One field with text and one without a value, so both forms are covered.
  e.replacement_dto = {{"summary", "text"}, {"notes", std::nullopt}};
  e.owner_protected_row_digest = filled(0x33);
  e.binding_digest = filled(0x44);
  e.lifecycle_coverage_digest = filled(0x55);
  e.old_current_expected_physical_revision = "manuscript-physical-v2:old";
  e.settlement_plan = {0, 4, filled(1), filled(2), "new", filled(3), "ABSENT", "PRESERVE_SNAPSHOT_EXACT", "NONE",
                       operation_id};
  e.transaction_payload = "payload";
  e.success_operation_log_id = "log-1";
  e.formal_switch_operation_id = operation_id;
  e.activation_logical_identity = "activation-1";
  e.finalization_identity = "final-1";
  e.operation_custody_identity = "custody-1";
  // 10:00 UTC on 2026-01-01.
  e.created_at_epoch_ms = 1767261600000;
  return e;
}

}  // namespace formal_switch_test

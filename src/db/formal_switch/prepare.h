// Preparing a formal switch: the confirmation bound to the envelope, the live state re-read and
// found unchanged, and the one row inserted in the initial state (or found again on a replay).
#pragma once
#include <expected>
#include <string>

#include "db/formal_switch/bridge/file_refs.h"
#include "db/formal_switch/evidence.h"

namespace db::formal_switch {

struct ReferenceOwnerRuntimeEvidenceInput {
  std::string actual_runtime_handle;
  std::string runtime_consumer_id;
  std::string logical_identity;
  std::string file_ref_id;
  std::uint64_t runtime_generation = 0;
  bool operator==(const ReferenceOwnerRuntimeEvidenceInput&) const = default;
};

struct PrepareRevalidationContext {
  std::string confirmation_digest;
  ReferenceOwnerRuntimeEvidenceInput old_current_runtime;
  ReferenceOwnerRuntimeEvidenceInput target_runtime;
  FormalSwitchFileRef old_current_file;
  FormalSwitchFileRef target_file;
  const ReferenceOwnerHandler* handler = nullptr;
};

struct PreparedFormalSwitchOperation {
  LoadedFormalSwitchOperation operation;
  std::string payload;         // P
  std::string payload_sha256;  // H, 32 bytes
};

// "FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH" or the encoder's text.
std::expected<void, std::string> check_formal_switch_confirmation_binding(const FormalSwitchImmutableEnvelopeV1& e,
                                                                         const FormalSwitchFinalConfirmation& c);
bool runtime_evidence_matches_identity(const ReferenceOwnerRuntimeEvidenceInput& evidence,
                                       std::string_view logical_session_identity, std::string_view file_ref_identity);

// Writes only the INSERT; a replay of the same payload while the row is still prepared returns it.
std::expected<PreparedFormalSwitchOperation, std::string> prepare_formal_switch_operation(
    Connection& conn, const FormalSwitchImmutableEnvelopeV1& envelope, const FormalSwitchFinalConfirmation& confirmation,
    const ReferenceOwnerRuntimeEvidenceInput& old_current_runtime,
    const ReferenceOwnerRuntimeEvidenceInput& target_runtime, const PrepareRevalidationContext& context);

}  // namespace db::formal_switch

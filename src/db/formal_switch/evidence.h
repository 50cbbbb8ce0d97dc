// The evidence records of a formal switch: canonical records hashed with SHA-256, the database
// post-state classification and the finalization hand-off.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "db/formal_switch/owner_handler.h"
#include "db/formal_switch/repository.h"

namespace db::formal_switch {

struct FormalSwitchBindingRow {
  std::string id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> current_file_ref_id;
  std::optional<std::string> default_manuscript_file_ref_id;
  std::optional<std::string> default_folder_file_ref_id;
  std::int64_t schema_version = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct FormalSwitchFinalConfirmation {
  std::string confirmation_digest;
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string entry_kind;
  std::string old_current_file_ref_identity;
  std::string target_file_ref_identity;
  std::string candidate_file_ref_identity;
  std::string candidate_physical_revision;
  std::string descriptor_identity;
  std::string preview_snapshot_identity;
  Digest candidate_sha256{};
  std::uint64_t candidate_byte_length = 0;
  Digest replacement_dto_sha256{};
  std::uint64_t descriptor_version = 0;
  Digest descriptor_sha256{};
};

enum class FormalSwitchDbPostState : std::uint8_t { exact_post, exact_pre, inconsistent, unverifiable };

struct FormalSwitchActivationHandoff {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string target_file_ref_identity;
  std::string activation_logical_identity;
  std::string finalization_identity;
  std::string payload_sha256;  // 32 bytes
};

// "FORMAL_SWITCH_BINDING_READ_FAILED:{db}", a missing row included.
std::expected<FormalSwitchBindingRow, std::string> read_formal_switch_binding(Connection& conn,
                                                                            const FormalSwitchImmutableEnvelopeV1& e);

CanonicalResult<Digest> compute_formal_switch_binding_digest(const FormalSwitchBindingRow& binding);
CanonicalResult<Digest> encode_formal_switch_replacement_dto(std::span<const ReplacementItemV1> replacements);
CanonicalResult<Digest> compute_formal_switch_lifecycle_coverage_digest(const FormalSwitchImmutableEnvelopeV1& e,
                                                                        const ReferenceOwnerLifecycle& lifecycle,
                                                                        const FormalSwitchBindingRow& binding);
CanonicalResult<Digest> compute_formal_switch_protected_row_digest(const FormalSwitchImmutableEnvelopeV1& e,
                                                                   const ReferenceOwnerState& state,
                                                                   const Digest& lifecycle_coverage_digest);
// The record with its digest filled in (64 lower-case hex digits).
CanonicalResult<FormalSwitchFinalConfirmation> encode_formal_switch_final_confirmation_evidence(
    FormalSwitchFinalConfirmation confirmation);
CanonicalResult<std::string> encode_formal_switch_transaction_payload(const FormalSwitchImmutableEnvelopeV1& e);
// The finalization identity: 64 lower-case hex digits.
CanonicalResult<std::string> encode_formal_switch_finalization_result(const FormalSwitchImmutableEnvelopeV1& e);

// Same keys and values; a later replacement of a key wins. With `empty_as_none`, a replacement ""
// equals a field that reads as none.
bool owner_fields_equal_replacements(std::span<const KeyedText> fields, std::span<const ReplacementItemV1> replacements,
                                     bool empty_as_none = false);

// Never fails: a read failure is Unverifiable. Reads inside the caller's transaction, or its own.
FormalSwitchDbPostState read_formal_switch_db_post_state(Connection& conn, const LoadedFormalSwitchOperation& op,
                                                         const ReferenceOwnerHandler& handler);

std::expected<FormalSwitchActivationHandoff, std::string> compute_formal_switch_finalization_identity(
    const LoadedFormalSwitchOperation& op, bool post_state_not_exact);

std::string digest_hex(const Digest& d);

}  // namespace db::formal_switch

// The immutable envelope of a formal switch operation: its semantic checks, its one canonical
// encoding, strict decoding and the identity columns of its row.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/formal_switch/codec/canonical_reader.h"
#include "db/formal_switch/codec/canonical_value.h"

namespace db::formal_switch {

struct CandidateIdentityV1 {
  std::string file_ref_identity;
  std::string physical_revision;
  Digest sha256{};
  std::uint64_t byte_length = 0;
  std::string encoding;
  bool operator==(const CandidateIdentityV1&) const = default;
};

using ReplacementItemV1 = KeyedText;

struct SettlementPlanV1 {
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  Digest expected_whole_file_hash{};
  Digest expected_controlled_region_preimage_hash{};
  std::string replacement_bytes;
  Digest expected_whole_file_post_hash{};
  std::string bom_state;
  std::string line_ending_policy;
  std::string boundary_newline_ownership;
  std::string write_once_operation_id;
  bool operator==(const SettlementPlanV1&) const = default;
};

// Fields in wire order.
struct FormalSwitchImmutableEnvelopeV1 {
  std::string operation_id;
  std::uint64_t payload_version = 1;
  std::string canonical_encoding_version{db::formal_switch::canonical_encoding_version};
  std::uint64_t engine_contract_version = 1;
  std::string descriptor_identity;
  std::uint64_t descriptor_version = 1;
  Digest descriptor_hash{};
  std::uint64_t candidate_contract_version = 1;
  std::uint64_t settlement_plan_version = 1;
  std::uint64_t transaction_payload_version = 1;
  std::uint64_t recovery_payload_version = 1;
  ManuscriptOwnerType owner_type = ManuscriptOwnerType::experiment;
  std::string owner_id;
  ManuscriptChannel manuscript_channel = ManuscriptChannel::primary;
  FormalSwitchEntryKind entry_kind = FormalSwitchEntryKind::user_confirmed_switch;
  std::optional<ReviewType> owner_subtype;
  std::string old_current_file_ref_identity;
  std::string default_file_ref_identity;
  std::string target_file_ref_identity;
  std::string old_current_logical_session_identity;
  std::string target_logical_session_identity;
  CandidateIdentityV1 candidate;
  std::vector<ReplacementItemV1> replacement_dto;
  Digest owner_protected_row_digest{};
  Digest binding_digest{};
  Digest lifecycle_coverage_digest{};
  std::string old_current_expected_physical_revision;
  SettlementPlanV1 settlement_plan;
  std::string transaction_payload;
  std::string success_operation_log_id;
  std::string formal_switch_operation_id;
  std::string activation_logical_identity;
  std::string finalization_identity;
  std::string operation_custody_identity;
  std::int64_t created_at_epoch_ms = 0;
  bool operator==(const FormalSwitchImmutableEnvelopeV1&) const = default;
};

// The first six columns of an operation's row, which name it and its owner, as stored.
struct FormalSwitchRowOwner {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string entry_kind;
  std::string owner_subtype;  // "" without a subtype
  bool operator==(const FormalSwitchRowOwner&) const = default;
};

// The envelope projected onto the identity columns of its row, in column order.
struct FormalSwitchMaterializedIdentity : FormalSwitchRowOwner {
  std::int64_t payload_version = 0;
  std::string canonical_encoding_version;
  std::int64_t engine_contract_version = 0;
  std::string descriptor_identity;
  std::int64_t descriptor_version = 0;
  Digest descriptor_hash{};
  std::int64_t candidate_contract_version = 0;
  std::int64_t settlement_plan_version = 0;
  std::int64_t transaction_payload_version = 0;
  std::int64_t recovery_payload_version = 0;
  std::int64_t created_at_epoch_ms = 0;
  bool operator==(const FormalSwitchMaterializedIdentity&) const = default;
};

// All return a CANONICAL_* text on failure and have no side effects.
CanonicalResult<void> validate_formal_switch_immutable_envelope(const FormalSwitchImmutableEnvelopeV1& envelope);
CanonicalResult<std::string> encode_formal_switch_immutable_envelope(const FormalSwitchImmutableEnvelopeV1& envelope);
CanonicalResult<FormalSwitchImmutableEnvelopeV1> decode_formal_switch_immutable_envelope(std::string_view bytes);
// Decodes, encodes again and requires the same bytes: a stored payload is the one encoding of its value.
CanonicalResult<FormalSwitchImmutableEnvelopeV1> strict_decode_formal_switch_immutable_envelope(std::string_view bytes);
CanonicalResult<FormalSwitchMaterializedIdentity> materialize_formal_switch_envelope_identity(
    const FormalSwitchImmutableEnvelopeV1& envelope);

}  // namespace db::formal_switch

// The bridge command's request: one action with its fields, as read from the argument `request`.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/formal_switch/prepare.h"

namespace db::formal_switch {

// An absent value stays distinct from an empty text, and both from a key that is not in the list.
struct ReferenceOwnerReplacementInput {
  std::string stable_key;
  std::optional<std::string> value;
};

struct ReferenceOwnerBeginInput {
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> owner_subtype;
  // The optional fields keep "none" apart from a real 0 or an empty text; the plain strings here
  // cannot make that difference.
  std::optional<std::int64_t> expected_structured_revision;
  std::optional<std::string> expected_descriptor_identity;
  std::optional<std::string> expected_lifecycle_evidence;
  std::string operation_id;
  std::string occurred_at;
  // The moment is held twice, as text and as milliseconds, and nothing in this type derives one
  // from the other: 0 goes with 1970-01-01T00:00:00.000Z.
  std::int64_t occurred_at_epoch_ms = 0;
  std::string old_current_file_ref_id;
  std::string default_file_ref_id;
  std::string target_file_ref_id;
  std::string old_current_physical_revision;
  std::string target_physical_revision;
  std::string expected_old_current_post_text;
  std::vector<ReferenceOwnerReplacementInput> replacements;
  std::string preview_snapshot_identity;
  ReferenceOwnerRuntimeEvidenceInput current_runtime;
  ReferenceOwnerRuntimeEvidenceInput target_runtime;
};

struct ReferenceOwnerActivationInput {
  std::string actual_runtime_handle;
  std::uint64_t runtime_generation = 0;
  std::string runtime_consumer_id;
  std::string logical_identity;
  std::string file_ref_id;
  // Starts as false, so it reads as true only when the request's builder sets it.
  bool exact_active = false;
  std::string authoritative_physical_revision;
  std::uint64_t authoritative_raw_byte_length = 0;
};

struct ReferenceOwnerTargetCleanupSpanInput {
  std::uint64_t line_start_byte = 0;
  // On the parsed archive markers the field of this name is an exclusive end: post_text.cpp
  // compares it with the block's size, so a block of 40 bytes ends at 40.
  std::uint64_t owned_end_byte = 0;
  std::string marker_kind;
};

struct ReferenceOwnerTargetCleanupInput {
  std::string expected_revision;
  std::uint64_t expected_pre_byte_length = 0;
  std::string expected_post_text;
  std::vector<ReferenceOwnerTargetCleanupSpanInput> exact_marker_spans;
};

namespace bridge_request {
// Holds no data; its type alone tells the action. As the first alternative of the variant below,
// it is also what a default-constructed request holds, so putting another action first would
// change that.
struct InspectLegacyDrain {};
struct Begin {
  ReferenceOwnerBeginInput input;
};
struct Continue {
  std::string operation_id;
  std::string occurred_at;
  std::int64_t occurred_at_epoch_ms = 0;
};
struct ResolveActivation {
  std::string operation_id;
  ReferenceOwnerActivationInput activation;
  std::int64_t occurred_at_epoch_ms = 0;
};
struct CleanupTarget {
  std::string operation_id;
  ReferenceOwnerTargetCleanupInput cleanup;
};
// Names an owner with the same four fields as the begin input and carries no operation id, whereas
// DiscoverRecoveries names no owner.
struct ListRecoveries {
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> owner_subtype;
};
struct DiscoverRecoveries {};
struct CancelPrepared {
  std::string operation_id;
  std::int64_t occurred_at_epoch_ms = 0;
};
}  // namespace bridge_request

// In the fixed action order.
using ReferenceOwnerFormalSwitchBridgeRequest =
    std::variant<bridge_request::InspectLegacyDrain, bridge_request::Begin, bridge_request::Continue,
                 bridge_request::ResolveActivation, bridge_request::CleanupTarget, bridge_request::ListRecoveries,
                 bridge_request::DiscoverRecoveries, bridge_request::CancelPrepared>;

}  // namespace db::formal_switch

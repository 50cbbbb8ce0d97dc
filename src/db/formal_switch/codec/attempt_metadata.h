// The attempt metadata of a formal switch operation: a canonical document of at most 512 bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "db/formal_switch/codec/canonical_reader.h"

namespace db::formal_switch {

inline constexpr std::size_t attempt_metadata_max_bytes = 512;

struct FormalSwitchAttemptMetadata {
  std::uint64_t attempt_count = 0;  // at most 1000000
  std::int64_t last_attempt_at_epoch_ms = 0;
  std::string last_process_generation;       // 1 to 128 bytes
  std::string last_consumer_classification;  // 1 to 64 bytes
  std::uint64_t last_observed_phase_revision = 0;
  std::optional<std::string> last_typed_failure;  // at most 128 bytes
  bool operator==(const FormalSwitchAttemptMetadata&) const = default;
};

// Errors: "FORMAL_SWITCH_ATTEMPT_METADATA_INVALID", "FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE".
CanonicalResult<std::string> encode_formal_switch_attempt_metadata(const FormalSwitchAttemptMetadata& metadata);
// Strict: also "…_VERSION_UNKNOWN", "…_FIELD_INVALID", the CANONICAL_* reader texts and
// "CANONICAL_REENCODE_MISMATCH".
CanonicalResult<FormalSwitchAttemptMetadata> decode_formal_switch_attempt_metadata(std::string_view bytes);

}  // namespace db::formal_switch

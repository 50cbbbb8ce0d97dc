/*
 * Encodes the metadata about a switch's attempts as canonical bytes and decodes it again. Both
 * directions use the same seven fields in the same order, starting with a version. The decoder
 * ends by encoding what it read and comparing the bytes, so the two functions must be changed
 * together. Refusals are returned as text codes.
 */
#include "db/formal_switch/codec/attempt_metadata.h"

#include "db/formal_switch/codec/canonical_value.h"

namespace db::formal_switch {
namespace {

// On failure out is left alone. The bool result lets the decoder chain its reads with ||, which
// stops at the first failure and keeps that error's text.
template <class T>
bool take(CanonicalResult<T> r, T& out, std::string& error) {
  if (!r) {
    error = r.error();
    return false;
  }
  out = std::move(*r);
  return true;
}

bool step(CanonicalResult<void> r, std::string& error) {
  if (!r) error = r.error();
  return r.has_value();
}

}  // namespace

CanonicalResult<std::string> encode_formal_switch_attempt_metadata(const FormalSwitchAttemptMetadata& m) {
  auto in = [](std::size_t n, std::size_t lo, std::size_t hi) { return n >= lo && n <= hi; };
  // Lengths are in bytes. A count of 1000000 passes and 1000001 does not. The two required texts
  // may not be empty, but a failure text that is present may be.
  if (m.attempt_count > 1000000 || !in(m.last_process_generation.size(), 1, 128) ||
      !in(m.last_consumer_classification.size(), 1, 64) || (m.last_typed_failure && m.last_typed_failure->size() > 128))
    return std::unexpected("FORMAL_SWITCH_ATTEMPT_METADATA_INVALID");
  using V = CanonicalValue;
  // A missing failure is written as absent, not left out, so the object keeps the seven fields the
  // decoder expects.
  auto bytes = encode_canonical_record_bytes(V::object({
      {"attemptMetadataVersion", V::u64(1)},
      {"attemptCount", V::u64(m.attempt_count)},
      {"lastAttemptAtEpochMs", V::i64(m.last_attempt_at_epoch_ms)},
      {"lastProcessGeneration", V::string(m.last_process_generation)},
      {"lastConsumerClassification", V::string(m.last_consumer_classification)},
      {"lastObservedPhaseRevision", V::u64(m.last_observed_phase_revision)},
      {"lastTypedFailure", m.last_typed_failure ? V::string(*m.last_typed_failure) : V::absent()},
  }));
  if (!bytes) return bytes;
  if (bytes->size() > attempt_metadata_max_bytes) return std::unexpected("FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE");
  return bytes;
}

CanonicalResult<FormalSwitchAttemptMetadata> decode_formal_switch_attempt_metadata(std::string_view bytes) {
  if (bytes.size() > attempt_metadata_max_bytes) return std::unexpected("FORMAL_SWITCH_ATTEMPT_METADATA_OVERSIZE");
  CanonicalReader r{bytes};
  FormalSwitchAttemptMetadata m;
  std::string error;
  std::uint64_t version = 0;
  if (!step(read_canonical_version_prefix(r), error) || !step(expect_canonical_object(r, 7), error) ||
      !step(expect_canonical_field(r, "attemptMetadataVersion"), error) || !take(read_canonical_u64(r), version, error))
    return std::unexpected(error);
  // Tested before the other fields are read, so a different version gets its own refusal and not a
  // misleading field error.
  if (version != 1) return std::unexpected("FORMAL_SWITCH_ATTEMPT_METADATA_VERSION_UNKNOWN");
  if (!step(expect_canonical_field(r, "attemptCount"), error) || !take(read_canonical_u64(r), m.attempt_count, error) ||
      !step(expect_canonical_field(r, "lastAttemptAtEpochMs"), error) ||
      !take(read_canonical_i64(r), m.last_attempt_at_epoch_ms, error) ||
      !step(expect_canonical_field(r, "lastProcessGeneration"), error) ||
      !take(read_canonical_string(r), m.last_process_generation, error) ||
      !step(expect_canonical_field(r, "lastConsumerClassification"), error) ||
      !take(read_canonical_string(r), m.last_consumer_classification, error) ||
      !step(expect_canonical_field(r, "lastObservedPhaseRevision"), error) ||
      !take(read_canonical_u64(r), m.last_observed_phase_revision, error) ||
      !step(expect_canonical_field(r, "lastTypedFailure"), error))
    return std::unexpected(error);
  std::uint8_t tag = 0;
  if (!take(read_canonical_tag(r), tag, error)) return std::unexpected(error);
  // Tag 16 is followed by a string body, and 0 leaves the failure unset. Other tags are refused.
  if (tag == 16) {
    std::string failure;
    if (!take(read_canonical_string_body(r), failure, error)) return std::unexpected(error);
    m.last_typed_failure = std::move(failure);
  } else if (tag != 0) {
    return std::unexpected("FORMAL_SWITCH_ATTEMPT_METADATA_FIELD_INVALID");
  }
  if (!step(expect_canonical_end(r), error)) return std::unexpected(error);
  // Encoding again applies the encoder's limits to the decoded values, so a count of 1000001 is
  // refused here. The byte comparison then rejects input that decodes well but is not in the exact
  // form the encoder writes.
  auto again = encode_formal_switch_attempt_metadata(m);
  if (!again) return std::unexpected(again.error());
  if (*again != bytes) return std::unexpected("CANONICAL_REENCODE_MISMATCH");
  return m;
}

}  // namespace db::formal_switch

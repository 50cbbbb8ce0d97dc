// Bounds-checked readers of the canonical binary encoding, and the enumerations that travel as text.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace db::formal_switch {

using Digest = std::array<std::uint8_t, 32>;
// The digest as a byte string, the form it is stored in.
inline std::string digest_bytes(const Digest& d) { return std::string(d.begin(), d.end()); }
template <class T>
using CanonicalResult = std::expected<T, std::string>;

// A cursor over one borrowed document. The position only moves forward and never passes the end;
// every read reaches the input through take_canonical_bytes or read_canonical_tag.
struct CanonicalReader {
  std::string_view input;
  std::uint64_t position = 0;
};

CanonicalResult<std::string_view> take_canonical_bytes(CanonicalReader& r, std::uint64_t n);
CanonicalResult<std::uint8_t> read_canonical_tag(CanonicalReader& r);
CanonicalResult<void> expect_canonical_tag(CanonicalReader& r, std::uint8_t tag);
CanonicalResult<std::uint64_t> read_canonical_be64(CanonicalReader& r);
CanonicalResult<std::uint64_t> read_canonical_u64(CanonicalReader& r);
CanonicalResult<std::int64_t> read_canonical_i64(CanonicalReader& r);
CanonicalResult<std::string> read_canonical_bytes(CanonicalReader& r);
CanonicalResult<Digest> read_canonical_bytes32(CanonicalReader& r);
CanonicalResult<std::string> read_canonical_string(CanonicalReader& r);
// The length and body of a string whose tag byte has already been read.
CanonicalResult<std::string> read_canonical_string_body(CanonicalReader& r);
CanonicalResult<void> expect_canonical_object(CanonicalReader& r, std::uint64_t count);
CanonicalResult<void> expect_canonical_field(CanonicalReader& r, std::string_view name);
CanonicalResult<void> expect_canonical_end(const CanonicalReader& r);
CanonicalResult<void> read_canonical_version_prefix(CanonicalReader& r);

enum class ManuscriptOwnerType : std::uint8_t {
  experiment, experiment_run, literature, review, result_item, finding, output_candidate, output_gap, research_output
};
enum class ManuscriptChannel : std::uint8_t { primary, literature_outline, dedicated_notes };
enum class FormalSwitchEntryKind : std::uint8_t { user_confirmed_switch, repair_confirmed_switch };
enum class ReviewType : std::uint8_t { stage, periodic, experiment_comparison, literature_comparison, custom };

CanonicalResult<ManuscriptOwnerType> parse_canonical_owner_type(std::string_view text);
CanonicalResult<ManuscriptChannel> parse_canonical_manuscript_channel(std::string_view text);
CanonicalResult<FormalSwitchEntryKind> parse_canonical_entry_kind(std::string_view text);
CanonicalResult<ReviewType> parse_canonical_review_type(std::string_view text);
std::string_view owner_type_text(ManuscriptOwnerType value);
std::string_view manuscript_channel_text(ManuscriptChannel value);
std::string_view entry_kind_text(FormalSwitchEntryKind value);
std::string_view review_type_text(ReviewType value);

}  // namespace db::formal_switch

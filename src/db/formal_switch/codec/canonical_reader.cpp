/*
 * Reads the canonical binary encoding piece by piece from one shared cursor. Each typed reader
 * checks its tag byte, then takes an eight-byte big-endian number and, for text and bytes, a body
 * of that length. The first failure is handed up unchanged as an error text. A failed read may
 * already have consumed a tag or a length, so a caller must stop there and not try another reader
 * at the same cursor. The closing functions turn enumerations into their wire texts and back
 * through the tables of the registry header.
 */
#include "db/formal_switch/codec/canonical_reader.h"

#include <algorithm>
#include <span>

#include "core/text.h"
#include "db/formal_switch/codec/canonical_registry.h"

namespace db::formal_switch {
namespace {

// The index of the matching text becomes the enumerator, so each table must list its texts in the
// order of its enum. For example "review" stands at index 3 of owner_types and
// ManuscriptOwnerType::review has the value 3. The match is exact, including case.
template <class E>
CanonicalResult<E> parse_enum(std::span<const std::string_view> table, std::string_view text, const char* code) {
  auto it = std::ranges::find(table, text);
  if (it == table.end()) return std::unexpected(code);
  return static_cast<E>(it - table.begin());
}

}  // namespace

CanonicalResult<std::string_view> take_canonical_bytes(CanonicalReader& r, std::uint64_t n) {
  std::uint64_t end = 0;
  // A length comes straight from the input and can be as large as 2^64-1. At position 1 that sum
  // would wrap to 0 and pass the size check below, so the overflow is tested first.
  if (__builtin_add_overflow(r.position, n, &end)) return std::unexpected("CANONICAL_LENGTH_RANGE");
  if (end > r.input.size()) return std::unexpected("CANONICAL_TRUNCATED");
  // The view points into the caller's input and lives no longer than it. The position moves only
  // after both checks, so a refused take leaves it where it was.
  std::string_view taken = r.input.substr(r.position, n);
  r.position = end;
  return taken;
}

CanonicalResult<std::uint8_t> read_canonical_tag(CanonicalReader& r) {
  auto byte = take_canonical_bytes(r, 1);
  if (!byte) return std::unexpected(byte.error());
  return static_cast<std::uint8_t>((*byte)[0]);
}

// The byte is consumed even when it does not match. The error gives both tags in decimal, expected
// first: an i64 where a u64 is due yields "CANONICAL_TAG_MISMATCH:18:17".
CanonicalResult<void> expect_canonical_tag(CanonicalReader& r, std::uint8_t tag) {
  auto found = read_canonical_tag(r);
  if (!found) return std::unexpected(found.error());
  if (*found != tag)
    return std::unexpected("CANONICAL_TAG_MISMATCH:" + std::to_string(tag) + ":" + std::to_string(*found));
  return {};
}

CanonicalResult<std::uint64_t> read_canonical_be64(CanonicalReader& r) {
  auto bytes = take_canonical_bytes(r, 8);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint64_t v = 0;
  // The cast to an unsigned byte matters where char is signed: 0x80 would otherwise widen to a
  // negative number and set the upper bits. The final bytes 01 02 give (1 << 8) | 2 = 258.
  for (char c : *bytes) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

CanonicalResult<std::uint64_t> read_canonical_u64(CanonicalReader& r) {
  if (auto t = expect_canonical_tag(r, 18); !t) return std::unexpected(t.error());
  return read_canonical_be64(r);
}

CanonicalResult<std::int64_t> read_canonical_i64(CanonicalReader& r) {
  if (auto t = expect_canonical_tag(r, 17); !t) return std::unexpected(t.error());
  auto v = read_canonical_be64(r);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int64_t>(*v);
}

CanonicalResult<std::string> read_canonical_bytes(CanonicalReader& r) {
  if (auto t = expect_canonical_tag(r, 32); !t) return std::unexpected(t.error());
  auto length = read_canonical_be64(r);
  if (!length) return std::unexpected(length.error());
  // The copy is made only once the body is known to be present.
  auto body = take_canonical_bytes(r, *length);
  if (!body) return std::unexpected(body.error());
  return std::string(*body);
}

CanonicalResult<Digest> read_canonical_bytes32(CanonicalReader& r) {
  auto bytes = read_canonical_bytes(r);
  if (!bytes) return std::unexpected(bytes.error());
  // The digest has room for exactly 32 bytes, so the length is settled before the copy.
  if (bytes->size() != 32) return std::unexpected("CANONICAL_BYTES32_REQUIRED");
  Digest d{};
  std::ranges::copy(*bytes, reinterpret_cast<char*>(d.data()));
  return d;
}

CanonicalResult<std::string> read_canonical_string_body(CanonicalReader& r) {
  auto length = read_canonical_be64(r);
  if (!length) return std::unexpected(length.error());
  auto body = take_canonical_bytes(r, *length);
  if (!body) return std::unexpected(body.error());
  // Length counts bytes, so a body can be cut in the middle of a character; the check on the whole
  // body catches that.
  if (!core::is_valid_utf8(*body)) return std::unexpected("CANONICAL_UTF8_INVALID");
  return std::string(*body);
}

CanonicalResult<std::string> read_canonical_string(CanonicalReader& r) {
  if (auto t = expect_canonical_tag(r, 16); !t) return std::unexpected(t.error());
  return read_canonical_string_body(r);
}

CanonicalResult<void> expect_canonical_object(CanonicalReader& r, std::uint64_t count) {
  if (auto t = expect_canonical_tag(r, 49); !t) return t;
  auto found = read_canonical_be64(r);
  if (!found) return std::unexpected(found.error());
  if (*found != count) return std::unexpected("CANONICAL_OBJECT_FIELD_COUNT");
  return {};
}

// Names are compared in sequence and not looked up, so a missing, repeated or swapped field shows
// up as the wrong name at this place, with the expected name first in the error.
CanonicalResult<void> expect_canonical_field(CanonicalReader& r, std::string_view name) {
  auto found = read_canonical_string(r);
  if (!found) return std::unexpected(found.error());
  if (*found != name) return std::unexpected("CANONICAL_OBJECT_FIELD_ORDER:" + std::string(name) + ":" + *found);
  return {};
}

// Call this last, once the whole value has been read; bytes left over make the document invalid.
CanonicalResult<void> expect_canonical_end(const CanonicalReader& r) {
  if (r.position != r.input.size()) return std::unexpected("CANONICAL_TRAILING_BYTES");
  return {};
}

CanonicalResult<void> read_canonical_version_prefix(CanonicalReader& r) {
  auto text = read_canonical_string(r);
  if (!text) return std::unexpected(text.error());
  if (*text != canonical_encoding_version) return std::unexpected("CANONICAL_ENCODING_VERSION_UNKNOWN");
  return {};
}

CanonicalResult<ManuscriptOwnerType> parse_canonical_owner_type(std::string_view text) {
  return parse_enum<ManuscriptOwnerType>(owner_types, text, "CANONICAL_OWNER_TYPE_UNKNOWN");
}
CanonicalResult<ManuscriptChannel> parse_canonical_manuscript_channel(std::string_view text) {
  return parse_enum<ManuscriptChannel>(manuscript_channels, text, "CANONICAL_MANUSCRIPT_CHANNEL_UNKNOWN");
}
CanonicalResult<FormalSwitchEntryKind> parse_canonical_entry_kind(std::string_view text) {
  return parse_enum<FormalSwitchEntryKind>(entry_kinds, text, "CANONICAL_ENTRY_KIND_UNKNOWN");
}
CanonicalResult<ReviewType> parse_canonical_review_type(std::string_view text) {
  return parse_enum<ReviewType>(review_types, text, "CANONICAL_REVIEW_TYPE_UNKNOWN");
}

// These lookups index the table without a range check, so the value must be a declared enumerator.
// The returned views point at string literals and stay valid for the whole run.
std::string_view owner_type_text(ManuscriptOwnerType value) { return owner_types[static_cast<std::size_t>(value)]; }
std::string_view manuscript_channel_text(ManuscriptChannel value) {
  return manuscript_channels[static_cast<std::size_t>(value)];
}
std::string_view entry_kind_text(FormalSwitchEntryKind value) { return entry_kinds[static_cast<std::size_t>(value)]; }
std::string_view review_type_text(ReviewType value) { return review_types[static_cast<std::size_t>(value)]; }

}  // namespace db::formal_switch

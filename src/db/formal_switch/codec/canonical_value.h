// Value trees of the canonical binary encoding and the one writer that turns them into bytes.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace db::formal_switch {

inline constexpr std::string_view canonical_encoding_version = "CanonicalEnvelopeEncodingV1";

struct CanonicalField;

// One value per tag of the encoding. Objects keep their fields in build order (part of the format);
// map entries are ordered by the writer.
struct CanonicalValue {
  enum class Kind : std::uint8_t { absent, null, boolean, string, signed_int, unsigned_int, bytes, array, object, map };
  Kind kind = Kind::absent;
  bool flag = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  std::string text;  // string and bytes bodies
  std::vector<CanonicalValue> items;
  std::vector<CanonicalField> fields;  // object fields and map entries

  static CanonicalValue absent() { return {}; }
  static CanonicalValue null();
  static CanonicalValue boolean(bool value);
  static CanonicalValue string(std::string_view value);
  static CanonicalValue optional_string(const std::optional<std::string>& value);  // null when missing
  static CanonicalValue i64(std::int64_t value);
  static CanonicalValue u64(std::uint64_t value);
  static CanonicalValue bytes(std::string_view value);
  static CanonicalValue bytes(std::span<const std::uint8_t> value);
  static CanonicalValue array(std::vector<CanonicalValue> items);
  static CanonicalValue object(std::vector<CanonicalField> fields);
  static CanonicalValue map(std::vector<CanonicalField> entries);
};

struct CanonicalField {
  std::string name;
  CanonicalValue value;
};

// Appends the value to `out` (never clears it). The only error is "CANONICAL_DUPLICATE_FIELD";
// what was written before it stays in `out`, and callers drop the buffer.
std::expected<void, std::string> write_canonical_value(const CanonicalValue& value, std::string& out);

// A whole canonical document: the version prefix, then the value.
std::expected<std::string, std::string> encode_canonical_record_bytes(const CanonicalValue& value);

struct KeyedText {
  std::string stable_key;
  std::optional<std::string> value;
  bool operator==(const KeyedText&) const = default;
};
struct ParentChainEntry {
  std::string owner_type;
  std::string owner_id;
  std::optional<std::string> deleted_at;
  bool operator==(const ParentChainEntry&) const = default;
};
// Append one object per item, in item order; a missing value becomes null, "" stays a string.
void build_replacement_item_values(std::span<const KeyedText> items, std::vector<CanonicalValue>& out);
void build_protected_field_values(std::span<const KeyedText> items, std::vector<CanonicalValue>& out);
void build_parent_chain_values(std::span<const ParentChainEntry> items, std::vector<CanonicalValue>& out);

}  // namespace db::formal_switch

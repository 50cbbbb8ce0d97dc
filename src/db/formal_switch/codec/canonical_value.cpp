/*
 * Builds trees of canonical values and writes them as bytes. The factory functions set the kind
 * and the one member that belongs to it, and write_canonical_value walks the tree depth first,
 * putting a tag before each value and a length or count before each body. Callers build a tree,
 * often with the list builders at the end, and pass it to encode_canonical_record_bytes for a
 * complete document. Equal trees give equal bytes, which is what lets a decoder compare a document
 * with its re-encoding.
 */
#include "db/formal_switch/codec/canonical_value.h"

#include <algorithm>

namespace db::formal_switch {
namespace {

using Kind = CanonicalValue::Kind;

// Writes the highest byte first, whatever the byte order of the machine. 258 becomes six zero
// bytes followed by 01 02, which read_canonical_be64 turns back into 258.
void put_be64(std::uint64_t v, std::string& out) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts bytes, not characters. "primary" takes 1 + 8 + 7 = 16 bytes.
void put_text(std::uint8_t tag, std::string_view body, std::string& out) {
  out.push_back(static_cast<char>(tag));
  put_be64(body.size(), out);
  out.append(body);
}

// The names and their order are part of the format: the envelope decoder expects "stableKey" and
// then "value" in each item.
void append_keyed(std::span<const KeyedText> items, std::vector<CanonicalValue>& out) {
  for (const auto& item : items)
    out.push_back(CanonicalValue::object({{"stableKey", CanonicalValue::string(item.stable_key)},
                                          {"value", CanonicalValue::optional_string(item.value)}}));
}

}  // namespace

CanonicalValue CanonicalValue::null() { return CanonicalValue{.kind = Kind::null}; }
CanonicalValue CanonicalValue::boolean(bool value) { return CanonicalValue{.kind = Kind::boolean, .flag = value}; }
// Callers must pass UTF-8. The bytes are copied as given, and read_canonical_string refuses a body
// that is not valid UTF-8.
CanonicalValue CanonicalValue::string(std::string_view value) {
  return CanonicalValue{.kind = Kind::string, .text = std::string(value)};
}
// The two cases stay distinct on the wire: a missing value is the single byte 1, an empty string
// is tag 16 and a zero length, nine bytes.
CanonicalValue CanonicalValue::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}
CanonicalValue CanonicalValue::i64(std::int64_t value) { return CanonicalValue{.kind = Kind::signed_int, .signed_value = value}; }
CanonicalValue CanonicalValue::u64(std::uint64_t value) {
  return CanonicalValue{.kind = Kind::unsigned_int, .unsigned_value = value};
}
CanonicalValue CanonicalValue::bytes(std::string_view value) {
  return CanonicalValue{.kind = Kind::bytes, .text = std::string(value)};
}
CanonicalValue CanonicalValue::bytes(std::span<const std::uint8_t> value) {
  return CanonicalValue{.kind = Kind::bytes, .text = std::string(value.begin(), value.end())};
}
CanonicalValue CanonicalValue::array(std::vector<CanonicalValue> items) {
  return CanonicalValue{.kind = Kind::array, .items = std::move(items)};
}
CanonicalValue CanonicalValue::object(std::vector<CanonicalField> fields) {
  return CanonicalValue{.kind = Kind::object, .fields = std::move(fields)};
}
CanonicalValue CanonicalValue::map(std::vector<CanonicalField> entries) {
  return CanonicalValue{.kind = Kind::map, .fields = std::move(entries)};
}

std::expected<void, std::string> write_canonical_value(const CanonicalValue& value, std::string& out) {
  // Tags in hexadecimal here are the decimal ones of the reader and of canonical_tags: 0x11 is 17,
  // 0x12 is 18, and 0x30 to 0x32 are 48 to 50.
  switch (value.kind) {
    case Kind::absent: out.push_back('\x00'); return {};
    case Kind::null: out.push_back('\x01'); return {};
    case Kind::boolean: out.push_back(value.flag ? '\x03' : '\x02'); return {};
    case Kind::string: put_text(16, value.text, out); return {};
    case Kind::signed_int:
      out.push_back('\x11');
      // The conversion keeps the two's complement bits, so -1 is written as eight FF bytes and
      // read_canonical_i64 casts it back to -1.
      put_be64(static_cast<std::uint64_t>(value.signed_value), out);
      return {};
    case Kind::unsigned_int:
      out.push_back('\x12');
      put_be64(value.unsigned_value, out);
      return {};
    case Kind::bytes: put_text(32, value.text, out); return {};
    case Kind::array:
      out.push_back('\x30');
      // This is the number of items, not their size in bytes, so a reader has to read each item to
      // find the end of the array.
      put_be64(value.items.size(), out);
      for (const auto& item : value.items)
        if (auto r = write_canonical_value(item, out); !r) return r;
      return {};
    case Kind::object: {
      out.push_back('\x31');
      put_be64(value.fields.size(), out);
      // A name is checked against the earlier fields of this object only; a nested object may use
      // the same name again.
      for (std::size_t i = 0; i < value.fields.size(); ++i) {
        const auto& field = value.fields[i];
        // Objects here have at most a few dozen fields, so a scan beats a set.
        for (std::size_t j = 0; j < i; ++j)
          if (value.fields[j].name == field.name) return std::unexpected("CANONICAL_DUPLICATE_FIELD");
        put_text(16, field.name, out);
        if (auto r = write_canonical_value(field.value, out); !r) return r;
      }
      return {};
    }
    case Kind::map: {
      out.push_back('\x32');
      put_be64(value.fields.size(), out);
      // Sorting pointers leaves the const value untouched and avoids copying whole subtrees. Entry
      // names come out as "Z", "a", "ab", "b", whatever order they were built in.
      std::vector<const CanonicalField*> order;
      order.reserve(value.fields.size());
      for (const auto& entry : value.fields) order.push_back(&entry);
      // char_traits<char> compares as unsigned bytes, a prefix first.
      std::ranges::stable_sort(order, [](const CanonicalField* a, const CanonicalField* b) { return a->name < b->name; });
      for (const CanonicalField* entry : order) {
        put_text(16, entry->name, out);
        if (auto r = write_canonical_value(entry->value, out); !r) return r;
      }
      return {};
    }
  }
  return {};
}

// The prefix is a tagged string of 1 + 8 + 27 = 36 bytes, the one read_canonical_version_prefix
// expects. The buffer is local, so a failed write leaves no partial document with the caller.
std::expected<std::string, std::string> encode_canonical_record_bytes(const CanonicalValue& value) {
  std::string out;
  put_text(16, canonical_encoding_version, out);
  if (auto r = write_canonical_value(value, out); !r) return std::unexpected(r.error());
  return out;
}

void build_replacement_item_values(std::span<const KeyedText> items, std::vector<CanonicalValue>& out) {
  append_keyed(items, out);
}

void build_protected_field_values(std::span<const KeyedText> items, std::vector<CanonicalValue>& out) {
  append_keyed(items, out);
}

// The order of the chain is kept as given and therefore affects the bytes.
void build_parent_chain_values(std::span<const ParentChainEntry> items, std::vector<CanonicalValue>& out) {
  for (const auto& item : items)
    out.push_back(CanonicalValue::object({{"ownerType", CanonicalValue::string(item.owner_type)},
                                          {"ownerId", CanonicalValue::string(item.owner_id)},
                                          {"deletedAt", CanonicalValue::optional_string(item.deleted_at)}}));
}

}  // namespace db::formal_switch

/*
 * Decodes a JSON object or array into places the caller has bound, using a list of fields that
 * each pair a key with a reading function. decode_record() picks the family's row of
 * wording_table, which sets the error texts and which of several faults is reported first, then
 * opens a RecordReader and passes each present value through read_one() to its binder. The
 * functions in `field` build those binders; they hold references, so the bound places must outlive
 * the field list. Decoding stops at the first fault, and places filled before it keep their new
 * values.
 */
#include "core/record_frame.h"

#include <cstdint>

#include "core/json.h"

namespace core {
namespace {

// Which fault a family reports first: the first offending key in byte order (then the first
// missing field), or the first offending field in declaration order.
enum class FaultOrder { key_order, declaration };

// One family's choices: the first two members are handed on to the reader and the binders, the
// others steer the control flow of decode_record().
struct Wording {
  ArrayLengthWording length;
  TypeWording types;
  FaultOrder order;
  bool bare_shape;  // "invalid length 3, expected 2 elements" and "expected a struct"
  // An array's elements are decoded before its length is judged, so a bad element of a short or
  // long array is reported rather than the length.
  bool elements_before_length = false;
};

// Indexed by the numeric value of RecordFamily, so the rows must stay in the order of that enum,
// and a new family needs its row at the same position.
constexpr Wording wording_table[] = {
    /* standard */ {ArrayLengthWording::exact, TypeWording::plain, FaultOrder::key_order, false},
    /* ai */ {ArrayLengthWording::exact, TypeWording::plain, FaultOrder::key_order, false},
    /* prompt_envelope */ {ArrayLengthWording::exact, TypeWording::plain, FaultOrder::key_order, false},
    /* provisioning */ {ArrayLengthWording::fewer_elements, TypeWording::serde, FaultOrder::key_order, false},
    /* reviews */ {ArrayLengthWording::fewer_elements, TypeWording::plain, FaultOrder::declaration, false},
    /* manuscript_binding */ {ArrayLengthWording::exact, TypeWording::bare, FaultOrder::declaration, true},
    /* save_as_finalization */
    {ArrayLengthWording::fewer_elements, TypeWording::serde, FaultOrder::key_order, false, true},
    /* declared_order */ {ArrayLengthWording::exact, TypeWording::plain, FaultOrder::declaration, false},
};

std::expected<void, std::string> read_one(const RecordField& f, const nlohmann::json& v, TypeWording types) {
  // Null is dropped here only for `optional`. For the other two presences it reaches the binder,
  // where text() refuses it and opt_text() clears its place.
  if (v.is_null() && f.presence == Presence::optional) return {};
  return f.read(v, types);
}

}  // namespace

std::expected<void, std::string> decode_record(const nlohmann::json& value, std::string_view record,
                                               RecordFamily family, const std::vector<RecordField>& fields,
                                               RecordRules rules) {
  const Wording& w = wording_table[static_cast<std::size_t>(family)];
  // These families settle the shape before the reader is opened. Any array of another length is
  // refused here, so `min_array` has no effect for them.
  if (w.bare_shape) {
    if (value.is_array() && value.size() != fields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::to_string(fields.size()) + " elements");
    if (!value.is_object() && !value.is_array()) return std::unexpected(invalid_type(value, "a struct", w.types));
  }
  if (w.elements_before_length && value.is_array()) {
    // Reads only the positions that both the array and the field list have. If the length is short
    // but allowed by `min_array`, decoding carries on below and runs the same binders a second
    // time on the same values.
    for (std::size_t i = 0; i < fields.size() && i < value.size(); ++i)
      if (auto r = read_one(fields[i], value[i], w.types); !r) return r;
    if (value.size() == fields.size()) return {};  // otherwise the reader below words the length
  }
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const auto& f : fields) keys.push_back(f.key);
  // A short array leaves its trailing fields absent.
  const std::size_t present_in_array = value.is_array() ? value.size() : fields.size();
  const bool short_array = value.is_array() && rules.min_array > 0 && value.size() >= rules.min_array &&
                           value.size() < fields.size();
  nlohmann::json padded;
  // A permitted short array is filled up with nulls so that the reader gets one of full length.
  // The copy is declared at function scope, so it outlives the reader that is opened on it.
  if (short_array) {
    padded = value;
    while (padded.size() < fields.size()) padded.push_back(nullptr);
  }
  auto reader = RecordReader::open(short_array ? padded : value, record, std::move(keys), w.length, w.types);
  if (!reader) return std::unexpected(reader.error());
  // Tells padding from a null that was really sent. With 4 fields, `min_array` 2 and 3 values,
  // index 3 holds a padding null but counts as absent: a defaulted field there keeps its value, a
  // required one is missing. A null at index 2 is present.
  auto present = [&](std::size_t i) { return reader->field(i) != nullptr && i < present_in_array; };

  if (w.order == FaultOrder::declaration) {
    if (rules.refuse_unknown)
      if (auto r = reader->refuse_unknown_keys(); !r) return r;
    // Missing and malformed fields are judged in one pass. If `a` is required and absent and the
    // later `b` has the wrong type, the missing `a` is reported; the key-order branch below would
    // report `b`.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!present(i)) {
        if (fields[i].presence == Presence::required) return std::unexpected(reader->missing(i));
        continue;
      }
      if (auto r = read_one(fields[i], *reader->field(i), w.types); !r) return r;
    }
    return {};
  }
  for (const auto& visit : reader->visits_in_key_order()) {
    if (!visit.field) {
      if (rules.refuse_unknown) return std::unexpected(reader->unknown_field(visit.key));
      continue;
    }
    if (!present(*visit.field)) continue;
    if (auto r = read_one(fields[*visit.field], *reader->field(*visit.field), w.types); !r) return r;
  }
  // Runs after all present values have been read, so a bad value or a refused key wins over a
  // missing field.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == Presence::required && !present(i)) return std::unexpected(reader->missing(i));
  return {};
}

namespace field {
namespace {

using Result = std::expected<void, std::string>;

Result read_text(const nlohmann::json& v, TypeWording types, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", types));
  out = v.get<std::string>();
  return {};
}

Result read_i64(const nlohmann::json& v, TypeWording types, std::int64_t& out) {
  // Must come before the integer test and the conversion: the library's is_number_integer() is
  // also true for unsigned values, and 9223372036854775808, one past the limit, would otherwise be
  // converted to a wrong negative number.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected i64");
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "i64", types));
  out = v.get<std::int64_t>();
  return {};
}

Result read_boolean(const nlohmann::json& v, TypeWording types, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean", types));
  out = v.get<bool>();
  return {};
}

// Null reads as none; anything else goes to `read` into a fresh value.
template <class T, class Read>
FieldRead optional_of(std::optional<T>& out, Read read) {
  // Reading into a separate value leaves `out` as it was when the read fails. The null case is
  // reached only for fields that are not `optional`: if the place holds 5, a null empties it for a
  // `defaulted` field, while read_one() leaves the 5 for an `optional` one.
  return [&out, read](const nlohmann::json& v, TypeWording types) -> Result {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto r = read(v, types, value); !r) return r;
    out = std::move(value);
    return {};
  };
}

}  // namespace

FieldRead text(std::string& out) {
  return [&out](const nlohmann::json& v, TypeWording types) { return read_text(v, types, out); };
}

FieldRead opt_text(std::optional<std::string>& out) { return optional_of(out, read_text); }

FieldRead i64(std::int64_t& out) {
  return [&out](const nlohmann::json& v, TypeWording types) { return read_i64(v, types, out); };
}

FieldRead opt_i64(std::optional<std::int64_t>& out) { return optional_of(out, read_i64); }

FieldRead u64(std::uint64_t& out) {
  return [&out](const nlohmann::json& v, TypeWording types) -> Result {
    if (!v.is_number_integer()) return std::unexpected(invalid_type(v, "u64", types));
    // A JSON value can hold a non-negative integer in signed form, for instance when built from an
    // `int`, so only the sign is tested and not the storage type.
    if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
    out = v.get<std::uint64_t>();
    return {};
  };
}

FieldRead boolean(bool& out) {
  return [&out](const nlohmann::json& v, TypeWording types) { return read_boolean(v, types, out); };
}

FieldRead opt_boolean(std::optional<bool>& out) { return optional_of(out, read_boolean); }

FieldRead value(nlohmann::json& out) {
  return [&out](const nlohmann::json& v, TypeWording) -> Result {
    // Null is stored as a JSON null here, whereas opt_value() turns it into an empty optional.
    out = v;
    return {};
  };
}

FieldRead opt_value(std::optional<nlohmann::json>& out) {
  return [&out](const nlohmann::json& v, TypeWording) -> Result {
    if (v.is_null()) out.reset();
    else out = v;
    return {};
  };
}

FieldRead texts(std::vector<std::string>& out) {
  return [&out](const nlohmann::json& v, TypeWording types) -> Result {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence", types));
    // Filled apart and moved in at the end, so a non-string item leaves `out` unchanged.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return std::unexpected(invalid_type(item, "a string", types));
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
  };
}

FieldRead one_of(std::size_t& out, std::vector<std::string_view> variants) {
  // The list is moved into the binder, but its entries are views, so the texts they point to must
  // outlive it. The match is exact, case included. With duplicates the first position is stored,
  // and on failure `out` is not written.
  return [&out, variants = std::move(variants)](const nlohmann::json& v, TypeWording types) -> Result {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string", types));
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == s) {
        out = i;
        return {};
      }
    }
    return std::unexpected(unknown_variant(s, variants));
  };
}

}  // namespace field
}  // namespace core

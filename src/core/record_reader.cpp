/*
 * Turns a JSON value into typed fields, or into the text of the error that says why it cannot. A
 * reader comes out of open, which checks the shape once, so later calls name a field by its index
 * whether the value is an object or an array. The typed getters look the value up through field,
 * word an absent one with missing and a wrong type with type_error. The reader holds a pointer to
 * the JSON value and views of the field names, so both must outlive it.
 */
#include "core/record_reader.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace core {
namespace {

// Two names are joined by "or"; three or more follow "one of" and are separated by commas alone,
// so a, b, c reads: one of a, b, c, each in backticks. Being a template lets variant pass its
// initializer list and unknown_variant its vector to the same wording.
template <class List>
std::string variant_list(const List& variants) {
  std::string out = variants.size() > 2 ? "one of " : "";
  std::size_t n = 0;
  for (auto v : variants) {
    if (n > 0) out += variants.size() == 2 ? " or " : ", ";
    out.append("`").append(v).append("`");
    ++n;
  }
  return out;
}

}  // namespace

std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& variants) {
  return "unknown variant `" + std::string(text) + "`, expected " + variant_list(variants);
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected, TypeWording types) {
  // The serde wording takes its whole description from json_value_description; the two other
  // wordings start from the type word below.
  if (types == TypeWording::serde)
    return "invalid type: " + core::json_value_description(value) + ", expected " + std::string(expected);
  std::string out = "invalid type: ";
  out.append(core::json_type_word(value));
  // Plain differs from bare for strings alone: the dumped text follows the type word. Numbers,
  // booleans and the rest read the same under both.
  if (value.is_string() && types == TypeWording::plain) out.append(" ").append(core::dump_json(value));
  out.append(", expected ").append(expected);
  return out;
}

std::expected<RecordReader, std::string> RecordReader::open(const nlohmann::json& value, std::string_view record,
                                                            std::initializer_list<std::string_view> fields,
                                                            ArrayLengthWording wording, TypeWording types) {
  return open(value, record, std::vector<std::string_view>(fields), wording, types);
}

// Success guarantees an object, or an array with one value per field, which the positional lookup
// in field relies on. Keys of an object are not examined here.
std::expected<RecordReader, std::string> RecordReader::open(const nlohmann::json& value, std::string_view record,
                                                            std::vector<std::string_view> fields,
                                                            ArrayLengthWording wording, TypeWording types) {
  // This must precede the general length check, which would otherwise catch long arrays too. With
  // two fields and fewer_elements, three values stop here, while one value falls through to the
  // message naming the struct and its 2 elements.
  if (value.is_array() && value.size() > fields.size() && wording == ArrayLengthWording::fewer_elements)
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
  if (value.is_array() && value.size() != fields.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                           std::string(record) + " with " + std::to_string(fields.size()) + " elements");
  }
  if (!value.is_object() && !value.is_array())
    return std::unexpected(invalid_type(value, "struct " + std::string(record), types));
  return RecordReader(value, std::move(fields), types);
}

std::string RecordReader::type_error(const nlohmann::json& value, std::string_view expected) const {
  return invalid_type(value, expected, types_);
}

// The pointer refers into the caller's JSON value, so nothing is copied. The index must be below
// the number of fields, as neither form checks it.
const nlohmann::json* RecordReader::field(std::size_t i) const {
  // An array that passed open has a value at every field position, so null can come back only for
  // an object.
  if (value_->is_array()) return &(*value_)[i];
  auto it = value_->find(fields_[i]);
  return it == value_->end() ? nullptr : &*it;
}

std::string RecordReader::missing(std::size_t i) const { return "missing field `" + std::string(fields_[i]) + "`"; }

// The views in the result point at the field names or at the object's own keys, so they stay
// usable only as long as those do.
std::vector<RecordReader::KeyVisit> RecordReader::visits_in_key_order() const {
  std::vector<KeyVisit> out;
  if (value_->is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) out.push_back({fields_[i], i});
    return out;
  }
  // nlohmann::json keeps object members in a std::map, which iterates in byte order.
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    const std::string& key = it.key();
    KeyVisit visit{key, std::nullopt};
    // The scan turns a key into its position: with fields a, b, the key b yields position 1, and a
    // key matching neither keeps nullopt.
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i] == key) visit = {fields_[i], i};
    out.push_back(visit);
  }
  return out;
}

// Unlike variant_list, a longer list also ends in "or": three fields read as one of a, b or c,
// each in backticks.
std::string RecordReader::unknown_field(std::string_view key) const {
  std::string out = "unknown field `";
  out.append(key).append("`, expected ");
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += i + 1 == fields_.size() ? " or " : ", ";
    if (i == 0 && fields_.size() > 2) out += "one of ";
    out.append("`").append(fields_[i]).append("`");
  }
  return out;
}

// Array positions are always known, so only the object form can be refused.
std::expected<void, std::string> RecordReader::refuse_unknown_keys() const {
  for (const auto& visit : visits_in_key_order())
    if (!visit.field) return std::unexpected(unknown_field(visit.key));
  return {};
}

std::expected<std::optional<bool>, std::string> RecordReader::opt_boolean(std::size_t i) const {
  const nlohmann::json* v = field(i);
  // An explicit JSON null counts as absent here, whereas boolean itself would refuse it as a wrong
  // type.
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  auto b = boolean(i);
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

std::expected<std::optional<std::int64_t>, std::string> RecordReader::opt_i64(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  // The range and type checks are left to i64, so a present value fails with the same text as a
  // required one.
  auto n = i64(i);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::int64_t>(*n);
}

std::expected<std::string, std::string> RecordReader::text(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr) return std::unexpected(missing(i));
  if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
  return v->get<std::string>();
}

// Places filled before a failure keep their new values, and the failing place and those after it
// are left untouched.
std::expected<void, std::string> RecordReader::texts(std::initializer_list<std::string*> places) const {
  std::size_t i = 0;
  for (std::string* place : places) {
    auto v = text(i++);
    if (!v) return std::unexpected(v.error());
    *place = std::move(*v);
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> RecordReader::opt_text(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::uint64_t, std::string> RecordReader::u64(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr) return std::unexpected(missing(i));
  if (v->is_number_integer()) {
    // The library stores integers as signed or unsigned. An unsigned one always fits, a signed one
    // only if it is not negative, so -1 gets the range message rather than the type one.
    if (v->is_number_unsigned() || v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return std::unexpected("invalid value: integer `" + v->dump() + "`, expected u64");
  }
  return std::unexpected(type_error(*v, "u64"));
}

std::expected<std::int64_t, std::string> RecordReader::i64(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr) return std::unexpected(missing(i));
  // Tested before the conversion, because get would wrap an unsigned value above the signed
  // maximum: 9223372036854775808 would come out negative.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected("invalid value: integer `" + v->dump() + "`, expected i64");
  // This holds for signed and unsigned storage alike. A float such as 1.0 is no integer to the
  // library and ends in the type error.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::unexpected(type_error(*v, "i64"));
}

std::expected<bool, std::string> RecordReader::boolean(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr) return std::unexpected(missing(i));
  if (!v->is_boolean()) return std::unexpected(type_error(*v, "a boolean"));
  return v->get<bool>();
}

std::expected<nlohmann::json, std::string> RecordReader::value(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr) return std::unexpected(missing(i));
  // Returns a deep copy, independent of the reader and its source.
  return *v;
}

std::expected<std::vector<std::string>, std::string> RecordReader::texts_array(std::size_t i) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr) return std::unexpected(missing(i));
  if (!v->is_array()) return std::unexpected(type_error(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // The first item that is not a string fails the whole read, and the error describes that item,
    // not the array.
    if (!item.is_string()) return std::unexpected(type_error(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> RecordReader::texts_array(std::size_t i,
                                                                             std::size_t length) const {
  const nlohmann::json* v = field(i);
  // Only a wrong length is settled here, ahead of any item's type. A missing field or a value that
  // is no array falls through to the other overload, which words those errors.
  if (v != nullptr && v->is_array() && v->size() != length) {
    return std::unexpected("invalid length " + std::to_string(v->size()) + ", expected an array of length " +
                           std::to_string(length));
  }
  return texts_array(i);
}

// The match is exact, byte for byte, and the first equal candidate wins. Callers depend on the
// order of the list, since the result is an index into it.
std::expected<std::size_t, std::string> RecordReader::variant(std::size_t i,
                                                             std::initializer_list<std::string_view> variants) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr) return std::unexpected(missing(i));
  if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
  // Borrows the stored string instead of copying it, as it is only compared and quoted.
  const auto& s = v->get_ref<const std::string&>();
  std::size_t n = 0;
  for (auto candidate : variants) {
    if (candidate == s) return n;
    ++n;
  }
  return std::unexpected("unknown variant `" + s + "`, expected " + variant_list(variants));
}

std::expected<std::optional<std::size_t>, std::string> RecordReader::opt_variant(
    std::size_t i, std::initializer_list<std::string_view> variants) const {
  const nlohmann::json* v = field(i);
  if (v == nullptr || v->is_null()) return std::optional<std::size_t>();
  auto r = variant(i, variants);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::size_t>(*r);
}

}  // namespace core

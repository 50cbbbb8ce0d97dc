// The one reader of typed input records: a JSON object by key (other keys ignored), or a JSON
// array holding exactly the field values by position. Errors are the detail of the bridge's
// "invalid args" text (shell::CommandCall::invalid_args), worded as the command families expect.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

// How an array of the wrong length is described. `exact` names the record's element count for
// any length; `fewer_elements` does so for a short array and answers a long one with
// "invalid length <n>, expected fewer elements in array".
enum class ArrayLengthWording { exact, fewer_elements };
// How a value of the wrong type is described: `plain` by its type word ("number"), `serde` as
// json_value_description does ("integer `5`"), `bare` by its type word alone ("string").
enum class TypeWording { plain, serde, bare };

class RecordReader {
 public:
  // `fields` are the record's keys in order; an array must hold exactly that many values.
  static std::expected<RecordReader, std::string> open(const nlohmann::json& value, std::string_view record,
                                                       std::initializer_list<std::string_view> fields,
                                                       ArrayLengthWording wording = ArrayLengthWording::exact,
                                                       TypeWording types = TypeWording::plain);
  // As above, for records whose field list is built at run time.
  static std::expected<RecordReader, std::string> open(const nlohmann::json& value, std::string_view record,
                                                       std::vector<std::string_view> fields,
                                                       ArrayLengthWording wording = ArrayLengthWording::exact,
                                                       TypeWording types = TypeWording::plain);

  // The value of field `i`, or null when the object lacks it.
  const nlohmann::json* field(std::size_t i) const;

  std::expected<std::string, std::string> text(std::size_t i) const;
  // Reads fields 0, 1, ... as texts into the given places, stopping at the first failure.
  std::expected<void, std::string> texts(std::initializer_list<std::string*> places) const;
  // Absent or null: nullopt.
  std::expected<std::optional<std::string>, std::string> opt_text(std::size_t i) const;
  std::expected<std::uint64_t, std::string> u64(std::size_t i) const;
  std::expected<std::int64_t, std::string> i64(std::size_t i) const;
  std::expected<bool, std::string> boolean(std::size_t i) const;
  // Any JSON value, required present (null counts as present).
  std::expected<nlohmann::json, std::string> value(std::size_t i) const;
  // A JSON array of texts.
  std::expected<std::vector<std::string>, std::string> texts_array(std::size_t i) const;
  // As above, of exactly `length` texts ("invalid length N, expected an array of length L").
  std::expected<std::vector<std::string>, std::string> texts_array(std::size_t i, std::size_t length) const;
  // A text that must be one of `variants`; returns its position in the list.
  std::expected<std::size_t, std::string> variant(std::size_t i, std::initializer_list<std::string_view> variants) const;
  // As variant, but absent or null gives nullopt.
  std::expected<std::optional<std::size_t>, std::string> opt_variant(
      std::size_t i, std::initializer_list<std::string_view> variants) const;

  std::string missing(std::size_t i) const;

  // For decoders that examine the keys one at a time, in ascending byte order of the key text,
  // so that the first offending key decides the error. Object form: one visit per key of the
  // object, `field` naming the record's position or nullopt for a key the record lacks. Array
  // form: one visit per position.
  struct KeyVisit {
    std::string_view key;
    std::optional<std::size_t> field;
  };
  std::vector<KeyVisit> visits_in_key_order() const;
  // The refusal of a key the record does not name, for records that refuse unknown keys.
  std::string unknown_field(std::string_view key) const;
  // For records that refuse unknown keys: the refusal of the first such key in byte order.
  std::expected<void, std::string> refuse_unknown_keys() const;
  // Absent or null: nullopt.
  std::expected<std::optional<bool>, std::string> opt_boolean(std::size_t i) const;
  std::expected<std::optional<std::int64_t>, std::string> opt_i64(std::size_t i) const;

 private:
  RecordReader(const nlohmann::json& value, std::vector<std::string_view> fields, TypeWording types)
      : value_(&value), fields_(std::move(fields)), types_(types) {}
  std::string type_error(const nlohmann::json& value, std::string_view expected) const;
  const nlohmann::json* value_;
  std::vector<std::string_view> fields_;
  TypeWording types_ = TypeWording::plain;
};

// "invalid type: <kind>, expected <what>" for a value of the wrong JSON type.
std::string invalid_type(const nlohmann::json& value, std::string_view expected,
                         TypeWording types = TypeWording::plain);
// "unknown variant `<text>`, expected `a` or `b`" (three or more: "one of `a`, `b`, `c`").
std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& variants);

}  // namespace core

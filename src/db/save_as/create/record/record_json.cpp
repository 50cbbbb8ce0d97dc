/*
 * Reads and writes the operation record as JSON from one shared field list. For reading, each
 * member is bound to a reader that stores into it; for writing, the same list is walked over a
 * const record with enums turned into their texts. The two writers differ only in output, one
 * building a JSON value and the other appending text, so both must render a value alike.
 */
#include "db/save_as/create/record/record_json.h"

#include <charconv>
#include <type_traits>

#include "core/json.h"
#include "core/field_list.h"
#include "db/schema/save_as_vocabulary.h"

namespace db::save_as {
namespace {

namespace vocabulary = db::schema::save_as_vocabulary;
namespace field = core::field;
using core::RecordField;

// The reader keeps references to `out` and `words`, so both must outlive it. `out` is assigned
// only on success; an unknown word leaves it as it was. The index found is cast to the enum, which
// relies on table and enum sharing one order.
template <class E, std::size_t N>
core::FieldRead vocabulary_field(E& out, const std::array<std::string_view, N>& words) {
  return [&out, &words](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    std::size_t index = 0;
    auto r = field::one_of(index, {words.begin(), words.end()})(v, types);
    if (r) out = static_cast<E>(index);
    return r;
  };
}

// A field as it is written: the vocabularies as their texts.
template <class T>
requires(!std::is_enum_v<T>) const T& wire(const T& value) { return value; }
template <class E>
requires std::is_enum_v<E> std::string_view wire(E value) { return text_of(value); }
template <class E>
requires std::is_enum_v<E> std::optional<std::string_view> wire(const std::optional<E>& value) {
  return value ? std::optional(text_of(*value)) : std::nullopt;
}

// Wraps the field list so that both writers receive plain strings, numbers and optionals and never
// see an enum.
constexpr auto wire_fields = [](const SaveAsOperationRecord& r, auto&& put) {
  operation_fields(r, [&put](std::string_view key, const auto& value) { put(key, wire(value)); });
};

// The compact text of one value, as dump_json writes the same value.
void append_value(std::string_view text, std::string& out) { core::append_json_text(text, out); }
// The longest value, -9223372036854775808, takes 20 characters, so 24 always suffice and the
// conversion result needs no check.
void append_value(std::int64_t number, std::string& out) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}
template <class T>
void append_value(const std::optional<T>& value, std::string& out) {
  if (value) append_value(*value, out);
  else out += "null";
}

}  // namespace

core::FieldRead stage_field(SaveAsOperationStage& out) { return vocabulary_field(out, vocabulary::stage); }
core::FieldRead commit_state_field(SaveAsCommitState& out) { return vocabulary_field(out, vocabulary::commit_state); }
core::FieldRead reconciliation_state_field(SaveAsReconciliationState& out) {
  return vocabulary_field(out, vocabulary::reconciliation_state);
}
// Null clears the member. Otherwise the word is read into a local first, so a failed read leaves
// the earlier code in place.
core::FieldRead failure_code_field(std::optional<SaveAsFailureCode>& out) {
  return [&out](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    SaveAsFailureCode code{};
    auto r = vocabulary_field(code, vocabulary::failure_code)(v, types);
    if (r) out = code;
    return r;
  };
}

void SaveAsFieldBind::operator()(std::string_view key, SaveAsOperationStage& m) {
  out.push_back({key, R, stage_field(m)});
}
void SaveAsFieldBind::operator()(std::string_view key, SaveAsCommitState& m) {
  out.push_back({key, R, commit_state_field(m)});
}
void SaveAsFieldBind::operator()(std::string_view key, SaveAsReconciliationState& m) {
  out.push_back({key, R, reconciliation_state_field(m)});
}
// The one vocabulary bound as optional; the three state overloads above mark their keys as
// required.
void SaveAsFieldBind::operator()(std::string_view key, std::optional<SaveAsFailureCode>& m) {
  out.push_back({key, O, failure_code_field(m)});
}

nlohmann::ordered_json save_as_operation_to_json(const SaveAsOperationRecord& r) {
  return core::fields_json(r, wire_fields);
}

// The separator starts as the opening brace and becomes a comma after the first field, giving
// {"operationId":"a","revision":0 and so on. Keys are written without escaping, so the names in
// the field list must stay free of quotes, backslashes and control characters.
void append_save_as_operation_json(const SaveAsOperationRecord& r, std::string& out) {
  char separator = '{';
  wire_fields(r, [&](std::string_view key, const auto& value) {
    out.push_back(separator);
    separator = ',';
    out.push_back('"');
    out.append(key);
    out.append("\":");
    append_value(value, out);
  });
  out.push_back('}');
}

// Binds the same list the writers walk, so its order also fixes the positional form; moving an
// entry changes what callers that send values by position must supply.
std::expected<SaveAsOperationRecord, std::string> save_as_operation_from_json(const nlohmann::json& value) {
  return decode_input<SaveAsOperationRecord>(value, "SaveAsOperationRecord", [](SaveAsOperationRecord& r) {
    return core::bound_fields<SaveAsFieldBind>(r, operation_fields);
  });
}

}  // namespace db::save_as

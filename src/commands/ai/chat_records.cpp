/*
 * Reads provider replies and error texts into plain structs through a JsonPull cursor. Each public
 * reader of text passes a record callback to read_whole, which owns the cursor and demands that
 * the text ends with the value. read_record matches the input against a static Shape and calls
 * back with a field index, so a keys array and the callback beside it must keep the same order.
 * The first error travels up through every level as text. deserialize_chat_response_format_type
 * stands apart: it checks an already parsed value and uses no cursor.
 */
#include "commands/ai/chat_records.h"

#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "core/json_pull.h"

namespace ai {
namespace {

using core::JsonPull;
using Done = std::expected<void, std::string>;

// The fixed description of a record that read_record works from. A key's position in `keys` is the
// index given to the field callback and also its bit in the 32-bit masks, so a shape can hold at
// most 32 keys. The views own nothing; the shapes here are static constexpr over literals and
// static arrays, so they stay valid.
struct Shape {
  std::string_view name;        // "struct ChatUsage"
  std::string_view array_text;  // "struct ChatUsage with 3 elements"
  std::span<const std::string_view> keys;
  std::uint32_t required = 0;  // bit i: key i must appear in the object form
};

// One record in object or array form; `field(i)` reads the value of field i.
template <class Field>
Done read_record(JsonPull& in, const Shape& shape, Field&& field) {
  // The first token picks the form: an array is read by position, an object by key, and anything
  // else fails with the record's name as the expected type.
  const JsonPull::Kind kind = in.peek();
  if (kind == JsonPull::Kind::array) {
    if (auto r = in.begin_array(); !r) return r;
    // In the array form each key needs an element, and `required` plays no part: an optional field
    // must be given as null. For ChatUsage, [1,2] runs out at i = 2 and fails with "invalid length
    // 2, expected struct ChatUsage with 3 elements".
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        return std::unexpected("invalid length " + std::to_string(i) + ", expected " + std::string(shape.array_text));
      }
      if (auto r = field(i); !r) return r;
    }
    // Surplus elements are read to the end so that the error can give the real total: [1,2,3,4,5]
    // for three keys counts up to 5 and reports "invalid length 5". A surplus element that cannot
    // be skipped fails with its own error first.
    std::size_t count = shape.keys.size();
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto r = in.skip_value(); !r) return r;
      ++count;
    }
    if (count > shape.keys.size()) {
      return std::unexpected("invalid length " + std::to_string(count) + ", expected fewer elements in array");
    }
    return {};
  }
  if (kind != JsonPull::Kind::object) return std::unexpected(in.invalid_type(shape.name));
  if (auto r = in.begin_object(); !r) return r;
  std::uint32_t seen = 0;
  while (true) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < shape.keys.size() && shape.keys[i] != **key) ++i;
    // An unknown key's value must still be consumed, or the cursor would not stand at the next
    // key. Unknown keys get no bit in `seen`, so repeating one is not an error.
    if (i == shape.keys.size()) {
      if (auto r = in.skip_value(); !r) return r;
      continue;
    }
    // Tested before the value is read, so a repeated key fails even when both values are null.
    if (seen & (1u << i)) return std::unexpected("duplicate field `" + **key + "`");
    seen |= 1u << i;
    if (auto r = field(i); !r) return r;
  }
  // This can only be judged once the object has ended, since keys may come in any order. A key
  // present with null counts as seen here; whether null is acceptable is up to the field's reader.
  // With several missing, the first in `keys` order is named.
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    if ((shape.required & (1u << i)) && !(seen & (1u << i))) {
      return std::unexpected("missing field `" + std::string(shape.keys[i]) + "`");
    }
  }
  return {};
}

// Optional fields: null is none; any other value is read as the field's type.
template <class T, class Read>
Done optional_field(JsonPull& in, std::optional<T>& out, Read&& read) {
  // The null has to be consumed as well as noticed. A missing key never gets here and leaves the
  // optional at its empty default, so in object form null and absent end up the same.
  if (in.peek() == JsonPull::Kind::null) {
    out.reset();
    return in.null();
  }
  // Read into a local first, so `out` changes only when the whole value was good.
  T value{};
  if (auto r = read(value); !r) return r;
  out = std::move(value);
  return {};
}

Done text_value(JsonPull& in, std::string& out) {
  if (in.peek() != JsonPull::Kind::string) return std::unexpected(in.invalid_type("a string"));
  auto s = in.string();
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

Done optional_text(JsonPull& in, std::optional<std::string>& out) {
  return optional_field(in, out, [&](std::string& v) { return text_value(in, v); });
}

// `max` bounds the value and `type_name` words the errors, both for a wrong kind of token and for
// a number the conversion refuses. Callers must pass a pair that belongs together, such as 65535
// with "u16".
Done unsigned_value(JsonPull& in, std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
  if (in.peek() != JsonPull::Kind::number) return std::unexpected(in.invalid_type(type_name));
  auto n = in.number();
  if (!n) return std::unexpected(n.error());
  auto v = core::json_unsigned(*n, max, type_name);
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Done optional_u64(JsonPull& in, std::optional<std::uint64_t>& out) {
  return optional_field(in, out, [&](std::uint64_t& v) {
    return unsigned_value(in, v, std::numeric_limits<std::uint64_t>::max(), "u64");
  });
}

// A list field: a JSON array (null included in what fails) of records.
template <class T, class ReadElement>
Done list_field(JsonPull& in, std::vector<T>& out, ReadElement&& read_element) {
  // Null is refused here, unlike in optional_field: a stream chunk may leave out "choices", but
  // "choices": null fails the read.
  if (in.peek() != JsonPull::Kind::array) return std::unexpected(in.invalid_type("a sequence"));
  if (auto r = in.begin_array(); !r) return r;
  while (true) {
    auto more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // A fresh element each time round, so a field missing from one record cannot keep the value of
    // the record before it.
    T element{};
    if (auto r = read_element(element); !r) return r;
    out.push_back(std::move(element));
  }
}

// read_usage maps index 0, 1 and 2 to these names by position; reordering them without changing it
// would swap the counts silently.
constexpr std::string_view usage_keys[] = {"prompt_tokens", "completion_tokens", "total_tokens"};
constexpr std::string_view content_keys[] = {"content"};

Done read_usage(JsonPull& in, ChatTokenUsage& usage, const Shape& shape) {
  return read_record(in, shape, [&](std::size_t i) {
    return optional_u64(in, i == 0 ? usage.prompt_tokens : i == 1 ? usage.completion_tokens : usage.total_tokens);
  });
}

// The index is ignored because both shapes passed in have the single key "content".
Done read_content(JsonPull& in, ChatMessageContent& message, const Shape& shape) {
  return read_record(in, shape, [&](std::size_t) { return optional_text(in, message.content); });
}

// Fills the same struct as read_stream_usage; the separate shapes exist because the record name
// appears in the error texts.
Done read_chat_usage(JsonPull& in, ChatUsage& usage) {
  static constexpr Shape shape{"struct ChatUsage", "struct ChatUsage with 3 elements", usage_keys};
  return read_usage(in, usage, shape);
}

Done read_stream_usage(JsonPull& in, ChatCompletionsStreamUsage& usage) {
  static constexpr Shape shape{"struct ChatCompletionsStreamUsage", "struct ChatCompletionsStreamUsage with 3 elements",
                               usage_keys};
  return read_usage(in, usage, shape);
}

// A choice whose message is null or absent still succeeds and still takes its place in the list,
// so whoever reads choices must check `message` before using it.
Done read_choice(JsonPull& in, ChatChoice& choice) {
  static constexpr std::string_view keys[] = {"message"};
  static constexpr Shape shape{"struct ChatChoice", "struct ChatChoice with 1 element", keys};
  static constexpr Shape message_shape{"struct ChatAssistantMessage", "struct ChatAssistantMessage with 1 element",
                                       content_keys};
  return read_record(in, shape, [&](std::size_t) {
    return optional_field(in, choice.message,
                          [&](ChatAssistantMessage& message) { return read_content(in, message, message_shape); });
  });
}

Done read_stream_choice(JsonPull& in, ChatCompletionsStreamChoice& choice) {
  static constexpr std::string_view keys[] = {"delta", "finish_reason", "usage"};
  static constexpr Shape shape{"struct ChatCompletionsStreamChoice",
                               "struct ChatCompletionsStreamChoice with 3 elements", keys};
  static constexpr Shape delta_shape{"struct ChatCompletionsStreamDelta",
                                     "struct ChatCompletionsStreamDelta with 1 element", content_keys};
  // The explicit Done return type lets the branches share one type; the index follows `keys`: 0
  // delta, 1 finish_reason, 2 usage.
  return read_record(in, shape, [&](std::size_t i) -> Done {
    if (i == 0) {
      return optional_field(in, choice.delta,
                            [&](ChatCompletionsStreamDelta& delta) { return read_content(in, delta, delta_shape); });
    }
    if (i == 1) return optional_text(in, choice.finish_reason);
    return optional_field(in, choice.usage, [&](ChatCompletionsStreamUsage& u) { return read_stream_usage(in, u); });
  });
}

// Reads exactly one record from the whole text: blank text or anything after it fails.
template <class T, class Read>
std::expected<T, std::string> read_whole(std::string_view text, Read&& read) {
  JsonPull in(text);
  T record{};
  if (auto r = read(in, record); !r) return std::unexpected(r.error());
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return record;
}

}  // namespace

std::expected<ChatCompletionsResponse, std::string> read_chat_completions_response(std::string_view body) {
  // The mask 0b01 sets bit 0 only, so "choices" must appear while "usage" may be left out.
  // {"choices":[]} is accepted and gives an empty list.
  static constexpr std::string_view keys[] = {"choices", "usage"};
  static constexpr Shape shape{"struct ChatCompletionsResponse", "struct ChatCompletionsResponse with 2 elements", keys,
                               0b01};
  return read_whole<ChatCompletionsResponse>(body, [](JsonPull& in, ChatCompletionsResponse& response) {
    return read_record(in, shape, [&](std::size_t i) -> Done {
      if (i == 0) return list_field(in, response.choices, [&](ChatChoice& c) { return read_choice(in, c); });
      return optional_field(in, response.usage, [&](ChatUsage& u) { return read_chat_usage(in, u); });
    });
  });
}

std::expected<ChatCompletionsStreamChunk, std::string> read_chat_completions_stream_chunk(std::string_view data) {
  static constexpr std::string_view keys[] = {"model", "choices", "usage"};
  // No mask is given, so no key is required: {} reads as a chunk with no model, no choices and no
  // usage.
  static constexpr Shape shape{"struct ChatCompletionsStreamChunk", "struct ChatCompletionsStreamChunk with 3 elements",
                               keys};
  return read_whole<ChatCompletionsStreamChunk>(data, [](JsonPull& in, ChatCompletionsStreamChunk& chunk) {
    return read_record(in, shape, [&](std::size_t i) -> Done {
      if (i == 0) return optional_text(in, chunk.model);
      if (i == 1) {
        return list_field(in, chunk.choices, [&](ChatCompletionsStreamChoice& c) { return read_stream_choice(in, c); });
      }
      return optional_field(in, chunk.usage, [&](ChatCompletionsStreamUsage& u) { return read_stream_usage(in, u); });
    });
  });
}

std::expected<SafeAIError, std::string> read_safe_ai_error(std::string_view text) {
  static constexpr std::string_view keys[] = {"code", "message", "retryable", "status"};
  // Bits 0 to 2 make code, message and retryable required; status, bit 3, may be missing in the
  // object form.
  static constexpr Shape shape{"struct SafeAIError", "struct SafeAIError with 4 elements", keys, 0b0111};
  return read_whole<SafeAIError>(text, [](JsonPull& in, SafeAIError& error) {
    return read_record(in, shape, [&](std::size_t i) -> Done {
      if (i == 0) return text_value(in, error.code);
      if (i == 1) return text_value(in, error.message);
      if (i == 2) {
        if (in.peek() != JsonPull::Kind::boolean) return std::unexpected(in.invalid_type("a boolean"));
        auto b = in.boolean();
        if (!b) return std::unexpected(b.error());
        error.retryable = *b;
        return {};
      }
      // Read as 64 bits and narrowed afterwards; the limit of 65535 keeps the cast from losing
      // anything. After null or a failed read `status` is empty, so error.status is left alone and
      // `r` carries the outcome.
      std::optional<std::uint64_t> status;
      auto r = optional_field(in, status, [&](std::uint64_t& v) { return unsigned_value(in, v, 65535, "u16"); });
      if (status) error.status = static_cast<std::uint16_t>(*status);
      return r;
    });
  });
}

// Accepts the object form and the one-element array form, then hands the inner value to read_type.
// It is stricter than read_record: an unknown key is an error here instead of being skipped.
std::expected<ChatResponseFormat, std::string> deserialize_chat_response_format_type(const nlohmann::json& value) {
  auto read_type = [](const nlohmann::json& type) -> std::expected<ChatResponseFormat, std::string> {
    if (type.is_string()) {
      const auto& text = type.get_ref<const std::string&>();
      if (text == "json_object") return ChatResponseFormat{};
      return std::unexpected("unknown variant `" + text + "`, expected `json_object`");
    }
    // The map form of a unit variant: {"json_object": null}.
    if (type.is_object() && type.size() == 1 && type.contains("json_object") && type["json_object"].is_null()) {
      return ChatResponseFormat{};
    }
    return std::unexpected(std::string("invalid type: ") + type.type_name() + ", expected enum ChatResponseFormatType");
  };
  if (value.is_object()) {
    // Unknown keys are looked for before the missing one, so {"kind":1} reports the unknown field
    // `kind` and not the missing `type`.
    for (const auto& [key, member] : value.items()) {
      if (key != "type") return std::unexpected("unknown field `" + key + "`, expected `type`");
    }
    if (!value.contains("type")) return std::unexpected(std::string("missing field `type`"));
    return read_type(value["type"]);
  }
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("invalid length 0, expected struct ChatResponseFormat with 1 element"));
    if (value.size() > 1) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return read_type(value[0]);
  }
  return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct ChatResponseFormat");
}

}  // namespace ai

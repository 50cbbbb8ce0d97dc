/*
 * Turns database and input failures into AiError values, moves JSON in and out of text columns,
 * compares JSON values and runs SQL through a per-session statement cache. The encoders report
 * invalid input and the decoder a failed read, so the code tells in which direction a JSON value
 * failed. Statements come from Session::prepare, which rewinds a cached one before handing it out;
 * execute_cached and next_conversation_sequence also reset theirs after a successful run, so that
 * no finished read stays open.
 */
#include "db/ai/foundation.h"

#include <sqlite3.h>

#include "core/json.h"
#include "core/text.h"

namespace db::ai {

AiError ai_durable_error(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}
// This and the next three mappers carry over the database message alone, as AiError has no place
// for the DbError code.
AiError ai_durable_read_error(const DbError& e) { return ai_durable_error("AI_DURABLE_READ_FAILED", e.message); }
AiError ai_durable_write_error(const DbError& e) { return ai_durable_error("AI_DURABLE_WRITE_FAILED", e.message); }
AiError ai_pre_provider_write_error(const DbError& e) {
  return ai_durable_error("AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED", e.message);
}
AiError ai_post_provider_write_error(const DbError& e) {
  return ai_durable_error("AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED", e.message);
}

AiResult<void> validate_ai_text_field(std::string_view value, std::string_view field, std::size_t limit) {
  // With a limit of 5, five letters and a trailing space count as six and are refused, while five
  // spaces pass the count and fail as blank.
  if (core::scalar_count(value) <= limit && !core::trim_white_space(value).empty()) return {};
  return std::unexpected(ai_durable_error(
      "AI_DURABLE_INPUT_INVALID", std::string(field) + " must contain 1..=" + std::to_string(limit) + " characters"));
}

AiResult<void> validate_ai_text_fields(
    std::initializer_list<std::tuple<const std::string*, std::string_view, std::size_t>> texts) {
  for (const auto& [value, field, limit] : texts)
    if (auto r = validate_ai_text_field(*value, field, limit); !r) return r;
  return {};
}

AiResult<std::vector<nlohmann::json>> require_bounded_json_array(const nlohmann::json& value, std::string_view field,
                                                                  std::size_t limit) {
  if (!value.is_array())
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_INVALID", std::string(field) + " must be a JSON array"));
  if (value.empty() || value.size() > limit)
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_INVALID",
                                            std::string(field) + " must contain 1..=" + std::to_string(limit) +
                                                " entries without truncation"));
  return value.get<std::vector<nlohmann::json>>();
}

AiResult<std::string> encode_ai_json_field(const nlohmann::json& value, std::string_view field) {
  std::string text;
  try {
    // nlohmann::json keeps object members in byte order of their keys; strict UTF-8 handling
    // refuses what could not be read back as the same text.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(ai_durable_error("AI_DURABLE_INPUT_INVALID", std::string(field) + " is not serializable"));
  }
  // The limit counts encoded bytes, quotes and escapes included: a string of 65,535 two-byte
  // characters takes 131,070 + 2 bytes and just fits, one more character does not.
  if (text.size() > json_column_limit_bytes)
    return std::unexpected(
        ai_durable_error("AI_DURABLE_INPUT_INVALID", std::string(field) + " exceeds the safe trace limit"));
  return text;
}

AiResult<std::optional<std::string>> encode_budget_summary(const std::optional<nlohmann::json>& value) {
  // A JSON null counts as absent too; otherwise it would be encoded as the four-letter text null.
  if (!value || value->is_null()) return std::optional<std::string>();
  auto text = encode_ai_json_field(*value, "budgetSummary");
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

AiResult<nlohmann::json> decode_ai_json_column(std::string_view text, std::string_view label) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(ai_durable_error("AI_DURABLE_READ_FAILED", "invalid " + std::string(label) + " JSON"));
  return std::move(*parsed);
}

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  auto integer = [](const nlohmann::json& v) { return v.is_number_integer(); };
  if (integer(a) && integer(b)) {
    // Signed and unsigned storage of one integer are the same value.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const nlohmann::json& u = a.is_number_unsigned() ? a : b;
      const nlohmann::json& s = a.is_number_unsigned() ? b : a;
      // The sign test must come before the cast: -1 cast to 64 unsigned bits is
      // 18446744073709551615 and would equal that unsigned value.
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  // At most one side is an integer here. The library's own == converts between number kinds and
  // would accept 1 == 1.0, so differing types are refused first.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      if (a.size() != b.size()) return false;
      // Keys are unique within an object, so equal sizes plus finding each key of a in b prove
      // that the key sets match.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(*it, *other)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_values_equal(a[i], b[i])) return false;
      return true;
    }
    default: return a == b;
  }
}

std::expected<Statement*, DbError> Session::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = conn_->prepare(sql);
    if (!st) return std::unexpected(st.error());
    // Map nodes do not move on insertion, so pointers handed out earlier stay valid as the cache
    // grows.
    it = cache_.emplace(std::string(sql), std::move(*st)).first;
  } else {
    // One text has one statement: preparing it again rewinds the one a caller may still be
    // stepping through, so reads of the same text must not be nested.
    it->second.reset();
  }
  return &it->second;
}

void Session::reset_statements() {
  for (auto& [sql, statement] : cache_) statement.reset();
}

std::expected<std::int64_t, DbError> execute_cached(Session& s, std::string_view sql, const std::vector<Value>& params) {
  auto st = s.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = (*st)->bind_all(params); !r) return std::unexpected(r.error());
  while (true) {
    auto row = (*st)->step();
    if (!row) {
      (*st)->reset();
      return std::unexpected(row.error());
    }
    // Rows are stepped over unread; only running to the end matters here.
    if (!*row) break;
  }
  (*st)->reset();
  // SQLite reports the count of the last completed INSERT, UPDATE or DELETE, so the result means
  // something only for such statements.
  return static_cast<std::int64_t>(sqlite3_changes64(s.connection().handle()));
}

AiResult<std::int64_t> next_conversation_sequence(Session& s, SequenceTable table, std::string_view conversation_id) {
  // Only these two compiled-in names ever reach the statement text.
  std::string_view sql = table == SequenceTable::messages
                             ? "SELECT COALESCE(MAX(sequence),0)+1 FROM ai_messages WHERE conversation_id=?1"
                             : "SELECT COALESCE(MAX(sequence),0)+1 FROM ai_call_attempts WHERE conversation_id=?1";
  auto st = s.prepare(sql);
  if (!st) return std::unexpected(ai_durable_write_error(st.error()));
  if (auto r = (*st)->bind(1, std::string(conversation_id)); !r) return std::unexpected(ai_durable_write_error(r.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(ai_durable_write_error(row.error()));
  // MAX without GROUP BY yields a row even for an unknown conversation, where COALESCE turns NULL
  // into 0 and the result is 1; this branch is a guard. Gaps are not filled: 1, 2, 5 gives 6.
  if (!*row) return std::unexpected(ai_durable_write_error(DbError{SQLITE_DONE, std::string(query_returned_no_rows)}));
  // Read before the reset, which discards the current row.
  std::int64_t next = (*st)->column_int(0);
  (*st)->reset();
  return next;
}

}  // namespace db::ai

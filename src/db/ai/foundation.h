// The durable AI store's shared kit: its one error text, input text checks, the JSON column
// codec, JSON value equality and per-conversation sequence numbers.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <initializer_list>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace db::ai {

// "code={code} message={message}": the failure of every durable AI command (except an
// open_database failure, which commands pass on unchanged).
struct AiError {
  std::string code;
  std::string message;
  std::string wire() const { return "code=" + code + " message=" + message; }
};
template <class T>
using AiResult = std::expected<T, AiError>;

AiError ai_durable_error(std::string_view code, std::string_view message);
AiError ai_durable_read_error(const DbError& e);         // AI_DURABLE_READ_FAILED
AiError ai_durable_write_error(const DbError& e);        // AI_DURABLE_WRITE_FAILED
AiError ai_pre_provider_write_error(const DbError& e);   // AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED
AiError ai_post_provider_write_error(const DbError& e);  // AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED

// Refuses a text whose untrimmed scalar count exceeds `limit` or that is blank after a
// White_Space trim: AI_DURABLE_INPUT_INVALID "{field} must contain 1..={limit} characters".
// The value itself is never changed.
AiResult<void> validate_ai_text_field(std::string_view value, std::string_view field, std::size_t limit);

// validate_ai_text_field over {value, field, limit} entries in order; the first failure wins.
AiResult<void> validate_ai_text_fields(
    std::initializer_list<std::tuple<const std::string*, std::string_view, std::size_t>> texts);

// The entries of a JSON array of 1..=limit entries, else AI_CONTEXT_REQUEST_INVALID.
AiResult<std::vector<nlohmann::json>> require_bounded_json_array(const nlohmann::json& value, std::string_view field,
                                                                  std::size_t limit);

inline constexpr std::size_t json_column_limit_bytes = 131072;
// Compact JSON, object members in ascending byte order of their keys, raw UTF-8, at most
// 131,072 bytes; else AI_DURABLE_INPUT_INVALID.
AiResult<std::string> encode_ai_json_field(const nlohmann::json& value, std::string_view field);
// Absent stays absent; present goes through encode_ai_json_field as "budgetSummary".
AiResult<std::optional<std::string>> encode_budget_summary(const std::optional<nlohmann::json>& value);
// Any JSON value; else AI_DURABLE_READ_FAILED "invalid {label} JSON".
AiResult<nlohmann::json> decode_ai_json_column(std::string_view text, std::string_view label);

// Equality of JSON values as the store compares facts: objects by keys and values whatever the
// member order, arrays element by element, and an integer never equals a fraction (1 != 1.0).
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// A command's connection together with the statements it prepared, so that repeated reads on
// one connection prepare each text once. Not thread-safe; lives no longer than the connection.
class Session {
 public:
  explicit Session(Connection& conn) : conn_(&conn) {}
  Connection& connection() { return *conn_; }
  // The cached statement for `sql`, reset with no bindings; owned by the session.
  std::expected<Statement*, DbError> prepare(std::string_view sql);
  // Resets every statement of the session: a statement left on a row keeps the connection's read
  // lock, and with it every writer of the database waiting.
  void reset_statements();

 private:
  Connection* conn_;
  std::map<std::string, Statement, std::less<>> cache_;
};

// Runs a cached statement with the values bound to ?1..?n to completion; the changed rows.
std::expected<std::int64_t, DbError> execute_cached(Session& s, std::string_view sql, const std::vector<Value>& params);

// The tables that number their rows per conversation.
enum class SequenceTable { messages, call_attempts };
// One more than the conversation's highest sequence in the table, 1 when it has none; a
// database failure is AI_DURABLE_WRITE_FAILED. Call inside the writer's transaction.
AiResult<std::int64_t> next_conversation_sequence(Session& s, SequenceTable table, std::string_view conversation_id);

}  // namespace db::ai

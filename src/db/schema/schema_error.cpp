/*
 * Builds schema errors, with retryable fixed to false, and renders them as one line in which an
 * absent table reads table=none and the message comes last, unescaped.
 */
#include "db/schema/schema_error.h"

namespace db::schema {

std::string SchemaError::text() const {
  return "code=" + code + " stage=" + stage + " version=" + std::to_string(version) +
         " table=" + (table ? *table : std::string("none")) + " retryable=" + (retryable ? "true" : "false") +
         " message=" + message;
}

SchemaError new_schema_error(std::string code, std::string stage, std::uint64_t version,
                             std::optional<std::string> table, std::string message) {
  return SchemaError{std::move(message), std::move(code), std::move(stage), version, std::move(table), false};
}

}  // namespace db::schema

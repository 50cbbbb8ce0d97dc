// The error of every schema operation and its one-line text form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace db {
struct DbError;
}

namespace db::schema {

struct SchemaError {
  std::string message;
  std::string code;
  std::string stage;
  std::uint64_t version = 0;
  std::optional<std::string> table;
  bool retryable = false;

  // "code={} stage={} version={} table={} retryable={} message={}"
  std::string text() const;
};

SchemaError new_schema_error(std::string code, std::string stage, std::uint64_t version,
                             std::optional<std::string> table, std::string message);

}  // namespace db::schema

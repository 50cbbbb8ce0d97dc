// Read-only questions about the stored schema, and the two idempotent shape edits the migration
// steps are built on. Names are compiled-in identifiers; a name outside [a-z0-9_] is refused
// with an error instead of being written into statement text.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/schema/schema_error.h"

namespace db::schema {

struct TableColumn {
  std::string name;
  bool not_null = false;
};

// True when sqlite_master holds a table (or an index) of that name.
std::expected<bool, DbError> table_exists(Connection& conn, std::string_view table);
std::expected<bool, DbError> index_exists(Connection& conn, std::string_view index);
// True when the table has a column of exactly that name; an absent table gives false.
std::expected<bool, DbError> column_exists(Connection& conn, std::string_view table, std::string_view column);
// The table's columns in declaration order; an absent table gives an empty list.
std::expected<std::vector<TableColumn>, DbError> read_table_columns(Connection& conn, std::string_view table);
// Adds "{column} {declaration}" when the column is absent; an existing column is left as it is.
std::expected<void, DbError> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                                   std::string_view declaration);
// Drops an index of that name whose uniqueness or columns differ, then runs `create_sql`
// (a CREATE ... INDEX IF NOT EXISTS statement), so an index of the expected shape exists after.
std::expected<void, DbError> ensure_index(Connection& conn, std::string_view table, std::string_view index,
                                          const std::vector<std::string_view>& columns, bool unique,
                                          std::string_view create_sql);

// True when the table declares the column NOT NULL; absent column or table gives false.
std::expected<bool, DbError> column_is_not_null(Connection& conn, std::string_view table, std::string_view column);
// True when the table has the index with exactly that uniqueness and these columns in order.
std::expected<bool, DbError> index_matches(Connection& conn, std::string_view table, std::string_view index,
                                           const std::vector<std::string_view>& columns, bool unique);
// True when the table exists and its set of column names equals the expected set.
std::expected<bool, DbError> table_has_exact_columns(Connection& conn, std::string_view table,
                                                     const std::vector<std::string_view>& columns);

// Success when PRAGMA user_version reads 59; otherwise "DB_SCHEMA_VERSION_INVALID".
std::expected<void, SchemaError> verify_user_version(Connection& conn);
std::expected<std::int64_t, DbError> read_user_version(Connection& conn);
std::expected<void, DbError> set_user_version(Connection& conn, int version);

// True when the name is safe to write into statement text unquoted.
bool is_plain_identifier(std::string_view name);

}  // namespace db::schema

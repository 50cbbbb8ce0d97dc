// A table written down once as data: its columns, table constraints and indexes. The creating
// statements, the expected column sets and the copy lists of a rebuild all come from it, so
// they cannot drift apart.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace db::schema {

struct ColumnDef {
  std::string_view name;
  std::string_view declaration;
};

struct IndexDef {
  std::string_view name;
  std::string_view columns;  // as written inside the parentheses, e.g. "source_type, source_id"
  bool unique = false;
  std::string_view where = {};  // partial index condition, without "WHERE"
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<std::string_view> constraints;
  std::vector<IndexDef> indexes;

  std::vector<std::string_view> column_names() const;
};

enum class IfNotExists { yes, no };

// "CREATE TABLE [IF NOT EXISTS] {name} (\n  {column},\n  ...\n);\n"
std::string create_table_sql(const TableDef& table, IfNotExists mode);
// "CREATE [UNIQUE ]INDEX [IF NOT EXISTS] {name} ON {table}({columns})[ WHERE {where}];\n"
std::string create_index_sql(std::string_view table, const IndexDef& index, IfNotExists mode);
// Every index of the table, in order.
std::string create_indexes_sql(const TableDef& table, IfNotExists mode);
// "INSERT OR IGNORE INTO schema_migrations (version, name) VALUES ({version}, '{name}');\n"
std::string ledger_insert_sql(int version, std::string_view name);

}  // namespace db::schema

/*
 * Renders table and index descriptions into SQL text; the statements end in ";\n", so callers can
 * join the results into one batch without adding separators.
 */
#include "db/schema/table_def.h"

namespace db::schema {

// The views point at the text the column definitions refer to, not at copies, so that text must
// outlive the returned list.
std::vector<std::string_view> TableDef::column_names() const {
  std::vector<std::string_view> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

std::string create_table_sql(const TableDef& table, IfNotExists mode) {
  std::string sql = mode == IfNotExists::yes ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  sql.append(table.name).append(" (\n");
  bool first = true;
  // Columns and constraints share one comma list. The separator goes before a line, not after it,
  // so the last line gets no comma, with or without constraints.
  auto line = [&](std::string_view text) {
    if (!first) sql.append(",\n");
    first = false;
    sql.append("  ").append(text);
  };
  for (const auto& c : table.columns) line(std::string(c.name) + " " + std::string(c.declaration));
  for (auto constraint : table.constraints) line(constraint);
  sql.append("\n);\n");
  return sql;
}

std::string create_index_sql(std::string_view table, const IndexDef& index, IfNotExists mode) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  if (mode == IfNotExists::yes) sql.append("IF NOT EXISTS ");
  sql.append(index.name).append(" ON ").append(table).append("(").append(index.columns).append(")");
  // An empty condition means an index over the whole table.
  if (!index.where.empty()) sql.append(" WHERE ").append(index.where);
  sql.append(";\n");
  return sql;
}

std::string create_indexes_sql(const TableDef& table, IfNotExists mode) {
  std::string sql;
  for (const auto& index : table.indexes) sql += create_index_sql(table.name, index, mode);
  return sql;
}

std::string ledger_insert_sql(int version, std::string_view name) {
  return "INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (" + std::to_string(version) + ", '" +
         std::string(name) + "');\n";
}

}  // namespace db::schema

// Rebuilding a table to a new definition without losing its rows.
#pragma once
#include <expected>
#include <string_view>

#include "db/database.h"
#include "db/schema/table_def.h"

namespace db::schema {

// Replaces the stored table `table.name` by `table`, keeping every row: the columns both forms
// share are copied, the others take their defaults. Rows wait in a temporary table while the
// table is dropped and created anew under its own name, so other tables' foreign keys keep
// naming it and the stored statement reads as written. Afterwards runs `after_sql` (the table's
// indexes and triggers, which the drop removed).
//
// With foreign keys on, the drop would cascade into or be refused by rows of other tables that
// refer to this one; the rebuild is then refused before anything changes, and must run with
// foreign keys off (set outside the transaction). Runs inside the caller's transaction.
std::expected<void, DbError> rebuild_keeping_rows(Connection& conn, const TableDef& table, std::string_view after_sql);

}  // namespace db::schema

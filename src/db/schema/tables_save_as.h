// The statements of the save-as tables, shared by the migrations that create them and the ones
// that rebuild older shapes of them.
#pragma once
#include <string>
#include <string_view>

namespace db::schema::save_as_tables {

inline constexpr std::string_view operations = "manuscript_save_as_operations";
inline constexpr std::string_view receipts = "save_as_reconciliation_action_receipts";
inline constexpr std::string_view audit_events = "save_as_reconciliation_audit_events";
inline constexpr std::string_view custody = "manuscript_save_as_candidate_custody";
inline constexpr std::string_view finalizations = "manuscript_save_as_finalizations";

// The 45 operation columns, the 28 custody columns, in table order, joined by ", ".
std::string operation_columns();
std::string custody_columns();

// CREATE TABLE of the current shape under `name` (IF NOT EXISTS when asked).
std::string operations_table_sql(std::string_view name, bool if_not_exists);
std::string custody_table_sql(std::string_view name, bool if_not_exists);

// The whole batches: table, indexes and ledger rows (42 and 49; 46; 47 and 48).
std::string operations_batch();
std::string custody_batch();
std::string finalization_batch();

}  // namespace db::schema::save_as_tables

// Receipts and audit events of D2 reconciliation: the action writer (receipt plus its event),
// the replay probe, the reader of the containment actor and the system event writer. All run
// on the caller's connection inside its open transaction and neither commit nor roll back;
// errors are the database's, which every caller turns into its own rejection.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace db::save_as {

// True when a receipt (operation, action type, action id) exists.
std::expected<bool, DbError> save_as_reconciliation_receipt_exists(Connection& conn, std::string_view operation_id,
                                                                   std::string_view action_type,
                                                                   std::string_view action_id);

// The actor process generation of the newest containment receipt; nullopt when there is none.
std::expected<std::optional<std::string>, DbError> read_containment_actor_generation(Connection& conn,
                                                                                     std::string_view operation_id);

}  // namespace db::save_as

// Literature manuscripts never live on the 'primary' channel. The start-up schema check refuses a
// database holding such a file reference or binding, so the generic writes refuse to store one.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::records {

enum class ChannelRuleTarget {
  any_row,     // the upsert: the stored row of that id whatever its state, else a new row
  active_row,  // the update: only the row the update can change
};

// Checks the row of `table` (file_refs or manuscript_bindings; others pass) as it will be stored
// once `members` are written over the row of id `id`. Refuses with
// "MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary"; a failed read gives
// `read_error_prefix` followed by the database message. `expected_updated_at`, when given,
// narrows the active row to the one a compare-and-set update would change.
std::expected<void, std::string> require_literature_channel(Connection& conn, std::string_view table, const Value& id,
                                                            const nlohmann::json& members, ChannelRuleTarget target,
                                                            const std::optional<std::string>& expected_updated_at,
                                                            std::string_view read_error_prefix);

}  // namespace db::records

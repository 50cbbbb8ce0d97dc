/*
 * Works out the owner type, file role and channel a row would have after a write, and refuses the
 * write if they break the rule. The values start as defaults, are replaced by the stored row if
 * one is found, and are then overlaid with the incoming members. It only reads, so the caller has
 * to run it before its own write and in the same transaction for the verdict to hold.
 */
#include "db/records/channel_rule.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace db::records {

std::expected<void, std::string> require_literature_channel(Connection& conn, std::string_view table, const Value& id,
                                                            const nlohmann::json& members, ChannelRuleTarget target,
                                                            const std::optional<std::string>& expected_updated_at,
                                                            std::string_view read_error_prefix) {
  const bool file_refs = table == "file_refs";
  if (!file_refs && table != "manuscript_bindings") return {};

  // A new row starts from the column defaults.
  std::optional<std::string> owner_type;
  std::optional<std::string> file_role = "attachment";
  std::optional<std::string> channel = "primary";

  // Bindings select NULL in place of file_role, so both queries give the same three columns to the
  // reads below.
  std::string sql = file_refs ? "SELECT owner_type, file_role, manuscript_channel FROM file_refs WHERE id = ?1"
                              : "SELECT owner_type, NULL, manuscript_channel FROM manuscript_bindings WHERE id = ?1";
  if (target == ChannelRuleTarget::active_row) sql += " AND deleted_at IS NULL";
  if (expected_updated_at) sql += " AND updated_at = ?2";
  auto fail = [&](const DbError& e) { return std::unexpected(std::string(read_error_prefix) + e.message); };
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, id); !r) return fail(r.error());
  if (expected_updated_at) {
    if (auto r = stmt->bind(2, *expected_updated_at); !r) return fail(r.error());
  }
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (*row) {
    // A stored NULL replaces the default as well.
    owner_type = stmt->column_opt_text(0);
    file_role = stmt->column_opt_text(1);
    channel = stmt->column_opt_text(2);
  } else if (target == ChannelRuleTarget::active_row) {
    return {};  // the update changes no row
  }

  // An absent key keeps the current value, while null or a non-string clears it. A patch with only
  // manuscript_channel "primary" is thus judged against the stored owner_type.
  auto overlay = [&](const char* key, std::optional<std::string>& field) {
    auto it = members.find(key);
    if (it == members.end()) return;
    field = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  overlay("owner_type", owner_type);
  overlay("file_role", file_role);
  overlay("manuscript_channel", channel);

  // A binding is refused on these two values alone. A file reference must also have the role
  // "manuscript", so a literature attachment on primary passes.
  const bool literature_on_primary = owner_type == "literature" && channel == "primary";
  if (literature_on_primary && (!file_refs || file_role == "manuscript"))
    return std::unexpected(std::string("MANUSCRIPT_BINDING_CHANNEL_INVALID: literature/primary"));
  return {};
}

}  // namespace db::records

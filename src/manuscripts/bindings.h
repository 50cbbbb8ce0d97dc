// File references and manuscript bindings: the shared reads other subsystems call on their own
// connections. Errors are the full wire texts ("MANUSCRIPT_BINDING_...: detail").
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace db {
class Connection;
}

namespace manuscripts {

struct ManuscriptBindingRecord {
  std::string id, owner_type, owner_id, manuscript_channel;
  std::optional<std::string> default_folder_file_ref_id, default_manuscript_file_ref_id, current_file_ref_id;
  std::int64_t schema_version = 0;
  std::string created_at, updated_at;
  std::optional<std::string> deleted_at;
  nlohmann::ordered_json to_json() const;
};

struct ManuscriptBindingFileRef {
  std::string id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode;
  std::optional<std::string> deleted_at;
  nlohmann::ordered_json to_json() const;
};

// "literature" takes literature_outline and dedicated_notes; the other eight owner types take
// primary. Errors: "MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: {owner}",
// "MANUSCRIPT_BINDING_CHANNEL_INVALID: {owner}/{channel}".
std::expected<void, std::string> validate_binding_owner_and_channel(std::string_view owner_type,
                                                                    std::string_view channel);
// The binding of the triple (soft-deleted rows included), or nullopt. Error:
// "MANUSCRIPT_BINDING_READ_FAILED: {e}".
std::expected<std::optional<ManuscriptBindingRecord>, std::string> read_manuscript_binding_row(
    db::Connection& conn, std::string_view owner_type, std::string_view owner_id, std::string_view channel);
// Validation first (the database is not touched on failure), then the read.
std::expected<std::optional<ManuscriptBindingRecord>, std::string> read_validated_manuscript_binding(
    db::Connection& conn, std::string_view owner_type, std::string_view owner_id, std::string_view channel);
// Error: "MANUSCRIPT_BINDING_FILE_REF_READ_FAILED: {e}".
std::expected<std::optional<ManuscriptBindingFileRef>, std::string> read_binding_file_ref(db::Connection& conn,
                                                                                        std::string_view file_ref_id);

}  // namespace manuscripts

// The metadata a permanent delete of a review may touch (its manuscript bindings and file
// references) and the shape rule every planned target must satisfy. Nothing here writes.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace shell {
class Shell;
}

namespace db::reviews {

struct MetadataInventoryRow {
  std::string id;
  std::int64_t revision = 0;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::optional<std::string> deleted_at;
  std::optional<std::string> permanent_delete_status;  // always absent for a binding

  nlohmann::ordered_json to_json() const;
};

struct ReviewMetadataInventory {
  std::string review_id;
  std::vector<MetadataInventoryRow> bindings;
  std::vector<MetadataInventoryRow> file_refs;

  nlohmann::ordered_json to_json() const;
};

// One planned target as a plan carries it; its kind is the list it stands in.
struct PermanentDeleteTarget {
  std::string target_id;
  std::string expected_revision;
  std::optional<std::string> owner_type;
  std::optional<std::string> owner_id;
  std::optional<std::string> manuscript_channel;
  std::string disposition;
  std::string reason;

  bool operator==(const PermanentDeleteTarget&) const = default;
};

// Both lists by id bytes, soft-deleted and terminal rows included. Runs on the caller's
// transaction, if any, so inside one the two lists see one state.
std::expected<ReviewMetadataInventory, std::string> read_review_metadata_inventory(Connection& conn,
                                                                                   std::string_view review_id);

// Opens its own connection and reads without a transaction; a blank id opens nothing.
std::expected<ReviewMetadataInventory, std::string> read_review_permanent_delete_metadata_inventory(
    const shell::Shell& shell, std::string_view review_id);

// Ties the kind ("binding", "file_ref", "entity_link", "change_log") to disposition and owner.
std::expected<void, std::string> validate_permanent_delete_target(const PermanentDeleteTarget& target,
                                                                  std::string_view kind, std::string_view review_id);

}  // namespace db::reviews

/*
 * Reads the bindings and file references a review owns, and checks the shape of single plan
 * targets. Both queries return the same seven columns, so one row mapper serves them, with a flag
 * telling file references from bindings. The reader on an open connection is the one prepare uses
 * inside its transaction; the shell variant opens a connection and delegates to it. The target
 * check touches no database and works on the strings it is given.
 */
#include "db/reviews/permanent_delete_inventory.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

// The seventh column is a constant NULL so that this list lines up with the file reference query
// and map_row can read both. The id order matters too: prepare compares these rows with the plan
// position by position.
constexpr std::string_view bindings_sql =
    "SELECT id,revision,owner_type,owner_id,manuscript_channel,deleted_at,NULL FROM manuscript_bindings "
    "WHERE owner_type='review' AND owner_id=?1 ORDER BY id ASC";
constexpr std::string_view file_refs_sql =
    "SELECT id,revision,owner_type,owner_id,manuscript_channel,deleted_at,permanent_delete_status FROM file_refs "
    "WHERE owner_type='review' AND owner_id=?1 ORDER BY id ASC";

// The texts must also be valid UTF-8: they go out as JSON. Only a file reference has a status.
std::expected<MetadataInventoryRow, std::string> map_row(const Statement& s, bool file_ref) {
  MetadataInventoryRow row;
  std::optional<std::string> status;  // the bindings' query selects NULL here
  // The arguments carry no column names, so their order has to follow the SELECT lists; a column
  // added to one query must be added to the other and here.
  if (auto failed = read_columns(s, Utf8Text{row.id}, row.revision, Utf8Text{row.owner_type}, Utf8Text{row.owner_id},
                                 Utf8Text{row.manuscript_channel}, row.deleted_at, status))
    return std::unexpected(*failed);
  if (file_ref) row.permanent_delete_status = std::move(status);
  return row;
}

std::expected<std::vector<MetadataInventoryRow>, std::string> query_metadata_inventory_rows(
    Connection& conn, std::string_view sql, std::string_view review_id, bool file_ref) {
  return collect_rows<MetadataInventoryRow>(
      conn, sql, review_id,
      {"metadata_inventory_prepare_failed", "metadata_inventory_query_failed", "metadata_inventory_readback_failed"},
      [file_ref](const Statement& s) { return map_row(s, file_ref); });
}

// An absent owner type compares unequal to "review", and owner_id is tested before it is
// dereferenced, so a target without an owner yields false.
bool owner_matches(const PermanentDeleteTarget& t, std::string_view review_id) {
  return t.owner_type == "review" && t.owner_id && *t.owner_id == review_id && t.manuscript_channel &&
         !t.manuscript_channel->empty();
}

// Absent means no value at all: an owner type present as an empty string fails this test.
bool owner_absent(const PermanentDeleteTarget& t) { return !t.owner_type && !t.owner_id && !t.manuscript_channel; }

}  // namespace

nlohmann::ordered_json MetadataInventoryRow::to_json() const {
  return {{"id", id}, {"revision", revision}, {"ownerType", owner_type}, {"ownerId", owner_id},
          {"manuscriptChannel", manuscript_channel}, {"deletedAt", core::ordered_json_or_null(deleted_at)},
          {"permanentDeleteStatus", core::ordered_json_or_null(permanent_delete_status)}};
}

nlohmann::ordered_json ReviewMetadataInventory::to_json() const {
  // Starting from array() makes an empty list come out as [] where a default-constructed value
  // would be null.
  auto list = [](const std::vector<MetadataInventoryRow>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : rows) out.push_back(r.to_json());
    return out;
  };
  return {{"reviewId", review_id}, {"bindings", list(bindings)}, {"fileRefs", list(file_refs)}};
}

std::expected<ReviewMetadataInventory, std::string> read_review_metadata_inventory(Connection& conn,
                                                                                   std::string_view review_id) {
  auto bindings = query_metadata_inventory_rows(conn, bindings_sql, review_id, false);
  if (!bindings) return std::unexpected(bindings.error());
  auto file_refs = query_metadata_inventory_rows(conn, file_refs_sql, review_id, true);
  if (!file_refs) return std::unexpected(file_refs.error());
  return ReviewMetadataInventory{std::string(review_id), std::move(*bindings), std::move(*file_refs)};
}

std::expected<ReviewMetadataInventory, std::string> read_review_permanent_delete_metadata_inventory(
    const shell::Shell& shell, std::string_view review_id) {
  // Trimming serves only this test; the query gets the id as passed, so surrounding spaces still
  // count in the lookup.
  if (core::trim_white_space(review_id).empty()) return std::unexpected(std::string("review_id_required"));
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  return read_review_metadata_inventory(*conn, review_id);
}

std::expected<void, std::string> validate_permanent_delete_target(const PermanentDeleteTarget& t,
                                                                  std::string_view kind, std::string_view review_id) {
  // These fields are needed whatever the kind, so they are tested first and have their own code. A
  // reason of spaces alone counts as empty.
  if (t.target_id.empty() || t.expected_revision.empty() || core::trim_white_space(t.reason).empty())
    return std::unexpected(std::string("impact_plan_target_invalid"));
  // Staying false unless a branch sets it means an unknown kind is refused as well. For example,
  // kind "binding" with disposition "PERMANENTLY_TERMINALIZE" fails even when its owner is right,
  // because that disposition belongs to "file_ref".
  bool ok = false;
  if (kind == "binding") ok = t.disposition == "DELETE" && owner_matches(t, review_id);
  else if (kind == "file_ref") ok = t.disposition == "PERMANENTLY_TERMINALIZE" && owner_matches(t, review_id);
  else if (kind == "entity_link") ok = t.disposition == "DELETE" && owner_absent(t);
  else if (kind == "change_log")
    ok = (t.disposition == "KEEP_AUDIT_ONLY" || t.disposition == "SANITIZE" || t.disposition == "DELETE") &&
         owner_absent(t);
  if (!ok) return std::unexpected(std::string("impact_plan_target_disposition_invalid"));
  return {};
}

}  // namespace db::reviews

/*
 * Loads the file reference a switch names and admits it only if it is a live markdown manuscript
 * of the expected owner and channel. The row is fetched by id, checked column by column, then
 * compared with what the caller expects. A managed reference also gets the configured root, read
 * over the same connection. The filled reference then supplies the arguments for reading the
 * manuscript itself, so it must come from a successful read here.
 */
#include "db/formal_switch/bridge/file_refs.h"

#include <filesystem>

#include "core/text.h"
#include "db/column_reader.h"

namespace db::formal_switch {
namespace {

// A path that ends in a separator, such as "notes/", has an empty filename, and a name that is not
// valid UTF-8 becomes empty too. Both then fail the blank check on file_name.
std::string last_component(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return core::is_valid_utf8(name) ? name : std::string();
}

// An empty optional means that no undeleted settings row exists, which the caller reports with its
// own code; the error branch is kept for failed reads.
std::expected<std::optional<std::string>, std::string> read_formal_switch_managed_root(Connection& conn) {
  auto fail = [](const std::string& m) { return std::unexpected("FORMAL_SWITCH_MANAGED_ROOT_READ_FAILED:" + m); };
  auto stmt = conn.prepare("SELECT configured_root FROM managed_root_settings WHERE id='managed-root' AND deleted_at IS NULL");
  if (!stmt) return fail(stmt.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return std::nullopt;
  // Checked before column_text so that a NULL or non-text value is refused instead of being
  // converted.
  if (stmt->column_type(0) != 3) return fail(std::string(invalid_column_type) + " at index: 0, name: configured_root");
  return std::optional<std::string>(stmt->column_text(0));
}

}  // namespace

std::expected<FormalSwitchFileRef, std::string> read_formal_switch_file_ref(Connection& conn,
                                                                           ManuscriptOwnerType owner,
                                                                           ManuscriptChannel channel,
                                                                           std::string_view owner_id,
                                                                           std::string_view file_ref_id) {
  auto fail = [](const std::string& m) { return std::unexpected("FORMAL_SWITCH_FILE_REF_READ_FAILED:" + m); };
  auto stmt = conn.prepare(
      "SELECT id,owner_type,owner_id,manuscript_channel,resource_kind,file_role,location_mode,file_type,path,"
      "path_identity_key,deleted_at FROM file_refs WHERE id=?1");
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind(1, std::string(file_ref_id)); !b) return fail(b.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return fail(std::string(query_returned_no_rows));
  // Columns 0 to 9 must hold text. Column 10, deleted_at, is left out because NULL is its normal
  // value for a live row.
  for (int i = 0; i < 10; ++i)
    if (stmt->column_type(i) != 3) return fail(std::string(invalid_column_type) + " at index: " + std::to_string(i));
  // The initializer is positional, so the SELECT list, these indexes and the field order of the
  // base row must change together.
  FormalSwitchFileRef ref{
      {stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3), stmt->column_text(4),
       stmt->column_text(5), stmt->column_text(6), stmt->column_text(7), stmt->column_text(8), stmt->column_text(9)},
      {},
      std::nullopt,
      stmt->column_opt_text(10)};
  ref.file_name = last_component(ref.path);
  // The query filters on the id alone, so this is where a reference of another owner or channel,
  // or a deleted one, is turned away.
  bool valid = ref.owner_type == owner_type_text(owner) && ref.owner_id == owner_id &&
               ref.manuscript_channel == manuscript_channel_text(channel) && ref.resource_kind == "file" &&
               ref.file_role == "manuscript" && ref.file_type == "markdown" &&
               (ref.location_mode == "external" || ref.location_mode == "managed") && !core::is_blank(ref.path_identity_key) &&
               !core::is_blank(ref.file_name) && !ref.deleted_at;
  if (!valid) return std::unexpected("FORMAL_SWITCH_FILE_REF_IDENTITY_INVALID");
  if (ref.location_mode == "managed") {
    auto root = read_formal_switch_managed_root(conn);
    if (!root) return std::unexpected(root.error());
    if (!*root) return std::unexpected("FORMAL_SWITCH_MANAGED_ROOT_UNAVAILABLE");
    ref.managed_root = std::move(*root);
  }
  return ref;
}

std::expected<manuscripts::SwitchManuscriptRead, std::string> read_formal_switch_manuscript_file(
    const FormalSwitchFileRef& ref) {
  return manuscripts::read_explicit_manuscript_for_switch(ref.path, ref.path_identity_key, ref.file_name,
                                                          ref.location_mode, ref.managed_root);
}

}  // namespace db::formal_switch

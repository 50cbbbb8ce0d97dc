/*
 * Reads bindings and file references out of SQLite, checks column types strictly and turns the
 * rows into records and JSON. The row readers work on a connection passed in, so a writer can call
 * them inside its own transaction. The two page commands instead take a cached connection for the
 * current thread, after checking that the database file is there. A missing row is an empty
 * optional and not an error, while a failed read is an error text that already has its prefix.
 */
#include "manuscripts/bindings.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/database.h"
#include "manuscripts/commands.h"
#include "platform/linux/fs.h"
#include "shell/shell.h"

namespace manuscripts {
namespace {

// The closed list that `validate_binding_owner_and_channel` accepts. A new owner type added here
// gets the "primary" channel unless that function is changed too.
constexpr std::array<std::string_view, 9> owner_types = {"review",        "finding",        "outputGap",
                                                         "experiment",    "literature",     "resultItem",
                                                         "experimentRun", "researchOutput", "outputCandidate"};

// Wraps an error text as a JSON string, the error form that `shell::Reply` takes.
std::unexpected<nlohmann::ordered_json> reject(std::string text) {
  return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

// Reads a column that must hold text (or NULL when `nullable`); the error names the column.
std::expected<std::optional<std::string>, std::string> text_column(db::Statement& s, int i, bool nullable) {
  // The type is asked before the text is read, because SQLite's text accessor would quietly
  // convert a number to text. A stored 5 is thus an error and not "5".
  int type = s.column_type(i);
  if (type == SQLITE_NULL && nullable) return std::optional<std::string>();
  // Also the path for NULL in a column that may not be NULL, so a caller can rely on a value being
  // present in each such column.
  if (type != SQLITE_TEXT) return std::unexpected("invalid column type at column " + s.column_name(i));
  return std::optional<std::string>(s.column_text(i));
}

using TextRow = std::vector<std::optional<std::string>>;

// Binds `params` and steps to the statement's one row, reading its columns [0, width) as texts
// (`nullable(i)` says which may be NULL; column `skip` is left for the caller); nullopt when there
// is no row. Errors: the engine's message or the column's text, for the caller's prefix.
template <class Nullable>
std::expected<std::optional<TextRow>, std::string> read_text_row(db::Statement& s, const std::vector<db::Value>& params,
                                                                 int width, Nullable nullable, int skip = -1) {
  // All parameters are bound in order before the single step. The statement stays on its row
  // afterwards, which lets the caller read the skipped column from it.
  if (auto b = s.bind_all(params); !b) return std::unexpected(b.error().message);
  auto row = s.step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::optional<TextRow>();
  TextRow values(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) {
    // The skipped position stays empty in the result, so the indexes still match the column
    // numbers.
    if (i == skip) continue;
    auto v = text_column(s, i, nullable(i));
    if (!v) return std::unexpected(v.error());
    values[static_cast<std::size_t>(i)] = std::move(*v);
  }
  return std::optional<TextRow>(std::move(values));
}

// A fresh connection for the cache: the file is never created by a read; the engine's text is kept.
std::expected<db::Connection, std::string> open_existing_for_cache(const std::filesystem::path& path) {
  auto conn = db::open_existing_database_file(path, /*read_only=*/false);
  if (!conn) return std::unexpected(conn.error().message);
  return std::move(*conn);
}

// These reads come several to a page; they take this thread's cached connection (only reading on
// it) rather than opening the file on every call.
std::expected<db::Connection, std::string> open_binding_read_database(const shell::Shell& shell) {
  std::string path = (shell.app_data_dir() / std::string(db::database_file_name)).string();
  // The file is checked on every call, before the cache is asked. If it has been removed, the
  // caller gets "not found" even when this thread still holds an open connection to it. A
  // directory or other non-regular file gives the same answer.
  auto st = platform::fs().stat(path);
  if (!st || !S_ISREG(st->st_mode)) return std::unexpected("MANUSCRIPT_BINDING_READ_FAILED: database not found at " + path);
  auto conn = db::open_database_file_cached(path, open_existing_for_cache);
  if (!conn) return std::unexpected("MANUSCRIPT_BINDING_READ_FAILED: database_path=" + path + " message=" + conn.error());
  return std::move(*conn);
}

}  // namespace

// Absent slots and an absent deletion time are written as null, so all eleven keys are present in
// every reply, in this order.
nlohmann::ordered_json ManuscriptBindingRecord::to_json() const {
  return {{"id", id},
          {"ownerType", owner_type},
          {"ownerId", owner_id},
          {"manuscriptChannel", manuscript_channel},
          {"defaultFolderFileRefId", core::ordered_json_or_null(default_folder_file_ref_id)},
          {"defaultManuscriptFileRefId", core::ordered_json_or_null(default_manuscript_file_ref_id)},
          {"currentFileRefId", core::ordered_json_or_null(current_file_ref_id)},
          {"schemaVersion", schema_version},
          {"createdAt", created_at},
          {"updatedAt", updated_at},
          {"deletedAt", core::ordered_json_or_null(deleted_at)}};
}

// Carries `deletedAt` too, so a receiver can tell a deleted reference from a live one.
nlohmann::ordered_json ManuscriptBindingFileRef::to_json() const {
  return {{"id", id},
          {"ownerType", owner_type},
          {"ownerId", owner_id},
          {"manuscriptChannel", manuscript_channel},
          {"resourceKind", resource_kind},
          {"fileRole", file_role},
          {"locationMode", location_mode},
          {"deletedAt", core::ordered_json_or_null(deleted_at)}};
}

// The owner is checked first, so an unknown owner is reported as unsupported whatever the channel.
// "review" with "primary" passes; "literature" with "primary" fails as "literature/primary".
std::expected<void, std::string> validate_binding_owner_and_channel(std::string_view owner_type,
                                                                    std::string_view channel) {
  bool known = false;
  for (std::string_view o : owner_types) known = known || o == owner_type;
  if (!known) return std::unexpected("MANUSCRIPT_BINDING_OWNER_UNSUPPORTED: " + std::string(owner_type));
  bool ok = owner_type == "literature" ? (channel == "literature_outline" || channel == "dedicated_notes")
                                       : channel == "primary";
  if (!ok)
    return std::unexpected("MANUSCRIPT_BINDING_CHANNEL_INVALID: " + std::string(owner_type) + "/" + std::string(channel));
  return {};
}

// Finds the binding by its three keys and does not check that they make sense together. Callers
// that take them from outside validate first.
std::expected<std::optional<ManuscriptBindingRecord>, std::string> read_manuscript_binding_row(
    db::Connection& conn, std::string_view owner_type, std::string_view owner_id, std::string_view channel) {
  auto fail = [](const std::string& e) { return std::unexpected("MANUSCRIPT_BINDING_READ_FAILED: " + e); };
  auto s = conn.prepare_cached(
      "SELECT id, owner_type, owner_id, manuscript_channel, default_folder_file_ref_id, "
      "default_manuscript_file_ref_id, current_file_ref_id, schema_version, created_at, updated_at, deleted_at "
      "FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2 AND manuscript_channel=?3 LIMIT 1");
  if (!s) return fail(s.error().message);
  // Eleven columns are selected. The three slots (4 to 6) and `deleted_at` (10) may be NULL.
  // Column 7 is the integer `schema_version`, which the text reader would refuse, so it is skipped
  // and checked separately below. A change to the SELECT list must also change these indexes and
  // the record built from them.
  auto row = read_text_row(
      *s, {std::string(owner_type), std::string(owner_id), std::string(channel)}, 11,
      [](int i) { return (i >= 4 && i <= 6) || i == 10; }, 7);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ManuscriptBindingRecord>();
  if (s->column_type(7) != SQLITE_INTEGER) return fail("invalid column type at column schema_version");
  // The unchecked dereferences below hold because `read_text_row` has already failed on NULL in
  // any column outside 4 to 6, 7 and 10.
  auto& values = **row;
  // In column order, which is the record's member order.
  return std::optional<ManuscriptBindingRecord>(ManuscriptBindingRecord{
      *values[0], *values[1], *values[2], *values[3], values[4], values[5], values[6], s->column_int(7), *values[8],
      *values[9], values[10]});
}

std::expected<std::optional<ManuscriptBindingRecord>, std::string> read_validated_manuscript_binding(
    db::Connection& conn, std::string_view owner_type, std::string_view owner_id, std::string_view channel) {
  if (auto v = validate_binding_owner_and_channel(owner_type, channel); !v) return std::unexpected(v.error());
  return read_manuscript_binding_row(conn, owner_type, owner_id, channel);
}

// Returns deleted references as well, with `deleted_at` filled. Whether such a reference is
// acceptable is the caller's decision; nullopt means only that no row has this id.
std::expected<std::optional<ManuscriptBindingFileRef>, std::string> read_binding_file_ref(db::Connection& conn,
                                                                                        std::string_view file_ref_id) {
  auto fail = [](const std::string& e) { return std::unexpected("MANUSCRIPT_BINDING_FILE_REF_READ_FAILED: " + e); };
  auto s = conn.prepare_cached(
      "SELECT id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, deleted_at "
      "FROM file_refs WHERE id=?1 LIMIT 1");
  if (!s) return fail(s.error().message);
  auto row = read_text_row(*s, {std::string(file_ref_id)}, 8, [](int i) { return i == 7; });
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ManuscriptBindingFileRef>();
  auto& values = **row;
  return std::optional<ManuscriptBindingFileRef>(ManuscriptBindingFileRef{
      *values[0], *values[1], *values[2], *values[3], *values[4], *values[5], *values[6], values[7]});
}

// Answers the binding of one owner and channel together with the file references it points to,
// each listed once.
shell::Reply db_read_manuscript_binding_identity(shell::CommandCall& call) {
  std::string owner_type = call.text("ownerType"), owner_id = call.text("ownerId");
  std::string channel = call.text("manuscriptChannel");
  auto conn = open_binding_read_database(call.shell());
  if (!conn) return reject(conn.error());
  if (auto v = validate_binding_owner_and_channel(owner_type, channel); !v) return reject(v.error());
  auto binding = read_manuscript_binding_row(*conn, owner_type, owner_id, channel);
  if (!binding) return reject(binding.error());
  nlohmann::ordered_json out;
  // Null and an empty array are the complete answer when there is no binding. Setting both keys
  // now also fixes their order, since `ordered_json` keeps insertion order when "binding" is
  // assigned again below.
  out["binding"] = nullptr;
  out["fileRefs"] = nlohmann::ordered_json::array();
  if (!*binding) return out;
  const ManuscriptBindingRecord& b = **binding;
  std::vector<std::string> seen;
  // Slots are visited as default folder, default manuscript, current file. With slots {F1, M1, M1}
  // the third is already in `seen`, so the reply holds F1 and M1 only.
  for (const auto* slot : {&b.default_folder_file_ref_id, &b.default_manuscript_file_ref_id, &b.current_file_ref_id}) {
    if (!*slot || std::find(seen.begin(), seen.end(), **slot) != seen.end()) continue;
    auto ref = read_binding_file_ref(*conn, **slot);
    if (!ref) return reject(ref.error());
    // A slot whose reference row is gone is left out without an error. The binding still shows the
    // id, so the receiver can notice that it has no matching entry.
    if (!*ref) continue;
    seen.push_back(**slot);
    out["fileRefs"].push_back((*ref)->to_json());
  }
  out["binding"] = b.to_json();
  return out;
}

// Answers true when at least one live binding holds the id in any of its three slots. Soft-deleted
// bindings do not count as references. EXISTS yields 0 or 1, so an unknown id gives false and not
// an error.
shell::Reply db_is_file_ref_referenced_by_binding(shell::CommandCall& call) {
  auto conn = open_binding_read_database(call.shell());
  if (!conn) return reject(conn.error());
  auto found = conn->query_int(
      "SELECT EXISTS( SELECT 1 FROM manuscript_bindings WHERE deleted_at IS NULL AND ( default_folder_file_ref_id=?1 "
      "OR default_manuscript_file_ref_id=?1 OR current_file_ref_id=?1 ) )",
      {call.text("fileRefId")});
  if (!found) return reject("MANUSCRIPT_BINDING_REFERENCE_READ_FAILED: " + found.error().message);
  return *found != 0;
}

}  // namespace manuscripts

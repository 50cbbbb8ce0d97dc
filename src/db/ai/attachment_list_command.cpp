// The files the chat panel offers as attachments, with what reading each would take now.

#include <algorithm>

#include "ai_material/material.h"
#include "core/json.h"
#include "core/text.h"
#include "db/ai/attachments.h"
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/column_reader.h"

namespace db::ai {
namespace {

// Only reported in the reply; the list of files is not cut to it.
inline constexpr std::uint64_t effective_readable_selection_limit = 3;

// The two views point at string literals set in make_item, so they stay valid while the sort moves
// items about. The reservation and the receipt stay empty for a row that was never observed.
struct Item {
  std::string file_ref_id, display_name, resource_kind, file_type;
  std::string_view availability, material_read_status;
  std::optional<std::uint64_t> reservation;
  std::optional<::ai::material::MaterialFreshnessReceipt> receipt;
  std::string sort_key;
};

// Tests run in a fixed order: resource kind, disk inspection, extension, then observing the
// material. Each failed test returns early with its own read status, so a file can be available
// and still be unsupported_type.
Item make_item(std::string id, const std::string& title, std::string kind, const std::string& type,
               const std::string& path, const std::string& mode, const std::optional<std::string>& root) {
  Item item{std::move(id), attachment_display_name(title, path), std::move(kind), bounded_display_name(type), {}, {},
            std::nullopt, std::nullopt, ""};
  // Computed once per item, since the sort compares it many times; display_name keeps its own
  // letter case for the reply.
  item.sort_key = core::unicode_lower(item.display_name);
  if (item.resource_kind != "file") {
    item.availability = item.material_read_status = "unsupported_kind";
    return item;
  }
  auto inspection = inspect_attachment_path(item.resource_kind, path, mode, true, root);
  bool available = inspection && inspection->status == "available";
  item.availability = available ? "available" : "unavailable";
  if (!available) {
    item.material_read_status = "unavailable";
    return item;
  }
  if (!::ai::material::is_text_material_extension(path)) {
    item.material_read_status = "unsupported_type";
    return item;
  }
  // The inspection that found the file available also resolved its canonical path.
  if (!inspection->canonical_path) {
    item.material_read_status = "unavailable";
    return item;
  }
  auto observed = ::ai::material::observe_material(*inspection->canonical_path, item.file_ref_id);
  // Reservation and receipt are taken over separately; the receipt alone decides whether the row
  // says supported.
  item.reservation = observed.reservation;
  item.receipt = std::move(observed.receipt);
  item.material_read_status = item.receipt ? "supported" : "unavailable";
  return item;
}

// One row of the list, written straight into the reply's text.
void append_item(const Item& item, std::string& out) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"fileRefId", item.file_ref_id},
      {"displayName", item.display_name},
      {"resourceKind", item.resource_kind},
      {"fileType", item.file_type},
      {"availabilityStatus", item.availability},
      {"materialReadStatus", item.material_read_status}};
  // The opening brace serves as the first separator, and the comma takes over after it, so the
  // first field needs no special case.
  char separator = '{';
  for (const auto& [key, value] : texts) {
    out.push_back(separator);
    separator = ',';
    core::append_json_string(key, out);
    out.push_back(':');
    core::append_json_text(value, out);
  }
  // An empty optional leaves its key out of the object; it is not written as null.
  if (item.reservation) {
    out += R"(,"materialPromptReservationCharacters":)";
    out += std::to_string(*item.reservation);
  }
  if (item.receipt) {
    out += R"(,"materialFreshnessReceipt":)";
    item.receipt->append_json(out);
  }
  out.push_back('}');
}

// The root is read once and used for all rows. A database error fails the whole command, while a
// file that cannot be read only changes the status in its own row.
CommandOutcome list_attachment_file_refs(Session& s) {
  auto root = read_ai_managed_root_path(s);
  if (!root) return std::unexpected(root.error());
  auto fail = [](const DbError& e) { return std::unexpected(ai_durable_error("AI_ATTACHMENT_SELECTOR_READ_FAILED", e.message)); };
  auto st = s.prepare(
      "SELECT id,title,resource_kind,file_type,path,location_mode FROM file_refs WHERE deleted_at IS NULL ORDER BY id ASC");
  if (!st) return fail(st.error());
  std::vector<Item> items;
  while (true) {
    // The outer result tells of a failed read, the inner false of the end of the rows.
    auto row = (*st)->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ColumnReader r(**st);
    std::string id = r.text(0), title = r.opt_text(1).value_or(""), kind = r.text(2), type = r.text(3),
                path = r.text(4), mode = r.text(5);
    // One check after all six columns covers them together, before the values are used.
    if (r.error()) return fail(*r.error());
    items.push_back(make_item(std::move(id), title, std::move(kind), type, path, mode, *root));
  }
  (*st)->reset();
  // The query cannot give this order, because the display name is worked out in make_item. Names
  // that differ only in case, such as "Notes.md" and "notes.md", share a key and are then ordered
  // by id.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
    return a.file_ref_id < b.file_ref_id;
  });
  // Hundreds of rows: the reply is written as one text instead of a JSON value per field.
  std::string out = R"({"fileRefs":[)";
  for (const auto& item : items) {
    // Comparing addresses finds the first row, which works only because the loop binds by
    // reference. For an empty list the body never runs, so front() is not called.
    if (&item != &items.front()) out.push_back(',');
    append_item(item, out);
  }
  out += R"(],"effectiveReadableSelectionLimit":)";
  out += std::to_string(effective_readable_selection_limit);
  out += R"(,"supportedExtensions":[".md",".txt"]})";
  return core::raw_json(out);
}

}  // namespace

shell::Reply db_list_ai_attachment_file_refs(shell::CommandCall& call) {
  return run_ai_command(call, list_attachment_file_refs);
}

}  // namespace db::ai

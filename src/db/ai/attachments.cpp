/*
 * Checks attachment ids, resolves them to file references, stores the authorizations and reads
 * them back. A new selection goes through normalize_attachment_file_ref_ids, then
 * resolve_attachment_authorizations, then insert_attempt_file_ref_authorizations. The stored row
 * keeps the name, kind and type from the time of authorizing, while availability is never stored:
 * it is worked out from the current file reference and the disk on each read. The managed root
 * comes from the database and is passed down, so that one call reads it once for all its rows.
 */
#include "db/ai/attachments.h"

#include <set>
#include <unordered_map>

#include "core/text.h"
#include "db/column_reader.h"
#include "db/managed_root_setting.h"

namespace db::ai {
namespace {

// Covers U+0000 to U+001F and U+007F to U+009F, so DEL and the second control block count as well.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// For blank text the first loop runs to the end and the second stops at once, which gives an empty
// string.
std::u32string trim32(std::u32string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && core::is_white_space(v[b])) ++b;
  while (e > b && core::is_white_space(v[e - 1])) --e;
  return std::u32string(v.substr(b, e - b));
}

// Padding makes an id invalid instead of being trimmed off, so an accepted id is used exactly as
// it was given. The limit of 200 is on scalar_count, not on bytes.
bool valid_attachment_id(std::string_view id) {
  if (id.empty() || core::trim_white_space(id) != id || core::scalar_count(id) > 200) return false;
  for (char32_t c : core::decode_utf8_lossy(id))
    if (is_control(c)) return false;
  return true;
}

AiError attachment_error(std::string_view code, std::string_view display_name, std::string_view tail) {
  return ai_durable_error(code, "Attachment \"" + std::string(display_name) + "\"" + std::string(tail));
}

}  // namespace

// Duplicates collapse before the count is tested, so twelve ids of which ten are distinct pass.
// The set's order becomes the order of the result.
AiResult<std::vector<std::string>> normalize_attachment_file_ref_ids(const std::vector<std::string>& ids) {
  std::set<std::string> distinct;  // std::string orders by bytes
  for (const auto& id : ids) {
    if (!valid_attachment_id(id))
      return std::unexpected(ai_durable_error(
          "AI_ATTACHMENT_ID_INVALID", "A selected attachment no longer has a valid canonical FileRef identity."));
    distinct.insert(id);
  }
  if (distinct.size() > max_attachment_file_refs)
    return std::unexpected(ai_durable_error("AI_ATTACHMENT_COUNT_EXCEEDED",
                                            "At most " + std::to_string(max_attachment_file_refs) +
                                                " FileRefs may be authorized for one AI call."));
  return std::vector<std::string>(distinct.begin(), distinct.end());
}

// There are two layers here: a failed read is an error, while an empty optional is a normal
// answer. Callers test the outer layer and hand the inner one on to the inspection.
AiResult<std::optional<std::string>> read_ai_managed_root_path(Session& s) {
  auto root = read_configured_managed_root(s.connection());
  if (!root) return std::unexpected(ai_durable_read_error(root.error()));
  return std::move(*root);
}

std::optional<manuscripts::LocalPathInspection> inspect_attachment_path(std::string_view resource_kind,
                                                                        const std::string& path,
                                                                        std::string_view location_mode, bool active,
                                                                        const std::optional<std::string>& managed_root) {
  // Any other mode value, even an unknown one, counts as external and is inspected without a root.
  bool managed = location_mode == "managed";
  if (resource_kind != "file" || !active || (managed && !managed_root)) return std::nullopt;
  // An external file is inspected without a root: only a managed one must lie inside it.
  return manuscripts::inspect_local_path_status(path, "file", managed ? managed_root : std::optional<std::string>());
}

std::string attachment_availability(std::string_view resource_kind, const std::string& path,
                                    std::string_view location_mode, bool active,
                                    const std::optional<std::string>& managed_root) {
  auto inspection = inspect_attachment_path(resource_kind, path, location_mode, active, managed_root);
  // No inspection and an inspection with another status give the same answer, so a caller that
  // needs the difference must use inspect_attachment_path.
  return inspection && inspection->status == "available" ? "available" : "unavailable";
}

std::optional<std::string> path_leaf_name(std::string_view text) {
  // Starting with one empty segment keeps back() valid before any separator is seen, and for empty
  // text.
  std::vector<std::u32string> segments(1);
  for (char32_t c : core::decode_utf8_lossy(text)) {
    if (is_control(c)) continue;
    if (c == U'/' || c == U'\\') segments.emplace_back();
    else segments.back().push_back(c);
  }
  // Going from the end skips trailing separators: "docs/a.md/" has the segments "docs", "a.md" and
  // "", and gives "a.md".
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    std::u32string segment = trim32(*it);
    // The cut is made on decoded characters before encoding, so it cannot split a UTF-8 sequence.
    if (!segment.empty()) return core::encode_utf8(std::u32string_view(segment).substr(0, 160));
  }
  return std::nullopt;
}

// Separators are dropped here, not split at as in path_leaf_name: "a/b" becomes "ab".
std::string bounded_display_name(std::string_view text) {
  std::u32string kept;
  for (char32_t c : core::decode_utf8_lossy(text)) {
    if (is_control(c) || c == U'/' || c == U'\\') continue;
    kept.push_back(c);
    // The limit is reached before trimming, so leading blanks use it up: 80 spaces followed by a
    // word give "unknown".
    if (kept.size() == 80) break;
  }
  std::u32string trimmed = trim32(kept);
  return trimmed.empty() ? "unknown" : core::encode_utf8(trimmed);
}

// A title made only of blanks and separators has no leaf and falls through to the path: title " /
// " with path "docs/a.md" gives "a.md".
std::string attachment_display_name(std::string_view title, std::string_view path) {
  if (auto leaf = path_leaf_name(title)) return *leaf;
  if (auto leaf = path_leaf_name(path)) return *leaf;
  return "Attachment";
}

// All or nothing: the first id that fails ends the call with its error and no list. Ids are taken
// as they come, so a repeated one would give two records; normalize_attachment_file_ref_ids
// removes repeats beforehand.
AiResult<std::vector<AIFileRefAuthorization>> resolve_attachment_authorizations(Session& s,
                                                                                const std::vector<std::string>& ids) {
  auto root = read_ai_managed_root_path(s);
  if (!root) return std::unexpected(root.error());
  std::vector<AIFileRefAuthorization> out;
  for (const auto& id : ids) {
    auto st = s.prepare("SELECT title,resource_kind,file_type,path,location_mode FROM file_refs WHERE id=?1 AND deleted_at IS NULL");
    if (!st) return std::unexpected(ai_durable_read_error(st.error()));
    if (auto b = (*st)->bind(1, id); !b) return std::unexpected(ai_durable_read_error(b.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(ai_durable_read_error(row.error()));
    if (!*row)
      return std::unexpected(ai_durable_error("AI_ATTACHMENT_ID_INVALID",
                                              "A selected attachment is no longer an active canonical FileRef."));
    ColumnReader r(**st);
    // A NULL title reads as empty text, which makes the display name come from the path.
    std::string title = r.opt_text(0).value_or(""), kind = r.text(1), type = r.text(2), path = r.text(3),
                mode = r.text(4);
    if (r.error()) return std::unexpected(ai_durable_read_error(*r.error()));
    (*st)->reset();
    std::string name = attachment_display_name(title, path);
    // Tested before availability, because attachment_availability would answer "unavailable" for a
    // directory too and the more exact error would be lost.
    if (kind != "file")
      return std::unexpected(attachment_error("AI_ATTACHMENT_REFERENCE_KIND_UNSUPPORTED", name,
                                              " is a directory and cannot be authorized."));
    if (attachment_availability(kind, path, mode, true, *root) != "available")
      return std::unexpected(
          attachment_error("AI_ATTACHMENT_UNAVAILABLE", name, " is unavailable or no longer a file."));
    // The kind can be a literal, since anything but "file" has already returned.
    out.push_back({id, name, "file", bounded_display_name(type), "available"});
  }
  return out;
}

// Opens no transaction of its own and returns at the first failed insert, so undoing the earlier
// rows is left to the caller. The availability_status of the records is not written.
AiResult<void> insert_attempt_file_ref_authorizations(Session& s, std::string_view attempt_id,
                                                      std::string_view authorized_at,
                                                      const std::vector<AIFileRefAuthorization>& records) {
  for (const auto& a : records) {
    auto r = execute_cached(s,
                            "INSERT INTO ai_call_attempt_file_ref_authorizations(call_attempt_id,file_ref_id,"
                            "display_name,resource_kind,file_type,authorized_at) VALUES (?1,?2,?3,?4,?5,?6)",
                            {std::string(attempt_id), a.file_ref_id, a.display_name, a.resource_kind, a.file_type,
                             std::string(authorized_at)});
    if (!r) return std::unexpected(ai_pre_provider_write_error(r.error()));
  }
  return {};
}

AiResult<std::vector<AIFileRefAuthorization>> list_attempt_file_ref_authorizations(Session& s,
                                                                                   std::string_view attempt_id) {
  auto root = read_ai_managed_root_path(s);
  if (!root) return std::unexpected(root.error());
  return list_attempt_file_ref_authorizations(s, attempt_id, *root);
}

namespace {

// Reads authorization rows (attempt id first) with the current state of their file references.
template <class OnRow>
AiResult<void> read_authorization_rows(Session& s, std::string_view sql, std::string_view key,
                                       const std::optional<std::string>& root, OnRow&& on_row) {
  auto st = s.prepare(sql);
  if (!st) return std::unexpected(ai_durable_read_error(st.error()));
  // The SQL passed in must select the columns of authorization_columns in that order and take a
  // single text key as ?1.
  if (auto b = (*st)->bind(1, std::string(key)); !b) return std::unexpected(ai_durable_read_error(b.error()));
  while (true) {
    auto row = (*st)->step();
    if (!row) {
      (*st)->reset();
      return std::unexpected(ai_durable_read_error(row.error()));
    }
    if (!*row) break;
    ColumnReader r(**st);
    std::string attempt = r.text(0);
    // Built from the stored columns, so a later rename of the file reference does not show. The
    // status starts as "unavailable" and changes only if the current reference can be inspected.
    AIFileRefAuthorization a{r.text(1), r.text(2), r.text(3), r.text(4), "unavailable"};
    // A value in the last column marks the reference as deleted; it is then passed on as inactive,
    // and the disk is not looked at.
    auto kind = r.opt_text(5), path = r.opt_text(6), mode = r.opt_text(7), deleted = r.opt_text(8);
    if (r.error()) {
      (*st)->reset();
      return std::unexpected(ai_durable_read_error(*r.error()));
    }
    // A file reference that no longer exists leaves its columns NULL through the LEFT JOIN.
    if (kind && path && mode) a.availability_status = attachment_availability(*kind, *path, *mode, !deleted, root);
    on_row(attempt, std::move(a));
  }
  (*st)->reset();
  return {};
}

// Columns 0 to 4 are the stored authorization, 5 to 8 the file reference as it is now;
// read_authorization_rows goes by these positions. The trailing space lets the callers append
// WHERE or JOIN.
constexpr std::string_view authorization_columns =
    "SELECT a.call_attempt_id,a.file_ref_id,a.display_name,a.resource_kind,a.file_type,f.resource_kind,f.path,"
    "f.location_mode,f.deleted_at FROM ai_call_attempt_file_ref_authorizations a "
    "LEFT JOIN file_refs f ON f.id=a.file_ref_id ";

}  // namespace

AiResult<std::vector<AIFileRefAuthorization>> list_attempt_file_ref_authorizations(
    Session& s, std::string_view attempt_id, const std::optional<std::string>& root) {
  std::vector<AIFileRefAuthorization> out;
  auto r = read_authorization_rows(s, std::string(authorization_columns) + "WHERE a.call_attempt_id=?1 ORDER BY a.file_ref_id ASC",
                                   attempt_id, root,
                                   [&](const std::string&, AIFileRefAuthorization a) { out.push_back(std::move(a)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// One query serves the whole conversation, and its rows are dealt out by attempt id. After an
// error part of the lists may already be filled.
AiResult<void> attach_conversation_authorizations(Session& s, std::string_view conversation_id,
                                                  std::vector<AICallAttempt>& attempts) {
  if (attempts.empty()) return {};
  auto root = read_ai_managed_root_path(s);
  if (!root) return std::unexpected(root.error());
  // Keys are views of the attempts' own ids and values point at the elements, so the vector must
  // not grow or be reordered until the read is done.
  std::unordered_map<std::string_view, AICallAttempt*> by_id;
  for (auto& a : attempts) {
    // Clearing first leaves an attempt without rows with an empty list and keeps a second call
    // from adding the rows twice.
    a.authorized_file_refs.clear();
    by_id.emplace(a.id, &a);
  }
  return read_authorization_rows(
      s,
      std::string(authorization_columns) +
          "JOIN ai_call_attempts c ON c.id=a.call_attempt_id WHERE c.conversation_id=?1 "
          "ORDER BY a.call_attempt_id ASC,a.file_ref_id ASC",
      conversation_id, *root, [&](const std::string& attempt, AIFileRefAuthorization a) {
        // The query covers all attempts of the conversation, the vector perhaps only some, so rows
        // of the others are skipped. Appending keeps the file reference order from the query.
        auto it = by_id.find(attempt);
        if (it != by_id.end()) it->second->authorized_file_refs.push_back(std::move(a));
      });
}

}  // namespace db::ai

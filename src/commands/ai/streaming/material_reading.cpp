/*
 * Turns the files a call authorizes into one prompt segment, or stops at the first problem with an
 * error text. The receipts are matched to the files by id before any path is opened. Each row then
 * passes through path resolution, read_one and the running totals in list order, so a failure on a
 * later file discards what was read before it. No state is kept between calls, and the returned
 * segment owns its text.
 */
#include "commands/ai/streaming/material_reading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "commands/ai_provider_configuration/safe_ai_error.h"
#include "core/hex.h"
#include "core/saturating.h"
#include "core/text.h"
#include "manuscripts/local_path_probe.h"
#include "platform/linux/fs.h"

namespace ai::streaming {
namespace {

using material::MaterialFreshnessReceipt;
using Failure = std::unexpected<std::string>;

// Failure is a std::unexpected, so the same helper serves functions that return different
// std::expected value types, as long as their error type is std::string.
Failure fail(std::string_view code, std::string_view message, bool retryable = false) {
  return Failure(safe_ai_error_json(code, message, retryable));
}
Failure changed() {
  return fail("material_source_changed_since_review",
              "An authorized material changed after review. Rebuild and review the current material scope before "
              "sending again.");
}

// The request's receipts are well formed and name exactly the authorized files.
std::expected<void, std::string> check_receipts(const std::vector<db::ai::AuthorizedFileRow>& files,
                                                const std::vector<MaterialFreshnessReceipt>& receipts) {
  if (receipts.size() != files.size()) return changed();
  std::set<std::string, std::less<>> seen;
  for (const auto& r : receipts) {
    if (r.receipt_version != material::receipt_version || core::trim_white_space_view(r.file_ref_id).empty() ||
        !core::is_lower_hex(r.source_token, 64) || !seen.insert(r.file_ref_id).second)
      return changed();
  }
  // This also guarantees that the lookup by id in read_authorized_materials finds a receipt to
  // dereference.
  for (const auto& f : files)
    if (!seen.contains(f.file_ref_id)) return changed();
  return {};
}

struct ReadFile {
  std::string text;
  std::uint64_t size = 0;
};

// Reads one file through one open descriptor, so the checks before and after the read see the same file.
std::expected<ReadFile, std::string> read_one(const std::string& path, const MaterialFreshnessReceipt& reviewed) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the S_ISREG
  // check below could refuse it.
  auto fd = platform::fs().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return changed();
  auto before = material::compute_material_freshness_receipt(fd->get(), reviewed.file_ref_id);
  if (!before || *before != reviewed) return changed();
  if (!material::is_text_material_extension(path))
    return fail("material_type_unsupported", "An authorized material is not a supported UTF-8 .txt or .md file.");
  auto st = platform::fs().fstat(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return changed();
  if (static_cast<std::uint64_t>(st->st_size) > max_material_file_bytes)
    return fail("material_too_large", "An authorized material exceeds the per-file read limit.");
  // One byte past the limit shows a file that grew after its size was read.
  std::string bytes;
  // The size check above bounds this reservation; the loop still does not rely on st_size, since
  // the file can grow while it is read.
  bytes.reserve(static_cast<std::size_t>(st->st_size));
  char buffer[16384];
  while (bytes.size() <= max_material_file_bytes) {
    // Short reads are fine, because the request shrinks with what is already held. At 65,536 bytes
    // held it asks for 1 more: end of file leaves the size at the limit, while one byte makes
    // 65,537 and ends the loop as too large.
    std::size_t want = std::min(sizeof buffer, static_cast<std::size_t>(max_material_file_bytes + 1 - bytes.size()));
    auto n = platform::fs().read(fd->get(), buffer, want);
    if (!n) return fail("material_read_failed", "An authorized material could not be read safely.", true);
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  if (bytes.size() > max_material_file_bytes)
    return fail("material_too_large", "An authorized material changed and now exceeds the per-file read limit.");
  auto st_after = platform::fs().fstat(fd->get());
  auto after = material::compute_material_freshness_receipt(fd->get(), reviewed.file_ref_id);
  // The size comparison ties the bytes actually collected to the file's final size, which two
  // equal receipts alone would not show.
  if (!st_after || !after || *after != *before || static_cast<std::uint64_t>(st_after->st_size) != bytes.size())
    return changed();
  // Taken before the byte order mark is removed, so the total byte limit counts what was read from
  // disk, while the character count later leaves the mark out.
  std::uint64_t size = bytes.size();
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (!core::is_valid_utf8(bytes))
    return fail("material_encoding_unsupported", "An authorized material is not valid UTF-8 text.");
  if (bytes.find('\0') != std::string::npos)
    return fail("material_encoding_unsupported", "An authorized material contains unsupported NUL bytes.");
  return ReadFile{std::move(bytes), size};
}

}  // namespace

std::expected<std::optional<material::MaterialPromptSegment>, std::string> read_authorized_materials(
    const std::vector<db::ai::AuthorizedFileRow>& files, const std::optional<std::string>& managed_root,
    const std::vector<MaterialFreshnessReceipt>& receipts) {
  if (auto checked = check_receipts(files, receipts); !checked) return std::unexpected(checked.error());
  // Reached with an empty receipt list too, since the counts were just compared; receipts sent
  // without files have already failed.
  if (files.empty()) return std::nullopt;
  if (files.size() > max_authorized_materials)
    return fail("material_budget_exceeded", "The committed authorization set exceeds the bounded readable material count.");
  material::MaterialPromptSegment segment;
  std::uint64_t total_bytes = 0, total_characters = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& row = files[i];
    if (row.resource_kind != "file") return changed();
    auto canonical = manuscripts::resolve_available_local_path(
        row.path, "file", row.location_mode == "managed" ? managed_root : std::nullopt);
    if (!canonical) return changed();
    std::string leaf = material::safe_material_leaf_name(*canonical);
    if (leaf.empty()) return fail("material_unavailable", "An authorized material no longer has a safe leaf filename.");
    auto reviewed = std::find_if(receipts.begin(), receipts.end(),
                                 [&](const MaterialFreshnessReceipt& r) { return r.file_ref_id == row.file_ref_id; });
    auto read = read_one(*canonical, *reviewed);
    if (!read) return std::unexpected(read.error());
    total_bytes = core::saturating_add(total_bytes, read->size);
    // Two files of 65,536 bytes reach exactly 131,072 and pass; a third with a single byte fails
    // the whole call.
    if (total_bytes > max_material_total_bytes)
      return fail("material_too_large", "The authorized material set exceeds the total byte read limit.");
    std::uint64_t characters = core::scalar_count(read->text);
    total_characters = core::saturating_add(total_characters, characters);
    // This can fail where the byte limits pass: one ASCII file of 40,000 bytes fits both of those
    // but exceeds 32,000 characters.
    if (total_characters > max_material_total_characters)
      return fail("material_budget_exceeded", "The authorized material set exceeds the injected material character limit.");
    // The ordinal starts at 1 and follows the order of the files, the same numbering
    // check_material_refs demands of the envelope.
    segment.materials.push_back({i + 1, std::move(leaf), characters, std::move(read->text)});
  }
  return segment;
}

}  // namespace ai::streaming

/*
 * Reads a manuscript for the switch and replaces one byte span in it, with hashes deciding whether
 * the write may happen. Both entry points resolve the requested path and compare it with the
 * expected identity and file name before they read. The write then takes the slot and the save
 * lock, classifies the current bytes, builds the new image in memory and checks it, publishes it
 * and reads the file back. Mismatches in content are returned as outcome classes, while path, lock
 * and I/O failures are returned as error codes.
 */
#include "manuscripts/switch_io.h"

#include "core/sha256.h"
#include "core/text.h"
#include "manuscripts/atomic_write.h"
#include "manuscripts/identity.h"
#include "manuscripts/manuscript_io.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/save_guards.h"
#include "manuscripts/stale_temp_files.h"

namespace manuscripts {
namespace {

bool starts_with_bom(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF"); }

// Turns the request's path into the resolved one and proves that it is still the file the caller
// meant. The write calls it twice, before locking and again just before publishing, so both passes
// apply the same rules.
std::expected<std::string, std::string> resolve_explicit(std::string_view file_path,
                                                         std::string_view expected_path_identity,
                                                         std::string_view expected_file_name,
                                                         const std::optional<std::string>& location_mode,
                                                         const std::optional<std::string>& configured_root) {
  auto resolved = resolve_manuscript_path(core::trim_white_space(file_path), location_mode, configured_root);
  if (!resolved) return std::unexpected(map_explicit_path_code(resolved.error()));
  if (!explicit_identity_matches(*resolved, expected_path_identity, expected_file_name))
    return std::unexpected("MANUSCRIPT_FILE_PATH_MISMATCH");
  return *resolved;
}

}  // namespace

std::expected<SwitchManuscriptRead, std::string> read_explicit_manuscript_for_switch(
    std::string_view file_path, std::string_view expected_path_identity, std::string_view expected_file_name,
    const std::optional<std::string>& location_mode, const std::optional<std::string>& configured_root) {
  // A blank expectation could prove nothing about the target, so it is refused before the path is
  // looked at.
  if (core::trim_white_space(expected_path_identity).empty() || core::trim_white_space(expected_file_name).empty())
    return std::unexpected("MANUSCRIPT_FILE_PATH_MISMATCH");
  // This walk takes the path as the caller wrote it, only trimmed, and runs before resolution so
  // that its own error code is the one reported.
  if (auto r = check_no_reparse_ancestors(core::trim_white_space(file_path)); !r) return std::unexpected(r.error());
  auto resolved = resolve_explicit(file_path, expected_path_identity, expected_file_name, location_mode, configured_root);
  if (!resolved) return std::unexpected(resolved.error());
  auto observed = read_manuscript_bytes_with_physical_identity(*resolved, manuscript_size_limit);
  if (!observed) return std::unexpected(observed.error());
  // The three mark bytes are skipped for the UTF-8 check only; the revision, the hash and the
  // returned bytes all include them.
  bool bom = starts_with_bom(observed->bytes);
  if (!core::is_valid_utf8(std::string_view(observed->bytes).substr(bom ? 3 : 0)))
    return std::unexpected("MANUSCRIPT_ENCODING_INVALID");
  SwitchManuscriptRead out;
  out.revision = format_manuscript_physical_revision(path_identity_key_of_path(*resolved), observed->physical_identity,
                                                     observed->metadata, observed->bytes);
  out.sha256 = core::sha256(observed->bytes);
  out.encoding = bom ? "utf-8-bom" : "utf-8";
  // Moved last, because the revision and the hash above are computed from these bytes.
  out.bytes = std::move(observed->bytes);
  return out;
}

std::expected<ManuscriptSettlementWriteOutcome, std::string> write_explicit_manuscript_for_switch(
    const ManuscriptSettlementWriteRequest& q) {
  using C = ManuscriptSettlementClass;
  // An empty revision can't name a before-state, so the request ends as a conflict before any lock
  // is taken.
  if (core::trim_white_space(q.expected_revision).empty()) return std::unexpected("MANUSCRIPT_REVISION_CONFLICT");
  auto resolved =
      resolve_explicit(q.file_path, q.expected_path_identity, q.expected_file_name, q.location_mode, q.configured_root);
  if (!resolved) return std::unexpected(resolved.error());

  // Both guards live until the function returns, and locals are destroyed in reverse order, so the
  // lock file goes before the slot is freed on every return path.
  auto slot = acquire_manuscript_path_slot(*resolved);
  if (!slot) return std::unexpected(slot.error());
  auto lock = acquire_manuscript_save_lock(*resolved);
  if (!lock) return std::unexpected(lock.error());
  // A switch killed inside its write finds the span already applied on its retry and writes
  // nothing, so the dead attempt's temporary file is removed here rather than by a next write.
  if (auto parent = parent_path(*resolved)) remove_dead_writers_temp_files(*parent, *resolved);

  // Read only once both guards are held, so another writer that takes them can't change the file
  // between this comparison and the write.
  auto observed = read_manuscript_bytes_with_physical_identity(*resolved, manuscript_size_limit);
  if (!observed) return std::unexpected(observed.error());
  std::string key = path_identity_key_of_path(*resolved);
  std::string revision =
      format_manuscript_physical_revision(key, observed->physical_identity, observed->metadata, observed->bytes);
  Sha256 digest = core::sha256(observed->bytes);
  // For results that end before the write: they carry the revision and hash just read, with
  // written set to false.
  auto outcome = [&](C cls) { return ManuscriptSettlementWriteOutcome{revision, digest, false, cls}; };

  // This test must come before the revision test. On a retry after a successful write the revision
  // is no longer the expected one, and the finished work would be reported as
  // PreconditionMismatch.
  if (digest == q.expected_post_image_sha256) return outcome(C::AlreadyApplied);
  if (revision != q.expected_revision || digest != q.expected_pre_image_sha256) return outcome(C::PreconditionMismatch);
  const std::string& bytes = observed->bytes;
  // The end is exclusive: start 4 and end 7 cover three bytes. The bounds are tested first because
  // substr throws when its start lies beyond the size; start == end is allowed and hashes zero
  // bytes.
  if (q.span_end < q.span_start || q.span_end > bytes.size() ||
      core::sha256(std::string_view(bytes).substr(q.span_start, q.span_end - q.span_start)) != q.expected_span_sha256)
    return outcome(C::SpanMismatch);
  // With bytes "abcdef", span 2 to 4 and replacement "XYZ" the result is "abXYZef".
  std::string spliced = bytes.substr(0, q.span_start) + q.replacement + bytes.substr(q.span_end);
  // The complete result is checked before the disk is touched, so a wrong replacement leaves the
  // file as it was. The UTF-8 test also catches a span edge that cuts a multi-byte character in
  // two.
  if (core::sha256(spliced) != q.expected_post_image_sha256 || !core::is_valid_utf8(spliced))
    return outcome(C::SpanMismatch);
  // Settled bytes that no 1 MiB reader could open again are refused before anything is written.
  if (spliced.size() > manuscript_size_limit) return std::unexpected("MANUSCRIPT_FILE_TOO_LARGE");

  // The checks above took time, so the path is resolved and matched once more right before the
  // file is replaced.
  auto again =
      resolve_explicit(q.file_path, q.expected_path_identity, q.expected_file_name, q.location_mode, q.configured_root);
  if (!again) return std::unexpected(again.error());
  // A folder sync that failed after the publish leaves the file replaced: the re-read below
  // tells what it now holds.
  if (auto w = atomic_write_manuscript(*again, spliced, CreateMode::never); !w && !w.error().published)
    return std::unexpected(w.error().code);

  // The outcome describes what the file holds now, not what was meant to be written. Other bytes
  // than the expected image give AppliedDigestMismatch, still with written set to true.
  auto reread = read_manuscript_bytes_with_physical_identity(*again, manuscript_size_limit);
  if (!reread) return std::unexpected(reread.error());
  Sha256 after = core::sha256(reread->bytes);
  return ManuscriptSettlementWriteOutcome{
      format_manuscript_physical_revision(key, reread->physical_identity, reread->metadata, reread->bytes), after, true,
      after == q.expected_post_image_sha256 ? C::Applied : C::AppliedDigestMismatch};
}

}  // namespace manuscripts

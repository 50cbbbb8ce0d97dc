/*
 * Reads manuscript files and confirms that a path keeps leading to the same physical file while it
 * is examined. Reading and probing both open the path twice and compare the identities of the two
 * handles, so a file swapped under the name is noticed. The reader also compares size and write
 * time around the read, while the prober reads no content but first ties the path to an expected
 * name and identity. Failures are string codes, some translated from error numbers or path-rule
 * codes.
 */
#include "manuscripts/manuscript_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/text.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

// O_NONBLOCK keeps the open from waiting on a FIFO. O_NOFOLLOW refuses a link as the last
// component only; links further up need the separate ancestor check.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;

// Reads at most `cap` bytes, so a file that grows while it is read cannot exhaust memory. The
// bytes go straight into the result: a second copy of a whole manuscript costs as much as the read.
std::expected<std::string, int> read_capped(int fd, std::uint64_t cap) {
  std::string out;
  int error = 0;
  // The callback returns the number of bytes read, which becomes the string's length. An error
  // leaves through the outer variable instead, and the bytes read up to then are discarded.
  out.resize_and_overwrite(static_cast<std::size_t>(cap), [&](char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto n = platform::fs().read(fd, data + done, size - done);
      if (!n) {
        if (n.error() == EINTR) continue;
        error = n.error();
        break;
      }
      if (*n == 0) break;
      done += *n;
    }
    return done;
  });
  if (error != 0) return std::unexpected(error);
  return out;
}

}  // namespace

std::string map_reread_failure(int error) {
  return is_access_denied_error(error) ? "MANUSCRIPT_PERMISSION_DENIED" : "MANUSCRIPT_PHYSICAL_REREAD_FAILED";
}

// Codes that are not listed pass through unchanged.
std::string map_explicit_path_code(std::string_view code) {
  if (code == "MANUSCRIPT_PATH_INVALID" || code == "MANUSCRIPT_EXTENSION_UNSUPPORTED")
    return "MANUSCRIPT_FILE_PATH_MISMATCH";
  if (code == "MANUSCRIPT_PATH_IS_DIRECTORY") return "MANUSCRIPT_TARGET_IS_DIRECTORY";
  if (code == "MANUSCRIPT_SYMLINK_NOT_ALLOWED") return "MANUSCRIPT_SYMLINK_ESCAPE";
  return std::string(code);
}

std::expected<ManuscriptBytesObservation, std::string> read_manuscript_bytes_with_physical_identity(
    const std::string& path, std::uint64_t limit) {
  const std::string reread = "MANUSCRIPT_PHYSICAL_REREAD_FAILED";
  auto a = platform::fs().open(path, read_flags);
  if (!a) return std::unexpected(map_reread_failure(a.error()));
  auto m1 = platform::fs().fstat(a->get());
  if (!m1) return std::unexpected(map_reread_failure(m1.error()));
  if (!S_ISREG(m1->st_mode)) return std::unexpected(reread);
  FileMetadata first = metadata_of(*m1);
  if (first.size > limit) return std::unexpected("MANUSCRIPT_FILE_TOO_LARGE");
  auto identity = physical_identity_of_metadata(first);
  if (!identity) return std::unexpected(identity.error());

  // Asks for one byte more than the file had: for a size of 100 the cap is 101, so growth during
  // the read shows up as 101 bytes and fails the size comparison below. A file that shrank comes
  // back short and fails it too.
  auto bytes = read_capped(a->get(), first.size + 1);
  if (!bytes) return std::unexpected(map_reread_failure(bytes.error()));
  auto m2 = platform::fs().fstat(a->get());
  if (!m2) return std::unexpected(reread);
  // The first handle stays on its file even if the name is moved; only opening the path again
  // shows where the name leads now.
  auto b = platform::fs().open(path, read_flags);
  if (!b) return std::unexpected(map_reread_failure(b.error()));
  auto m3 = platform::fs().fstat(b->get());
  if (!m3) return std::unexpected(reread);

  auto id_a = physical_identity_of_handle(a->get());
  if (!id_a) return std::unexpected(id_a.error());
  auto id_b = physical_identity_of_handle(b->get());
  if (!id_b) return std::unexpected(id_b.error());
  if (*id_a != *identity || *id_b != *identity) return std::unexpected(reread);

  FileMetadata second = metadata_of(*m2);
  FileMetadata third = metadata_of(*m3);
  // Equal sizes do not rule out a rewrite in place, so the write times must agree as well.
  if (second.size != first.size || third.size != first.size || bytes->size() != first.size ||
      second.last_write_time != first.last_write_time || third.last_write_time != second.last_write_time)
    return std::unexpected(reread);
  return ManuscriptBytesObservation{std::move(*bytes), second, std::move(*identity)};
}

std::expected<void, std::string> check_no_reparse_ancestors(std::string_view path) {
  return check_ancestors_are_not_links(path, {"MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS", "MANUSCRIPT_PERMISSION_DENIED",
                                              "MANUSCRIPT_PHYSICAL_REREAD_FAILED"});
}

bool explicit_identity_matches(const std::string& resolved_path, std::string_view expected_path_identity,
                               std::string_view expected_file_name) {
  std::string name = final_component(resolved_path);
  // The prober has already refused a blank expected name, so a name that is not UTF-8 cannot match
  // there once it is cleared.
  if (!core::is_valid_utf8(name)) name.clear();
  return name == expected_file_name &&
         path_identity_key_of_path(resolved_path) == normalize_path_identity_key(expected_path_identity);
}

std::expected<ManuscriptIdentityProbe, std::string> probe_explicit_manuscript_identity(
    std::string_view file_path, std::string_view expected_path_identity, std::string_view expected_file_name,
    const std::optional<std::string>& location_mode, const std::optional<std::string>& configured_root) {
  if (core::trim_white_space(expected_path_identity).empty() || core::trim_white_space(expected_file_name).empty())
    return std::unexpected("MANUSCRIPT_FILE_PATH_MISMATCH");
  std::string path = core::trim_white_space(file_path);
  if (auto r = check_no_reparse_ancestors(path); !r) return std::unexpected(r.error());
  auto resolved = resolve_manuscript_path(path, location_mode, configured_root);
  if (!resolved) return std::unexpected(map_explicit_path_code(resolved.error()));
  if (!explicit_identity_matches(*resolved, expected_path_identity, expected_file_name))
    return std::unexpected("MANUSCRIPT_FILE_PATH_MISMATCH");

  const std::string reread = "MANUSCRIPT_PHYSICAL_REREAD_FAILED";
  auto a = platform::fs().open(*resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!a) return std::unexpected(map_reread_failure(a.error()));
  if (!platform::fs().fstat(a->get())) return std::unexpected(reread);
  auto identity = physical_identity_of_handle(a->get());
  if (!identity) return std::unexpected(identity.error());
  // The first handle is still open here, so its inode cannot be freed and given to a new file
  // before the identities are compared.
  auto b = platform::fs().open(*resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!b || !platform::fs().fstat(b->get())) return std::unexpected(reread);
  auto again = physical_identity_of_handle(b->get());
  if (!again) return std::unexpected(again.error());
  if (*again != *identity) return std::unexpected(reread);
  return ManuscriptIdentityProbe{path_identity_key_of_path(*resolved), std::move(*identity)};
}

}  // namespace manuscripts

// Bounded read of the save-as target for the D2 proof check.
#include "db/save_as/commit/target_proof.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/sha256.h"
#include "platform/linux/fs.h"

namespace db::save_as {

std::optional<std::string_view> check_target_bytes(const std::string& path, std::int64_t expected_length,
                                                   std::string_view expected_sha256) {
  if (expected_length < 0) return d2_proof_mismatch;
  auto& fs = platform::fs();
  auto fd = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return (fd.error() == ENOENT || fd.error() == ENOTDIR) ? d2_target_missing : d2_proof_mismatch;
  auto st = fs.fstat(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return d2_proof_mismatch;
  // The read runs under the database write lock: never past one byte beyond the proof, even
  // when the file grows while it is read.
  const std::size_t bound = static_cast<std::size_t>(expected_length) + 1;
  std::string bytes(bound, '\0');
  std::size_t have = 0;
  while (have < bound) {
    auto n = fs.read(fd->get(), bytes.data() + have, bound - have);
    if (!n) {
      if (n.error() == EINTR) continue;
      return d2_proof_mismatch;
    }
    if (*n == 0) break;
    have += *n;
  }
  bytes.resize(have);
  if (have != static_cast<std::size_t>(expected_length)) return d2_proof_mismatch;
  if (core::sha256_hex_lower(bytes) != expected_sha256) return d2_proof_mismatch;
  return std::nullopt;
}

}  // namespace db::save_as

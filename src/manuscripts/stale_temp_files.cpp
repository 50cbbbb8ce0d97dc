/*
 * Sweeps a directory for temporary files that dead writers of one manuscript left behind. Each
 * entry name is parsed back into the writer's process id, that id is probed, and the file is
 * unlinked only when the kernel reports no such process. The combined cleanup clears the unheld
 * save lock first, then sweeps the target's parent directory.
 */
#include "manuscripts/stale_temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/text.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/save_guards.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

// The empty case must fail, so that a name with a missing number, such as "12--3", is rejected.
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The writer's process id when `entry` is one of the target's temporary names.
std::optional<pid_t> writer_of(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || !entry.ends_with(".tmp")) return std::nullopt;
  // For "4711-1700-2" the hyphens are at 4 and 9, giving pid "4711", nanos "1700" and attempt "2".
  // The subtraction can't underflow: the prefix ends in "-", which ".tmp" doesn't contain, so the
  // two can't overlap.
  std::string_view rest = entry.substr(prefix.size(), entry.size() - prefix.size() - 4);
  auto first = rest.find('-');
  auto last = rest.rfind('-');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  std::string_view pid = rest.substr(0, first), nanos = rest.substr(first + 1, last - first - 1),
                   attempt = rest.substr(last + 1);
  // Nine digits at most keep the id below 2^31, so std::stol can't throw and the cast keeps the
  // value.
  if (!all_digits(pid) || pid.size() > 9 || !all_digits(nanos) || !all_digits(attempt) || attempt.size() > 2)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

void remove_dead_writers_temp_files(const std::string& dir, const std::string& target) {
  std::string name = final_component(target);
  if (name.empty() || !core::is_valid_utf8(name)) name = "manuscript";
  const std::string prefix = "." + name + ".vorlix-atomic-";
  auto& fs = platform::fs();
  auto dir_fd = fs.open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!dir_fd) return;
  auto entries = fs.list_directory(dir_fd->get());
  if (!entries) return;
  for (const std::string& entry : *entries) {
    auto pid = writer_of(entry, prefix);
    if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists under
    // another user, so ESRCH alone counts as dead.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    std::string path = join_path(dir, entry);
    // lstat looks at the entry itself, so a symbolic link or directory with a matching name stays.
    auto st = fs.lstat(path);
    if (st && S_ISREG(st->st_mode)) (void)fs.unlink(path);
  }
}

void remove_dead_writers_leftovers(const std::string& target) {
  remove_dead_manuscript_save_lock(target);
  if (auto parent = parent_path(target)) remove_dead_writers_temp_files(*parent, target);
}

}  // namespace manuscripts

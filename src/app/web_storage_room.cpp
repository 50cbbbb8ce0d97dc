#include "app/web_storage_room.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/linux/fs.h"
#include "shell/shell.h"

namespace app {
namespace {

// WebKit's local storage is an SQLite file whose changed pages go to its write-ahead log before
// the file itself, so a store of n bytes can take about 2n on disk for a while; the fixed reserve
// keeps the last few MiB, where the file system (and the database beside it) start refusing
// writes of their own, out of reach.
constexpr std::uint64_t reserve_bytes = std::uint64_t{8} << 20;

}  // namespace

std::expected<bool, std::string> disk_has_room(const std::filesystem::path& dir, std::uint64_t bytes) {
  auto st = platform::fs().statvfs(dir.string());
  if (!st) return std::unexpected("failed to read the free space of " + dir.string() + ": " + std::strerror(st.error()));
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (bytes > (most - reserve_bytes) / 2) return false;
  const std::uint64_t block = std::max<std::uint64_t>(st->f_frsize != 0 ? st->f_frsize : st->f_bsize, 1);
  const std::uint64_t needed = bytes * 2 + reserve_bytes;
  // Blocks free to an unprivileged process, counted without overflowing.
  return st->f_bavail >= (needed + block - 1) / block;
}

shell::Reply web_storage_has_room(shell::CommandCall& call) {
  auto room = disk_has_room(call.shell().app_data_dir(), call.number("bytes"));
  if (!room) return std::unexpected(nlohmann::ordered_json(room.error()));
  return *room;
}

}  // namespace app

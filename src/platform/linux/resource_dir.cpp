#include "platform/linux/resource_dir.h"

#include <system_error>

namespace platform {
namespace {

// True when `exe` lies inside `tree` (both resolved, so a symbolic link to the build tree counts).
bool lies_within(const std::filesystem::path& exe, const std::filesystem::path& tree) {
  std::error_code ec;
  auto root = std::filesystem::weakly_canonical(tree, ec);
  if (ec) return false;
  auto rel = exe.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot read /proc/self/exe: " + ec.message());
#if defined(MARLUNE_BUILD_TREE) && defined(MARLUNE_SOURCE_RESOURCES)
  if (lies_within(exe, MARLUNE_BUILD_TREE)) return std::filesystem::path(MARLUNE_SOURCE_RESOURCES);
#endif
  return exe.parent_path().parent_path() / "share" / "marlune";
}

}  // namespace platform

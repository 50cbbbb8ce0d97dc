#include "platform/linux/resource_dir.h"

#include <unistd.h>

#include <system_error>

namespace platform {

std::expected<std::filesystem::path, std::string> default_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "marlune";
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
#ifdef MARLUNE_SOURCE_RESOURCES
  std::filesystem::path tree = MARLUNE_SOURCE_RESOURCES;
  if (std::filesystem::is_directory(tree, ec)) return tree;
#endif
  return std::unexpected(std::string("resource directory not found"));
}

}  // namespace platform

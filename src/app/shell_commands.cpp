#include "app/shell_commands.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/sha256.h"
#include "core/text.h"

namespace app {
namespace {
constexpr const char* read_mode = "hostshell-resource";
}

shell::Reply app_health(shell::CommandCall&) { return nlohmann::json("Marlune is running"); }

shell::Reply read_bundled_demo_project_import(shell::CommandCall& call) {
  auto dir = call.shell().resource_dir();
  if (!dir) return std::unexpected(nlohmann::json("VX15_B2_HOSTSHELL_RESOURCE_DIR_UNAVAILABLE:" + dir.error()));
  auto path = *dir / bundled_demo_relative_path;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(nlohmann::json("VX15_B2_BUNDLED_DEMO_RESOURCE_NOT_FOUND"));

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    if (!in || in.bad() || S_ISDIR(st.st_mode)) {
      std::string why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : std::strerror(errno ? errno : EIO);
      return std::unexpected(nlohmann::json(std::string("VX15_B2_DEMO_RESOURCE_READ_FAILED:") + read_mode + ":" + why));
    }
    bytes = buf.str();
  }

  std::string digest = core::sha256_hex_upper(bytes);
  if (digest.size() != 64 || digest != bundled_demo_sha256)
    return std::unexpected(nlohmann::json(std::string("VX15_B2_DEMO_RESOURCE_HASH_MISMATCH:") + read_mode + ":" + digest));
  if (!core::is_valid_utf8(bytes))
    return std::unexpected(nlohmann::json(std::string("VX15_B2_DEMO_RESOURCE_UTF8_INVALID:") + read_mode));

  nlohmann::ordered_json out;
  out["content"] = bytes;
  out["byteLength"] = bytes.size();
  out["sha256"] = digest;
  out["relativePath"] = bundled_demo_relative_path;
  out["readMode"] = read_mode;
  return out;
}

}  // namespace app

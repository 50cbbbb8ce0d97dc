/*
 * Answers two shell commands: a fixed health text, and the bundled demo project read from the
 * resource folder. The demo command reads the file whole, then checks its digest and its encoding
 * before any content goes out, so a reply with content has passed both checks. Each failure
 * returns a text that begins with its own code.
 */
#include "app/shell_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/sha256.h"
#include "core/text.h"
#include "platform/linux/fs.h"

namespace app {
namespace {
constexpr const char* read_mode = "hostshell-resource";

// Every byte of the file, or the errno of the open or of any read.
std::expected<std::string, int> read_whole_file(const std::string& path, const struct stat& st) {
  // Linux lets a directory be opened read-only, so without this check the failure would only show
  // at the first read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  auto fd = platform::fs().open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return platform::read_all(fd->get(), static_cast<std::size_t>(st.st_size));
}
}  // namespace

shell::Reply app_health(shell::CommandCall&) { return nlohmann::json("Marlune is running"); }

shell::Reply read_bundled_demo_project_import(shell::CommandCall& call) {
  auto dir = call.shell().resource_dir();
  if (!dir) return std::unexpected(nlohmann::json("VX15_B2_HOSTSHELL_RESOURCE_DIR_UNAVAILABLE:" + dir.error()));
  auto path = *dir / bundled_demo_relative_path;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(nlohmann::json("VX15_B2_BUNDLED_DEMO_RESOURCE_NOT_FOUND"));

  // A failed read partway is a read failure, never a shorter text.
  auto read = read_whole_file(path.string(), st);
  if (!read)
    return std::unexpected(nlohmann::json(std::string("VX15_B2_DEMO_RESOURCE_READ_FAILED:") + read_mode + ":" +
                                          std::strerror(read.error())));
  std::string bytes = std::move(*read);

  std::string digest = core::sha256_hex_upper(bytes);
  // The comparison is case-sensitive, so the built-in digest must stay in upper case like the one
  // computed here.
  if (digest.size() != 64 || digest != bundled_demo_sha256)
    return std::unexpected(nlohmann::json(std::string("VX15_B2_DEMO_RESOURCE_HASH_MISMATCH:") + read_mode + ":" + digest));
  // nlohmann::json throws when it serializes a string that is not valid UTF-8, so such bytes are
  // refused first.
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

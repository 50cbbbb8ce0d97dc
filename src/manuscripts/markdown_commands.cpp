// The plain Markdown commands and the explicit ones' wrappers.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "manuscripts/atomic_write.h"
#include "manuscripts/commands.h"
#include "manuscripts/explicit_manuscript.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

std::unexpected<nlohmann::ordered_json> markdown_reject(std::string text) {
  return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

// A Linux file name may hold bytes that are not UTF-8, and the JSON library throws when it
// serialises them. Such a name, or an empty one, is shown as "markdown" instead.
std::string file_name_or_markdown(const std::string& path) {
  std::string name = final_component(path);
  return name.empty() || !core::is_valid_utf8(name) ? std::string("markdown") : name;
}

// The values are positional, so their order must follow the fields of ExplicitTarget. The file
// path goes in untrimmed, whereas the plain commands trim it first.
ExplicitTarget explicit_target(shell::CommandCall& call) {
  return {call.text("filePath"), call.text("expectedPathIdentity"), call.text("expectedFileName"),
          call.opt_text("locationMode"), call.opt_text("configuredRoot")};
}

}  // namespace

// Resolves the path by the shared manuscript rules, then reads the canonical file through one
// descriptor. The entry can change after it was resolved, so type and size are tested again on
// what was opened.
shell::Reply read_markdown_file(shell::CommandCall& call) {
  std::string path = core::trim_white_space(call.text("filePath"));
  if (path.empty()) return markdown_reject("MANUSCRIPT_PATH_INVALID");
  auto resolved = resolve_manuscript_path(path, call.opt_text("locationMode"), call.opt_text("configuredRoot"));
  if (!resolved) return markdown_reject(resolved.error());
  // O_NOFOLLOW refuses a link put in the file's place, and O_NONBLOCK keeps the open from waiting
  // for a writer if a FIFO stands there.
  auto fd = platform::fs().open(*resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return markdown_reject("MANUSCRIPT_READ_FAILED");
  auto st = platform::fs().fstat(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return markdown_reject("MANUSCRIPT_READ_FAILED");
  // Read one byte past the limit at most: a file that grew since it was resolved is refused.
  std::string bytes;
  // The reported size only guides the first allocation; the loop below decides how much is read.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st->st_size, manuscript_size_limit)));
  char chunk[65536];
  // The test is <= so that a file of exactly 1048576 bytes gets one more read, which returns 0 and
  // ends the loop. A longer file leaves the loop above the limit and is refused.
  while (bytes.size() <= manuscript_size_limit) {
    auto n = platform::fs().read(fd->get(), chunk, sizeof chunk);
    if (!n) {
      if (n.error() == EINTR) continue;
      return markdown_reject("MANUSCRIPT_READ_FAILED");
    }
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  if (bytes.size() > manuscript_size_limit) return markdown_reject("MANUSCRIPT_FILE_TOO_LARGE");
  // Checked on the whole text, because a multi-byte character may be split between two chunks.
  if (!core::is_valid_utf8(bytes)) return markdown_reject("MANUSCRIPT_ENCODING_INVALID");
  nlohmann::ordered_json out;
  std::size_t size = bytes.size();
  out["content"] = std::move(bytes);
  out["fileName"] = file_name_or_markdown(*resolved);
  out["path"] = strip_verbatim_path_prefix(*resolved);
  out["sizeBytes"] = size;
  out["encoding"] = "utf-8";
  return out;
}

// The target may be a new file, so this cannot use resolve_manuscript_path, which needs an
// existing one. It makes its own checks and answers with its own short codes.
shell::Reply save_markdown_file(shell::CommandCall& call) {
  std::string path = core::trim_white_space(call.text("filePath"));
  std::string content = call.text("content");
  bool confirmed = call.boolean("overwriteConfirmed");
  if (path.empty() || !is_absolute_path(path)) return markdown_reject("empty_path");
  if (!is_markdown_extension(path)) return markdown_reject("invalid_extension");
  if (content.size() > manuscript_size_limit) return markdown_reject("content_too_large");
  auto parent = parent_path(path);
  if (!parent) return markdown_reject("parent_not_found");
  auto parent_st = platform::fs().stat(*parent);
  if (!parent_st || !S_ISDIR(parent_st->st_mode)) return markdown_reject("parent_not_found");

  // Holds what was seen before the write: a confirmed save to a path without a file reports
  // overwritten as false.
  bool existed = false;
  if (auto st = platform::fs().stat(path)) {
    // Tested before the confirmation, so a directory or device never leads to a question about
    // overwriting.
    if (!S_ISREG(st->st_mode)) return markdown_reject("not_file_target");
    if (!confirmed) return markdown_reject("path_exists_requires_confirm");
    existed = true;
  }
  // Without confirmation a file that appears after the check must not be replaced.
  CreateMode mode = confirmed ? CreateMode::allowed : CreateMode::without_replace;
  // A write whose folder sync failed after the publish has still replaced the file: the save
  // is done, and answering a failure would only make a repeat ask to overwrite the new text.
  if (auto w = atomic_write_manuscript(path, content, mode); !w && !w.error().published) {
    // MANUSCRIPT_TARGET_EXISTS covers a file that appeared after the check above, so it gets the
    // same answer as that check.
    const std::string& code = w.error().code;
    if (code == "MANUSCRIPT_FILE_TOO_LARGE") return markdown_reject("content_too_large");
    if (code == "MANUSCRIPT_PATH_IS_DIRECTORY") return markdown_reject("not_file_target");
    if (code == "MANUSCRIPT_TARGET_EXISTS") return markdown_reject("path_exists_requires_confirm");
    return markdown_reject("write_failed");
  }
  nlohmann::ordered_json out;
  out["fileName"] = file_name_or_markdown(path);
  out["sizeBytes"] = content.size();
  out["overwritten"] = existed;
  return out;
}

shell::Reply read_explicit_manuscript_file(shell::CommandCall& call) {
  return explicit_read_snapshot(explicit_target(call)).to_json();
}

shell::Reply save_explicit_manuscript_file_atomic(shell::CommandCall& call) {
  return save_explicit_manuscript(explicit_target(call), call.text("expectedRevision"), call.take_text("content"))
      .to_json();
}

// Replaces an existing manuscript only, since resolving fails for a missing file. The codes of the
// resolver and the writer go out unchanged.
shell::Reply write_current_markdown_file_atomic(shell::CommandCall& call) {
  std::string path = core::trim_white_space(call.text("filePath"));
  std::string content = call.text("content");
  if (path.empty()) return markdown_reject("MANUSCRIPT_PATH_INVALID");
  auto resolved = resolve_manuscript_path(path, call.opt_text("locationMode"), call.opt_text("configuredRoot"));
  if (!resolved) return markdown_reject(resolved.error());
  if (auto w = atomic_write_manuscript(*resolved, content, CreateMode::never); !w) return markdown_reject(w.error().code);
  nlohmann::ordered_json out;
  out["path"] = strip_verbatim_path_prefix(*resolved);
  out["bytesWritten"] = content.size();
  out["encoding"] = "utf-8";
  return out;
}

}  // namespace manuscripts

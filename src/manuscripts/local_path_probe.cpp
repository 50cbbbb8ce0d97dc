/*
 * Inspects local paths through the filesystem port and reports whether they can be used as a file
 * or folder, optionally below a configured root. The inspection records its findings step by step
 * and stops at the first obstacle, so an unfavourable answer still carries what was learned before
 * it. One command returns that record, while the two folder commands answer with a path or reject
 * with a workspace code. Symlinks are examined with lstat as well as stat, because stat alone
 * would hide them.
 */
#include "manuscripts/local_path_probe.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "manuscripts/commands.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

// Changes only status and code, so the resource kind, canonical path and symlink flag found so far
// stay in the record.
LocalPathInspection& verdict(LocalPathInspection& r, const char* status, const char* code) {
  r.status = status;
  r.error_code = code;
  return r;
}

// Builds the failure side of a command reply, with the code as a bare JSON string.
std::unexpected<nlohmann::ordered_json> probe_reject(std::string text) {
  return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

}  // namespace

nlohmann::ordered_json LocalPathInspection::to_json() const {
  return {{"status", status},
          {"path", path},
          {"expectedResourceKind", expected_resource_kind},
          {"actualResourceKind", core::ordered_json_or_null(actual_resource_kind)},
          {"canonicalPath", core::ordered_json_or_null(canonical_path)},
          {"symlinkDetected", symlink_detected},
          {"errorCode", core::ordered_json_or_null(error_code)}};
}

// Argument errors are settled before the disk is touched; then come existence, kind, canonical
// form and, last, placement under the root.
LocalPathInspection inspect_local_path_status(const std::string& path, const std::string& expected,
                                              const std::optional<std::string>& configured_root) {
  LocalPathInspection r;
  r.path = path;
  r.expected_resource_kind = expected;
  // The trimmed text is used for the checks and the disk, while the record echoes the path as it
  // was given.
  std::string t = core::trim_white_space(path);
  if (t.empty() || !is_absolute_path(t)) return verdict(r, "unavailable", "invalid_path");
  if (expected != "file" && expected != "folder") return verdict(r, "unavailable", "invalid_resource_kind");
  // lstat describes a link itself, so a link whose target is gone is not reported as a missing
  // path.
  auto st = platform::fs().lstat(t);
  if (!st) {
    if (is_not_found_error(st.error())) return verdict(r, "missing", "path_not_found");
    if (is_access_denied_error(st.error())) return verdict(r, "unavailable", "permission_denied");
    return verdict(r, "unavailable", "path_unavailable");
  }
  if (S_ISLNK(st->st_mode)) {
    r.symlink_detected = true;
    // Replaces the link's own data with its target's, so the kind compared below is that of the
    // target. A dangling link ends here as unavailable, with `symlink_detected` already set.
    st = platform::fs().stat(t);
    if (!st) return verdict(r, "unavailable", "symlink_target_unavailable");
  }
  // Only directories and regular files have a kind: a FIFO or device is never "file".
  if (S_ISDIR(st->st_mode)) r.actual_resource_kind = "folder";
  else if (S_ISREG(st->st_mode)) r.actual_resource_kind = "file";
  // For a FIFO the kind stays empty and is written as null; for a folder where a file was expected
  // the record says "folder".
  if (!r.actual_resource_kind || *r.actual_resource_kind != expected) return verdict(r, "wrong_type", "wrong_resource_type");
  auto canonical = canonicalize_path(t);
  if (!canonical)
    return verdict(r, "unavailable", is_access_denied_error(canonical.error()) ? "permission_denied" : "canonicalization_failed");
  if (configured_root) {
    std::string root = core::trim_white_space(*configured_root);
    if (!root.empty()) {
      // Starts out as a failure, so a relative root ends as "managed_root_invalid" without being
      // canonicalized against the working directory.
      std::expected<std::string, int> canonical_root = std::unexpected(EINVAL);
      if (is_absolute_path(root)) canonical_root = canonicalize_path(root);
      // Set before the placement checks, so a refused path still shows where it really leads.
      r.canonical_path = strip_verbatim_path_prefix(*canonical);
      if (!canonical_root) return verdict(r, "managed_placement_invalid", "managed_root_invalid");
      // Both sides are canonical, so the comparison does not depend on how either was spelled. A
      // path that is itself a link is refused even when its target lies under the root: with root
      // /m, a link /m/x to /m/a.md is still invalid.
      if (r.symlink_detected || !relative_path_under_root(*canonical_root, *canonical))
        return verdict(r, "managed_placement_invalid", "managed_path_outside_root");
    }
  }
  r.status = "available";
  r.canonical_path = strip_verbatim_path_prefix(*canonical);
  r.error_code.reset();
  return r;
}

// Folds each unfavourable status into nullopt; callers that need the reason use the inspection
// itself.
std::optional<std::string> resolve_available_local_path(const std::string& path, const std::string& expected,
                                                        const std::optional<std::string>& configured_root) {
  LocalPathInspection r = inspect_local_path_status(path, expected, configured_root);
  if (r.status != "available") return std::nullopt;
  return r.canonical_path;
}

// A bad path is an ordinary answer here: the problem is in the record's status, not in a rejected
// reply.
shell::Reply inspect_local_path(shell::CommandCall& call) {
  return inspect_local_path_status(call.text("path"), call.text("expectedResourceKind"), call.opt_text("configuredRoot"))
      .to_json();
}

// Accepts a folder only if it exists, is not itself a link, is a directory and resolves below the
// root. The lstat comes before resolution, since the resolved path may no longer show that a link
// was given.
shell::Reply validate_managed_folder(shell::CommandCall& call) {
  std::string root = core::trim_white_space(call.text("configuredRoot"));
  std::string folder = core::trim_white_space(call.text("folderPath"));
  if (root.empty() || folder.empty() || !is_absolute_path(root) || !is_absolute_path(folder))
    return probe_reject("WORKSPACE_FOLDER_INVALID");
  auto st = platform::fs().lstat(folder);
  if (!st) return probe_reject(is_not_found_error(st.error()) ? "WORKSPACE_FOLDER_NOT_FOUND" : "WORKSPACE_FOLDER_INVALID");
  // Refused without looking at the target, so even a link that points back into the root counts as
  // outside.
  if (S_ISLNK(st->st_mode)) return probe_reject("WORKSPACE_FOLDER_OUTSIDE_ROOT");
  if (!S_ISDIR(st->st_mode)) return probe_reject("WORKSPACE_FOLDER_INVALID");
  auto resolved = resolve_managed_path_under_root(root, folder);
  if (!resolved) return probe_reject("WORKSPACE_FOLDER_OUTSIDE_ROOT");
  // Resolution gives a possibly different path, and the disk may have changed since the lstat, so
  // the directory check is repeated on the path that is returned.
  auto again = platform::fs().stat(*resolved);
  if (!again || !S_ISDIR(again->st_mode)) return probe_reject("WORKSPACE_FOLDER_INVALID");
  nlohmann::ordered_json out;
  out["path"] = strip_verbatim_path_prefix(*resolved);
  return out;
}

// Needs no configured root. Any failure of the first stat, denied access and dangling links
// included, is reported as not found.
shell::Reply validate_existing_folder(shell::CommandCall& call) {
  std::string raw = call.text("folderPath");
  std::string folder = core::trim_white_space(raw);
  if (folder.empty() || !is_absolute_path(folder)) return probe_reject("WORKSPACE_FOLDER_INVALID");
  auto followed = platform::fs().stat(folder);
  if (!followed) return probe_reject("WORKSPACE_FOLDER_NOT_FOUND");
  if (!S_ISDIR(followed->st_mode)) return probe_reject("WORKSPACE_FOLDER_INVALID");
  // stat has already followed a link to its directory, so a second look with lstat is needed to
  // notice the link.
  auto own = platform::fs().lstat(folder);
  if (!own || S_ISLNK(own->st_mode)) return probe_reject("WORKSPACE_FOLDER_INVALID");
  nlohmann::ordered_json out;
  // Echoes the text as received, untrimmed and not canonicalized, unlike the managed variant,
  // which returns the resolved path.
  out["path"] = raw;
  return out;
}

}  // namespace manuscripts

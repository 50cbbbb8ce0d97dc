/*
 * Creates Markdown files in a workspace directory under a configured root without replacing what
 * is already there. Two command handlers check the request fields, rebuild the one file name those
 * fields allow and refuse a different one. They then resolve the workspace, append the name and
 * hand the target to a shared writer, which syncs a temporary sibling and publishes it under the
 * final name. If that name is taken, comparing the bytes decides between reuse and conflict.
 * Success, reuse and failure are answered in one JSON shape.
 */
#include "manuscripts/managed_create.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/ascii_token.h"
#include "core/fnv.h"
#include "core/text.h"
#include "core/time.h"
#include "manuscripts/atomic_write.h"
#include "manuscripts/commands.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"

namespace manuscripts {
namespace {

// The two conflict codes are final, because another attempt would meet the same file under the
// name; the other codes passed here are marked retryable.
std::unexpected<CreateFailure> create_fail(std::string code) {
  bool retryable = code != "CANDIDATE_FILE_CONFLICT" && code != "CANDIDATE_IDEMPOTENCY_CONFLICT";
  return std::unexpected(CreateFailure{std::move(code), retryable});
}

// Decides what an occupied name means. Equal bytes count as an earlier run of the same request.
// Valid UTF-8 that differs is an idempotency conflict, while an entry that is not a regular file,
// too large or not UTF-8 is a file conflict.
std::expected<CreateOutcome, CreateFailure> compare_existing_markdown(const std::string& target,
                                                                      std::string_view content) {
  auto& fs = platform::fs();
  auto st = fs.lstat(target);
  if (!st) return create_fail("CANDIDATE_FILE_CREATE_FAILED");
  if (S_ISLNK(st->st_mode)) return create_fail("CANDIDATE_PATH_OUTSIDE_ROOT");
  // The caller has already held the content to the same limit, so a larger file cannot match and
  // is refused unread.
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > manuscript_size_limit)
    return create_fail("CANDIDATE_FILE_CONFLICT");
  // The entry can change after lstat: O_NOFOLLOW makes the open fail on a link put there since,
  // and O_NONBLOCK keeps it from waiting on a FIFO.
  auto fd = fs.open(target, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) return create_fail("CANDIDATE_FILE_CREATE_FAILED");
  auto bytes = platform::read_all(fd->get(), static_cast<std::size_t>(st->st_size));
  if (!bytes) return create_fail("CANDIDATE_FILE_CREATE_FAILED");
  if (!core::is_valid_utf8(*bytes)) return create_fail("CANDIDATE_FILE_CONFLICT");
  if (*bytes == content) return CreateOutcome::reused;
  return create_fail("CANDIDATE_IDEMPOTENCY_CONFLICT");
}

struct OwnerNaming {
  std::string_view owner_type;
  std::string_view label;  // empty: the owner type itself
  bool user_allowed;
};
// Owner types are matched exactly, case included. The literature entry has no label because the
// channel picks its word.
constexpr OwnerNaming owner_namings[] = {
    {"review", "review", true},         {"experiment", "experiment", true},
    {"literature", "", true},           {"finding", "finding", false},
    {"outputGap", "output-gap", false}, {"resultItem", "result-item", false},
    {"experimentRun", "experiment-run", false}, {"researchOutput", "research-output", false},
    {"outputCandidate", "output-candidate", false},
};

// Each outcome gets the same keys in the same order. createdDirectories is fixed at false because
// the workspace must already exist, and an absent code or message becomes null.
nlohmann::ordered_json create_result(std::string_view status, const std::string& file_name, const std::string& path,
                                     bool created, bool reused, std::size_t bytes, bool retryable,
                                     const std::optional<std::string>& code, const std::optional<std::string>& message) {
  nlohmann::ordered_json out;
  out["status"] = status;
  out["fileName"] = file_name;
  out["path"] = path;
  out["createdDirectories"] = false;
  out["createdFile"] = created;
  out["reusedFile"] = reused;
  out["bytesWritten"] = bytes;
  out["encoding"] = "utf-8";
  out["retryable"] = retryable;
  out["errorCode"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  out["errorMessage"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json error_result(const std::string& file_name, const std::string& planned_path, std::string code,
                                    std::string message, bool retryable = false) {
  return create_result("error", file_name, planned_path, false, false, 0, retryable, code, message);
}

// The canonical workspace strictly inside the root, and the target path in it, or the step's
// failure message (both steps answer with the caller's path-outside code).
struct PlacedTarget {
  std::string path;
};
// Joins the name to the resolved workspace, not to the caller's spelling of it, so the writer
// works on the path that was checked.
std::expected<PlacedTarget, std::string> place_in_workspace(const std::string& root, const std::string& workspace,
                                                            const std::string& file_name, const char* not_safe,
                                                            const char* bad_parent) {
  auto canonical = resolve_managed_path_under_root(root, workspace);
  if (!canonical) return std::unexpected(not_safe);
  auto st = platform::fs().stat(*canonical);
  if (!st || !S_ISDIR(st->st_mode)) return std::unexpected(not_safe);
  std::string target = join_path(*canonical, file_name);
  auto parent = parent_path(target);
  // The target's parent must be the workspace itself. A relative path that is not empty means
  // another directory, and the fallback sends a parent without any relative path to the same
  // refusal.
  if (!parent || relative_path_under_root(*canonical, *parent).value_or("x") != "") return std::unexpected(bad_parent);
  return PlacedTarget{target};
}

}  // namespace

// The data is written and synced under a temporary name first, so the target name appears only
// with its full content. Publishing fails instead of replacing when the name is taken, which also
// settles a race between two creators.
std::expected<CreateOutcome, CreateFailure> create_markdown_without_overwrite(const std::string& target,
                                                                              std::string_view content) {
  auto& fs = platform::fs();
  // A retry can never make oversized content fit.
  if (content.size() > manuscript_size_limit)
    return std::unexpected(CreateFailure{"CANDIDATE_FILE_CREATE_FAILED", false});
  auto parent = parent_path(target);
  if (!is_absolute_path(target) || !is_markdown_extension(target) || !parent)
    return create_fail("CANDIDATE_PATH_INVALID");
  auto parent_st = fs.lstat(*parent);
  if (!parent_st) return create_fail("CANDIDATE_PATH_INVALID");
  if (!S_ISDIR(parent_st->st_mode) || !check_no_symlink_ancestors(*parent))
    return create_fail("CANDIDATE_PATH_OUTSIDE_ROOT");
  // Saves the temporary file when the name is already in use. stat follows links, so a dangling
  // one passes as absent here; publishing then meets the name, fails with EEXIST, and the
  // comparison refuses the link.
  if (fs.stat(target)) return compare_existing_markdown(target, content);

  auto temp = create_atomic_temp_file(*parent, target);
  if (!temp) return create_fail("CANDIDATE_FILE_CREATE_FAILED");
  // Without the sync, a crash shortly after publishing could leave the final name on a file whose
  // data never reached the disk.
  if (!platform::write_all(temp->fd.get(), content) || !fs.fsync(temp->fd.get())) {
    temp->fd.reset();
    (void)fs.unlink(temp->path);
    return create_fail("CANDIDATE_FILE_CREATE_FAILED");
  }
  temp->fd.reset();
  auto published = publish_without_replace(temp->path, target);
  if (!published) {
    (void)fs.unlink(temp->path);
    // A concurrent creator won the name: its bytes decide between reuse and conflict.
    if (published.error() == EEXIST) return compare_existing_markdown(target, content);
    return create_fail("CANDIDATE_FILE_CREATE_FAILED");
  }
  // The new name is durable only once the directory is synced. On failure here the file is already
  // in place, so a retry finds its own bytes and ends as reused.
  if (!platform::fsync_directory(*parent)) return create_fail("CANDIDATE_FILE_CREATE_FAILED");
  return CreateOutcome::created;
}

// A length of 8 gives exactly the first hash, 12 adds the upper four digits of the second, and
// anything above 16 yields 16. Equal ids give equal digits, so a repeated request arrives at the
// same file name.
std::expected<std::string, std::string> request_id_short_hash(std::string_view id, std::size_t length) {
  if (!core::is_ascii_token(id, 256, "-._:")) return std::unexpected("CANDIDATE_REQUEST_ID_INVALID");
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%08x%08x", core::fnv1a32(id, 0x811c9dc5u), core::fnv1a32(id, 0x9e3779b1u));
  return std::string(buffer, std::min<std::size_t>(length, 16));
}

bool validate_candidate_file_name(std::string_view name) {
  if (name.empty() || name.size() > 160 || !name.ends_with(".md")) return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  // Control characters are looked for in code points, not bytes: U+00C0 is C3 80 in UTF-8, and a
  // byte scan would take the 80 for a C1 control.
  auto decoded = core::decode_utf8(name);
  if (!decoded) return false;
  for (char32_t c : *decoded)
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  return true;
}

// Upper-case letters only, no leap second, at most nine fraction digits.
bool is_valid_occurred_at(std::string_view s) {
  return core::is_rfc3339_date_time(s, {.lower_case_letters = false, .leap_second = false, .max_fraction_digits = 9});
}

// Recomputes the file name from owner type, channel, source, time and request id, and accepts the
// expected name only when it is identical. Repeating a request therefore targets the same file and
// ends as skipped if the content is unchanged.
shell::Reply create_managed_candidate_markdown(shell::CommandCall& call) {
  auto trimmed = [&](std::string_view key) { return core::trim_white_space(call.text(key)); };
  std::string root = trimmed("configuredRoot"), workspace = trimmed("workspaceDirectory");
  std::string layout = trimmed("layout"), owner_type = trimmed("ownerType"), channel = trimmed("manuscriptChannel");
  std::string source = trimmed("source"), occurred_at = trimmed("occurredAt"), request_id = trimmed("requestId");
  std::string file_name = trimmed("expectedFileName");
  std::string content = call.text("content");
  std::string planned = join_path(workspace, file_name);
  auto error = [&](const char* code, const char* message) { return error_result(file_name, planned, code, message); };
  const char* contract = "Candidate filename or layout contract is invalid.";

  if (!is_absolute_path(root) || !is_absolute_path(workspace))
    return error("CANDIDATE_PATH_INVALID", "Candidate root and workspace must be absolute.");
  if (auto rel = relative_path_under_root(root, workspace); !rel || rel->empty())
    return error("CANDIDATE_PATH_OUTSIDE_ROOT", "Candidate workspace must be a managed descendant of the configured root.");
  // Must come before the name is rebuilt, which cuts the timestamp at fixed offsets and could
  // throw on a shorter text.
  if (!is_valid_occurred_at(occurred_at)) return error("CANDIDATE_OCCURRED_AT_INVALID", "Candidate occurredAt is invalid.");
  const OwnerNaming* naming = nullptr;
  for (const OwnerNaming& n : owner_namings)
    if (n.owner_type == owner_type) naming = &n;
  if (layout != "workspaceRoot" || !naming) return error("CANDIDATE_LAYOUT_INVALID", contract);
  std::string label(naming->label);
  if (owner_type == "literature") {
    if (channel == "dedicated_notes") label = "dedicated-notes";
    else if (channel == "literature_outline") label = "literature-outline";
    else return error("CANDIDATE_CHANNEL_UNSUPPORTED", contract);
  } else if (channel != "primary") {
    return error("CANDIDATE_CHANNEL_UNSUPPORTED", contract);
  }
  if (!((source == "ai") || (source == "user" && naming->user_allowed))) return error("CANDIDATE_SOURCE_INVALID", contract);
  auto short_hash = request_id_short_hash(request_id, 8);
  if (!short_hash) return error("CANDIDATE_REQUEST_ID_INVALID", contract);
  // Takes the digits as written, without applying the offset: T07:08:09+02:00 yields 070809.
  // Fractions of a second are dropped, so otherwise equal requests within one second differ by the
  // hash alone.
  std::string time = occurred_at.substr(11, 2) + occurred_at.substr(14, 2) + occurred_at.substr(17, 2);
  std::string rebuilt = label + "_" + source + "_" + occurred_at.substr(0, 10) + "_" + time + "_" + *short_hash + ".md";
  if (!validate_candidate_file_name(file_name) || file_name != rebuilt) return error("CANDIDATE_FILENAME_INVALID", contract);

  auto placed = place_in_workspace(root, workspace, file_name, "Candidate workspace is not a safe managed directory.",
                                   "Candidate file parent does not equal the rebuilt directory.");
  if (!placed) return error_result(file_name, planned, "CANDIDATE_PATH_OUTSIDE_ROOT", placed.error());
  auto created = create_markdown_without_overwrite(placed->path, content);
  if (!created)
    return error_result(file_name, planned, created.error().code,
                        "Candidate Markdown could not be created without overwrite.", created.error().retryable);
  bool fresh = *created == CreateOutcome::created;
  return create_result(fresh ? "success" : "skipped", file_name, strip_verbatim_path_prefix(placed->path), fresh, !fresh,
                       content.size(), false, std::nullopt, std::nullopt);
}

// Copies are named after their source, not the time: the channel's word, _imported_ and twelve hex
// digits from the source id. Importing one source twice therefore meets the same name; equal
// content ends as skipped, changed content as CANDIDATE_IDEMPOTENCY_CONFLICT with the first copy
// left in place.
shell::Reply create_managed_workspace_markdown_copy(shell::CommandCall& call) {
  auto trimmed = [&](std::string_view key) { return core::trim_white_space(call.text(key)); };
  std::string root = trimmed("configuredRoot"), workspace = trimmed("workspaceDirectory");
  std::string channel = trimmed("manuscriptChannel"), source_id = trimmed("sourceFileRefId");
  std::string file_name = trimmed("expectedFileName");
  std::string content = call.text("content");
  std::string planned = join_path(workspace, file_name);
  auto error = [&](const char* code, const std::string& message) {
    return error_result(file_name, planned, code, message);
  };

  auto rel = relative_path_under_root(root, workspace);
  if (!is_absolute_path(root) || !is_absolute_path(workspace) || !rel || rel->empty())
    return error("MANAGED_COPY_PATH_OUTSIDE_ROOT", "Managed-copy workspace is outside the configured root.");
  std::string word;
  if (channel == "dedicated_notes") word = "dedicated-notes";
  else if (channel == "literature_outline") word = "literature-outline";
  else return error("MANAGED_COPY_CHANNEL_INVALID", "Managed-copy channel is invalid.");
  auto hash = request_id_short_hash(source_id, 12);
  if (!hash) return error("MANAGED_COPY_SOURCE_INVALID", "Managed-copy source FileRef ID is invalid.");
  std::string copy_name = word + "_imported_" + *hash + ".md";
  if (!validate_candidate_file_name(file_name) || file_name != copy_name)
    return error("MANAGED_COPY_FILENAME_INVALID", "Managed-copy filename does not match its source identity.");
  auto placed = place_in_workspace(root, workspace, copy_name, "Managed-copy workspace is not a safe managed directory.",
                                   "Managed-copy parent is invalid.");
  if (!placed) return error("MANAGED_COPY_PATH_OUTSIDE_ROOT", placed.error());
  auto created = create_markdown_without_overwrite(placed->path, content);
  if (!created) return error(created.error().code.c_str(), "Managed-copy Markdown could not be created without overwrite.");
  bool fresh = *created == CreateOutcome::created;
  return create_result(fresh ? "success" : "skipped", copy_name, strip_verbatim_path_prefix(placed->path), fresh, !fresh,
                       content.size(), false, std::nullopt, std::nullopt);
}

}  // namespace manuscripts

/*
 * Creates or reuses a managed folder and its Markdown manuscript below a configured root and
 * reports what was made. provision_managed_entry checks the owner contract and provision_workspace
 * the experiment layout; both then go through provision_managed_directory_and_body. That one
 * validates, resolves the root, opens or makes the folders with open_or_create_folders and passes
 * the open folder to provision_body. Failures come back as results and are not rolled back: what
 * was created stays, and the created flags and the partial status tell the caller.
 */
#include "provisioning/managed_entry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"
#include "provisioning/path_rules.h"

namespace provisioning {
namespace {

using manuscripts::join_path;
using manuscripts::strip_verbatim_path_prefix;

// With these flags a link as last component fails to open, as does anything that is not a folder;
// open_or_create_folders sorts out the error numbers that come from that.
constexpr int dir_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether `path` names a folder now, links followed. A relative text (refused before it is used)
// is looked up from the process's working folder, so the reported flag answers for it as given.
bool is_directory(std::string_view path) {
  auto st = platform::fs().stat(std::string(path));
  return st && S_ISDIR(st->st_mode);
}

// Reports a failure that did not create the body. An existing folder counts as reused even when
// validation refused the request, because the disk is asked here; with created_directory set, the
// lookup is skipped.
ProvisionResult failed(std::string status, std::string_view directory, std::string_view body, bool created_directory,
                       std::string code, std::string message, bool retryable) {
  ProvisionResult r;
  r.status = std::move(status);
  r.directory_path = strip_verbatim_path_prefix(directory);
  r.body_path = strip_verbatim_path_prefix(body);
  r.created_directory = created_directory;
  r.reused_directory = !created_directory && is_directory(directory);
  r.retryable = retryable;
  r.error_code = std::move(code);
  r.error_message = std::move(message);
  return r;
}

// For failures after this call created the body: the file stays in place, so the status is partial
// and created_body true. The folder is already open by then, so not created means reused without a
// look at the disk.
ProvisionResult created_body_partial(std::string_view directory, std::string_view body, bool created_directory,
                                     std::string code, std::string message) {
  ProvisionResult r;
  r.status = "partial";
  r.directory_path = strip_verbatim_path_prefix(directory);
  r.body_path = strip_verbatim_path_prefix(body);
  r.created_directory = created_directory;
  r.created_body = true;
  r.reused_directory = !created_directory;
  r.retryable = true;
  r.error_code = std::move(code);
  r.error_message = std::move(message);
  return r;
}

// A new manuscript in an existing folder gives success with reused_directory and created_body
// true; when both were there already the status is skipped.
ProvisionResult succeeded(std::string_view directory, std::string_view body, bool created_directory, bool created_body) {
  ProvisionResult r;
  r.status = created_directory || created_body ? "success" : "skipped";
  r.directory_path = strip_verbatim_path_prefix(directory);
  r.body_path = strip_verbatim_path_prefix(body);
  r.created_directory = created_directory;
  r.created_body = created_body;
  r.reused_directory = !created_directory;
  r.reused_body = !created_body;
  return r;
}

// "partial" once this call created something, "error" before.
std::string partial_if(bool created) { return created ? "partial" : "error"; }

struct FolderOutcome {
  platform::Fd fd;
  bool created = false;
};

// Which folder of the path could not be opened or made.
enum class FolderFailure {
  parent,           // a folder above the target
  target_conflict,  // the target is not a folder (or is a link)
  target,           // the target folder itself
};

// Opens (creating where missing) each folder of `rel` below the opened root, links never
// followed.
std::expected<FolderOutcome, FolderFailure> open_or_create_folders(int root_fd, std::string_view rel) {
  auto& fs = platform::fs();
  auto segments = normal_path_segments(rel);
  if (!segments) return std::unexpected(FolderFailure::parent);
  const std::vector<std::string>& names = *segments;
  platform::Fd current;
  // The root descriptor is borrowed from the caller. Later `dir` is the plain number inside
  // `current`, so it must be renewed after each move or it would name a closed folder.
  int dir = root_fd;
  FolderOutcome out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool last = i + 1 == names.size();
    auto opened = fs.openat(dir, names[i], dir_open_flags);
    if (!opened && opened.error() == ENOENT) {
      // EEXIST means that someone else made the folder in between, so it is opened like an
      // existing one and created stays false.
      auto made = fs.mkdirat(dir, names[i], 0755);
      if (made) {
        if (last) out.created = true;
      } else if (made.error() != EEXIST) {
        return std::unexpected(last ? FolderFailure::target : FolderFailure::parent);
      }
      opened = fs.openat(dir, names[i], dir_open_flags);
    }
    if (!opened) {
      // ENOTDIR and ELOOP show that the name is taken by something else; for the last name that is
      // a conflict, which the caller marks as not retryable. Above the target it counts as a
      // parent failure.
      if (opened.error() == ENOTDIR || opened.error() == ELOOP)
        return std::unexpected(last ? FolderFailure::target_conflict : FolderFailure::parent);
      return std::unexpected(last ? FolderFailure::target : FolderFailure::parent);
    }
    current = std::move(*opened);
    dir = current.get();
  }
  out.fd = std::move(current);
  return out;
}

// O_NONBLOCK keeps the open from waiting if the name is a pipe, and O_NOFOLLOW refuses a link. The
// kind is not tested here: the caller has just created the file or seen a regular one. The error
// is an errno value.
std::expected<std::string, int> read_regular(const std::string& path) {
  auto fd = platform::fs().open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return platform::read_all(fd->get());
}

const std::string contract_message = "Owner, manuscript channel, and default filename do not match the provisioning contract.";

struct Contract {
  std::string_view owner, channel, file_name;  // empty file name: any
};

// An owner may appear with several channels, as literature does, so a search must go on past the
// first row of the owner. Five rows fix the file name and five accept any.
constexpr std::array<Contract, 10> contracts{{
    {"experiment", "primary", "experiment.md"},
    {"experimentRun", "primary", "experiment-run.md"},
    {"review", "primary", "review.md"},
    {"literature", "literature_outline", "literature-outline.md"},
    {"literature", "dedicated_notes", "dedicated-notes.md"},
    {"resultItem", "primary", ""},
    {"finding", "primary", ""},
    {"outputCandidate", "primary", ""},
    {"outputGap", "primary", ""},
    {"researchOutput", "primary", ""},
}};

// The file name of a path as text (a trailing "/" ignored), empty when it has none or it is not
// valid text.
std::string file_name_text(std::string_view path) {
  std::string name = manuscripts::final_component(manuscripts::without_trailing_separators(path));
  return core::is_valid_utf8(name) ? name : std::string();
}

std::optional<ProvisionResult> refuse_foreign_root(const RootGate& gate, std::string_view root, std::string_view dir,
                                                   std::string_view body) {
  if (gate(root)) return std::nullopt;
  return failed("error", dir, body, false, "PROVISIONING_ROOT_INVALID",
                "Configured root does not exist or cannot be accessed.", true);
}

// The manuscript name must be the expected one and its parent the target workspace.
bool direct_identity(std::string_view target, std::string_view spelled_body, std::string_view expected_name) {
  // For target /r/e1 the body /r/e1/experiment.md passes, while /r/e1/sub/experiment.md fails
  // because its parent is /r/e1/sub.
  const std::string_view body = manuscripts::without_trailing_separators(spelled_body);
  auto parent = manuscripts::parent_path(body);
  return manuscripts::final_component(body) == expected_name && parent && same_components(*parent, target);
}

// Runs the stricter checks for an experiment or a run, in the order name, root, layout, parent
// folder, before the shared provisioning. Nothing has been created when one of them refuses, hence
// the false created flag and, in `fail`, no retry.
ProvisionResult provision_workspace(const WorkspaceRequest& request, const RootGate& root_gate, bool run) {
  const std::string_view name = run ? "experiment-run.md" : "experiment.md";
  auto fail = [&](std::string code, std::string message) {
    return failed("error", request.target_workspace, request.default_file_path, false, std::move(code),
                  std::move(message), false);
  };
  if (!direct_identity(request.target_workspace, request.default_file_path, name))
    return fail("PROVISIONING_PATH_INVALID", run ? "ExperimentRun provisioning requires the direct C-1 experiment-run.md identity."
                                                 : "Experiment provisioning requires the direct C-1 experiment.md identity.");
  if (auto refused = refuse_foreign_root(root_gate, request.configured_root, request.target_workspace,
                                         request.default_file_path))
    return *refused;
  auto layout = check_c1_workspace_layout(run ? "experimentRun" : "experiment", request.configured_root,
                                          request.project_workspace, request.parent_experiment_workspace,
                                          request.target_workspace, name);
  if (!layout)
    return fail(layout.error(), run ? "ExperimentRun workspace does not match the parent-bound C-1 safety contract."
                                    : "Experiment workspace does not match the C-1 descriptor safety contract.");
  // Must come before the shared call, since open_or_create_folders would make a missing parent
  // folder on its way to the target.
  if (run && !is_directory(*request.parent_experiment_workspace))
    return fail("PROVISIONING_DIRECTORY_CONFLICT", "ExperimentRun provisioning requires an existing parent Experiment workspace.");
  // Both flags are true because these requests may create the body and give it content; the gate
  // is a constant yes since the real one has already passed this root above.
  return provision_managed_directory_and_body(request.configured_root, request.target_workspace,
                                              request.default_file_path, request.initial_content, true, true,
                                              [](std::string_view) { return true; });
}

// The manuscript step, inside the opened folder `dir_fd` (canonical path `dir`): creates the body
// with create-new semantics, never through a link, or checks the one already there.
ProvisionResult provision_body(int dir_fd, const std::string& dir, std::string_view body_path, bool created,
                               std::string_view initial_content) {
  auto& fs = platform::fs();
  const std::string name = file_name_text(body_path);
  const std::string body = join_path(dir, name);
  auto at_body = [&](std::string status, std::string code, std::string message, bool retryable) {
    return failed(std::move(status), dir, body, created, std::move(code), std::move(message), retryable);
  };
  auto partial = [&](std::string code, std::string message) {
    return created_body_partial(dir, body, created, std::move(code), std::move(message));
  };
  // lstat sees a link as an entry, so a dangling link is not taken for a free name and ends as a
  // conflict below.
  auto existing = fs.lstat(body);
  if (!existing && manuscripts::is_not_found_error(existing.error())) {
    // Created relative to the open folder, so a folder renamed or replaced meanwhile does not
    // redirect the write. O_EXCL makes the call fail if the name exists, so an existing manuscript
    // is not truncated or overwritten.
    auto out = fs.openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (!out) {
      // Another writer made it meanwhile: only a regular file that is not a link is reused.
      if (auto now = fs.lstat(body); out.error() == EEXIST && now && S_ISREG(now->st_mode))
        return succeeded(dir, body, created, false);
      return at_body("partial", "PROVISIONING_BODY_CREATE_FAILED",
                     "The manuscript could not be created with create-new semantics.", true);
    }
    if (!platform::write_all(out->get(), initial_content))
      return partial("PROVISIONING_BODY_CREATE_FAILED",
                     "The manuscript was created but initial UTF-8 content could not be written.");
    // The file is synced for its content and the folder for the new name; without the second, the
    // entry itself could be lost in a crash.
    if (!fs.fsync(out->get()) || !fs.fsync(dir_fd))
      return partial("PROVISIONING_BODY_READBACK_FAILED",
                     "The manuscript was created but could not be synchronized before readback.");
    out->reset();
    auto back = read_regular(body);
    if (!back) return partial("PROVISIONING_BODY_READBACK_FAILED", "The manuscript was created but physical readback failed.");
    if (*back != initial_content)
      return partial("PROVISIONING_BODY_READBACK_FAILED",
                     "The manuscript physical readback did not match the requested UTF-8 content.");
    return succeeded(dir, body, created, true);
  }
  if (!existing)
    return at_body(partial_if(created), "PROVISIONING_BODY_CREATE_FAILED", "Manuscript metadata could not be inspected.", true);
  if (!S_ISREG(existing->st_mode))
    return at_body(partial_if(created), "PROVISIONING_BODY_CONFLICT", "The manuscript path exists but is not a regular file.",
                   false);
  // The existing text is read whole to show that it is readable and valid UTF-8; it is not
  // compared with initial_content and not written.
  auto bytes = read_regular(body);
  if (!bytes)
    return at_body(partial_if(created), "PROVISIONING_BODY_READBACK_FAILED",
                   "The existing manuscript could not be physically read back.", true);
  if (!core::is_valid_utf8(*bytes))
    return at_body(partial_if(created), "PROVISIONING_BODY_ENCODING_UNSUPPORTED",
                   "The existing manuscript is not valid UTF-8 and was left unchanged.", false);
  return succeeded(dir, body, created, false);
}

}  // namespace

// Keys keep this order, and an absent error code or message becomes null, so the object has the
// same ten keys for success and failure.
nlohmann::ordered_json ProvisionResult::to_json() const {
  return {{"status", status},
          {"directoryPath", directory_path},
          {"bodyPath", body_path},
          {"createdDirectory", created_directory},
          {"createdBody", created_body},
          {"reusedDirectory", reused_directory},
          {"reusedBody", reused_body},
          {"retryable", retryable},
          {"errorCode", core::ordered_json_or_null(error_code)},
          {"errorMessage", core::ordered_json_or_null(error_message)}};
}

// The order of the checks decides which code a request with several faults gets. Text checks come
// first, then the gate, then lookups that change nothing; folders and body are made last, so a
// refusal reported through `given` leaves no new folder behind.
ProvisionResult provision_managed_directory_and_body(std::string_view configured_root, std::string_view target_directory,
                                                     std::string_view body_path, std::string_view initial_content,
                                                     bool allow_create_body, bool allow_initial_content,
                                                     const RootGate& root_gate) {
  auto& fs = platform::fs();
  auto given = [&](std::string code, std::string message, bool retryable) {
    return failed("error", target_directory, body_path, false, std::move(code), std::move(message), retryable);
  };
  // Validation: nothing on disk is touched before the root is known to be the managed one.
  if (!initial_content.empty() && !allow_initial_content)
    return given("PROVISIONING_BODY_CREATE_FAILED", "Managed manuscript provisioning only permits empty initial UTF-8 content.",
                 false);
  using manuscripts::is_absolute_path;
  if (!is_absolute_path(configured_root) || !is_absolute_path(target_directory) || !is_absolute_path(body_path))
    return given("PROVISIONING_PATH_INVALID", "Configured root, target directory, and body path must be absolute.", false);
  if (has_parent_component(configured_root) || has_parent_component(target_directory) || has_parent_component(body_path))
    return given("PROVISIONING_PATH_OUTSIDE_ROOT", "Path contains an unsafe parent segment.", false);
  if (has_overlong_component(configured_root) || has_overlong_component(target_directory) ||
      has_overlong_component(body_path))
    return given("PROVISIONING_PATH_INVALID", "A path component is longer than 255 bytes.", false);
  if (auto refused = refuse_foreign_root(root_gate, configured_root, target_directory, body_path)) return *refused;

  std::string root(configured_root);
  if (!fs.stat(root)) return given("PROVISIONING_ROOT_INVALID", "Configured root does not exist or cannot be accessed.", true);
  // stat followed links and proved that something is there; lstat looks at the entry itself, so a
  // root that is a link fails the folder test below.
  auto root_lst = fs.lstat(root);
  if (!root_lst) return given("PROVISIONING_ROOT_INVALID", "Configured root does not exist or cannot be accessed.", true);
  if (!S_ISDIR(root_lst->st_mode)) return given("PROVISIONING_ROOT_INVALID", "Configured root is not a directory.", false);
  auto canonical_root = manuscripts::canonicalize_path(root);
  if (!canonical_root) return given("PROVISIONING_ROOT_INVALID", "Configured root cannot be canonicalized.", true);

  // Worked out from the spellings given and later joined to the canonical root: with root
  // /data/lib and target /data/lib/a/b it is a/b, and if /data links to /mnt the folder becomes
  // /mnt/lib/a/b. An empty result means the root itself, which is refused.
  auto rel = manuscripts::relative_path_under_root(configured_root, target_directory);
  if (!rel || rel->empty())
    return given("PROVISIONING_PATH_OUTSIDE_ROOT", "Target directory must be a descendant of configured root.", false);
  if (!check_manuscript_direct_child(target_directory, body_path))
    return given("PROVISIONING_PATH_INVALID", "The Markdown manuscript must be a direct child of the target directory.",
                 false);
  if (auto chain = manuscripts::check_managed_parent_chain(*canonical_root, *rel); !chain)
    return given(chain.error(), "Target path contains a conflict or symlink.", false);
  // Checked before folders are made, so a known manuscript that has vanished leads to a repair
  // request and not to an empty folder.
  if (!allow_create_body && !fs.stat(std::string(body_path)))
    return given("PROVISIONING_BODY_MISSING_REPAIR_REQUIRED",
                 "The provisioned manuscript identity exists but the physical file is missing; explicit repair is required.",
                 false);

  // Folder.
  const std::string target = join_path(*canonical_root, *rel);
  auto at_target = [&](std::string status, std::string code, std::string message, bool created, bool retryable) {
    return failed(std::move(status), target, body_path, created, std::move(code), std::move(message), retryable);
  };
  if (auto st = fs.stat(target); st && !S_ISDIR(st->st_mode))
    return at_target("error", "PROVISIONING_DIRECTORY_CONFLICT", "Target directory path is occupied by a file.", false, false);
  auto root_fd = fs.open(*canonical_root, dir_open_flags);
  if (!root_fd)
    return given("PROVISIONING_ROOT_INVALID", "Configured root does not exist or cannot be accessed.", true);
  auto folder = open_or_create_folders(root_fd->get(), *rel);
  if (!folder) {
    // All three are partial with created false: the target was not obtained, though folders above
    // it may have been made. A conflict needs someone to clear the name, so it alone is not
    // retryable.
    switch (folder.error()) {
      case FolderFailure::parent:
        return at_target("partial", "PROVISIONING_DIRECTORY_CREATE_FAILED",
                         "Target parent directories could not be created; intermediate directories may remain.", false, true);
      case FolderFailure::target_conflict:
        return at_target("partial", "PROVISIONING_DIRECTORY_CONFLICT",
                         "Target directory path became occupied by a non-directory entry.", false, false);
      case FolderFailure::target:
        return at_target("partial", "PROVISIONING_DIRECTORY_CREATE_FAILED",
                         "Target directory could not be created; intermediate directories may remain.", false, true);
    }
  }
  const bool created = folder->created;
  auto canonical = platform::final_path_of(folder->fd.get());
  if (!canonical)
    return at_target("partial", "PROVISIONING_DIRECTORY_CREATE_FAILED", "Created directory could not be canonicalized.",
                     created, true);
  const std::string dir = *canonical;
  // Last test of the place before a file is written: the folder held open must still lie below the
  // canonical root.
  if (!manuscripts::relative_path_under_root(*canonical_root, dir))
    return failed("partial", dir, body_path, created, "PROVISIONING_PATH_OUTSIDE_ROOT",
                  "Created directory resolved outside configured root.", false);

  return provision_body(folder->fd.get(), dir, body_path, created, initial_content);
}

ProvisionResult provision_managed_entry(const ManagedEntryRequest& request, const RootGate& root_gate) {
  const std::string name = file_name_text(request.body_path);
  // Narrows down the refusal: an unknown owner keeps this code, a known owner with another channel
  // changes it, a matching channel with a wrong name gives the path code, and a full match clears
  // it. For literature with dedicated_notes the first literature row sets the channel code and the
  // second clears it when the name is dedicated-notes.md.
  std::optional<std::string> code = "PROVISIONING_OWNER_NOT_FOUND";
  for (const auto& c : contracts) {
    if (c.owner != request.owner_type) continue;
    if (c.channel != request.manuscript_channel) {
      if (*code == "PROVISIONING_OWNER_NOT_FOUND") code = "PROVISIONING_MANUSCRIPT_CHANNEL_INVALID";
      continue;
    }
    code = c.file_name.empty() || c.file_name == name ? std::nullopt : std::optional<std::string>("PROVISIONING_PATH_INVALID");
    break;
  }
  if (code)
    return failed("error", request.target_directory, request.body_path, false, *code, contract_message, false);
  // Initial content is allowed for review alone; other owners are refused when initial_content is
  // not empty.
  return provision_managed_directory_and_body(request.configured_root, request.target_directory, request.body_path,
                                              request.initial_content, request.allow_create_body,
                                              request.owner_type == "review", root_gate);
}

ProvisionResult provision_experiment_manuscript(const WorkspaceRequest& request, const RootGate& root_gate) {
  return provision_workspace(request, root_gate, false);
}

ProvisionResult provision_experiment_run_manuscript(const WorkspaceRequest& request, const RootGate& root_gate) {
  return provision_workspace(request, root_gate, true);
}

}  // namespace provisioning

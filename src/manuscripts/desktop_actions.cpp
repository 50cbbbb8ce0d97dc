// Handing files and folders to the desktop (open, reveal), the plain export write and the
// Markdown save dialog. Nothing here touches the database or the managed root setting.
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "manuscripts/commands.h"
#include "manuscripts/path_rules.h"
#include "platform/linux/fs.h"
#include "platform/linux/program_file.h"

namespace manuscripts {
namespace {

// Gives the commands below a JSON string as their error value.
std::unexpected<nlohmann::ordered_json> desktop_reject(std::string text) {
  return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

// "file does not exist", "path is not a file", or the file's mode. Links are followed.
std::expected<mode_t, std::string> check_existing_file(const std::string& path) {
  // Any failure of stat, a refused permission included, is reported as a missing file.
  auto st = platform::fs().stat(path);
  if (!st) return std::unexpected("file does not exist");
  if (!S_ISREG(st->st_mode)) return std::unexpected("path is not a file");
  return st->st_mode;
}

// Checks the trimmed path but does not return it, so a caller that goes on to use the folder has
// to trim the text in the same way. Empty and relative paths are refused before the disk is
// touched.
std::expected<void, std::string> check_existing_folder(const std::string& raw) {
  std::string path = core::trim_white_space(raw);
  if (path.empty() || !is_absolute_path(path)) return std::unexpected("WORKSPACE_FOLDER_INVALID");
  auto st = platform::fs().stat(path);
  if (!st) return std::unexpected("WORKSPACE_FOLDER_NOT_FOUND");
  if (!S_ISDIR(st->st_mode)) return std::unexpected("WORKSPACE_FOLDER_INVALID");
  return {};
}

// Process-wide record of the Markdown save dialog now open. `token` is empty when none is, and is
// read and written only with `mu` held.
struct SaveDialogSlot {
  std::mutex mu;
  std::optional<std::string> token;
};
// A function-local static is built once, on first use, even if several threads arrive together.
SaveDialogSlot& save_dialog_slot() {
  static SaveDialogSlot slot;
  return slot;
}

// Test and set happen under one lock, so of two simultaneous requests only one gets the dialog. A
// second request with the same token is refused as well.
bool claim_save_dialog(const std::string& token) {
  SaveDialogSlot& s = save_dialog_slot();
  std::lock_guard lock(s.mu);
  if (s.token) return false;
  s.token = token;
  return true;
}

// Clears the slot only for the token that holds it, so a release with another token can't free a
// dialog that is still open.
void release_save_dialog(const std::string& token) {
  SaveDialogSlot& s = save_dialog_slot();
  std::lock_guard lock(s.mu);
  if (s.token == token) s.token.reset();
}

// Accepts a bare Markdown file name: no surrounding blanks, no slash or backslash, and an ending
// of .md or .markdown in any letter case. "Notes.MD" passes; "a/b.md" and "notes.txt" do not.
bool check_save_dialog_file_name(const std::string& name) {
  if (name.empty() || core::trim_white_space(name) != name) return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  const std::string lower = core::ascii_lower(name);
  if (!lower.ends_with(".md") && !(lower.size() >= 9 && lower.ends_with(".markdown"))) return false;
  // The stem ends at the first dot, as Windows reserves its device names whatever follows them.
  // "con.draft.md" has the stem "con" and is refused, while "console.md" passes because the whole
  // stem is compared.
  std::string stem = lower.substr(0, lower.find('.'));
  static const char* reserved[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
                                   "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (const char* r : reserved)
    if (stem == r) return false;
  return true;
}

// Returns the canonical form of an existing absolute folder, or nullopt for any failure, without
// saying which.
std::optional<std::string> check_save_dialog_directory(const std::string& text) {
  std::string path = core::trim_white_space(text);
  if (path.empty() || !is_absolute_path(path)) return std::nullopt;
  auto st = platform::fs().stat(path);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  auto canonical = canonicalize_path(path);
  if (!canonical) return std::nullopt;
  // The canonical path is what the dialog will be given, so it is checked in its own right and not
  // assumed to be a folder because the typed path was one.
  auto again = platform::fs().stat(*canonical);
  if (!again || !S_ISDIR(again->st_mode)) return std::nullopt;
  return *canonical;
}

// "path" appears only when one is passed, which is the "SELECTED" case. The token is always
// returned, so the page can match the answer to its request.
nlohmann::ordered_json save_path_result(std::string_view status, const std::string& token,
                                        const std::optional<std::string>& path = std::nullopt) {
  nlohmann::ordered_json out;
  out["status"] = status;
  if (path) out["path"] = *path;
  out["requestToken"] = token;
  return out;
}

}  // namespace

shell::Reply open_file(shell::CommandCall& call) {
  std::string path = call.text("filePath");
  auto mode = check_existing_file(path);
  // The texts of `check_existing_file` are mapped to this command's own codes. The comparison is
  // by exact text, so rewording the message there would turn a missing file into an invalid path
  // here.
  if (!mode) return desktop_reject(mode.error() == "file does not exist" ? "native_file_not_found" : "native_invalid_file_path");
  // Opening a document is the job; running a program found in a record is not.
  if (platform::is_program_file(path))
    return desktop_reject("native_invalid_file_path: the file is a program and is not launched");
  if (auto r = call.shell().opener().open_path(path); !r)
    return desktop_reject("native_powershell_spawn_failed: failed to open file: " + r.error());
  // Reached only after the opener reported success. The values are fixed and not measured.
  nlohmann::ordered_json out;
  out["received"] = true;
  out["pathValidationPassed"] = true;
  out["powershellStarted"] = true;
  out["powershellSuccess"] = true;
  out["statusCode"] = 0;
  return out;
}

shell::Reply open_folder(shell::CommandCall& call) {
  std::string raw = call.text("folderPath");
  if (auto r = check_existing_folder(raw); !r) return desktop_reject(r.error());
  // The folder that was checked is the one opened: on Linux surrounding blanks name another one.
  if (auto r = call.shell().opener().open_path(core::trim_white_space(raw)); !r)
    return desktop_reject("WORKSPACE_FOLDER_OPEN_FAILED: failed to open folder: " + r.error());
  return nullptr;
}

// Unlike `open_file`, this passes the check's plain texts through unchanged and has no program
// test, since the file is only shown in its folder.
shell::Reply reveal_in_folder(shell::CommandCall& call) {
  std::string path = call.text("filePath");
  if (auto r = check_existing_file(path); !r) return desktop_reject(r.error());
  if (auto r = call.shell().opener().reveal_item(path); !r)
    return desktop_reject("failed to reveal file in folder: " + r.error());
  return nullptr;
}

shell::Reply save_text_file(shell::CommandCall& call) {
  shell::SaveDialogRequest request;
  request.default_file_name = call.text("defaultFileName");
  auto chosen = call.shell().dialogs().save_file(request);
  if (!chosen) return desktop_reject("Failed to open save dialog: " + chosen.error());
  // A closed dialog gives no path and becomes an empty string, as does a path of blanks only. Both
  // end in a null reply, which means that nothing was written.
  std::string path = *chosen ? core::trim_white_space(**chosen) : std::string();
  if (path.empty()) return nullptr;
  std::string contents = call.text("contents");
  // An existing file is emptied and a missing one is created. The mode applies only to a new file
  // and is narrowed by the process's umask.
  auto fd = platform::fs().open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return desktop_reject("Failed to write export file: " + system_error_text(fd.error()));
  if (auto w = platform::write_all(fd->get(), contents); !w)
    return desktop_reject("Failed to write export file: " + system_error_text(w.error()));
  return path;
}

// Only picks a path and writes nothing. Every outcome is a normal reply with a status, so the page
// reads "status" and does not handle an error.
shell::Reply select_markdown_save_path(shell::CommandCall& call) {
  std::string token = call.text("requestToken");
  std::string name = call.text("defaultFileName");
  if (core::trim_white_space(token).empty() || !check_save_dialog_file_name(name)) return save_path_result("PATH_INVALID", token);
  auto directory = check_save_dialog_directory(call.text("defaultDirectory"));
  if (!directory) return save_path_result("PATH_INVALID", token);
  // Claimed after all input checks, so the "PATH_INVALID" returns above have nothing to release.
  if (!claim_save_dialog(token)) return save_path_result("BUSY", token);

  shell::SaveDialogRequest request;
  request.title = call.text("title");
  request.default_directory = *directory;
  request.default_file_name = name;
  request.filters = {{"Markdown", {"md", "markdown"}}};
  auto chosen = call.shell().dialogs().save_file(request);
  nlohmann::ordered_json reply;
  // A dialog that failed to open and one the user closed both give "CANCELLED"; the failure text
  // is dropped.
  if (!chosen || !*chosen) {
    reply = save_path_result("CANCELLED", token);
  } else if (!is_absolute_path(**chosen)) {
    reply = save_path_result("PATH_INVALID", token);
  } else {
    reply = save_path_result("SELECTED", token, **chosen);
  }
  // All three branches above assign `reply` and meet here. A return placed between the claim and
  // this line would leave the slot taken, and later requests would get "BUSY".
  release_save_dialog(token);
  return reply;
}

}  // namespace manuscripts

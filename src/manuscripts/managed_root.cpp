// The managed root: the single settings row, its live readiness and the first-time choice.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/managed_root_setting.h"
#include "manuscripts/commands.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/physical_freshness.h"
#include "platform/linux/fs.h"
#include "shell/shell.h"

namespace manuscripts {
namespace {

constexpr std::string_view probe_text = "Vorlix managed-root writability probe v1";

struct AppPaths {
  std::string database_path;
  std::string app_data_dir;
  std::optional<std::string> resource_dir;
};

// Holds two separate answers: durable_state tells what the settings row holds, readiness_state
// what the folder looks like right now. A configured root that cannot be reached stays CONFIGURED
// but is UNAVAILABLE, with the reason in error_code.
struct Snapshot {
  std::string durable_state;
  std::string readiness_state;
  std::optional<std::string> configured_path, normalized_path, path_identity_key, physical_identity_hash, error_code;
  std::string checked_at;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["durableState"] = durable_state;
    j["readinessState"] = readiness_state;
    j["configuredPath"] = core::ordered_json_or_null(configured_path);
    j["normalizedPath"] = core::ordered_json_or_null(normalized_path);
    j["pathIdentityKey"] = core::ordered_json_or_null(path_identity_key);
    j["physicalIdentityHash"] = core::ordered_json_or_null(physical_identity_hash);
    j["errorCode"] = core::ordered_json_or_null(error_code);
    j["checkedAt"] = checked_at;
    return j;
  }
};

Snapshot read_failed_snapshot(std::string code) {
  return {"READ_FAILED", "READ_FAILED", {}, {}, {}, {}, std::move(code), core::now_iso8601_ms()};
}

// The database path and the application data directory are required. A missing resource directory
// is accepted and only drops its overlap check.
std::expected<AppPaths, std::string> resolve_app_paths(const shell::Shell& shell) {
  auto database = db::resolve_database_path(shell);
  if (!database) return std::unexpected(database.error());
  AppPaths paths{database->string(), shell.app_data_dir().string(), std::nullopt};
  if (paths.app_data_dir.empty()) return std::unexpected("MANAGED_ROOT_APP_DATA_UNAVAILABLE");
  if (auto resources = shell.resource_dir()) paths.resource_dir = resources->string();
  return paths;
}

// The stored root, nothing, or "MANAGED_ROOT_DURABLE_READ_FAILED".
std::expected<std::optional<std::string>, std::string> read_settings(db::Connection& conn) {
  auto root = db::read_configured_managed_root(conn);
  if (!root) return std::unexpected("MANAGED_ROOT_DURABLE_READ_FAILED");
  return std::move(*root);
}

// There is no default case, so compilers that warn about unhandled enumerators can point out a new
// one; the final return covers values outside the enum.
std::string code_of(PhysicalIdentityErrorKind kind) {
  switch (kind) {
    case PhysicalIdentityErrorKind::ReparseBlocked: return "MANAGED_ROOT_REPARSE_BLOCKED";
    case PhysicalIdentityErrorKind::WrongType: return "MANAGED_ROOT_NOT_DIRECTORY";
    case PhysicalIdentityErrorKind::Unavailable: return "MANAGED_ROOT_UNAVAILABLE";
    case PhysicalIdentityErrorKind::PathInvalid: return "MANAGED_ROOT_INVALID_PATH";
  }
  return "MANAGED_ROOT_UNAVAILABLE";
}

// Both directions count: with application data in /a/b, a root of /a would contain it and a root
// of /a/b/c would lie inside it.
bool overlaps(const std::string& a, const std::string& b) {
  return path_is_same_or_descendant(a, b) || path_is_same_or_descendant(b, a);
}

// Proves writability by doing it: create, sync, close, reopen by name, compare, delete. The random
// name and O_EXCL keep the probe from opening a file that was there before. Once the probe exists,
// each path tries the delete before it returns, and a failed delete outranks the other errors
// because the probe then stays in the folder.
std::expected<void, std::string> probe_writability(const std::string& folder) {
  auto& fs = platform::fs();
  auto uuid = core::new_uuid_v4();
  if (!uuid) return std::unexpected("MANAGED_ROOT_NOT_WRITABLE");
  std::string probe = join_path(folder, ".vorlix-managed-root-probe-" + *uuid + ".tmp");
  auto fd = fs.open(probe, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected("MANAGED_ROOT_NOT_WRITABLE");
  if (!platform::write_all(fd->get(), probe_text) || !fs.fsync(fd->get())) {
    fd->reset();
    if (!fs.unlink(probe)) return std::unexpected("MANAGED_ROOT_PROBE_CLEANUP_FAILED");
    return std::unexpected("MANAGED_ROOT_NOT_WRITABLE");
  }
  fd->reset();
  std::optional<std::string> read_back;
  // A failed open or read is not reported at once: the probe has to be deleted first, and the
  // missing text then counts as a mismatch.
  if (auto in = fs.open(probe, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) {
    if (auto bytes = platform::read_all(in->get(), probe_text.size())) read_back = std::move(*bytes);
  }
  if (!fs.unlink(probe)) return std::unexpected("MANAGED_ROOT_PROBE_CLEANUP_FAILED");
  if (!read_back || *read_back != probe_text) return std::unexpected("MANAGED_ROOT_PROBE_READBACK_MISMATCH");
  return {};
}

// Checks run from plain text to observation to writing. The probe comes last, so no file is
// created in a folder that an earlier check refuses, such as one overlapping the application data.
// live_snapshot calls this as well, so merely reading the configuration of a stored root can write
// and delete a probe file.
std::expected<DirectoryPhysicalIdentity, std::string> validate_root(const std::string& raw, const AppPaths& paths) {
  std::string path = core::trim_white_space(raw);
  if (path.empty()) return std::unexpected("MANAGED_ROOT_PATH_EMPTY");
  if (!is_absolute_path(path)) return std::unexpected("MANAGED_ROOT_NOT_ABSOLUTE");
  auto folder = observe_directory_physical_identity(path);
  if (!folder) return std::unexpected(code_of(folder.error()));
  if (!platform::fs().open(folder->normalized_path, O_RDONLY | O_DIRECTORY))
    return std::unexpected("MANAGED_ROOT_UNAVAILABLE");
  // Without the identity key of the application data no overlap with it can be ruled out, so
  // failing to observe it refuses the root.
  auto app_data = observe_directory_physical_identity(paths.app_data_dir);
  if (!app_data) return std::unexpected("MANAGED_ROOT_APP_DATA_UNAVAILABLE");
  if (overlaps(folder->path_identity_key, app_data->path_identity_key))
    return std::unexpected("MANAGED_ROOT_APP_DATA_CONFLICT");
  if (paths.resource_dir) {
    if (auto resources = observe_directory_physical_identity(*paths.resource_dir);
        resources && overlaps(folder->path_identity_key, resources->path_identity_key))
      return std::unexpected("MANAGED_ROOT_APP_RESOURCE_CONFLICT");
  }
  auto database_dir = parent_path(paths.database_path);
  if (!database_dir) return std::unexpected("MANAGED_ROOT_DATABASE_CONFLICT");
  if (auto dir = observe_directory_physical_identity(*database_dir);
      dir && overlaps(folder->path_identity_key, dir->path_identity_key))
    return std::unexpected("MANAGED_ROOT_DATABASE_CONFLICT");
  // An absent projects entry or a real directory passes. lstat makes a link count as a conflict
  // even if it leads to a directory, and an error other than not found is refused because the
  // entry's type stays unknown.
  auto projects = platform::fs().lstat(join_path(folder->normalized_path, "projects"));
  if (projects) {
    if (!S_ISDIR(projects->st_mode)) return std::unexpected("MANAGED_ROOT_RESERVED_LAYOUT_CONFLICT");
  } else if (!is_not_found_error(projects.error())) {
    return std::unexpected("MANAGED_ROOT_RESERVED_LAYOUT_UNAVAILABLE");
  }
  if (auto probe = probe_writability(folder->normalized_path); !probe) return std::unexpected(probe.error());
  return *folder;
}

// Codes not listed, including overlaps with application paths and a blank or relative path, count
// as INVALID_PATH.
std::string readiness_of(const std::string& code) {
  if (code == "MANAGED_ROOT_UNAVAILABLE") return "UNAVAILABLE";
  if (code == "MANAGED_ROOT_NOT_WRITABLE" || code == "MANAGED_ROOT_PROBE_CLEANUP_FAILED" ||
      code == "MANAGED_ROOT_PROBE_READBACK_MISMATCH")
    return "NOT_WRITABLE";
  return "INVALID_PATH";
}

// Checks the stored root anew on each call instead of remembering a verdict. When validation fails
// there is no observation to report, so the stored text fills both path fields and the identity
// fields stay empty.
Snapshot live_snapshot(db::Connection& conn, const AppPaths& paths) {
  auto stored = read_settings(conn);
  if (!stored) return read_failed_snapshot(stored.error());
  if (!*stored)
    return {"NOT_CONFIGURED", "UNAVAILABLE", {}, {}, {}, {}, "MANAGED_ROOT_UNCONFIGURED", core::now_iso8601_ms()};
  const std::string& root = **stored;
  auto checked = validate_root(root, paths);
  if (!checked)
    return {"CONFIGURED", readiness_of(checked.error()), root, root, {}, {}, checked.error(), core::now_iso8601_ms()};
  return {"CONFIGURED", "READY", root, checked->normalized_path, checked->path_identity_key,
          checked->physical_identity_hash, std::nullopt, core::now_iso8601_ms()};
}

nlohmann::ordered_json configure_result(std::string_view status, const std::string& attempt,
                                        const std::string& previous, const std::optional<std::string>& target,
                                        const std::optional<std::string>& code, const Snapshot& snapshot) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["attemptId"] = attempt;
  j["previousDurableState"] = previous;
  j["targetPathIdentity"] = target ? nlohmann::ordered_json(*target) : nlohmann::ordered_json(nullptr);
  j["errorCode"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
  j["snapshot"] = snapshot.to_json();
  return j;
}

}  // namespace

// Failures to find the paths or open the database come back as an ordinary snapshot in state
// READ_FAILED, so the caller handles one reply shape.
shell::Reply read_managed_root_configuration(shell::CommandCall& call) {
  auto paths = resolve_app_paths(call.shell());
  if (!paths) return read_failed_snapshot(paths.error()).to_json();
  auto conn = db::open_database(call.shell());
  if (!conn) return read_failed_snapshot("MANAGED_ROOT_DURABLE_READ_FAILED").to_json();
  return live_snapshot(*conn, *paths).to_json();
}

// Stores a root only while none is stored. The folder is validated before the transaction begins,
// so that disk work does not hold the write lock. Inside the transaction the setting is read
// again, inserted and read back, and after the commit the state is evaluated afresh.
shell::Reply configure_managed_root_first_time(shell::CommandCall& call) {
  std::string attempt = "managed-root-" + core::new_distinct_uuid_v4();
  std::string selected = call.text("selectedPath");
  auto failed = [&](const std::string& previous, const std::optional<std::string>& target, const std::string& code,
                    const Snapshot& snapshot) {
    return configure_result("FAILED", attempt, previous, target, code, snapshot);
  };

  auto paths = resolve_app_paths(call.shell());
  if (!paths) return failed("READ_FAILED", std::nullopt, paths.error(), read_failed_snapshot(paths.error()));
  auto conn = db::open_database(call.shell());
  if (!conn) {
    const std::string code = "MANAGED_ROOT_DURABLE_READ_FAILED";
    return failed("READ_FAILED", std::nullopt, code, read_failed_snapshot(code));
  }
  Snapshot previous = live_snapshot(*conn, *paths);
  const std::string& before = previous.durable_state;
  if (before == "READ_FAILED") return failed(before, std::nullopt, "MANAGED_ROOT_DURABLE_READ_FAILED", previous);
  auto folder = validate_root(selected, *paths);
  if (!folder) return failed(before, std::nullopt, folder.error(), previous);
  const std::optional<std::string> target = folder->physical_identity_hash;

  // BEGIN IMMEDIATE takes SQLite's write lock now, not at the insert. The first snapshot was read
  // without it and may be out of date, so the setting is read again below, where no other
  // connection can store a root before the insert.
  auto tx = db::Transaction::begin_immediate(*conn);
  if (!tx) return failed(before, target, "MANAGED_ROOT_DURABLE_WRITE_FAILED", previous);
  auto stored = read_settings(*conn);
  if (!stored) return failed(before, target, "MANAGED_ROOT_DURABLE_READ_FAILED", previous);
  if (*stored) {
    // Choosing the stored folder again is a repeat, not an error. Identity keys are compared, and
    // a stored root that cannot be observed counts as a different one, so it is not replaced.
    auto existing = observe_directory_physical_identity(**stored);
    if (!existing || existing->path_identity_key != folder->path_identity_key)
      return failed(before, target, "MANAGED_ROOT_ALREADY_CONFIGURED", previous);
    (void)tx->commit();
    return configure_result("IDEMPOTENT", attempt, before, target, std::nullopt, live_snapshot(*conn, *paths));
  }
  std::string now = core::now_iso8601_ms();
  // The normalized path is stored, not the text that was entered, and ?3 fills both timestamps.
  auto inserted = conn->execute(
      "INSERT INTO managed_root_settings (\n               id, configured_root, schema_version, created_at, "
      "updated_at, deleted_at\n             ) VALUES (?1, ?2, 1, ?3, ?3, NULL)",
      {std::string("managed-root"), folder->normalized_path, now});
  if (!inserted) return failed(before, target, "MANAGED_ROOT_DURABLE_WRITE_FAILED", previous);
  // Still before the commit: if the row reads back differently, or its folder now has another
  // identity key, the method returns without committing.
  auto read_back = read_settings(*conn);
  if (!read_back || !*read_back) return failed(before, target, "MANAGED_ROOT_DURABLE_READBACK_FAILED", previous);
  auto observed = observe_directory_physical_identity(**read_back);
  if (**read_back != folder->normalized_path || !observed || observed->path_identity_key != folder->path_identity_key)
    return failed(before, target, "MANAGED_ROOT_DURABLE_READBACK_MISMATCH", previous);
  if (auto committed = tx->commit(); !committed) {
    // A failed COMMIT can leave the transaction open, where this connection still sees its own
    // row: end it first, so the snapshot shows what the database holds.
    tx->rollback();
    return failed(before, target, "MANAGED_ROOT_DURABLE_COMMIT_FAILED", live_snapshot(*conn, *paths));
  }

  // The row is committed from here on, so FAILED is no longer an answer. COMPLETED only asks that
  // the stored path matches: if the folder has become unready meanwhile, the failed validation
  // repeats the stored path, and the reply is COMPLETED with the problem in its snapshot.
  Snapshot fresh = live_snapshot(*conn, *paths);
  if (fresh.durable_state == "CONFIGURED" && fresh.normalized_path == folder->normalized_path)
    return configure_result("COMPLETED", attempt, before, target, std::nullopt, fresh);
  // The re-read failed but the commit did not, so the snapshot is rebuilt from the validated
  // folder: it still says CONFIGURED, and READ_FAILED applies to readiness alone.
  if (fresh.durable_state == "READ_FAILED") {
    fresh = Snapshot{"CONFIGURED", "READ_FAILED", folder->normalized_path, folder->normalized_path,
                     folder->path_identity_key, folder->physical_identity_hash, "MANAGED_ROOT_RUNTIME_REFRESH_FAILED",
                     core::now_iso8601_ms()};
  }
  return configure_result("PERSISTED_REFRESH_FAILED", attempt, before, target, "MANAGED_ROOT_RUNTIME_REFRESH_FAILED",
                          fresh);
}

}  // namespace manuscripts

/*
 * Deletes two run-owned file_refs rows that point at the parent experiment's own manuscript and
 * leaves the file itself alone. cleanup_experiment_run_file_refs opens its own connection and
 * hands it to remove_in_transaction, which checks the run's parent and workspace, preflights both
 * targets, deletes them, logs the correction, confirms the rows are gone and commits. The
 * preflight reads the manuscript's bytes and time into Kept. Those snapshots outlive the
 * transaction, so the files can be read again and compared after the commit.
 */
#include "db/experiments/lifecycle_run_file_ref_cleanup.h"

#include <fcntl.h>
#include <cerrno>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/database.h"
#include "platform/linux/fs.h"

namespace db::experiments {
namespace {

// The code tells the kinds of failure apart: a mismatch means that rows, paths or files are not
// what the request claims, a conflict means that a binding or result still points at a target, and
// failed covers the rest, such as database errors.
constexpr std::string_view identity_mismatch = "RUN_FILE_REF_CLEANUP_IDENTITY_MISMATCH";
constexpr std::string_view reference_conflict = "RUN_FILE_REF_CLEANUP_REFERENCE_CONFLICT";
constexpr std::string_view cleanup_failed = "RUN_FILE_REF_CLEANUP_FAILED";

std::string error(std::string_view code, std::string_view sentence) {
  return std::string(code) + ": " + std::string(sentence);
}
std::string identity(std::string_view sentence) { return error(identity_mismatch, sentence); }
std::string file_ref_cleanup_failed(std::string_view sentence) { return error(cleanup_failed, sentence); }

struct Target {
  std::string id;
  std::string path;
  std::string path_identity_key;
};

constexpr std::string_view target_contract =
    "Target FileRef identity is not the exact active Run managed manuscript contract.";

// Reads and tests one target row. Every column must be text (deleted_at may be NULL) before the
// identity contract is tested.
std::expected<Target, std::string> read_run_file_ref_cleanup_target(Connection& conn, const std::string& target_id,
                                                                    const std::string& run_id) {
  // Shared by the statement failures and the type test, so the database's own error text does not
  // reach the caller.
  const auto readback = file_ref_cleanup_failed("Target FileRef readback failed.");
  auto st = conn.prepare(
      "SELECT id, path, path_identity_key, owner_type, owner_id, resource_kind, file_role, location_mode, "
      "manuscript_channel, deleted_at\n       FROM file_refs WHERE id = ?1");
  if (!st || !st->bind(1, target_id)) return std::unexpected(readback);
  auto row = st->step();
  if (!row) return std::unexpected(readback);
  if (!*row) return std::unexpected(identity(target_contract));
  // Columns 0 to 8 must hold text, so a NULL or a number in one of them is a readback failure,
  // while text with the wrong value is an identity mismatch further down.
  for (int i = 0; i < 9; ++i) {
    if (st->column_type(i) != SQLITE_TEXT) return std::unexpected(readback);
  }
  if (st->column_type(9) != SQLITE_TEXT && st->column_type(9) != SQLITE_NULL) return std::unexpected(readback);
  // The row must be this run's active, managed, primary manuscript file, with a path key that is
  // more than white space. A row owned by another run or already soft-deleted fails here.
  const bool contract = st->column_text(3) == "experimentRun" && st->column_text(4) == run_id &&
                        st->column_text(5) == "file" && st->column_text(6) == "manuscript" &&
                        st->column_text(7) == "managed" && st->column_text(8) == "primary" &&
                        st->column_is_null(9) && !core::trim_white_space(st->column_text(2)).empty();
  if (!contract) return std::unexpected(identity(target_contract));
  return Target{st->column_text(0), st->column_text(1), st->column_text(2)};
}

// Runs a one-row read; a statement failure gives `on_failure`, no row gives nullopt.
std::expected<std::optional<Value>, std::string> first_value(Connection& conn, std::string_view sql,
                                                             const std::vector<Value>& params,
                                                             std::string_view on_failure) {
  auto v = conn.query_value(sql, params);
  if (!v) return std::unexpected(file_ref_cleanup_failed(on_failure));
  return *v;
}

std::expected<std::int64_t, std::string> count(Connection& conn, std::string_view sql, const std::vector<Value>& params,
                                               std::string_view on_failure) {
  auto v = first_value(conn, sql, params, on_failure);
  if (!v) return std::unexpected(v.error());
  // COUNT(*) yields one integer row, so a missing or non-integer value is treated as a failed read
  // and not as zero.
  if (!*v || !std::holds_alternative<std::int64_t>(**v)) return std::unexpected(file_ref_cleanup_failed(on_failure));
  return std::get<std::int64_t>(**v);
}

// The query skips deleted runs, so a missing run and a soft-deleted one give the same mismatch.
// The caller compares the returned id with the parent named in the input.
std::expected<std::string, std::string> read_run_parent(Connection& conn, const ExperimentRunFileRefCleanupInput& in) {
  auto parent = first_value(conn, "SELECT experiment_id FROM experiment_runs WHERE id = ?1 AND deleted_at IS NULL",
                            {in.run_id}, "Run readback failed.");
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return std::unexpected(identity("Target Run is missing or deleted."));
  if (!std::holds_alternative<std::string>(**parent)) return std::unexpected(file_ref_cleanup_failed("Run readback failed."));
  return std::get<std::string>(**parent);
}

// Finds the folder that the experiment's active primary binding names as its default, and requires
// that folder row to be an active managed default folder of the same experiment.
std::expected<std::string, std::string> read_workspace_prefix(Connection& conn, const std::string& experiment_id) {
  auto key = first_value(conn,
                         "SELECT folder.path_identity_key\n"
                         "         FROM manuscript_bindings binding\n"
                         "         JOIN file_refs folder ON folder.id = binding.default_folder_file_ref_id\n"
                         "         WHERE binding.owner_type = 'experiment' AND binding.owner_id = ?1\n"
                         "           AND binding.manuscript_channel = 'primary' AND binding.deleted_at IS NULL\n"
                         "           AND folder.owner_type = 'experiment' AND folder.owner_id = ?1\n"
                         "           AND folder.resource_kind = 'folder' AND folder.file_role = 'defaultFolder'\n"
                         "           AND folder.location_mode = 'managed' AND folder.deleted_at IS NULL",
                         {experiment_id}, "Parent workspace readback failed.");
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(identity("Parent canonical workspace metadata is missing."));
  if (!std::holds_alternative<std::string>(**key)) return std::unexpected(file_ref_cleanup_failed("Parent workspace readback failed."));
  // Trailing slashes are cut and exactly one is put back, so the later prefix test stops at a
  // folder boundary: a key of /w/exp1// becomes /w/exp1/, which matches /w/exp1/a.tex but not
  // /w/exp10/a.tex.
  std::string prefix = std::get<std::string>(**key);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/";
}

// A target together with its manuscript as it was before the deletion; target.path is what the
// check after the commit reads again.
struct Kept {
  Target target;
  ParentManuscriptSnapshot snapshot;
};

// Tests one target in order: row identity, workspace, the parent's own reference, remaining
// references, then the file. It writes nothing, and the first failed test ends the whole cleanup.
std::expected<Kept, std::string> preflight_target(Connection& conn, const ExperimentRunFileRefCleanupInput& in,
                                                  const std::string& target_id, const std::string& prefix) {
  auto target = read_run_file_ref_cleanup_target(conn, target_id, in.run_id);
  if (!target) return std::unexpected(target.error());
  if (!target->path_identity_key.starts_with(prefix)) {
    return std::unexpected(identity("Target path is outside the parent Experiment workspace."));
  }
  // The parent must hold its own active row for the same path key, so the file stays referenced
  // once the run's row is gone. With zero such rows that reference would be lost; two or more are
  // refused as ambiguous.
  auto parents = count(conn,
                       "SELECT COUNT(*) FROM file_refs\n"
                       "         WHERE owner_type = 'experiment' AND owner_id = ?1\n"
                       "           AND resource_kind = 'file' AND file_role = 'manuscript'\n"
                       "           AND location_mode = 'managed' AND manuscript_channel = 'primary'\n"
                       "           AND path_identity_key = ?2 AND deleted_at IS NULL",
                       {in.parent_experiment_id, target->path_identity_key}, "Parent FileRef identity readback failed.");
  if (!parents) return std::unexpected(parents.error());
  if (*parents != 1) {
    return std::unexpected(
        identity("Target path does not have exactly one active parent Experiment managed manuscript FileRef."));
  }
  // A match in any of the three binding columns counts as a use. There is no deleted_at filter, so
  // a soft-deleted binding blocks the cleanup as well; the result query below has no such filter
  // either.
  auto bindings = count(conn,
                        "SELECT COUNT(*) FROM manuscript_bindings\n"
                        "         WHERE default_folder_file_ref_id = ?1 OR default_manuscript_file_ref_id = ?1 OR "
                        "current_file_ref_id = ?1",
                        {target->id}, "Binding reference preflight failed.");
  if (!bindings) return std::unexpected(bindings.error());
  auto results = count(conn, "SELECT COUNT(*) FROM result_items WHERE file_ref_id = ?1", {target->id},
                       "Result reference preflight failed.");
  if (!results) return std::unexpected(results.error());
  if (*bindings > 0 || *results > 0) return std::unexpected(error(reference_conflict, "Target FileRef is still referenced."));
  // Read last, when the database tests have passed, and before either row is deleted: this is the
  // earlier half of the comparison.
  auto snapshot = read_parent_manuscript_snapshot(target->path);
  if (!snapshot) return std::unexpected(snapshot.error());
  return Kept{std::move(*target), std::move(*snapshot)};
}

std::expected<void, std::string> delete_target(Connection& conn, const Kept& kept, const std::string& run_id) {
  // Runs the full contract again and compares both path columns with the preflight copy, so the
  // DELETE by id hits the same reference that was tested.
  auto fresh = read_run_file_ref_cleanup_target(conn, kept.target.id, run_id);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->path_identity_key != kept.target.path_identity_key || fresh->path != kept.target.path) {
    return std::unexpected(identity("Target FileRef changed before deletion."));
  }
  auto deleted = conn.execute("DELETE FROM file_refs WHERE id = ?1", {kept.target.id});
  if (!deleted) return std::unexpected(file_ref_cleanup_failed("Exact FileRef metadata delete failed."));
  if (*deleted != 1) return std::unexpected(file_ref_cleanup_failed("Exact FileRef metadata delete count was not one."));
  return {};
}

std::expected<void, std::string> write_cleanup_log(Connection& conn, const ExperimentRunFileRefCleanupInput& in) {
  // nlohmann::json keeps object members in ascending byte order; dump_json writes compactly.
  const nlohmann::json target{{"entityId", in.run_id},
                              {"entityType", "experimentRun"},
                              {"title", "ExperimentRun FileRef metadata correction"}};
  // With run R, parent E and targets A and B, the entries say R corrected, E preserved, then A and
  // B hard_deleted_metadata in input order.
  const nlohmann::json related = nlohmann::json::array({
      {{"id", in.run_id}, {"relation", "corrected"}, {"type", "experimentRun"}},
      {{"id", in.parent_experiment_id}, {"relation", "preserved"}, {"type", "experiment"}},
      {{"id", in.target_file_ref_ids[0]}, {"relation", "hard_deleted_metadata"}, {"type", "fileRef"}},
      {{"id", in.target_file_ref_ids[1]}, {"relation", "hard_deleted_metadata"}, {"type", "fileRef"}},
  });
  const nlohmann::json impact{{"affectedEntityCount", 2}, {"affectedItems", nlohmann::json::array()}};
  const nlohmann::json refresh = nlohmann::json::array({"fileRef.changed", "operationLog.changed"});
  // The nine values are bound by position; ?9 gives created_at and updated_at the same time.
  // operation_id is the row's id as it stands, without the prefix that
  // write_lifecycle_operation_log adds, and the JSON answer reports it as operationLogId.
  auto r = conn.execute(
      "INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
      "related_entities, impact_summary, confirmation, feedback, warnings, errors, skipped, is_recoverable, "
      "recycle_entry_id, actor_id, actor_label, refresh_keys, schema_version, created_at, updated_at, deleted_at)\n"
      "       VALUES (?1,'custom','system','experiment','success','high',?2,?3,?4,?5,?6,?7,'[]','[]','[]',0,NULL,"
      "'system','Vorlix maintenance',?8,1,?9,?9,NULL)",
      {in.operation_id, core::dump_json(target),
       std::string("Removed two incorrect ExperimentRun FileRef metadata rows; parent metadata and physical manuscripts "
                   "were preserved."),
       core::dump_json(related), core::dump_json(impact),
       std::string("Exact identity, reference, Session and physical-file safety preflight passed."),
       std::string("Two incorrect Run-owned metadata rows removed; no physical file action performed."),
       core::dump_json(refresh), in.occurred_at});
  if (!r) return std::unexpected(file_ref_cleanup_failed("Corrective OperationLog write failed."));
  return {};
}

// Steps inside the transaction; returns the kept targets for the comparison after the commit.
std::expected<std::array<Kept, 2>, std::string> remove_in_transaction(Connection& conn,
                                                                      const ExperimentRunFileRefCleanupInput& in) {
  // The write lock is held from the first read to the commit, so no other connection can change
  // the rows between test and delete.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(file_ref_cleanup_failed("Cleanup transaction could not start."));
  auto parent = read_run_parent(conn, in);
  if (!parent) return std::unexpected(parent.error());
  if (*parent != in.parent_experiment_id) return std::unexpected(identity("Target Run parent identity changed."));
  auto prefix = read_workspace_prefix(conn, in.parent_experiment_id);
  if (!prefix) return std::unexpected(prefix.error());

  std::array<Kept, 2> kept;
  // Both targets pass their tests before either is deleted, so the second is judged against the
  // same rows as the first.
  for (std::size_t i = 0; i < 2; ++i) {
    auto k = preflight_target(conn, in, in.target_file_ref_ids[i], *prefix);
    if (!k) return std::unexpected(k.error());
    kept[i] = std::move(*k);
  }
  for (const Kept& k : kept) {
    if (auto r = delete_target(conn, k, in.run_id); !r) return std::unexpected(r.error());
  }
  if (auto r = write_cleanup_log(conn, in); !r) return std::unexpected(r.error());
  // Counted again before the commit, while a surviving row can still roll everything back.
  for (const Kept& k : kept) {
    auto left = count(conn, "SELECT COUNT(*) FROM file_refs WHERE id = ?1", {k.target.id}, "Delete readback failed.");
    if (!left) return std::unexpected(left.error());
    if (*left != 0) return std::unexpected(file_ref_cleanup_failed("Deleted FileRef remained after transaction write."));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(file_ref_cleanup_failed("Cleanup transaction commit failed."));
  return kept;
}

}  // namespace

std::expected<ParentManuscriptSnapshot, std::string> read_parent_manuscript_snapshot(const std::string& path) {
  const auto unreadable = identity("Parent manuscript bytes could not be read for safety comparison.");
  auto& fs = platform::fs();
  // A stored path with a NUL byte would name another file once cut short by the kernel.
  auto st = path.find('\0') == std::string::npos ? fs.stat(path) : std::unexpected(ENOENT);
  if (!st) return std::unexpected(identity("Parent manuscript physical file is unavailable."));
  if (!S_ISREG(st->st_mode)) return std::unexpected(identity("Parent manuscript physical path is not a file."));
  // Non-blocking, so a FIFO swapped in after the stat cannot hang the main thread.
  auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::unexpected(unreadable);
  // The path may name something else by the time it is opened, so the type is tested again on the
  // descriptor, and the size comes from the file really being read.
  auto opened = fs.fstat(fd->get());
  if (!opened || !S_ISREG(opened->st_mode)) return std::unexpected(unreadable);
  auto content = platform::read_all(fd->get(), static_cast<std::size_t>(opened->st_size));
  if (!content) return std::unexpected(unreadable);
  // The time is from the stat made before the open. If a write slips in between, the newer content
  // is stored with the older time, and the later snapshot normally differs in time.
  return ParentManuscriptSnapshot{std::move(*content), st->st_mtim};
}

std::expected<void, std::string> cleanup_experiment_run_file_refs(const shell::Shell& shell,
                                                                  const ExperimentRunFileRefCleanupInput& in) {
  auto path = resolve_database_path(shell);
  if (!path) return std::unexpected(path.error());
  // The same id twice would pass the preflight twice and fail at the second delete, when its row
  // is already gone; this test stops it before the database is opened.
  if (in.target_file_ref_ids[0] == in.target_file_ref_ids[1]) {
    return std::unexpected(identity("Cleanup requires two distinct exact FileRef ids."));
  }
  auto conn = Connection::open(*path);
  if (!conn) return std::unexpected(file_ref_cleanup_failed("Development SQLite could not be opened."));
  // SQLite keeps this setting per connection and ignores a change inside a transaction, so it has
  // to come before remove_in_transaction begins one.
  if (!conn->execute_batch("PRAGMA foreign_keys = ON;")) {
    return std::unexpected(file_ref_cleanup_failed("Foreign-key enforcement could not be enabled."));
  }
  auto kept = remove_in_transaction(*conn, in);
  if (!kept) return std::unexpected(kept.error());
  // The rows stay deleted whatever this finds: it can only tell the caller the file moved on.
  for (const Kept& k : *kept) {
    auto now = read_parent_manuscript_snapshot(k.target.path);
    if (!now) return std::unexpected(now.error());
    // Bytes and nanosecond time must both match, so a rewrite with the same content but a new time
    // also counts as a change.
    if (!(*now == k.snapshot)) {
      return std::unexpected(file_ref_cleanup_failed("Parent manuscript bytes or mtime changed during metadata cleanup."));
    }
  }
  return {};
}

// Built from the input alone, without looking at the database or the file, so its fixed success,
// zero and true values hold only after cleanup_experiment_run_file_refs has succeeded for the same
// input.
nlohmann::ordered_json run_file_ref_cleanup_json(const ExperimentRunFileRefCleanupInput& in) {
  nlohmann::ordered_json out;
  out["status"] = "success";
  out["runId"] = in.run_id;
  out["parentExperimentId"] = in.parent_experiment_id;
  out["deletedFileRefIds"] = nlohmann::ordered_json::array({in.target_file_ref_ids[0], in.target_file_ref_ids[1]});
  out["operationLogId"] = in.operation_id;
  out["physicalFileActionCount"] = 0;
  out["parentPhysicalFilesUnchanged"] = true;
  return out;
}

}  // namespace db::experiments

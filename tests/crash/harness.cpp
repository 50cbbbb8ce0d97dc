/*
 * Ends the application at a planned moment and then looks for damage in the database and on disk.
 * Killer::start launches a process with the path of an arm file, strike sends one request and
 * kills that process, and check_common later examines what is left. The arm file is the link
 * between plan and process, so it exists just for the length of an armed strike. Findings go into
 * one Faults object, while a query that cannot run throws instead of passing as a clean result.
 */
#include "harness.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace crash {

void Faults::add(const std::string& operation, const std::string& file, const std::string& what) {
  std::string line = file + ": " + what;
  // The key leaves out the operation, so the same finding under a second operation is dropped and
  // the first one stays named.
  if (seen_.insert(line).second) lines_.push_back(operation + ": " + line);
}

void Faults::add_kept(const std::string& operation, const std::string& file, const std::string& what) {
  std::string line = file + ": " + what;
  // Shares seen_ with add, so a line already recorded as a fault is not listed again as kept, nor
  // the other way round.
  if (seen_.insert(line).second) kept_.push_back(operation + ": " + line);
}

std::string KillPlan::describe() const {
  if (at_point) return "at " + point + " #" + std::to_string(count);
  return "after " + std::to_string(delay_us) + " us";
}

std::unique_ptr<HeadlessSession> Killer::start() const {
  // An arm file left behind must not arm the new process during start-up; removing an absent file
  // is no error.
  std::filesystem::remove(profile_.arm_file());
  return std::make_unique<HeadlessSession>(
      profile_.xdg, std::filesystem::path(MARLUNE_BINARY_DIR) / "marlune-headless-crash",
      std::vector<std::pair<std::string, std::string>>{{"MARLUNE_CRASH_ARM_FILE", profile_.arm_file().string()}});
}

json Killer::strike(HeadlessSession& app, const std::string& command, const json& payload) {
  json reply = json::object();
  if (plan_.at_point) {
    // The temporary stream closes at the end of this statement, so the whole line, such as
    // "db:committed#2", is on disk before the call.
    std::ofstream(profile_.arm_file()) << plan_.point << "#" << plan_.count << "\n";
    reply = app.call(command, payload);
  } else {
    app.send(command, payload);
    std::this_thread::sleep_for(std::chrono::microseconds(plan_.delay_us));
  }
  // Runs in both modes, so a process whose point was not reached, and which therefore replied,
  // dies too.
  app.kill_now();
  std::filesystem::remove(profile_.arm_file());
  return reply;
}

std::vector<json> rows(db::Connection& conn, const std::string& sql, const std::vector<db::Value>& params) {
  std::vector<json> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error("cannot prepare " + sql + ": " + stmt.error().message);
  if (!stmt->bind_all(params)) throw std::runtime_error("cannot bind " + sql);
  while (true) {
    auto step = stmt->step();
    if (!step) throw std::runtime_error("cannot step " + sql + ": " + step.error().message);
    if (!*step) break;
    json row = json::object();
    for (int i = 0; i < stmt->column_count(); ++i) {
      // NULL, like any type not tested here, becomes JSON null. Columns sharing a name would
      // overwrite each other, so joins need aliases.
      auto value = stmt->column_value(i);
      if (auto* n = std::get_if<std::int64_t>(&value)) row[stmt->column_name(i)] = *n;
      else if (auto* t = std::get_if<std::string>(&value)) row[stmt->column_name(i)] = *t;
      else if (auto* d = std::get_if<double>(&value)) row[stmt->column_name(i)] = *d;
      else row[stmt->column_name(i)] = nullptr;
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string unique_text(const std::string& tag, std::size_t bytes) {
  std::string text = "# " + tag + "\n\n";
  for (std::size_t line = 0; text.size() < bytes; ++line)
    text += tag + " line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  // Cuts to the exact size: for tag "save as op-1" and 1024 bytes, the header and 16 lines make
  // 1062, cut to 1024. Uniqueness rests on distinct tags and enough bytes to hold them.
  text.resize(bytes);
  return text;
}

namespace {

void check_database(db::Connection& conn, const Profile& profile, const std::string& operation, Faults& faults) {
  const std::string db_file = profile.database().string();
  // A sound database gives one row, "ok"; foreign_key_check below gives rows just for violations.
  for (const auto& row : rows(conn, "PRAGMA integrity_check"))
    if (row.begin().value() != "ok") faults.add(operation, db_file, "integrity_check: " + row.begin().value().dump());
  for (const auto& row : rows(conn, "PRAGMA foreign_key_check"))
    faults.add(operation, db_file, "foreign_key_check: " + row.dump());
}

void check_file_refs(db::Connection& conn, const std::string& operation, Faults& faults) {
  for (const auto& ref : rows(conn, "SELECT id, path, resource_kind FROM file_refs WHERE deleted_at IS NULL")) {
    std::error_code ec;
    const std::string path = ref["path"];
    bool folder = ref["resource_kind"] == "folder";
    bool ok = folder ? std::filesystem::is_directory(path, ec) : std::filesystem::is_regular_file(path, ec);
    if (!ok) faults.add(operation, path, "live file reference " + ref["id"].get<std::string>() + " names a missing " +
                                             (folder ? "folder" : "file"));
  }
  // The left join keeps a binding whose reference row is gone, which then shows as a null path.
  for (const auto& b : rows(conn,
                            "SELECT b.id, b.current_file_ref_id AS ref, f.path, f.deleted_at FROM manuscript_bindings b "
                            "LEFT JOIN file_refs f ON f.id = b.current_file_ref_id "
                            "WHERE b.deleted_at IS NULL AND b.current_file_ref_id IS NOT NULL")) {
    if (b["path"].is_null()) {
      faults.add(operation, "binding " + b["id"].get<std::string>(), "current file reference " + b["ref"].dump() + " is missing");
    } else if (!std::filesystem::is_regular_file(b["path"].get<std::string>())) {
      faults.add(operation, b["path"], "binding " + b["id"].get<std::string>() + " points at a missing file");
    }
  }
}

// Temporary and lock files a writer leaves beside a manuscript while it works.
void check_leftovers(const Profile& profile, const std::string& operation, Faults& faults) {
  std::error_code ec;
  // With the error code, a missing root or a failed step ends the walk instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(profile.root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool temp = name.find(".vorlix-atomic-") != std::string::npos && name.ends_with(".tmp");
    bool lock = name.ends_with(".vorlix-manuscript-save.lock");
    if (temp || lock) faults.add(operation, it->path().string(), std::string(temp ? "temporary" : "lock") + " file left after recovery");
  }
}

}  // namespace

void check_common(db::Connection& conn, const Profile& profile, const std::string& operation, Faults& faults) {
  check_database(conn, profile, operation, faults);
  check_file_refs(conn, operation, faults);
  check_leftovers(profile, operation, faults);
}

}  // namespace crash

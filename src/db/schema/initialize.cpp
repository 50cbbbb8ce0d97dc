/*
 * Resolves the database path inside the application data directory, opens the file and runs the
 * migrations, stopping at the first step that fails. The shell variant only supplies the
 * directory; the connection is a local that ends with the function.
 */
#include "db/schema/initialize.h"

#include <cstdio>

#include "db/database.h"
#include "db/schema/runner.h"
#include "shell/shell.h"

namespace db::schema {

std::expected<std::filesystem::path, std::string> initialize_database_at(const std::filesystem::path& app_data_dir) {
  auto path = resolve_database_path_in(app_data_dir);
  if (!path) return std::unexpected(initialization_error("path", "unresolved", path.error()));
  // Printed before the open, so the path is known even when opening fails.
  std::fprintf(stderr, "SQLite database path: %s\n", path->c_str());
  auto conn = open_database_file_with_foreign_keys(*path);
  if (!conn) return std::unexpected(conn.error());
  // Adds the path here because the migration error text is built without it.
  if (auto r = run_migrations(*conn); !r) return std::unexpected(r.error().text() + " database_path=" + path->string());
  return *path;
}

std::expected<std::filesystem::path, std::string> initialize_database(const shell::Shell& shell) {
  return initialize_database_at(shell.app_data_dir());
}

}  // namespace db::schema

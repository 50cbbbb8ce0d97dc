// Start-up database initialisation: path, open, migrations to the current schema, checks.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace shell {
class Shell;
}

namespace db::schema {
// Writes "SQLite database path: {}" to standard error, opens the file, turns foreign keys on,
// migrates or verifies it, closes the connection. Returns the database path or the error text.
std::expected<std::filesystem::path, std::string> initialize_database(const shell::Shell& shell);
std::expected<std::filesystem::path, std::string> initialize_database_at(const std::filesystem::path& app_data_dir);
}  // namespace db::schema

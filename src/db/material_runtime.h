// The shared state object that hands the database path, fixed at start-up, to commands.
#pragma once
#include <filesystem>

namespace db {
struct MaterialRuntime {
  std::filesystem::path database_path;
};
}  // namespace db

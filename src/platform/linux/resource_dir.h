// Where the application's resource folder lies: <exe dir>/../share/marlune for an installed copy,
// the source tree's resources/ for an executable that runs from the build tree.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace platform {
// The folder this executable expects, whether or not it exists (the caller reports what is
// missing). An installed copy never falls back to the source tree, so an incomplete installation
// shows instead of passing unnoticed on the machine that built it. Error: the executable's own
// path cannot be read.
std::expected<std::filesystem::path, std::string> default_resource_dir();
}  // namespace platform

// Where the application's resource folder lies: <exe dir>/../share/marlune when installed,
// else the source tree's resources/ (development and test builds).
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace platform {
std::expected<std::filesystem::path, std::string> default_resource_dir();
}

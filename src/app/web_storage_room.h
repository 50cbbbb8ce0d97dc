// Room on the disk under the web view's storage. WebKit writes the page's local storage to disk on
// its own, after the page's write has already succeeded in memory, and a failure there never
// reaches the page; so the page asks first.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "shell/command.h"

namespace app {

// Whether the file system holding `dir` has room for a store of `bytes` more, with the margin
// explained in the .cpp. Read through the fs port. Error: "failed to read the free space of
// <dir>: <strerror>".
std::expected<bool, std::string> disk_has_room(const std::filesystem::path& dir, std::uint64_t bytes);

// {bytes} → disk_has_room for the app data folder, which holds the web view's data folder.
shell::Reply web_storage_has_room(shell::CommandCall& call);

}  // namespace app

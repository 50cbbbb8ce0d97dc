/*
 * Supplies the default ordered-JSON overloads, which convert to plain nlohmann::json and so sort
 * members by key, and derives the default data folder from the environment.
 */
#include "shell/shell.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace shell {

bool Channel::send(const nlohmann::ordered_json& message) { return send(nlohmann::json(message)); }

void Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) { emit(event, nlohmann::json(payload)); }

std::filesystem::path default_app_data_dir() {
  std::filesystem::path base;
  // A relative or empty value is ignored, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = "/tmp";
  }
  return base / std::string(app_identifier);
}

}  // namespace shell

// The application configuration compiled into the program: identity, the one main window and
// the embedded interface. Built once at start-up; nothing changes it while the program runs.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace shell {

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // an application page, relative to the app origin
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct GeneratedContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view short_name;
  std::string_view identifier;  // names the per-user application-data folder
  std::vector<WindowConfig> windows;
  std::span<const EmbeddedAsset> assets;
};

// Does no input or output and reads no environment.
GeneratedContext build_generated_context(std::span<const EmbeddedAsset> assets);

}  // namespace shell

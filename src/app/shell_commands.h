// The shell's own commands: the health answer and the bundled demo project.
#pragma once
#include "shell/command.h"

namespace app {
shell::Reply app_health(shell::CommandCall& call);
shell::Reply read_bundled_demo_project_import(shell::CommandCall& call);

// The SHA-256 (64 upper-case hex digits) of the demo file the program was built with.
extern const char* const bundled_demo_sha256;
inline constexpr const char* bundled_demo_relative_path = "demo/west-lake-vinegar-fish/project-import.json";
}  // namespace app

// The command table as data: each command's name, arguments in order, window and mode.
#pragma once
#include <string_view>
#include <vector>

#include "shell/command.h"

namespace app {

enum class ArgKind {
  text,     // a JSON string
  boolean,  // JSON true or false
  limit,    // a JSON integer from 0 to 4294967295
  u64,      // a JSON integer from 0 to 18446744073709551615 (generations and revisions)
  json,     // any JSON value, kept as it is (records and typed inputs read by the implementation)
  channel,  // "__CHANNEL__:<n>", a channel the page opened
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
};

enum class Mode { sync, async };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool window = false;   // receives the calling window (and must come from a web-view window)
  Mode mode = Mode::sync;
  shell::CommandFn fn = nullptr;  // null: not built yet, answers "Command {} not found"
};

// Every command a page can send, one row each: its name, its arguments, whether it takes the
// calling window, its mode and its implementation. Fixed at build time.
const std::vector<CommandSpec>& command_table();

}  // namespace app

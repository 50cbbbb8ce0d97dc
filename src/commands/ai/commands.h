// The AI request commands, as the command table binds them.
#pragma once
#include "shell/command.h"

namespace ai {
// Asynchronous: runs on a worker of the dispatcher's pool. Resolves with the AITextResult object,
// rejects with the JSON string of a SafeAIError.
shell::Command run_ai_text;
}  // namespace ai

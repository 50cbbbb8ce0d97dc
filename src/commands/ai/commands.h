// The AI request commands, as the command table binds them.
#pragma once
#include "shell/command.h"

namespace ai {
// Asynchronous: runs on a worker of the dispatcher's pool. Resolves with the AITextResult object,
// rejects with the JSON string of a SafeAIError.
shell::Reply run_ai_text(shell::CommandCall& call);
}  // namespace ai

// The streamed AI request commands, as the command table binds them.
#pragma once
#include "shell/command.h"

namespace ai::streaming {
shell::Reply cancel_ai_text_stream(shell::CommandCall& call);
// Asynchronous, with a deferred reply: answers when the stream has ended.
shell::Reply stream_ai_text(shell::CommandCall& call);
}  // namespace ai::streaming

// The streamed AI request commands, as the command table binds them.
#pragma once
#include "shell/command.h"

namespace ai::streaming {
shell::Command cancel_ai_text_stream;
// Asynchronous, with a deferred reply: answers when the stream has ended.
shell::Command stream_ai_text;
}  // namespace ai::streaming

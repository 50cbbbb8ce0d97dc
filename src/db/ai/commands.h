// The durable AI store's commands. Each decodes its `input` first (a failure is the bridge's
// "invalid args" text and opens nothing), then opens its own connection (an open failure is
// answered with open_database's own text), and fails with "code={} message={}" texts.
#pragma once
#include "shell/command.h"

namespace db::ai {
shell::Reply db_create_ai_conversation(shell::CommandCall& call);
shell::Reply db_list_ai_conversations(shell::CommandCall& call);
shell::Reply db_read_ai_conversation(shell::CommandCall& call);
shell::Reply db_prepare_ai_call_attempt(shell::CommandCall& call);
shell::Reply db_settle_ai_call_attempt_success(shell::CommandCall& call);
shell::Reply db_settle_ai_call_attempt_failure(shell::CommandCall& call);
shell::Reply db_prepare_ai_retry_regenerate_attempt(shell::CommandCall& call);
shell::Reply db_list_ai_attachment_file_refs(shell::CommandCall& call);
shell::Reply db_reject_ai_context_request(shell::CommandCall& call);
shell::Reply db_mark_ai_context_request_stale(shell::CommandCall& call);
shell::Reply db_prepare_ai_context_request_followup(shell::CommandCall& call);
shell::Reply db_update_ai_standard_result_draft(shell::CommandCall& call);
shell::Reply db_dismiss_ai_standard_result(shell::CommandCall& call);
shell::Reply db_begin_ai_standard_result_confirmation(shell::CommandCall& call);
shell::Reply db_fail_ai_standard_result(shell::CommandCall& call);
shell::Reply db_settle_ai_standard_result_effect(shell::CommandCall& call);
}  // namespace db::ai

// The durable AI store's commands. Each decodes its `input` first (a failure is the bridge's
// "invalid args" text and opens nothing), then opens its own connection (an open failure is
// answered with open_database's own text), and fails with "code={} message={}" texts.
#pragma once
#include "shell/command.h"

namespace db::ai {
shell::Command db_create_ai_conversation, db_list_ai_conversations, db_read_ai_conversation,
    db_prepare_ai_call_attempt, db_settle_ai_call_attempt_success, db_settle_ai_call_attempt_failure,
    db_prepare_ai_retry_regenerate_attempt, db_list_ai_attachment_file_refs, db_reject_ai_context_request,
    db_mark_ai_context_request_stale, db_prepare_ai_context_request_followup, db_update_ai_standard_result_draft,
    db_dismiss_ai_standard_result, db_begin_ai_standard_result_confirmation, db_fail_ai_standard_result,
    db_settle_ai_standard_result_effect;
}  // namespace db::ai

// The durable AI store: migrations 55 to 58 and the checks the verifier runs on them.
#include <sqlite3.h>

#include "db/schema/migrations.h"
#include "db/schema/rebuild.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/steps.h"
#include "db/schema/table_def.h"

namespace db::schema {
namespace {

// Messages, call attempts, context requests and standard results refer to this table with ON
// DELETE RESTRICT, so a conversation that still has such rows cannot be deleted while foreign keys
// are enforced. The length(trim(...)) > 0 tests refuse blank text: '   ' trims to '' with length
// 0.
const TableDef ai_conversations = {
    "ai_conversations",
    {{"id", "TEXT PRIMARY KEY CHECK (length(trim(id)) > 0)"},
     {"stable_key", "TEXT NOT NULL UNIQUE CHECK (length(trim(stable_key)) > 0)"},
     {"created_at", "TEXT NOT NULL CHECK (length(trim(created_at)) > 0)"},
     {"updated_at", "TEXT NOT NULL CHECK (length(trim(updated_at)) > 0)"}},
    {},
    {},
};

// Holds the columns as step 55 creates them. migration_57 adds message_kind, action_type and
// action_ref_id with ALTER TABLE, so they must not be listed here: on a new database that step
// would then fail on a duplicate column.
const TableDef ai_messages = {
    "ai_messages",
    {{"id", "TEXT PRIMARY KEY CHECK (length(trim(id)) > 0)"},
     {"conversation_id", "TEXT NOT NULL"},
     {"sequence", "INTEGER NOT NULL CHECK (sequence > 0)"},
     {"role", "TEXT NOT NULL CHECK (role IN ('user','assistant'))"},
     {"content", "TEXT NOT NULL CHECK (length(trim(content)) > 0)"},
     {"created_at", "TEXT NOT NULL CHECK (length(trim(created_at)) > 0)"}},
    {"FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT",
     "UNIQUE (conversation_id, sequence)"},
    {{"idx_ai_messages_conversation_order", "conversation_id, sequence"}},
};

// A table CHECK written as "x != 'v' OR test" means that test must hold when x is 'v'. Together
// they tie the nullable columns to purpose and status: a 'chat_response' attempt may be 'started'
// without result_message_id but cannot become 'succeeded' without one, and 'failed' needs
// settled_at and error_code. verify_ai_conversation_schema searches the stored text for parts of
// this definition, so wording and spacing count too.
const TableDef ai_call_attempts = {
    "ai_call_attempts",
    {{"id", "TEXT PRIMARY KEY CHECK (length(trim(id)) > 0)"},
     {"request_id", "TEXT NOT NULL UNIQUE CHECK (length(trim(request_id)) > 0)"},
     {"conversation_id", "TEXT NOT NULL"},
     {"sequence", "INTEGER NOT NULL CHECK (sequence > 0)"},
     {"purpose", "TEXT NOT NULL CHECK (purpose IN ('chat_response','action_draft_generation','parse_draft'))"},
     {"trigger_message_id", "TEXT"},
     {"trigger_call_attempt_id", "TEXT"},
     {"result_message_id", "TEXT"},
     {"provider", "TEXT NOT NULL CHECK (length(trim(provider)) > 0)"},
     {"model", "TEXT NOT NULL CHECK (length(trim(model)) > 0)"},
     {"status", "TEXT NOT NULL CHECK (status IN ('started','succeeded','failed'))"},
     {"context_package_id", "TEXT NOT NULL CHECK (length(trim(context_package_id)) > 0)"},
     {"context_package_version", "TEXT NOT NULL CHECK (length(trim(context_package_version)) > 0)"},
     {"context_source_refs_json", "TEXT NOT NULL CHECK (json_valid(context_source_refs_json))"},
     {"warnings_json", "TEXT NOT NULL CHECK (json_valid(warnings_json))"},
     {"budget_summary_json", "TEXT CHECK (budget_summary_json IS NULL OR json_valid(budget_summary_json))"},
     {"prompt_package_id", "TEXT NOT NULL CHECK (length(trim(prompt_package_id)) > 0)"},
     {"prompt_created_at", "TEXT NOT NULL CHECK (length(trim(prompt_created_at)) > 0)"},
     {"response_truncated", "INTEGER CHECK (response_truncated IS NULL OR response_truncated IN (0,1))"},
     {"usage_input_tokens", "INTEGER CHECK (usage_input_tokens IS NULL OR usage_input_tokens >= 0)"},
     {"usage_output_tokens", "INTEGER CHECK (usage_output_tokens IS NULL OR usage_output_tokens >= 0)"},
     {"usage_total_tokens", "INTEGER CHECK (usage_total_tokens IS NULL OR usage_total_tokens >= 0)"},
     {"error_code", "TEXT"},
     {"error_message", "TEXT"},
     {"error_retryable", "INTEGER CHECK (error_retryable IS NULL OR error_retryable IN (0,1))"},
     {"provider_status", "INTEGER CHECK (provider_status IS NULL OR provider_status >= 100)"},
     {"started_at", "TEXT NOT NULL CHECK (length(trim(started_at)) > 0)"},
     {"settled_at", "TEXT"}},
    {"FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT",
     "FOREIGN KEY (trigger_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT",
     "FOREIGN KEY (trigger_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT",
     "FOREIGN KEY (result_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT",
     "UNIQUE (conversation_id, sequence)",
     "CHECK (trigger_message_id IS NOT NULL OR trigger_call_attempt_id IS NOT NULL)",
     "CHECK (purpose != 'chat_response' OR trigger_message_id IS NOT NULL)",
     "CHECK (purpose != 'action_draft_generation' OR (trigger_message_id IS NOT NULL AND trigger_call_attempt_id IS NOT "
     "NULL))",
     "CHECK (purpose != 'parse_draft' OR trigger_message_id IS NOT NULL)",
     "CHECK (purpose != 'action_draft_generation' OR result_message_id IS NULL)",
     "CHECK (status != 'started' OR (settled_at IS NULL AND result_message_id IS NULL AND error_code IS NULL AND "
     "error_message IS NULL AND error_retryable IS NULL AND provider_status IS NULL))",
     "CHECK (status != 'succeeded' OR (settled_at IS NOT NULL AND error_code IS NULL AND error_message IS NULL AND "
     "error_retryable IS NULL AND provider_status IS NULL))",
     "CHECK (status != 'succeeded' OR purpose != 'chat_response' OR result_message_id IS NOT NULL)",
     "CHECK (status != 'failed' OR (settled_at IS NOT NULL AND result_message_id IS NULL AND error_code IS NOT NULL))"},
    {{"idx_ai_call_attempts_conversation_order", "conversation_id, sequence"},
     {"idx_ai_call_attempts_trigger_message", "trigger_message_id"},
     {"idx_ai_call_attempts_trigger_attempt", "trigger_call_attempt_id"}},
};

// A settled attempt may not change in any column.
std::string call_attempt_trigger_sql() {
  // The brackets around the column tests matter, because AND binds tighter than OR: without them a
  // change to request_id, say, would be refused even on a 'started' row. The test reads
  // OLD.status, so the update that settles an attempt still passes and must bring the final values
  // along.
  std::string sql =
      "CREATE TRIGGER IF NOT EXISTS trg_ai_call_attempt_terminal_immutable\n"
      "BEFORE UPDATE ON ai_call_attempts\n"
      "WHEN OLD.status IN ('succeeded','failed') AND (";
  bool first = true;
  // The list comes from the table definition, so a new column is covered too. IS NOT treats NULL
  // as a plain value: NULL to NULL is no change and NULL to 'x' is one, where != would give NULL
  // and let it through.
  for (const auto& c : ai_call_attempts.columns) {
    if (!first) sql += " OR ";
    first = false;
    sql.append("NEW.").append(c.name).append(" IS NOT OLD.").append(c.name);
  }
  sql +=
      ")\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_DURABLE_TERMINAL_IMMUTABLE'); END;\n";
  return sql;
}

// The paired primary key lets an attempt list many files, but a given file once. Unlike the other
// links to ai_call_attempts this one cascades, and the delete trigger in migration_56 is written
// to allow that.
const TableDef ai_call_attempt_file_ref_authorizations = {
    "ai_call_attempt_file_ref_authorizations",
    {{"call_attempt_id", "TEXT NOT NULL"},
     {"file_ref_id", "TEXT NOT NULL CHECK (length(trim(file_ref_id)) > 0)"},
     {"display_name", "TEXT NOT NULL CHECK (length(trim(display_name)) > 0)"},
     {"resource_kind", "TEXT NOT NULL CHECK (resource_kind = 'file')"},
     {"file_type", "TEXT NOT NULL CHECK (length(trim(file_type)) > 0)"},
     {"authorized_at", "TEXT NOT NULL CHECK (length(trim(authorized_at)) > 0)"}},
    {"PRIMARY KEY (call_attempt_id, file_ref_id)",
     "FOREIGN KEY (call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE CASCADE"},
    {{"idx_ai_call_attempt_file_ref_authorizations_file_ref", "file_ref_id"}},
};

// Either shape of a message; COALESCE makes a NULL action reference fail the test instead of
// leaving the guard's condition unknown, which would let the row through.
constexpr std::string_view message_kind_condition =
    "NOT COALESCE((NEW.message_kind='text' AND NEW.action_type IS NULL AND NEW.action_ref_id IS NULL) OR "
    "(NEW.message_kind='context_request_action' AND NEW.role='user' AND "
    "NEW.action_type IN ('APPROVE_CONTEXT_REQUEST','REJECT_CONTEXT_REQUEST') AND "
    "length(trim(NEW.action_ref_id)) > 0 AND NEW.content=NEW.action_type), 0)";

// The state CHECK has one branch per state, so a decision must be written in one UPDATE: a row
// halfway between 'PENDING' and 'APPROVED' matches no branch. 'APPROVED' also needs
// followup_call_attempt_id, so with foreign keys enforced that attempt must be stored first.
// 'STALE_OR_INVALID' leaves decision_action_message_id open. SQLite treats NULLs in a UNIQUE
// column as distinct, so many pending rows can leave the decision and follow-up ids empty.
const TableDef ai_context_requests = {
    "ai_context_requests",
    {{"id", "TEXT PRIMARY KEY CHECK (length(trim(id)) > 0)"},
     {"conversation_id", "TEXT NOT NULL"},
     {"source_message_id", "TEXT NOT NULL UNIQUE"},
     {"source_call_attempt_id", "TEXT NOT NULL UNIQUE"},
     {"source_snapshot_json", "TEXT NOT NULL CHECK (json_valid(source_snapshot_json))"},
     {"reason", "TEXT NOT NULL CHECK (length(trim(reason)) > 0)"},
     {"requested_refs_json", "TEXT NOT NULL CHECK (json_valid(requested_refs_json))"},
     {"reviewed_candidates_json", "TEXT NOT NULL CHECK (json_valid(reviewed_candidates_json))"},
     {"state", "TEXT NOT NULL CHECK (state IN ('PENDING','APPROVED','REJECTED','STALE_OR_INVALID'))"},
     {"decision_action_message_id", "TEXT UNIQUE"},
     {"decision_type", "TEXT CHECK (decision_type IS NULL OR decision_type IN ('APPROVE','REJECT','STALE'))"},
     {"decision_at", "TEXT"},
     {"decision_reason", "TEXT"},
     {"approved_refs_json", "TEXT CHECK (approved_refs_json IS NULL OR json_valid(approved_refs_json))"},
     {"followup_call_attempt_id", "TEXT UNIQUE"},
     {"created_at", "TEXT NOT NULL CHECK (length(trim(created_at)) > 0)"}},
    {"FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT",
     "FOREIGN KEY (source_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT",
     "FOREIGN KEY (source_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT",
     "FOREIGN KEY (decision_action_message_id) REFERENCES ai_messages(id) ON DELETE RESTRICT",
     "FOREIGN KEY (followup_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT",
     // IS comparisons and IS NOT NULL tests keep every branch true or false, never unknown.
     "CHECK ((state = 'PENDING' AND decision_action_message_id IS NULL AND decision_type IS NULL AND decision_at IS NULL "
     "AND decision_reason IS NULL AND approved_refs_json IS NULL AND followup_call_attempt_id IS NULL) OR "
     "(state = 'APPROVED' AND decision_action_message_id IS NOT NULL AND decision_type IS 'APPROVE' AND decision_at IS "
     "NOT NULL AND approved_refs_json IS NOT NULL AND followup_call_attempt_id IS NOT NULL) OR "
     "(state = 'REJECTED' AND decision_action_message_id IS NOT NULL AND decision_type IS 'REJECT' AND decision_at IS "
     "NOT NULL AND approved_refs_json IS NULL AND followup_call_attempt_id IS NULL) OR "
     "(state = 'STALE_OR_INVALID' AND decision_type IS 'STALE' AND decision_at IS NOT NULL AND decision_reason IS NOT "
     "NULL AND length(trim(decision_reason)) > 0 AND approved_refs_json IS NULL AND followup_call_attempt_id IS NULL))"},
    {{"idx_ai_context_requests_conversation", "conversation_id, created_at, id"}},
};

// The four claim columns go together: all NULL for an unclaimed result, all set for a claimed one.
// A row with authorization_id but no confirmed_payload_json matches neither text and fails
// wherever disposition_check uses them.
constexpr std::string_view claim_null =
    "confirmation_started_at IS NULL AND authorization_id IS NULL AND confirmed_payload_json IS NULL AND "
    "confirmed_payload_fingerprint IS NULL";
constexpr std::string_view claim_set =
    "confirmation_started_at IS NOT NULL AND authorization_id IS NOT NULL AND confirmed_payload_json IS NOT NULL AND "
    "confirmed_payload_fingerprint IS NOT NULL";

// Builds one branch per disposition, with 'STALE' and 'FAILED' sharing the last. 'PENDING' accepts
// both claim forms, so a result can be claimed first and settled in a later update. 'DISMISSED'
// needs the unclaimed form, so a claimed result can be dismissed only if the same update clears
// the claim or it was cleared before. 'CONFIRMED' needs the claimed form and a receipt. The last
// branch does not test the claim, so a result can fail before or after it was claimed.
std::string disposition_check() {
  std::string c(claim_null), s(claim_set);
  return "CHECK ((disposition = 'PENDING' AND ((" + c + ") OR (" + s +
         ")) AND decided_at IS NULL AND effect_receipt_json IS NULL AND failure_code IS NULL AND failure_message IS "
         "NULL) OR (disposition = 'DISMISSED' AND " +
         c +
         " AND decided_at IS NOT NULL AND effect_receipt_json IS NULL AND failure_code IS NULL AND failure_message IS "
         "NULL) OR (disposition = 'CONFIRMED' AND " +
         s +
         " AND decided_at IS NOT NULL AND effect_receipt_json IS NOT NULL AND failure_code IS NULL AND failure_message "
         "IS NULL) OR (disposition IN ('STALE','FAILED') AND decided_at IS NOT NULL AND effect_receipt_json IS NULL AND "
         "failure_code IS NOT NULL AND failure_message IS NOT NULL))";
}

// Must stand above ai_standard_results, which keeps only a view of this text: these objects are
// initialized from top to bottom, and the string has to live as long as the table that refers to
// it.
const std::string standard_result_disposition_check = disposition_check();

// The category CHECK allows four pairs: 'DATA_OPERATION' with 'CREATE', 'UPDATE' or
// 'DELETE_SUGGESTION', and 'MANUSCRIPT_RESULT' with 'NEW_MANUSCRIPT'. authorization_id may be NULL
// in many rows, but one id cannot serve two results. A new column also changes the total of 25 in
// verify_ai_standard_result_schema.
const TableDef ai_standard_results = {
    "ai_standard_results",
    {{"id", "TEXT PRIMARY KEY CHECK (length(trim(id)) > 0)"},
     {"batch_id", "TEXT NOT NULL CHECK (length(trim(batch_id)) > 0)"},
     {"ordinal", "INTEGER NOT NULL CHECK (ordinal > 0)"},
     {"conversation_id", "TEXT NOT NULL"},
     {"parse_call_attempt_id", "TEXT NOT NULL"},
     {"category", "TEXT NOT NULL CHECK (category IN ('DATA_OPERATION','MANUSCRIPT_RESULT'))"},
     {"action", "TEXT NOT NULL CHECK (action IN ('CREATE','UPDATE','DELETE_SUGGESTION','NEW_MANUSCRIPT'))"},
     {"target_json", "TEXT NOT NULL CHECK (json_valid(target_json))"},
     {"source_json", "TEXT NOT NULL CHECK (json_valid(source_json))"},
     {"original_payload_json", "TEXT NOT NULL CHECK (json_valid(original_payload_json))"},
     {"visible_payload_json", "TEXT NOT NULL CHECK (json_valid(visible_payload_json))"},
     {"visible_payload_fingerprint", "TEXT NOT NULL CHECK (length(trim(visible_payload_fingerprint)) > 0)"},
     {"target_snapshot_fingerprint", "TEXT"},
     {"validation_issues_json", "TEXT NOT NULL CHECK (json_valid(validation_issues_json))"},
     {"disposition", "TEXT NOT NULL CHECK (disposition IN ('PENDING','CONFIRMED','DISMISSED','STALE','FAILED'))"},
     {"confirmation_started_at", "TEXT"},
     {"authorization_id", "TEXT UNIQUE"},
     {"confirmed_payload_json", "TEXT CHECK (confirmed_payload_json IS NULL OR json_valid(confirmed_payload_json))"},
     {"confirmed_payload_fingerprint", "TEXT"},
     {"decided_at", "TEXT"},
     {"effect_receipt_json", "TEXT CHECK (effect_receipt_json IS NULL OR json_valid(effect_receipt_json))"},
     {"failure_code", "TEXT"},
     {"failure_message", "TEXT"},
     {"created_at", "TEXT NOT NULL CHECK (length(trim(created_at)) > 0)"},
     {"updated_at", "TEXT NOT NULL CHECK (length(trim(updated_at)) > 0)"}},
    {"FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE RESTRICT",
     "FOREIGN KEY (parse_call_attempt_id) REFERENCES ai_call_attempts(id) ON DELETE RESTRICT",
     "UNIQUE (batch_id, ordinal)",
     "CHECK ((category = 'DATA_OPERATION' AND action IN ('CREATE','UPDATE','DELETE_SUGGESTION')) OR "
     "(category = 'MANUSCRIPT_RESULT' AND action = 'NEW_MANUSCRIPT'))",
     standard_result_disposition_check},
    {{"idx_ai_standard_results_conversation", "conversation_id, created_at, batch_id, ordinal"},
     {"idx_ai_standard_results_parse_attempt", "parse_call_attempt_id, ordinal"}},
};

// Columns fixed from the insert on. What is left out may change while the result is pending:
// visible_payload_json can be edited while original_payload_json keeps the first form. A column
// added to the table is not covered until it is named here too.
constexpr std::string_view standard_result_origin_columns[] = {
    "id",          "batch_id",    "ordinal",   "conversation_id",       "parse_call_attempt_id",       "category",
    "action",      "target_json", "source_json", "original_payload_json", "target_snapshot_fingerprint", "created_at"};

// The guard on settled rows has no column test, so unlike the one on ai_call_attempts it refuses
// even an update that changes nothing. Its list holds the dispositions other than 'PENDING'; a new
// final one must be added here as well as in the table's CHECKs.
std::string standard_result_triggers_sql() {
  std::string sql =
      "CREATE TRIGGER trg_ai_standard_result_origin_immutable\n"
      "BEFORE UPDATE ON ai_standard_results\n"
      "WHEN ";
  bool first = true;
  for (auto c : standard_result_origin_columns) {
    if (!first) sql += " OR ";
    first = false;
    sql.append("NEW.").append(c).append(" IS NOT OLD.").append(c);
  }
  sql +=
      "\nBEGIN SELECT RAISE(ABORT, 'AI_STANDARD_RESULT_ORIGIN_IMMUTABLE'); END;\n"
      "CREATE TRIGGER trg_ai_standard_result_terminal_immutable\n"
      "BEFORE UPDATE ON ai_standard_results\n"
      "WHEN OLD.disposition IN ('CONFIRMED','DISMISSED','STALE','FAILED')\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_STANDARD_RESULT_TERMINAL_IMMUTABLE'); END;\n"
      "CREATE TRIGGER trg_ai_standard_result_delete_forbidden\n"
      "BEFORE DELETE ON ai_standard_results\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_STANDARD_RESULT_DELETE_FORBIDDEN'); END;\n";
  return sql;
}

std::expected<std::string, DbError> call_attempts_sql(Connection& conn) {
  auto v = conn.query_value("SELECT sql FROM sqlite_master WHERE type='table' AND name='ai_call_attempts'");
  if (!v) return std::unexpected(v.error());
  // No row means the table does not exist. It becomes an error with a fixed message, which
  // verify_ai_conversation_schema compares to tell it from a real database failure.
  if (!*v) return std::unexpected(DbError{SQLITE_DONE, std::string(query_returned_no_rows)});
  if (auto* s = std::get_if<std::string>(&**v)) return *s;
  return std::string();
}

// Runs every count first, then compares; the first database error ends the check.
std::expected<bool, DbError> counts_match(Connection& conn,
                                          std::initializer_list<std::pair<std::string_view, std::int64_t>> queries) {
  bool all = true;
  for (const auto& [sql, expected] : queries) {
    auto n = conn.query_int(sql);
    if (!n) return std::unexpected(n.error());
    // A mismatch only clears the flag, so a later query that cannot run is still reported as an
    // error: 2 tables found where 3 are expected gives false only if the remaining counts also
    // run.
    if (*n != expected) all = false;
  }
  return all;
}

}  // namespace

// Creates what is missing and leaves the rest: an ai_call_attempts table already there keeps its
// own CHECKs, which is why migration_58 looks at the stored text. Indexes and the trigger follow
// their table because SQLite needs it to exist. If version 55 is already recorded under another
// name, the ledger insert is ignored and verify_ai_conversation_schema finds 0 rows where it wants
// 1.
StepResult migration_55(Connection& conn) {
  const Step step{"canonical-conversation-message-call-attempt-foundation", 55, "ai_call_attempts"};
  std::string sql = create_table_sql(ai_conversations, IfNotExists::yes) +
                    create_table_sql(ai_messages, IfNotExists::yes) +
                    create_indexes_sql(ai_messages, IfNotExists::yes) +
                    create_table_sql(ai_call_attempts, IfNotExists::yes) +
                    create_indexes_sql(ai_call_attempts, IfNotExists::yes) + call_attempt_trigger_sql() +
                    "INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (55, "
                    "'canonical_conversation_message_call_attempt_foundation');\n";
  return run_step_batch(conn, step, sql);
}

StepResult migration_56(Connection& conn) {
  const Step step{"ai-call-attempt-file-ref-explicit-authorization", 56, "ai_call_attempt_file_ref_authorizations"};
  // The delete trigger refuses a direct delete while the attempt exists. When the attempt itself
  // is deleted, SQLite runs the cascade after the parent row is gone, so EXISTS is false and the
  // authorizations go too. Without that test an attempt with files could not be deleted.
  std::string sql =
      create_table_sql(ai_call_attempt_file_ref_authorizations, IfNotExists::yes) +
      create_indexes_sql(ai_call_attempt_file_ref_authorizations, IfNotExists::yes) +
      "CREATE TRIGGER IF NOT EXISTS trg_ai_call_attempt_file_ref_authorization_immutable_update\n"
      "BEFORE UPDATE ON ai_call_attempt_file_ref_authorizations\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE'); END;\n"
      "CREATE TRIGGER IF NOT EXISTS trg_ai_call_attempt_file_ref_authorization_immutable_delete\n"
      "BEFORE DELETE ON ai_call_attempt_file_ref_authorizations\n"
      "WHEN EXISTS (SELECT 1 FROM ai_call_attempts WHERE id = OLD.call_attempt_id)\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_ATTACHMENT_AUTHORIZATION_IMMUTABLE'); END;\n"
      "INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (56, "
      "'ai_call_attempt_file_ref_explicit_authorization');\n";
  return run_step_batch(conn, step, sql);
}

StepResult migration_57(Connection& conn) {
  const Step step{"same-conversation-ai-context-request-approval-loop", 57, "ai_context_requests"};
  // True for a row that must be refused, and shared so that insert and update agree. A 'text' row
  // with NULL action columns gives NOT 1, which is 0, and passes; a 'context_request_action' row
  // from 'assistant' gives NOT 0, which is 1, and aborts.
  std::string guard(message_kind_condition);
  // The columns come first because the index and guards use them. Rows already stored get 'text'
  // and two NULLs, which is the valid text shape. The partial unique index allows one action
  // message per action_ref_id, so an approval and a rejection cannot both be stored for the same
  // reference. The update guard names the five columns its condition reads; an update of
  // created_at alone does not run it. A second run fails on the first ALTER, as the column is
  // already there.
  std::string sql =
      "ALTER TABLE ai_messages ADD COLUMN message_kind TEXT NOT NULL DEFAULT 'text' CHECK (message_kind IN "
      "('text','context_request_action'));\n"
      "ALTER TABLE ai_messages ADD COLUMN action_type TEXT CHECK (action_type IS NULL OR action_type IN "
      "('APPROVE_CONTEXT_REQUEST','REJECT_CONTEXT_REQUEST'));\n"
      "ALTER TABLE ai_messages ADD COLUMN action_ref_id TEXT;\n"
      "CREATE UNIQUE INDEX idx_ai_messages_context_request_action_identity ON ai_messages(action_ref_id) "
      "WHERE message_kind='context_request_action';\n"
      "CREATE TRIGGER trg_ai_message_kind_insert_guard\n"
      "BEFORE INSERT ON ai_messages\n"
      "WHEN " + guard + "\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_MESSAGE_KIND_INVALID'); END;\n"
      "CREATE TRIGGER trg_ai_message_kind_update_guard\n"
      "BEFORE UPDATE OF message_kind,action_type,action_ref_id,role,content ON ai_messages\n"
      "WHEN " + guard + "\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_MESSAGE_KIND_INVALID'); END;\n" +
      create_table_sql(ai_context_requests, IfNotExists::no) +
      create_indexes_sql(ai_context_requests, IfNotExists::no) +
      "CREATE TRIGGER trg_ai_context_request_terminal_immutable\n"
      "BEFORE UPDATE ON ai_context_requests\n"
      "WHEN OLD.state IN ('APPROVED','REJECTED','STALE_OR_INVALID')\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_CONTEXT_REQUEST_TERMINAL_IMMUTABLE'); END;\n"
      "CREATE TRIGGER trg_ai_context_request_delete_guard\n"
      "BEFORE DELETE ON ai_context_requests\n"
      "BEGIN SELECT RAISE(ABORT, 'AI_CONTEXT_REQUEST_DELETE_FORBIDDEN'); END;\n"
      "INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (57, "
      "'same_conversation_ai_context_request_approval_loop');\n";
  return run_step_batch(conn, step, sql);
}

// Brings ai_call_attempts up to the definition above, then adds the results table that refers to
// it. If ai_call_attempts is missing, the step fails and does not create it.
StepResult migration_58(Connection& conn) {
  const Step step{"parse-draft-minimal-standard-result-task-action-closure", 58, "ai_standard_results"};
  auto stored = call_attempts_sql(conn);
  if (!stored) return std::unexpected(migration_failed(step, stored.error()));
  // ALTER TABLE cannot edit this CHECK in place, so a table that lacks 'parse_draft' is rebuilt
  // with its rows kept. A table made by migration_55 from the current definition already has the
  // word and skips this.
  if (!contains(*stored, "'parse_draft'")) {
    // SQLite drops a table's indexes and triggers along with it, so the rebuild is handed the
    // statements that make them again.
    auto after = create_indexes_sql(ai_call_attempts, IfNotExists::no) + call_attempt_trigger_sql();
    if (auto r = rebuild_keeping_rows(conn, ai_call_attempts, after); !r) {
      return std::unexpected(migration_failed(step, r.error()));
    }
  }
  // Without IF NOT EXISTS, a results table, index or trigger already present fails the step
  // instead of being taken as it is.
  std::string sql = create_table_sql(ai_standard_results, IfNotExists::no) +
                    create_indexes_sql(ai_standard_results, IfNotExists::no) + standard_result_triggers_sql() +
                    "INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (58, "
                    "'parse_draft_minimal_standard_result_task_action_closure');\n";
  return run_step_batch(conn, step, sql);
}

std::expected<bool, DbError> verify_ai_conversation_schema(Connection& conn) {
  // ai_messages is counted by column name because migration_57 adds to it: its total is 6 before
  // that step and 9 after. ai_call_attempts is counted whole, so a column added to its definition
  // must change the 28 here.
  auto counts = counts_match(
      conn,
      {{"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN "
        "('ai_conversations','ai_messages','ai_call_attempts')",
        3},
       {"SELECT COUNT(*) FROM pragma_table_info('ai_conversations') WHERE name IN "
        "('id','stable_key','created_at','updated_at')",
        4},
       {"SELECT COUNT(*) FROM pragma_table_info('ai_messages') WHERE name IN "
        "('id','conversation_id','sequence','role','content','created_at')",
        6},
       {"SELECT COUNT(*) FROM pragma_table_info('ai_call_attempts')", 28},
       {"SELECT COUNT(*) FROM schema_migrations WHERE version=55 AND "
        "name='canonical_conversation_message_call_attempt_foundation'",
        1},
       {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ('idx_ai_messages_conversation_order',"
        "'idx_ai_call_attempts_conversation_order','idx_ai_call_attempts_trigger_message',"
        "'idx_ai_call_attempts_trigger_attempt')",
        4},
       {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name='trg_ai_call_attempt_terminal_immutable'",
        1}});
  if (!counts) return std::unexpected(counts.error());
  auto stored = call_attempts_sql(conn);
  std::string text;
  // A missing table leaves the text empty and the answer false, since the table count above is
  // already short; other errors go to the caller.
  if (stored) {
    text = *stored;
  } else if (stored.error().message != query_returned_no_rows) {
    return std::unexpected(stored.error());
  }
  // Both purpose lists are accepted, so the check can hold before and after the rebuild in
  // migration_58.
  return *counts && contains(text, "status IN ('started','succeeded','failed')") &&
         (contains(text, "purpose IN ('chat_response','action_draft_generation')") ||
          contains(text, "purpose IN ('chat_response','action_draft_generation','parse_draft')")) &&
         contains(text, "UNIQUE (conversation_id, sequence)");
}

std::expected<bool, DbError> verify_ai_attachment_authorization_schema(Connection& conn) {
  return counts_match(
      conn, {{"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='ai_call_attempt_file_ref_authorizations'",
              1},
             {"SELECT COUNT(*) FROM pragma_table_info('ai_call_attempt_file_ref_authorizations')", 6},
             {"SELECT COUNT(*) FROM schema_migrations WHERE version=56 AND "
              "name='ai_call_attempt_file_ref_explicit_authorization'",
              1},
             {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
              "name='idx_ai_call_attempt_file_ref_authorizations_file_ref'",
              1},
             {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
              "('trg_ai_call_attempt_file_ref_authorization_immutable_update',"
              "'trg_ai_call_attempt_file_ref_authorization_immutable_delete')",
              2}});
}

std::expected<bool, DbError> verify_ai_context_request_schema(Connection& conn) {
  // The columns added to ai_messages are counted by name, ai_context_requests by its total of 16.
  // The four triggers are two on each table.
  return counts_match(
      conn,
      {{"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='ai_context_requests'", 1},
       {"SELECT COUNT(*) FROM pragma_table_info('ai_messages') WHERE name IN "
        "('message_kind','action_type','action_ref_id')",
        3},
       {"SELECT COUNT(*) FROM pragma_table_info('ai_context_requests')", 16},
       {"SELECT COUNT(*) FROM schema_migrations WHERE version=57 AND "
        "name='same_conversation_ai_context_request_approval_loop'",
        1},
       {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
        "('idx_ai_messages_context_request_action_identity','idx_ai_context_requests_conversation')",
        2},
       {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN ('trg_ai_message_kind_insert_guard',"
        "'trg_ai_message_kind_update_guard','trg_ai_context_request_terminal_immutable',"
        "'trg_ai_context_request_delete_guard')",
        4}});
}

std::expected<bool, DbError> verify_ai_standard_result_schema(Connection& conn) {
  auto counts = counts_match(
      conn,
      {{"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='ai_standard_results'", 1},
       {"SELECT COUNT(*) FROM pragma_table_info('ai_standard_results')", 25},
       {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
        "('idx_ai_standard_results_conversation','idx_ai_standard_results_parse_attempt')",
        2},
       {"SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
        "('trg_ai_standard_result_origin_immutable','trg_ai_standard_result_terminal_immutable',"
        "'trg_ai_standard_result_delete_forbidden')",
        3},
       {"SELECT COUNT(*) FROM schema_migrations WHERE version=58 AND "
        "name='parse_draft_minimal_standard_result_task_action_closure'",
        1}});
  if (!counts) return std::unexpected(counts.error());
  auto stored = call_attempts_sql(conn);
  // Unlike in verify_ai_conversation_schema, a missing ai_call_attempts is an error here, not
  // false.
  if (!stored) return std::unexpected(stored.error());
  // The text test shows that ai_call_attempts takes the new purpose; the counts alone would pass
  // even if 'parse_draft' attempts were still refused.
  return *counts && contains(*stored, "'parse_draft'");
}

}  // namespace db::schema

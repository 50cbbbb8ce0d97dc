/*
 * Decides whether a call attempt may still read its attachments and gathers what that reading
 * needs into one snapshot. The attempt row is checked against the caller's ids first, then the
 * question behind the attempt is looked up, and last the authorized file references are loaded;
 * the first check that fails picks the rejection. The question may lie several attempts back, so
 * resolve_attempt_source_question follows approved context requests to the typed message.
 * Statements belong to the session, and values are copied out of their rows before the public
 * reader resets them.
 */
#include "db/ai/attempt_authorization.h"

#include "core/json.h"
#include "db/ai/attachments.h"

namespace db::ai {
namespace {

constexpr std::string_view attempt_sql =
    "SELECT request_id,conversation_id,purpose,trigger_message_id,status,\n"
    "  context_source_refs_json\n"
    "  FROM ai_call_attempts WHERE id=?1";
// The LEFT JOIN keeps an authorization whose file reference is gone, with NULL columns. An inner
// join would drop it, and the snapshot would pass with fewer files than were authorized.
constexpr std::string_view authorizations_sql =
    "SELECT authorization.file_ref_id,current.path,current.location_mode,\n"
    "  current.resource_kind,current.deleted_at\n"
    "  FROM ai_call_attempt_file_ref_authorizations authorization\n"
    "  LEFT JOIN file_refs current ON current.id=authorization.file_ref_id\n"
    "  WHERE authorization.call_attempt_id=?1\n"
    "  ORDER BY authorization.file_ref_id ASC";
constexpr std::string_view message_sql =
    "SELECT content,message_kind,action_type,action_ref_id FROM ai_messages\n"
    "  WHERE id=?1 AND conversation_id=?2 AND role='user'";
// All four values must match: the request was approved by exactly this message and followed up by
// exactly this attempt. That ties each step of the walk to a single approval.
constexpr std::string_view approval_sql =
    "SELECT source_call_attempt_id FROM ai_context_requests\n"
    "  WHERE id=?1 AND conversation_id=?2 AND state='APPROVED'\n"
    "  AND decision_action_message_id=?3 AND followup_call_attempt_id=?4";
// An earlier attempt must have succeeded, whereas the attempt that read_snapshot starts from must
// still be "started".
constexpr std::string_view source_trigger_sql =
    "SELECT trigger_message_id FROM ai_call_attempts\n"
    "  WHERE id=?1 AND conversation_id=?2 AND purpose IN ('chat_response','parse_draft')\n"
    "  AND status='succeeded'";

// Ends the walk even if the stored links form a circle. The typed message takes one pass and each
// approval another, so at most seven approvals can lie in between.
constexpr int max_walk_passes = 8;

// One row of a cached statement: nullopt for no row or any failure (the walk does not tell them apart).
Statement* first_row(Session& s, std::string_view sql, const std::vector<Value>& params) {
  auto st = s.prepare(sql);
  if (!st || !(*st)->bind_all(params)) return nullptr;
  auto row = (*st)->step();
  // The statement is left on its row for the caller, who must copy the values before the same SQL
  // runs again.
  return row && *row ? *st : nullptr;
}

Value text_value(std::string_view text) { return Value(std::string(text)); }

}  // namespace

// Each pass looks at one user message. Say attempt B was triggered by approval message m2, and the
// request it approved came from attempt A, triggered by the typed message m1. Pass one goes from
// m2 to m1, and pass two returns the content of m1 with the follow-up flag set.
std::optional<AttemptSourceQuestion> resolve_attempt_source_question(Session& s, std::string_view conversation_id,
                                                                     std::string_view call_attempt_id,
                                                                     std::string_view trigger_message_id) {
  std::string message_id(trigger_message_id), attempt_id(call_attempt_id);
  bool through_followup = false;
  for (int pass = 0; pass < max_walk_passes; ++pass) {
    Statement* message = first_row(s, message_sql, {text_value(message_id), text_value(conversation_id)});
    if (!message || message->column_is_null(0) || message->column_is_null(1)) return std::nullopt;
    const std::string kind = message->column_text(1);
    const auto action_type = message->column_opt_text(2);
    const auto action_ref = message->column_opt_text(3);
    // A "text" message that carries an action type or reference is not taken as a question; the
    // next check turns it away.
    if (kind == "text" && !action_type && !action_ref) return AttemptSourceQuestion{message->column_text(0), through_followup};
    if (kind != "context_request_action" || action_type != "APPROVE_CONTEXT_REQUEST" || !action_ref) return std::nullopt;
    Statement* approval = first_row(s, approval_sql, {text_value(*action_ref), text_value(conversation_id),
                                                      text_value(message_id), text_value(attempt_id)});
    if (!approval || approval->column_is_null(0)) return std::nullopt;
    std::string source_attempt = approval->column_text(0);
    Statement* source = first_row(s, source_trigger_sql, {text_value(source_attempt), text_value(conversation_id)});
    if (!source || source->column_is_null(0)) return std::nullopt;
    // Message and attempt step back together, because the next approval is matched against both.
    message_id = source->column_text(0);
    attempt_id = std::move(source_attempt);
    through_followup = true;
  }
  return std::nullopt;
}

namespace {

std::variant<CallAttemptAuthorizationSnapshot, SnapshotRejection> read_snapshot(Session& s,
                                                                                std::string_view call_attempt_id,
                                                                                std::string_view conversation_id,
                                                                                std::string_view trigger_message_id) {
  using enum SnapshotRejection;
  CallAttemptAuthorizationSnapshot snapshot;
  std::string refs_text;
  {
    auto st = s.prepare(attempt_sql);
    if (!st || !(*st)->bind(1, text_value(call_attempt_id))) return read_failed;
    auto row = (*st)->step();
    if (!row) return read_failed;
    if (!*row) return not_authorized;
    Statement& a = **st;
    // Column 3, the trigger, is left out: a NULL there is answered below with not_authorized, not
    // as a failed read.
    for (int required : {0, 1, 2, 4, 5})
      if (a.column_is_null(required)) return read_failed;
    // A wrong conversation gets the same answer as a missing attempt.
    if (a.column_text(0) != call_attempt_id || a.column_text(1) != conversation_id) return not_authorized;
    snapshot.purpose = a.column_text(2);
    if (snapshot.purpose != "chat_response" && snapshot.purpose != "parse_draft") return not_authorized;
    auto trigger = a.column_opt_text(3);
    if (!trigger || *trigger != trigger_message_id) return not_authorized;
    // Comes after the identity, purpose and trigger checks, so attempt_not_active is reported only
    // for an attempt that matches the caller's request.
    if (a.column_text(4) != "started") return attempt_not_active;
    refs_text = a.column_text(5);
  }
  auto refs = core::parse_json(refs_text);
  if (!refs) return read_failed;
  snapshot.context_source_refs = std::move(*refs);

  auto question = resolve_attempt_source_question(s, conversation_id, call_attempt_id, trigger_message_id);
  if (!question) return not_authorized;
  snapshot.source_question = std::move(question->content);
  snapshot.reached_through_approved_followup = question->reached_through_approved_followup;

  struct Row {
    std::string file_ref_id;
    std::optional<std::string> path, location_mode, resource_kind, deleted_at;
  };
  std::vector<Row> rows;
  {
    auto st = s.prepare(authorizations_sql);
    if (!st || !(*st)->bind(1, text_value(call_attempt_id))) return read_failed;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return read_failed;
      if (!*row) break;
      Statement& r = **st;
      if (r.column_is_null(0)) return read_failed;
      rows.push_back({r.column_text(0), r.column_opt_text(1), r.column_opt_text(2), r.column_opt_text(3),
                      r.column_opt_text(4)});
    }
  }
  // The root is read only when there are files, so a failing setting cannot reject an attempt
  // without attachments.
  if (!rows.empty()) {
    auto root = read_ai_managed_root_path(s);
    if (!root) return read_failed;
    snapshot.managed_root_path = std::move(*root);
  }
  // One unusable row rejects the whole snapshot: of three files with one deleted, the result is
  // material_unavailable, not the other two. Only database columns are tested here; the disk is
  // not touched.
  for (auto& row : rows) {
    if (!row.path || !row.location_mode || !row.resource_kind || row.deleted_at || *row.resource_kind != "file")
      return material_unavailable;
    snapshot.authorized_files.push_back(
        {std::move(row.file_ref_id), std::move(*row.path), std::move(*row.location_mode), std::move(*row.resource_kind)});
  }
  return snapshot;
}

}  // namespace

std::variant<CallAttemptAuthorizationSnapshot, SnapshotRejection> read_call_attempt_authorization_snapshot(
    Session& s, std::string_view call_attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id) {
  // The result owns its strings, so it outlives the reset of the statements.
  auto read = read_snapshot(s, call_attempt_id, conversation_id, trigger_message_id);
  // No statement stays on a row: the caller reads the material files next, and no writer may
  // wait on this read while it does.
  s.reset_statements();
  return read;
}

}  // namespace db::ai

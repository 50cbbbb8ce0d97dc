#include "db/ai/records.h"

#include <sqlite3.h>

#include "db/ai/attachments.h"
#include "db/column_reader.h"

namespace db::ai {
namespace {

// Appends members in their fixed order, without operator[]'s search of the members so far: the
// snapshot writes some ten thousand of them.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t members) : j_(nlohmann::ordered_json::object()) { object().reserve(members); }
  template <class T>
  void put(const char* key, T&& value) {
    object().Container::emplace_back(key, std::forward<T>(value));
  }
  template <class T>
  void put_opt(const char* key, const std::optional<T>& value) {
    if (value) put(key, *value);
  }
  void put_opt_json(const char* key, const std::optional<nlohmann::json>& value) {
    if (value) put(key, nlohmann::ordered_json(*value));
  }
  nlohmann::ordered_json take() { return std::move(j_); }

 private:
  nlohmann::ordered_json::object_t& object() { return j_.get_ref<nlohmann::ordered_json::object_t&>(); }
  nlohmann::ordered_json j_;
};

// Runs a cached query with its parameters and hands each row to `on_row`; the first failure of
// the statement or of `on_row` ends the read.
template <class OnRow>
AiResult<void> each_row(Session& s, std::string_view sql, const std::vector<Value>& params, OnRow&& on_row) {
  auto st = s.prepare(sql);
  if (!st) return std::unexpected(ai_durable_read_error(st.error()));
  Statement& stmt = **st;
  if (auto r = stmt.bind_all(params); !r) return std::unexpected(ai_durable_read_error(r.error()));
  while (true) {
    auto row = stmt.step();
    if (!row) {
      stmt.reset();
      return std::unexpected(ai_durable_read_error(row.error()));
    }
    if (!*row) break;
    if (auto r = on_row(stmt); !r) {
      stmt.reset();
      return r;
    }
  }
  stmt.reset();
  return {};
}

AiResult<void> row_failed(const ColumnReader& r) {
  if (r.error()) return std::unexpected(ai_durable_read_error(*r.error()));
  return {};
}

// Decodes one JSON column into `out`; NULL leaves an optional absent.
AiResult<void> decode_into(const std::string& text, std::string_view label, nlohmann::json& out) {
  auto v = decode_ai_json_column(text, label);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
AiResult<void> decode_into(const std::optional<std::string>& text, std::string_view label,
                           std::optional<nlohmann::json>& out) {
  if (!text) return {};
  nlohmann::json v;
  if (auto r = decode_into(*text, label, v); !r) return r;
  out = std::move(v);
  return {};
}

constexpr std::string_view call_attempt_columns =
    "SELECT id,request_id,conversation_id,sequence,purpose,trigger_message_id,"
    "trigger_call_attempt_id,result_message_id,provider,model,status,"
    "context_package_id,context_package_version,context_source_refs_json,warnings_json,"
    "budget_summary_json,prompt_package_id,prompt_created_at,"
    "response_truncated,usage_input_tokens,usage_output_tokens,usage_total_tokens,"
    "error_code,error_message,error_retryable,provider_status,started_at,settled_at "
    "FROM ai_call_attempts";

// The row with its three JSON columns still as text.
struct CallAttemptRow {
  AICallAttempt attempt;
  std::string refs_json, warnings_json;
  std::optional<std::string> budget_json;
};

AiResult<CallAttemptRow> map_call_attempt_row(const Statement& st) {
  ColumnReader r(st);
  CallAttemptRow row;
  AICallAttempt& a = row.attempt;
  a.id = r.text(0);
  a.request_id = r.text(1);
  a.conversation_id = r.text(2);
  a.sequence = r.integer(3);
  a.purpose = r.text(4);
  a.trigger_message_id = r.opt_text(5);
  a.trigger_call_attempt_id = r.opt_text(6);
  a.result_message_id = r.opt_text(7);
  a.provider = r.text(8);
  a.model = r.text(9);
  a.status = r.text(10);
  a.context_package_id = r.text(11);
  a.context_package_version = r.text(12);
  row.refs_json = r.text(13);
  row.warnings_json = r.text(14);
  row.budget_json = r.opt_text(15);
  a.prompt_package_id = r.text(16);
  a.prompt_created_at = r.text(17);
  a.response_truncated = r.opt_flag(18);
  a.usage_input_tokens = r.opt_integer(19);
  a.usage_output_tokens = r.opt_integer(20);
  a.usage_total_tokens = r.opt_integer(21);
  a.error_code = r.opt_text(22);
  a.error_message = r.opt_text(23);
  a.error_retryable = r.opt_flag(24);
  a.provider_status = r.opt_integer(25);
  a.started_at = r.text(26);
  a.settled_at = r.opt_text(27);
  if (auto e = row_failed(r); !e) return std::unexpected(e.error());
  return row;
}

AiResult<AICallAttempt> decode_call_attempt_json_columns(CallAttemptRow row) {
  AICallAttempt& a = row.attempt;
  if (auto r = decode_into(row.refs_json, "context_source_refs", a.context_source_refs); !r) return std::unexpected(r.error());
  if (auto r = decode_into(row.warnings_json, "warnings", a.warnings); !r) return std::unexpected(r.error());
  if (auto r = decode_into(row.budget_json, "budget_summary", a.budget_summary); !r) return std::unexpected(r.error());
  return std::move(a);
}

AiResult<std::optional<AICallAttempt>> read_one_attempt(Session& s, std::string_view sql, std::string_view key) {
  std::optional<CallAttemptRow> found;
  auto r = each_row(s, sql, {std::string(key)}, [&](const Statement& st) -> AiResult<void> {
    if (found) return {};
    auto row = map_call_attempt_row(st);
    if (!row) return std::unexpected(row.error());
    found = std::move(*row);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return std::optional<AICallAttempt>();
  auto a = decode_call_attempt_json_columns(std::move(*found));
  if (!a) return std::unexpected(a.error());
  return std::optional<AICallAttempt>(std::move(*a));
}

AiResult<bool> exists_query(Session& s, std::string_view sql, const std::vector<Value>& params) {
  bool result = false;
  auto r = each_row(s, sql, params, [&](const Statement& st) -> AiResult<void> {
    result = st.column_int(0) != 0;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return result;
}

const std::string by_id_sql = std::string(call_attempt_columns) + " WHERE id=?1";
const std::string by_request_sql = std::string(call_attempt_columns) + " WHERE request_id=?1";
const std::string by_conversation_sql = std::string(call_attempt_columns) + " WHERE conversation_id=?1 ORDER BY sequence ASC";

}  // namespace

nlohmann::ordered_json serialize_ai_conversation(const AIConversation& c) {
  ObjectBuilder j(4);
  j.put("id", c.id);
  j.put("stableKey", c.stable_key);
  j.put("createdAt", c.created_at);
  j.put("updatedAt", c.updated_at);
  return j.take();
}

nlohmann::ordered_json serialize_ai_message(const AIMessage& m) {
  ObjectBuilder j(9);
  j.put("id", m.id);
  j.put("conversationId", m.conversation_id);
  j.put("sequence", m.sequence);
  j.put("role", m.role);
  j.put("content", m.content);
  j.put("messageKind", m.message_kind);
  j.put_opt("actionType", m.action_type);
  j.put_opt("actionRefId", m.action_ref_id);
  j.put("createdAt", m.created_at);
  return j.take();
}

nlohmann::ordered_json serialize_ai_file_ref_authorization(const AIFileRefAuthorization& a) {
  ObjectBuilder j(5);
  j.put("fileRefId", a.file_ref_id);
  j.put("displayName", a.display_name);
  j.put("resourceKind", a.resource_kind);
  j.put("fileType", a.file_type);
  j.put("availabilityStatus", a.availability_status);
  return j.take();
}

nlohmann::ordered_json serialize_ai_call_attempt(const AICallAttempt& a) {
  ObjectBuilder j(29);
  j.put("id", a.id);
  j.put("requestId", a.request_id);
  j.put("conversationId", a.conversation_id);
  j.put("sequence", a.sequence);
  j.put("purpose", a.purpose);
  j.put_opt("triggerMessageId", a.trigger_message_id);
  j.put_opt("triggerCallAttemptId", a.trigger_call_attempt_id);
  j.put_opt("resultMessageId", a.result_message_id);
  j.put("provider", a.provider);
  j.put("model", a.model);
  j.put("status", a.status);
  j.put("contextPackageId", a.context_package_id);
  j.put("contextPackageVersion", a.context_package_version);
  j.put("contextSourceRefs", nlohmann::ordered_json(a.context_source_refs));
  j.put("warnings", nlohmann::ordered_json(a.warnings));
  j.put_opt_json("budgetSummary", a.budget_summary);
  j.put("promptPackageId", a.prompt_package_id);
  j.put("promptCreatedAt", a.prompt_created_at);
  j.put_opt("responseTruncated", a.response_truncated);
  j.put_opt("usageInputTokens", a.usage_input_tokens);
  j.put_opt("usageOutputTokens", a.usage_output_tokens);
  j.put_opt("usageTotalTokens", a.usage_total_tokens);
  j.put_opt("errorCode", a.error_code);
  j.put_opt("errorMessage", a.error_message);
  j.put_opt("errorRetryable", a.error_retryable);
  j.put_opt("providerStatus", a.provider_status);
  j.put("startedAt", a.started_at);
  j.put_opt("settledAt", a.settled_at);
  auto refs = nlohmann::ordered_json::array();
  for (const auto& f : a.authorized_file_refs) refs.push_back(serialize_ai_file_ref_authorization(f));
  j.put("authorizedFileRefs", std::move(refs));
  return j.take();
}

nlohmann::ordered_json serialize_ai_context_request(const AIContextRequest& r) {
  ObjectBuilder j(16);
  j.put("id", r.id);
  j.put("conversationId", r.conversation_id);
  j.put("sourceMessageId", r.source_message_id);
  j.put("sourceCallAttemptId", r.source_call_attempt_id);
  j.put("source", nlohmann::ordered_json(r.source));
  j.put("reason", r.reason);
  j.put("requestedRefs", nlohmann::ordered_json(r.requested_refs));
  j.put("reviewedCandidates", nlohmann::ordered_json(r.reviewed_candidates));
  j.put("state", r.state);
  j.put_opt("decisionActionMessageId", r.decision_action_message_id);
  j.put_opt("decisionType", r.decision_type);
  j.put_opt("decisionAt", r.decision_at);
  j.put_opt("decisionReason", r.decision_reason);
  j.put_opt_json("approvedRefs", r.approved_refs);
  j.put_opt("followupCallAttemptId", r.followup_call_attempt_id);
  j.put("createdAt", r.created_at);
  return j.take();
}

nlohmann::ordered_json serialize_ai_standard_result(const AIStandardResult& r) {
  ObjectBuilder j(25);
  j.put("id", r.id);
  j.put("batchId", r.batch_id);
  j.put("ordinal", r.ordinal);
  j.put("conversationId", r.conversation_id);
  j.put("parseCallAttemptId", r.parse_call_attempt_id);
  j.put("category", r.category);
  j.put("action", r.action);
  j.put("target", nlohmann::ordered_json(r.target));
  j.put("source", nlohmann::ordered_json(r.source));
  j.put("originalPayload", nlohmann::ordered_json(r.original_payload));
  j.put("visiblePayload", nlohmann::ordered_json(r.visible_payload));
  j.put("visiblePayloadFingerprint", r.visible_payload_fingerprint);
  j.put_opt("targetSnapshotFingerprint", r.target_snapshot_fingerprint);
  j.put("validationIssues", nlohmann::ordered_json(r.validation_issues));
  j.put("disposition", r.disposition);
  j.put_opt("confirmationStartedAt", r.confirmation_started_at);
  j.put_opt("authorizationId", r.authorization_id);
  j.put_opt_json("confirmedPayload", r.confirmed_payload);
  j.put_opt("confirmedPayloadFingerprint", r.confirmed_payload_fingerprint);
  j.put_opt("decidedAt", r.decided_at);
  j.put_opt_json("effectReceipt", r.effect_receipt);
  j.put_opt("failureCode", r.failure_code);
  j.put_opt("failureMessage", r.failure_message);
  j.put("createdAt", r.created_at);
  j.put("updatedAt", r.updated_at);
  return j.take();
}

AiResult<AIConversation> read_ai_conversation_row(Session& s, std::string_view conversation_id) {
  std::optional<AIConversation> found;
  auto r = each_row(s, "SELECT id,stable_key,created_at,updated_at FROM ai_conversations WHERE id=?1",
                    {std::string(conversation_id)}, [&](const Statement& st) -> AiResult<void> {
                      if (found) return {};
                      ColumnReader row(st);
                      AIConversation c{row.text(0), row.text(1), row.text(2), row.text(3)};
                      if (auto e = row_failed(row); !e) return e;
                      found = std::move(c);
                      return {};
                    });
  if (!r) return std::unexpected(r.error());
  if (!found)
    return std::unexpected(ai_durable_read_error(DbError{SQLITE_DONE, std::string(query_returned_no_rows)}));
  return std::move(*found);
}

AiResult<std::vector<AIMessage>> list_conversation_messages(Session& s, std::string_view conversation_id) {
  std::vector<AIMessage> out;
  auto r = each_row(s,
                    "SELECT id,conversation_id,sequence,role,content,message_kind,action_type,action_ref_id,created_at "
                    "FROM ai_messages WHERE conversation_id=?1 ORDER BY sequence ASC",
                    {std::string(conversation_id)}, [&](const Statement& st) -> AiResult<void> {
                      ColumnReader row(st);
                      AIMessage m;
                      m.id = row.text(0);
                      m.conversation_id = row.text(1);
                      m.sequence = row.integer(2);
                      m.role = row.text(3);
                      m.content = row.text(4);
                      m.message_kind = row.text(5);
                      m.action_type = row.opt_text(6);
                      m.action_ref_id = row.opt_text(7);
                      m.created_at = row.text(8);
                      if (auto e = row_failed(row); !e) return e;
                      out.push_back(std::move(m));
                      return {};
                    });
  if (!r) return std::unexpected(r.error());
  return out;
}

AiResult<std::vector<AICallAttempt>> list_conversation_call_attempts(Session& s, std::string_view conversation_id) {
  std::vector<CallAttemptRow> rows;
  auto r = each_row(s, by_conversation_sql, {std::string(conversation_id)}, [&](const Statement& st) -> AiResult<void> {
    auto row = map_call_attempt_row(st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  std::vector<AICallAttempt> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto a = decode_call_attempt_json_columns(std::move(row));
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

AiResult<std::optional<AICallAttempt>> read_call_attempt(Session& s, std::string_view attempt_id) {
  return read_one_attempt(s, by_id_sql, attempt_id);
}

AiResult<std::optional<AICallAttempt>> find_call_attempt_by_request_id(Session& s, std::string_view request_id) {
  auto a = read_one_attempt(s, by_request_sql, request_id);
  if (!a || !*a) return a;
  if (auto r = attach_attempt_authorizations(s, **a); !r) return std::unexpected(r.error());
  return a;
}

AiResult<AICallAttempt> read_call_attempt_for_settlement(Session& s, std::string_view attempt_id) {
  auto a = read_one_attempt(s, by_id_sql, attempt_id);
  if (!a) return std::unexpected(a.error());
  if (!*a) return std::unexpected(ai_durable_read_error(DbError{SQLITE_DONE, std::string(query_returned_no_rows)}));
  if (auto r = attach_attempt_authorizations(s, **a); !r) return std::unexpected(r.error());
  return std::move(**a);
}

AiResult<void> attach_attempt_authorizations(Session& s, AICallAttempt& attempt) {
  auto list = list_attempt_file_ref_authorizations(s, attempt.id);
  if (!list) return std::unexpected(list.error());
  attempt.authorized_file_refs = std::move(*list);
  return {};
}

AiResult<bool> conversation_has_started_attempt(Session& s, std::string_view conversation_id) {
  return exists_query(
      s, "SELECT EXISTS(SELECT 1 FROM ai_call_attempts WHERE conversation_id=?1 AND status='started')",
      {std::string(conversation_id)});
}

AiResult<bool> trigger_message_has_attachment_authorization(Session& s, std::string_view conversation_id,
                                                            std::string_view message_id) {
  return exists_query(s,
                      "SELECT EXISTS(SELECT 1 FROM ai_call_attempts attempt "
                      "JOIN ai_call_attempt_file_ref_authorizations authorization "
                      "ON authorization.call_attempt_id=attempt.id "
                      "WHERE attempt.conversation_id=?1 AND attempt.trigger_message_id=?2 "
                      "AND attempt.purpose='chat_response')",
                      {std::string(conversation_id), std::string(message_id)});
}

AiResult<std::vector<AIContextRequest>> list_conversation_context_requests(Session& s,
                                                                           std::string_view conversation_id) {
  std::vector<AIContextRequest> out;
  auto r = each_row(
      s,
      "SELECT id,conversation_id,source_message_id,source_call_attempt_id,"
      "source_snapshot_json,reason,requested_refs_json,reviewed_candidates_json,"
      "state,decision_action_message_id,decision_type,decision_at,decision_reason,"
      "approved_refs_json,followup_call_attempt_id,created_at "
      "FROM ai_context_requests WHERE conversation_id=?1 ORDER BY created_at ASC,id ASC",
      {std::string(conversation_id)}, [&](const Statement& st) -> AiResult<void> {
        ColumnReader row(st);
        AIContextRequest c;
        c.id = row.text(0);
        c.conversation_id = row.text(1);
        c.source_message_id = row.text(2);
        c.source_call_attempt_id = row.text(3);
        std::string source = row.text(4);
        c.reason = row.text(5);
        std::string requested = row.text(6);
        std::string reviewed = row.text(7);
        c.state = row.text(8);
        c.decision_action_message_id = row.opt_text(9);
        c.decision_type = row.opt_text(10);
        c.decision_at = row.opt_text(11);
        c.decision_reason = row.opt_text(12);
        std::optional<std::string> approved = row.opt_text(13);
        c.followup_call_attempt_id = row.opt_text(14);
        c.created_at = row.text(15);
        if (auto e = row_failed(row); !e) return e;
        if (auto e = decode_into(source, "context_request_source", c.source); !e) return e;
        if (auto e = decode_into(requested, "context_request_requested_refs", c.requested_refs); !e) return e;
        if (auto e = decode_into(reviewed, "context_request_reviewed_candidates", c.reviewed_candidates); !e) return e;
        if (auto e = decode_into(approved, "context_request_approved_refs", c.approved_refs); !e) return e;
        out.push_back(std::move(c));
        return {};
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

AiResult<std::vector<AIStandardResult>> list_conversation_standard_results(Session& s,
                                                                           std::string_view conversation_id) {
  std::vector<AIStandardResult> out;
  auto r = each_row(
      s,
      "SELECT id,batch_id,ordinal,conversation_id,parse_call_attempt_id,category,action,"
      "target_json,source_json,original_payload_json,visible_payload_json,"
      "visible_payload_fingerprint,target_snapshot_fingerprint,validation_issues_json,"
      "disposition,confirmation_started_at,authorization_id,confirmed_payload_json,"
      "confirmed_payload_fingerprint,decided_at,effect_receipt_json,failure_code,"
      "failure_message,created_at,updated_at FROM ai_standard_results "
      "WHERE conversation_id=?1 ORDER BY created_at ASC,batch_id ASC,ordinal ASC",
      {std::string(conversation_id)}, [&](const Statement& st) -> AiResult<void> {
        ColumnReader row(st);
        AIStandardResult x;
        x.id = row.text(0);
        x.batch_id = row.text(1);
        x.ordinal = row.integer(2);
        x.conversation_id = row.text(3);
        x.parse_call_attempt_id = row.text(4);
        x.category = row.text(5);
        x.action = row.text(6);
        std::string target = row.text(7), source = row.text(8), original = row.text(9), visible = row.text(10);
        x.visible_payload_fingerprint = row.text(11);
        x.target_snapshot_fingerprint = row.opt_text(12);
        std::string issues = row.text(13);
        x.disposition = row.text(14);
        x.confirmation_started_at = row.opt_text(15);
        x.authorization_id = row.opt_text(16);
        std::optional<std::string> confirmed = row.opt_text(17);
        x.confirmed_payload_fingerprint = row.opt_text(18);
        x.decided_at = row.opt_text(19);
        std::optional<std::string> receipt = row.opt_text(20);
        x.failure_code = row.opt_text(21);
        x.failure_message = row.opt_text(22);
        x.created_at = row.text(23);
        x.updated_at = row.text(24);
        if (auto e = row_failed(row); !e) return e;
        if (auto e = decode_into(target, "standard_result_target", x.target); !e) return e;
        if (auto e = decode_into(source, "standard_result_source", x.source); !e) return e;
        if (auto e = decode_into(original, "standard_result_original_payload", x.original_payload); !e) return e;
        if (auto e = decode_into(visible, "standard_result_visible_payload", x.visible_payload); !e) return e;
        if (auto e = decode_into(issues, "standard_result_validation_issues", x.validation_issues); !e) return e;
        if (auto e = decode_into(confirmed, "standard_result_confirmed_payload", x.confirmed_payload); !e) return e;
        if (auto e = decode_into(receipt, "standard_result_effect_receipt", x.effect_receipt); !e) return e;
        out.push_back(std::move(x));
        return {};
      });
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace db::ai

/*
 * Reads rows of the AI tables into records and turns those records into JSON. Each record type has
 * one column list here, from which its SELECT text is built once at start-up and which the row
 * reader and JSON writer then walk again. Every query goes through each_row, which binds the
 * parameters, steps the statement and resets it; the list readers, single-row readers and EXISTS
 * checks differ only in the callback they hand it. Authorized file references are not part of the
 * call attempt columns, so a caller that needs them must have them attached after the attempt is
 * read.
 */
#include "db/ai/records.h"

#include <sqlite3.h>

#include "db/ai/attachments.h"
#include "db/ai/record_columns.h"
#include "db/column_reader.h"

namespace db::ai {
namespace {

// The select list and the row reader both walk this list, so position ties them together:
// created_at is the third entry and is read from column index 2. Moving an entry keeps them in
// step but also moves its key in the JSON object.
constexpr auto conversation_columns = [](auto& c, auto&& col) {
  col("id", "id", c.id);
  col("stable_key", "stableKey", c.stable_key);
  col("created_at", "createdAt", c.created_at);
  col("updated_at", "updatedAt", c.updated_at);
};

// The member's type picks the column reader: sequence goes through integer(), action_type through
// opt_text(). Giving a member a type that read_columns has no branch for stops the build.
constexpr auto message_columns = [](auto& m, auto&& col) {
  col("id", "id", m.id);
  col("conversation_id", "conversationId", m.conversation_id);
  col("sequence", "sequence", m.sequence);
  col("role", "role", m.role);
  col("content", "content", m.content);
  col("message_kind", "messageKind", m.message_kind);
  col("action_type", "actionType", m.action_type);
  col("action_ref_id", "actionRefId", m.action_ref_id);
  col("created_at", "createdAt", m.created_at);
};

// Without the authorized file references, which live in their own table.
constexpr auto call_attempt_columns = [](auto& a, auto&& col) {
  col("id", "id", a.id);
  col("request_id", "requestId", a.request_id);
  col("conversation_id", "conversationId", a.conversation_id);
  col("sequence", "sequence", a.sequence);
  col("purpose", "purpose", a.purpose);
  col("trigger_message_id", "triggerMessageId", a.trigger_message_id);
  col("trigger_call_attempt_id", "triggerCallAttemptId", a.trigger_call_attempt_id);
  col("result_message_id", "resultMessageId", a.result_message_id);
  col("provider", "provider", a.provider);
  col("model", "model", a.model);
  col("status", "status", a.status);
  col("context_package_id", "contextPackageId", a.context_package_id);
  col("context_package_version", "contextPackageVersion", a.context_package_version);
  // The three JSON columns fill text slots 0, 1 and 2 in this order, and decoding takes them back
  // by the same count. A NULL budget summary still occupies slot 2, as an empty optional, and its
  // member stays absent.
  col("context_source_refs_json", "contextSourceRefs", a.context_source_refs, "context_source_refs");
  col("warnings_json", "warnings", a.warnings, "warnings");
  col("budget_summary_json", "budgetSummary", a.budget_summary, "budget_summary");
  col("prompt_package_id", "promptPackageId", a.prompt_package_id);
  col("prompt_created_at", "promptCreatedAt", a.prompt_created_at);
  col("response_truncated", "responseTruncated", a.response_truncated);
  col("usage_input_tokens", "usageInputTokens", a.usage_input_tokens);
  col("usage_output_tokens", "usageOutputTokens", a.usage_output_tokens);
  col("usage_total_tokens", "usageTotalTokens", a.usage_total_tokens);
  col("error_code", "errorCode", a.error_code);
  col("error_message", "errorMessage", a.error_message);
  col("error_retryable", "errorRetryable", a.error_retryable);
  col("provider_status", "providerStatus", a.provider_status);
  col("started_at", "startedAt", a.started_at);
  col("settled_at", "settledAt", a.settled_at);
};

// Four entries are JSON: source, requested_refs, reviewed_candidates and approved_refs, in slots 0
// to 3. Only approved_refs is optional, so only it may be missing from the JSON object.
constexpr auto context_request_columns = [](auto& r, auto&& col) {
  col("id", "id", r.id);
  col("conversation_id", "conversationId", r.conversation_id);
  col("source_message_id", "sourceMessageId", r.source_message_id);
  col("source_call_attempt_id", "sourceCallAttemptId", r.source_call_attempt_id);
  col("source_snapshot_json", "source", r.source, "context_request_source");
  col("reason", "reason", r.reason);
  col("requested_refs_json", "requestedRefs", r.requested_refs, "context_request_requested_refs");
  col("reviewed_candidates_json", "reviewedCandidates", r.reviewed_candidates, "context_request_reviewed_candidates");
  col("state", "state", r.state);
  col("decision_action_message_id", "decisionActionMessageId", r.decision_action_message_id);
  col("decision_type", "decisionType", r.decision_type);
  col("decision_at", "decisionAt", r.decision_at);
  col("decision_reason", "decisionReason", r.decision_reason);
  col("approved_refs_json", "approvedRefs", r.approved_refs, "context_request_approved_refs");
  col("followup_call_attempt_id", "followupCallAttemptId", r.followup_call_attempt_id);
  col("created_at", "createdAt", r.created_at);
};

// Seven entries are JSON, decoded in the order listed, so when both target_json and
// effect_receipt_json are malformed the error carries the target's label. confirmed_payload and
// effect_receipt are optional and take slots 5 and 6 even when they hold no text.
constexpr auto standard_result_columns = [](auto& r, auto&& col) {
  col("id", "id", r.id);
  col("batch_id", "batchId", r.batch_id);
  col("ordinal", "ordinal", r.ordinal);
  col("conversation_id", "conversationId", r.conversation_id);
  col("parse_call_attempt_id", "parseCallAttemptId", r.parse_call_attempt_id);
  col("category", "category", r.category);
  col("action", "action", r.action);
  col("target_json", "target", r.target, "standard_result_target");
  col("source_json", "source", r.source, "standard_result_source");
  col("original_payload_json", "originalPayload", r.original_payload, "standard_result_original_payload");
  col("visible_payload_json", "visiblePayload", r.visible_payload, "standard_result_visible_payload");
  col("visible_payload_fingerprint", "visiblePayloadFingerprint", r.visible_payload_fingerprint);
  col("target_snapshot_fingerprint", "targetSnapshotFingerprint", r.target_snapshot_fingerprint);
  col("validation_issues_json", "validationIssues", r.validation_issues, "standard_result_validation_issues");
  col("disposition", "disposition", r.disposition);
  col("confirmation_started_at", "confirmationStartedAt", r.confirmation_started_at);
  col("authorization_id", "authorizationId", r.authorization_id);
  col("confirmed_payload_json", "confirmedPayload", r.confirmed_payload, "standard_result_confirmed_payload");
  col("confirmed_payload_fingerprint", "confirmedPayloadFingerprint", r.confirmed_payload_fingerprint);
  col("decided_at", "decidedAt", r.decided_at);
  col("effect_receipt_json", "effectReceipt", r.effect_receipt, "standard_result_effect_receipt");
  col("failure_code", "failureCode", r.failure_code);
  col("failure_message", "failureMessage", r.failure_message);
  col("created_at", "createdAt", r.created_at);
  col("updated_at", "updatedAt", r.updated_at);
};

// Runs a cached query with its parameters and hands each row to `on_row`; the first failure of
// the statement or of `on_row` ends the read.
template <class OnRow>
AiResult<void> each_row(Session& s, std::string_view sql, const std::vector<Value>& params, OnRow&& on_row) {
  auto st = s.prepare(sql);
  if (!st) return std::unexpected(ai_durable_read_error(st.error()));
  Statement& stmt = **st;
  if (auto r = stmt.bind_all(params); !r) return std::unexpected(ai_durable_read_error(r.error()));
  // A step has three outcomes: an error, false once the rows are used up, or true with a current
  // row for `on_row`. A query without rows therefore succeeds without calling `on_row`, and
  // callers must detect that themselves.
  while (true) {
    auto row = stmt.step();
    if (!row) {
      // The statement is reused by later calls, so it is reset on the way out; left in mid-read,
      // it would also keep SQLite's read open. The error is still held by `row` after the reset.
      stmt.reset();
      return std::unexpected(ai_durable_read_error(row.error()));
    }
    if (!*row) break;
    // The callback's own error is passed on unchanged, so a JSON decoding failure keeps its
    // identity instead of being wrapped as a statement error.
    if (auto r = on_row(stmt); !r) {
      stmt.reset();
      return r;
    }
  }
  stmt.reset();
  return {};
}

// These strings are built during static initialization, in the order written, and the WHERE
// variants further down append to them. Anything derived from one at namespace scope must stay
// below it, and no other file's static initializer may call the readers.
const std::string conversation_select = columns::select_list<AIConversation>(conversation_columns, "ai_conversations");
const std::string message_select = columns::select_list<AIMessage>(message_columns, "ai_messages");
const std::string call_attempt_select = columns::select_list<AICallAttempt>(call_attempt_columns, "ai_call_attempts");
const std::string context_request_select =
    columns::select_list<AIContextRequest>(context_request_columns, "ai_context_requests");
const std::string standard_result_select =
    columns::select_list<AIStandardResult>(standard_result_columns, "ai_standard_results");

// Every row of `sql` read by its column list, decoded row by row.
template <class Record, class Columns>
AiResult<std::vector<Record>> read_rows(Session& s, std::string_view sql, std::string_view key, Columns cols) {
  // The reference from emplace_back() is used only while its own row is read, so the vector may
  // grow between rows. `texts` is shared by the rows because read_row clears it first. If a row
  // fails, the rows gathered so far are dropped with the error.
  std::vector<Record> out;
  columns::JsonTexts texts;
  auto r = each_row(s, sql, {std::string(key)}, [&](const Statement& st) -> AiResult<void> {
    return columns::read_row(st, cols, out.emplace_back(), texts);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Call attempts decode their JSON columns only once the rows are read, so a row that cannot be
// read is reported before a JSON text that cannot be decoded. `first_only` stops taking rows
// after the first.
AiResult<std::vector<AICallAttempt>> read_call_attempts(Session& s, std::string_view sql, std::string_view key,
                                                        bool first_only = false) {
  std::vector<AICallAttempt> out;
  // Unlike read_rows, this keeps one text list per attempt, so out[i] and texts[i] must grow
  // together. With malformed warnings in the first row and an unreadable second row, the second
  // row's error is the one returned.
  std::vector<columns::JsonTexts> texts;
  auto r = each_row(s, sql, {std::string(key)}, [&](const Statement& st) -> AiResult<void> {
    // The callback cannot end the loop without an error, so further rows are stepped over and
    // ignored. A step that fails on one of them still fails the read.
    if (first_only && !out.empty()) return {};
    return columns::read_columns(st, call_attempt_columns, out.emplace_back(), texts.emplace_back());
  });
  if (!r) return std::unexpected(r.error());
  // Decoding follows row order and then column order, and the first failure discards the whole
  // list, including attempts already decoded.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (auto d = columns::decode_json_columns(out[i], call_attempt_columns, texts[i]); !d)
      return std::unexpected(d.error());
  return out;
}

const std::string attempt_by_id_sql = call_attempt_select + " WHERE id=?1";
const std::string attempt_by_request_sql = call_attempt_select + " WHERE request_id=?1";

// Keeps three outcomes apart: a failed read is the error, no matching row is a successful empty
// optional, and otherwise the first row is moved out. Callers must test both levels before using
// the attempt.
AiResult<std::optional<AICallAttempt>> read_one_attempt(Session& s, std::string_view sql, std::string_view key) {
  auto rows = read_call_attempts(s, sql, key, true);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<AICallAttempt>();
  return std::optional<AICallAttempt>(std::move(rows->front()));
}

// Meant for SELECT EXISTS(...), which yields exactly one row holding 0 or 1. `result` starts as
// false, so a query that yielded no row would also answer false.
AiResult<bool> exists_query(Session& s, std::string_view sql, const std::vector<Value>& params) {
  bool result = false;
  auto r = each_row(s, sql, params, [&](const Statement& st) -> AiResult<void> {
    result = st.column_int(0) != 0;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return result;
}

// Gives a missing row the form of a durable read error, for readers whose caller requires the row
// to exist. Readers for which absence is a normal answer return an empty optional instead.
AiError no_rows() { return ai_durable_read_error(DbError{SQLITE_DONE, std::string(query_returned_no_rows)}); }

}  // namespace

nlohmann::ordered_json serialize_ai_conversation(const AIConversation& c) {
  return columns::record_json(c, conversation_columns);
}

nlohmann::ordered_json serialize_ai_message(const AIMessage& m) { return columns::record_json(m, message_columns); }

nlohmann::ordered_json serialize_ai_file_ref_authorization(const AIFileRefAuthorization& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The first entry is spelled as std::pair so that the element type can be deduced; the other
  // braces are converted to it. The pairs hold pointers into `a`, so no text is copied until it is
  // assigned, and the order here is the key order.
  for (const auto& [key, text] : {std::pair{"fileRefId", &a.file_ref_id}, {"displayName", &a.display_name},
                                  {"resourceKind", &a.resource_kind}, {"fileType", &a.file_type},
                                  {"availabilityStatus", &a.availability_status}})
    j[key] = *text;
  return j;
}

nlohmann::ordered_json serialize_ai_call_attempt(const AICallAttempt& a) {
  // The extra 1 reserves room for authorizedFileRefs: 28 columns plus 1 makes 29 members. Absent
  // optionals are counted too, so the reservation is an upper bound.
  auto j = columns::record_json(a, call_attempt_columns, 1);
  auto refs = nlohmann::ordered_json::array();
  for (const auto& f : a.authorized_file_refs) refs.push_back(serialize_ai_file_ref_authorization(f));
  // The key goes in last and without a search for an existing one, so it must not also appear in
  // the column list. An attempt whose authorizations were not attached writes an empty array here,
  // the same as one that has none.
  j.get_ref<nlohmann::ordered_json::object_t&>().Container::emplace_back("authorizedFileRefs", std::move(refs));
  return j;
}

nlohmann::ordered_json serialize_ai_context_request(const AIContextRequest& r) {
  return columns::record_json(r, context_request_columns);
}

nlohmann::ordered_json serialize_ai_standard_result(const AIStandardResult& r) {
  return columns::record_json(r, standard_result_columns);
}

AiResult<AIConversation> read_ai_conversation_row(Session& s, std::string_view conversation_id) {
  static const std::string sql = conversation_select + " WHERE id=?1";
  std::optional<AIConversation> found;
  columns::JsonTexts texts;
  auto r = each_row(s, sql, {std::string(conversation_id)}, [&](const Statement& st) -> AiResult<void> {
    // Only the first row is kept. emplace() fills `found` before the row is read, so after a
    // failed read it may hold a half-filled record; that is why the error is tested before
    // `found`.
    if (found) return {};
    return columns::read_row(st, conversation_columns, found.emplace(), texts);
  });
  if (!r) return std::unexpected(r.error());
  if (!found) return std::unexpected(no_rows());
  return std::move(*found);
}

AiResult<std::vector<AIMessage>> list_conversation_messages(Session& s, std::string_view conversation_id) {
  static const std::string sql = message_select + " WHERE conversation_id=?1 ORDER BY sequence ASC";
  return read_rows<AIMessage>(s, sql, conversation_id, message_columns);
}

AiResult<std::vector<AICallAttempt>> list_conversation_call_attempts(Session& s, std::string_view conversation_id) {
  static const std::string sql = call_attempt_select + " WHERE conversation_id=?1 ORDER BY sequence ASC";
  return read_call_attempts(s, sql, conversation_id);
}

AiResult<std::optional<AICallAttempt>> read_call_attempt(Session& s, std::string_view attempt_id) {
  return read_one_attempt(s, attempt_by_id_sql, attempt_id);
}

AiResult<std::optional<AICallAttempt>> find_call_attempt_by_request_id(Session& s, std::string_view request_id) {
  auto a = read_one_attempt(s, attempt_by_request_sql, request_id);
  // Returns both the error and the empty result as they are, since there is no attempt to attach
  // anything to.
  if (!a || !*a) return a;
  if (auto r = attach_attempt_authorizations(s, **a); !r) return std::unexpected(r.error());
  return a;
}

AiResult<AICallAttempt> read_call_attempt_for_settlement(Session& s, std::string_view attempt_id) {
  // The by-id lookup is the one read_call_attempt uses, but here a missing row becomes an error,
  // so the caller receives a plain attempt rather than an optional.
  auto a = read_one_attempt(s, attempt_by_id_sql, attempt_id);
  if (!a) return std::unexpected(a.error());
  if (!*a) return std::unexpected(no_rows());
  if (auto r = attach_attempt_authorizations(s, **a); !r) return std::unexpected(r.error());
  return std::move(**a);
}

AiResult<void> attach_attempt_authorizations(Session& s, AICallAttempt& attempt) {
  // The new list is read completely before the member is replaced, so a failed read leaves the
  // attempt's earlier authorizations in place.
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
  // The inner join makes an attempt count only if it has at least one authorization row. Two
  // attempts on the message, one with two files and one with none, answer true; attempts with
  // another purpose are ignored.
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
  static const std::string sql =
      context_request_select + " WHERE conversation_id=?1 ORDER BY created_at ASC,id ASC";
  return read_rows<AIContextRequest>(s, sql, conversation_id, context_request_columns);
}

AiResult<std::vector<AIStandardResult>> list_conversation_standard_results(Session& s,
                                                                           std::string_view conversation_id) {
  // Results with the same created_at stay together by batch, and ordinal then gives their order
  // inside it: batch a with ordinals 0 and 1 comes before batch b with ordinal 0.
  static const std::string sql =
      standard_result_select + " WHERE conversation_id=?1 ORDER BY created_at ASC,batch_id ASC,ordinal ASC";
  return read_rows<AIStandardResult>(s, sql, conversation_id, standard_result_columns);
}

}  // namespace db::ai

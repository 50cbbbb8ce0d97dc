/*
 * Guards and records the facts of a call attempt: it reads the message a trigger names, refuses
 * triggers and JSON that do not fit, encodes the JSON columns and inserts the started row. Each
 * check stops at its first failure and returns that error. None of these functions opens a
 * transaction, so a check and the write that relies on it agree only when the caller runs both
 * inside one. check_attempt_provenance encodes the JSON only to find failures and drops the text;
 * encode_attempt_json_columns encodes the same three values again to get the strings that
 * insert_started_call_attempt binds.
 */
#include "db/ai/call_attempt_checks.h"

#include <sqlite3.h>

#include "core/text.h"
#include "db/ai/constraint_provenance.h"
#include "db/ai/records.h"
#include "db/ai/snapshot.h"
#include "db/column_reader.h"

namespace db::ai {

AiResult<StoredMessage> read_stored_message(Session& s, std::string_view message_id) {
  auto st = s.prepare("SELECT role,content,created_at FROM ai_messages WHERE id=?1");
  if (!st) return std::unexpected(ai_durable_read_error(st.error()));
  if (auto b = (*st)->bind(1, std::string(message_id)); !b) return std::unexpected(ai_durable_read_error(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(ai_durable_read_error(row.error()));
  // An unknown id is turned into a DbError by hand, so it goes through the same mapping as a
  // failed statement and callers need no separate not-found case.
  if (!*row) return std::unexpected(ai_durable_read_error(DbError{SQLITE_DONE, std::string(query_returned_no_rows)}));
  ColumnReader r(**st);
  StoredMessage m{r.text(0), r.text(1), r.text(2)};
  // The reader is asked for an error once, after all three columns, so m must not be used before
  // this test.
  if (r.error()) return std::unexpected(ai_durable_read_error(*r.error()));
  (*st)->reset();
  return m;
}

AiResult<void> check_parse_draft_trigger(Session& s, std::string_view conversation_id, std::string_view trigger_message_id,
                                         const nlohmann::json& refs) {
  // The conversation is part of the WHERE clause, so a message that exists in another conversation
  // gives no row and is refused like a missing one.
  auto st = s.prepare("SELECT role,message_kind FROM ai_messages WHERE id=?1 AND conversation_id=?2");
  if (!st) return std::unexpected(ai_durable_read_error(st.error()));
  if (auto b = (*st)->bind_all({std::string(trigger_message_id), std::string(conversation_id)}); !b)
    return std::unexpected(ai_durable_read_error(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(ai_durable_read_error(row.error()));
  // Stays false when there is no row, so a missing message and one of the wrong role or kind get
  // the same trigger error, while a failed read keeps its own.
  bool user_text = false;
  if (*row) {
    ColumnReader r(**st);
    std::string role = r.text(0), kind = r.text(1);
    if (r.error()) return std::unexpected(ai_durable_read_error(*r.error()));
    user_text = role == "user" && kind == "text";
  }
  (*st)->reset();
  if (!user_text)
    return std::unexpected(ai_durable_error("AI_PARSE_DRAFT_TRIGGER_INVALID",
                                            "Parse Draft requires an existing durable user text Message trigger"));
  // The loop counts the sources instead of stopping at the first, because two of them must be
  // refused just like none. The pointer refers into refs and is not a copy.
  const nlohmann::json* source = nullptr;
  int sources = 0;
  for (const auto& e : refs) {
    // Elements that are not objects are passed over, not refused.
    auto field = e.is_object() ? e.find("field") : e.end();
    if (e.is_object() && field != e.end() && *field == "relevantEffectiveDiscussion") {
      source = &e;
      ++sources;
    }
  }
  bool ok = false;
  // With exactly one match source cannot be null; with 0 or 2 it is not looked at and ok stays
  // false.
  if (sources == 1) {
    auto fingerprint = source->find("parseDiscussionFingerprint");
    auto ids = source->find("parseDiscussionMessageIds");
    ok = fingerprint != source->end() && fingerprint->is_string() &&
         !core::trim_white_space(fingerprint->get_ref<const std::string&>()).empty() && ids != source->end() &&
         ids->is_array();
    if (ok) {
      // From here ok means that the trigger was found among the ids. An empty list leaves it
      // false, and ids that are not strings are skipped.
      ok = false;
      for (const auto& id : *ids)
        if (id.is_string() && id.get_ref<const std::string&>() == trigger_message_id) ok = true;
    }
  }
  if (!ok)
    return std::unexpected(ai_durable_error(
        "AI_PARSE_DRAFT_SOURCE_INVALID",
        "Parse Draft requires one frozen relevant-effective-discussion source containing its trigger"));
  return {};
}

AiResult<void> check_action_draft_trigger(Session& s, std::string_view conversation_id,
                                          std::string_view trigger_message_id, std::string_view trigger_call_attempt_id) {
  auto messages = list_conversation_messages(s, conversation_id);
  if (!messages) return std::unexpected(messages.error());
  auto attempts = list_conversation_call_attempts(s, conversation_id);
  if (!attempts) return std::unexpected(attempts.error());
  // The effective answer is projected afresh from the conversation's messages and attempts. Both
  // ids must match it, so the right message paired with another attempt is refused too.
  auto p = project_effective_conversation(conversation_id, *messages, *attempts);
  if (p.effective_assistant_message_id != trigger_message_id || p.effective_source_attempt_id != trigger_call_attempt_id)
    return std::unexpected(ai_durable_error("AI_DURABLE_TRIGGER_INVALID",
                                            "Action Draft trigger is not the current effective durable chat response"));
  return {};
}

AiResult<void> check_attempt_provenance(const nlohmann::json& context_source_refs, const nlohmann::json& warnings,
                                        const std::optional<nlohmann::json>& budget_summary,
                                        std::string_view purpose) {
  if (auto r = encode_ai_json_field(context_source_refs, "contextSourceRefs"); !r) return std::unexpected(r.error());
  // The order decides which error the caller sees: refs that cannot be encoded are reported before
  // a constraint mismatch, and warnings and budget are looked at only once the constraint fits.
  if (auto r = check_constraint_provenance(context_source_refs, purpose); !r) return r;
  if (auto r = encode_ai_json_field(warnings, "warnings"); !r) return std::unexpected(r.error());
  if (auto r = encode_budget_summary(budget_summary); !r) return std::unexpected(r.error());
  return {};
}

AiResult<AttemptJsonColumns> encode_attempt_json_columns(const nlohmann::json& context_source_refs,
                                                         const nlohmann::json& warnings,
                                                         const std::optional<nlohmann::json>& budget_summary) {
  auto refs = encode_ai_json_field(context_source_refs, "contextSourceRefs");
  if (!refs) return std::unexpected(refs.error());
  auto encoded_warnings = encode_ai_json_field(warnings, "warnings");
  if (!encoded_warnings) return std::unexpected(encoded_warnings.error());
  auto budget = encode_budget_summary(budget_summary);
  if (!budget) return std::unexpected(budget.error());
  return AttemptJsonColumns{std::move(*refs), std::move(*encoded_warnings), std::move(*budget)};
}

std::expected<void, DbError> insert_started_call_attempt(Session& s, const StartedAttemptRow& r) {
  // The 19 columns take 17 bound values, since result_message_id is a literal NULL and status a
  // literal 'started'. After the seventh value the placeholder number therefore no longer equals
  // the column's position, so a new column means renumbering with care.
  auto inserted = execute_cached(
      s,
      "INSERT INTO ai_call_attempts(id,request_id,conversation_id,sequence,purpose,trigger_message_id,"
      "trigger_call_attempt_id,result_message_id,provider,model,status,context_package_id,context_package_version,"
      "context_source_refs_json,warnings_json,budget_summary_json,prompt_package_id,prompt_created_at,started_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,NULL,?8,?9,'started',?10,?11,?12,?13,?14,?15,?16,?17)",
      {r.id, r.request_id, r.conversation_id, r.sequence, r.purpose, r.trigger_message_id,
       optional_value(r.trigger_call_attempt_id), r.provider, r.model, r.context_package_id, r.context_package_version,
       r.columns.context_source_refs, r.columns.warnings, optional_value(r.columns.budget_summary), r.prompt_package_id,
       r.prompt_created_at, r.started_at});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

bool same_optional_json(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  // An absent value differs from a present JSON null: only two absent ones are equal here. Past
  // this line both can be dereferenced.
  if (!a || !b) return !a && !b;
  return json_values_equal(*a, *b);
}

}  // namespace db::ai

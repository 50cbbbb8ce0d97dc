// Creating, listing and reading conversations, and appending their messages.
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/conversations.h"
#include "db/ai/snapshot.h"
#include "db/column_reader.h"

namespace db::ai {

// The role is stored as given, without a check here. The three text checks run before a sequence
// is asked for, so rejected input costs no database work.
AiResult<AIMessage> insert_ai_message(Session& s, std::string_view conversation_id, std::string_view role,
                                      const NewAIMessageInput& m) {
  if (auto r = validate_ai_text_field(m.id, "message.id", 200); !r) return std::unexpected(r.error());
  if (auto r = validate_ai_text_field(m.content, "message.content", 45000); !r) return std::unexpected(r.error());
  if (auto r = validate_ai_text_field(m.created_at, "message.createdAt", 80); !r) return std::unexpected(r.error());
  auto sequence = next_conversation_sequence(s, SequenceTable::messages, conversation_id);
  if (!sequence) return std::unexpected(sequence.error());
  auto r = execute_cached(s,
                          "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,created_at) "
                          "VALUES (?1,?2,?3,?4,?5,?6)",
                          {m.id, std::string(conversation_id), *sequence, std::string(role), m.content, m.created_at});
  if (!r) return std::unexpected(ai_durable_write_error(r.error()));
  // The INSERT leaves out message_kind, so the stored kind is the column's default, while this
  // record says "text". The two have to agree, because the conversation list selects its previews
  // and counts by that kind.
  return AIMessage{m.id, std::string(conversation_id), *sequence, std::string(role), m.content, "text",
                   std::nullopt, std::nullopt, m.created_at};
}

AiResult<AIConversation> require_conversation_exists(Session& s, std::string_view conversation_id) {
  auto c = read_ai_conversation_row(s, conversation_id);
  if (!c)
    return std::unexpected(ai_durable_error("AI_DURABLE_CONVERSATION_REQUIRED",
                                            "selected canonical Conversation must exist before provider pre-gate"));
  return c;
}

// Returns the plain DbError so that each caller can map it to the error code of its own step.
std::expected<void, DbError> touch_conversation(Session& s, std::string_view conversation_id, std::string_view at) {
  auto r = execute_cached(s, "UPDATE ai_conversations SET updated_at=?1 WHERE id=?2",
                          {std::string(at), std::string(conversation_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// Makes creation repeatable: the insert does nothing if the id exists, and the stored row is then
// read back and compared. Repeating a call with the same id, key and time returns the stored
// conversation; the same id with another stable_key is a conflict. The ON CONFLICT clause covers
// the id alone, so breaking another constraint still fails as a write error.
CommandOutcome create_conversation(Session& s, const CreateAIConversationInput& in) {
  if (auto r = validate_ai_text_field(in.id, "conversation.id", 200); !r) return std::unexpected(r.error());
  if (auto r = validate_ai_text_field(in.stable_key, "conversation.stableKey", 240); !r) return std::unexpected(r.error());
  if (auto r = validate_ai_text_field(in.created_at, "conversation.createdAt", 80); !r) return std::unexpected(r.error());
  auto inserted = execute_cached(s,
                                 "INSERT INTO ai_conversations(id,stable_key,created_at,updated_at) "
                                 "VALUES (?1,?2,?3,?3) ON CONFLICT(id) DO NOTHING",
                                 {in.id, in.stable_key, in.created_at});
  if (!inserted) return std::unexpected(ai_durable_write_error(inserted.error()));
  auto stored = read_ai_conversation_row(s, in.id);
  if (!stored) return std::unexpected(stored.error());
  // updated_at is left out of the comparison because touch_conversation moves it after creation,
  // and a late replay would otherwise be refused.
  if (stored->stable_key != in.stable_key || stored->created_at != in.created_at)
    return std::unexpected(ai_durable_error("AI_DURABLE_IDEMPOTENCY_CONFLICT",
                                            "Conversation identity was replayed with different canonical facts"));
  return serialize_ai_conversation(*stored);
}

// Each WITH part yields at most one row per conversation, and the LEFT JOINs keep conversations
// that have no messages, with NULL previews and a count of 0. With a user text at sequence 1, an
// assistant text at 2 and an action message at 3, the previews come from 1 and 2 and the count is
// 2. The id breaks ties between equal updated_at values, which keeps the order stable.
// list_conversations reads the columns by position.
constexpr std::string_view list_sql =
    "WITH first_user AS (SELECT conversation_id, MIN(sequence) AS sequence FROM ai_messages "
    "WHERE role='user' AND message_kind='text' GROUP BY conversation_id), "
    "latest_message AS (SELECT conversation_id, MAX(sequence) AS sequence FROM ai_messages "
    "WHERE message_kind='text' GROUP BY conversation_id), "
    "message_counts AS (SELECT conversation_id, COUNT(*) AS message_count FROM ai_messages "
    "WHERE message_kind='text' GROUP BY conversation_id) "
    "SELECT c.id,c.stable_key,c.created_at,c.updated_at,substr(first_msg.content,1,240),substr(latest_msg.content,1,400),"
    "COALESCE(counts.message_count,0) FROM ai_conversations c "
    "LEFT JOIN first_user fu ON fu.conversation_id=c.id "
    "LEFT JOIN ai_messages first_msg ON first_msg.conversation_id=c.id AND first_msg.sequence=fu.sequence "
    "LEFT JOIN latest_message lm ON lm.conversation_id=c.id "
    "LEFT JOIN ai_messages latest_msg ON latest_msg.conversation_id=c.id AND latest_msg.sequence=lm.sequence "
    "LEFT JOIN message_counts counts ON counts.conversation_id=c.id "
    "ORDER BY c.updated_at DESC, c.id ASC";

// Any failed step or column read abandons the whole list instead of returning part of it.
CommandOutcome list_conversations(Session& s) {
  auto fail = [](const DbError& e) { return std::unexpected(ai_durable_read_error(e)); };
  auto st = s.prepare(list_sql);
  if (!st) return fail(st.error());
  auto out = nlohmann::ordered_json::array();
  while (true) {
    auto row = (*st)->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ColumnReader r(**st);
    nlohmann::ordered_json item;
    item["id"] = r.text(0);
    item["stableKey"] = r.text(1);
    item["createdAt"] = r.text(2);
    item["updatedAt"] = r.text(3);
    // The key is left out, not set to null, when there is no such message. A conversation whose
    // texts all have other roles has latestMessage but no firstUserMessage.
    if (auto first = r.opt_text(4)) item["firstUserMessage"] = *first;
    if (auto latest = r.opt_text(5)) item["latestMessage"] = *latest;
    item["messageCount"] = r.integer(6);
    // Checked after the row's last column and before the push, so an item with an unreadable
    // column never enters the list.
    if (r.error()) return fail(*r.error());
    out.push_back(std::move(item));
  }
  (*st)->reset();
  return out;
}

CommandOutcome read_conversation(Session& s, const std::string& conversation_id) {
  auto snap = read_ai_conversation_snapshot(s, conversation_id);
  if (!snap) return std::unexpected(snap.error());
  return serialize_ai_conversation_snapshot(*snap);
}

}  // namespace

shell::Reply db_create_ai_conversation(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_create_ai_conversation_input, create_conversation);
}

shell::Reply db_list_ai_conversations(shell::CommandCall& call) { return run_ai_command(call, list_conversations); }

// The lambda captures the local id by reference, so it has to run before this function returns.
shell::Reply db_read_ai_conversation(shell::CommandCall& call) {
  std::string id = call.text("conversationId");
  return run_ai_command(call, [&](Session& s) { return read_conversation(s, id); });
}

}  // namespace db::ai

/*
 * Reads the stored records of one conversation, derives from them the history that counts, and
 * serializes both as ordered JSON. The reads run in a fixed order inside one read scope; messages
 * and attempts then go through a pure projection that pairs user turns with their answers. Where
 * that projection ends decides, together with an attachment flag and an active-attempt flag,
 * whether retry or regenerate is offered. Those flags are queried in the same scope, so they agree
 * with the lists. The projection works on pointers into the caller's vectors but returns copies,
 * so its result does not depend on them.
 */
#include "db/ai/snapshot.h"

#include "db/ai/attachments.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace db::ai {
namespace {

// Approving a context request counts as a turn, because an attempt can be triggered by it just as
// by a text. Any other action of that kind is no turn.
bool is_user_turn(const AIMessage& m, std::string_view conversation_id) {
  if (m.conversation_id != conversation_id || m.role != "user") return false;
  if (m.message_kind == "text") return true;
  return m.message_kind == "context_request_action" && m.action_type == "APPROVE_CONTEXT_REQUEST";
}

// Moves a read's value into its place.
template <class T>
AiResult<void> into(T& place, AiResult<T> read) {
  // On failure the target keeps its old value and only the error travels on.
  if (!read) return std::unexpected(read.error());
  place = std::move(*read);
  return {};
}

}  // namespace

AIEffectiveConversation project_effective_conversation(std::string_view conversation_id,
                                                       const std::vector<AIMessage>& messages,
                                                       const std::vector<AICallAttempt>& attempts) {
  AIEffectiveConversation out;
  // Keys and values point into `messages`, which must stay unchanged while the map is used. If an
  // id occurs twice, emplace keeps the first message.
  std::unordered_map<std::string_view, const AIMessage*> by_id;
  by_id.reserve(messages.size());
  for (const auto& m : messages) by_id.emplace(m.id, &m);

  std::vector<const AIMessage*> turns;
  for (const auto& m : messages)
    if (is_user_turn(m, conversation_id)) turns.push_back(&m);
  // The input need not be sorted. Later code relies on this order, as the last element is taken
  // for the latest turn.
  std::stable_sort(turns.begin(), turns.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
  // Without a user turn nothing is projected, not even assistant messages, and all ids stay empty.
  if (turns.empty()) return out;
  out.latest_turn_id = turns.back()->id;

  // Attempts that may answer a turn, grouped by their trigger, each group in sequence order.
  std::unordered_map<std::string_view, std::vector<const AICallAttempt*>> by_trigger;
  // Attempts with another purpose or without a trigger are left out entirely, so they can neither
  // answer a turn nor count as its latest attempt: a failed parse_draft does not make a retry
  // eligible.
  for (const auto& a : attempts)
    if (a.conversation_id == conversation_id && a.purpose == "chat_response" && a.trigger_message_id)
      by_trigger[*a.trigger_message_id].push_back(&a);
  for (auto& [trigger, list] : by_trigger)
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });

  for (const AIMessage* turn : turns) {
    bool latest = turn == turns.back();
    // An approval turn is not shown itself, but its answer is still projected below.
    if (turn->message_kind == "text") out.projected_messages.push_back(*turn);
    auto group = by_trigger.find(turn->id);
    if (group == by_trigger.end()) continue;
    const AICallAttempt* candidate = nullptr;
    const AIMessage* answer = nullptr;
    for (const AICallAttempt* a : group->second) {
      if (a->status != "succeeded") continue;
      const AIMessage* result = nullptr;
      // A missing result id and an id that is not among the messages both leave `result` null and
      // are treated as malformed.
      if (a->result_message_id) {
        auto it = by_id.find(*a->result_message_id);
        if (it != by_id.end()) result = it->second;
      }
      // A usable answer is an assistant message of this conversation that comes after its turn.
      // For a turn at sequence 5, a result at sequence 4 is skipped and flagged, and an older
      // valid success can still supply the answer.
      if (!result || result->conversation_id != conversation_id || result->role != "assistant" ||
          result->sequence <= turn->sequence) {
        out.malformed_success_ignored = true;
        continue;
      }
      // The newest usable success wins. With successes at sequences 1 and 3 and a failure at 2,
      // the answer is that of 3; if 3 is malformed, it is that of 1.
      if (!candidate || a->sequence > candidate->sequence) {
        candidate = a;
        answer = result;
      }
    }
    if (candidate) {
      out.projected_messages.push_back(*answer);
      // Only the latest turn sets the effective ids. Answers of older turns are projected but are
      // no target for regenerating.
      if (latest) {
        out.effective_assistant_message_id = answer->id;
        out.effective_source_attempt_id = candidate->id;
      }
    }
    // This is the newest attempt of any status, so it can differ from the effective source: a
    // success followed by a failure keeps the first as source and reports the second as failed.
    if (latest && !group->second.empty()) {
      out.latest_attempt_id = group->second.back()->id;
      out.latest_attempt_status = group->second.back()->status;
    }
  }
  // Answers were appended right after their turns, which may not be sequence order: turns 1 and 2
  // with answers 4 and 3 arrive as 1, 4, 2, 3 and leave as 1, 2, 3, 4.
  std::stable_sort(out.projected_messages.begin(), out.projected_messages.end(),
                   [](const AIMessage& a, const AIMessage& b) { return a.sequence < b.sequence; });
  return out;
}

AIRetryRegenerateState build_retry_regenerate_state(const AIEffectiveConversation& p, bool attachment_flag,
                                                    bool active_flag) {
  AIRetryRegenerateState s;
  // Copies just the shared base part, so a field added to AILatestTurn is carried over without a
  // change here.
  static_cast<AILatestTurn&>(s) = p;
  // Either flag blocks both actions. Otherwise retry looks at the newest attempt and regenerate at
  // the answer in effect, so both can be eligible at once when a failure follows a success.
  bool free = !attachment_flag && !active_flag;
  // An empty status compares unequal to "failed", so a turn without attempts is not eligible for
  // retry.
  s.retry_eligible = p.latest_attempt_status == "failed" && free;
  s.regenerate_eligible = p.effective_assistant_message_id && p.effective_source_attempt_id && free;
  s.attachment_reauthorization_required = attachment_flag;
  s.active_conflict = active_flag;
  s.safe_integrity_state = p.malformed_success_ignored ? "malformed_success_ignored" : "ok";
  return s;
}

namespace {

// Outside a caller's transaction, the snapshot's many statements share one deferred read
// transaction: they see one state and take SQLite's shared lock once instead of per statement.
class ReadScope {
 public:
  explicit ReadScope(Connection& conn) : conn_(conn) {
    // Autocommit is off inside an open transaction; the scope then does nothing and leaves the
    // commit to its owner. If BEGIN fails, `open_` stays false and the reads go on without a
    // shared transaction.
    if (sqlite3_get_autocommit(conn.handle()) && conn.execute_batch("BEGIN DEFERRED;")) open_ = true;
  }
  ~ReadScope() {
    // Ends only what the constructor began. SQLite can roll a transaction back by itself after
    // some errors, and the second test avoids a COMMIT with nothing open.
    if (open_ && !sqlite3_get_autocommit(conn_.handle())) (void)conn_.execute_batch("COMMIT;");
  }
  // A copy would have a second destructor end the same transaction.
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  Connection& conn_;
  bool open_ = false;
};

AiResult<AIConversationSnapshot> read_snapshot(Session& s, std::string_view conversation_id);

}  // namespace

AiResult<AIConversationSnapshot> read_ai_conversation_snapshot(Session& s, std::string_view conversation_id) {
  // Must live until read_snapshot has returned; its destructor then closes the transaction on
  // success and on error alike.
  ReadScope scope(s.connection());
  return read_snapshot(s, conversation_id);
}

namespace {

AiResult<AIConversationSnapshot> read_snapshot(Session& s, std::string_view conversation_id) {
  // The reads below fill this object in place. Authorizations are attached to the attempts already
  // loaded, so that step has to stay behind the attempts read.
  AIConversationSnapshot snap;
  // In this order; the first failing read ends the snapshot.
  const std::function<AiResult<void>()> reads[] = {
      [&] { return into(snap.conversation, read_ai_conversation_row(s, conversation_id)); },
      [&] { return into(snap.messages, list_conversation_messages(s, conversation_id)); },
      [&] { return into(snap.call_attempts, list_conversation_call_attempts(s, conversation_id)); },
      [&] { return attach_conversation_authorizations(s, conversation_id, snap.call_attempts); },
      [&] { return into(snap.context_requests, list_conversation_context_requests(s, conversation_id)); },
      [&] { return into(snap.standard_results, list_conversation_standard_results(s, conversation_id)); }};
  for (const auto& read : reads)
    if (auto r = read(); !r) return std::unexpected(r.error());

  auto projection = project_effective_conversation(conversation_id, snap.messages, snap.call_attempts);
  bool attachments = false;
  // Without a turn there is no message to ask about, and the attachment flag stays false.
  if (projection.latest_turn_id) {
    auto flag = trigger_message_has_attachment_authorization(s, conversation_id, *projection.latest_turn_id);
    if (!flag) return std::unexpected(flag.error());
    attachments = *flag;
  }
  auto active = conversation_has_started_attempt(s, conversation_id);
  if (!active) return std::unexpected(active.error());
  snap.retry_regenerate = build_retry_regenerate_state(projection, attachments, *active);
  snap.projected_messages = std::move(projection.projected_messages);
  return snap;
}

}  // namespace

nlohmann::ordered_json serialize_ai_retry_regenerate_state(const AIRetryRegenerateState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An id the history does not have is left out.
  const std::pair<const char*, const std::optional<std::string>*> ids[] = {
      {"latestTurnId", &s.latest_turn_id},
      {"effectiveAssistantMessageId", &s.effective_assistant_message_id},
      {"effectiveSourceAttemptId", &s.effective_source_attempt_id},
      {"latestAttemptId", &s.latest_attempt_id},
      {"latestAttemptStatus", &s.latest_attempt_status}};
  for (const auto& [key, id] : ids)
    if (*id) j[key] = **id;
  // Unlike the ids, these keys are written even when false, so a reader can count on them.
  const std::pair<const char*, bool> flags[] = {{"retryEligible", s.retry_eligible},
                                                {"regenerateEligible", s.regenerate_eligible},
                                                {"attachmentReauthorizationRequired", s.attachment_reauthorization_required},
                                                {"activeConflict", s.active_conflict}};
  for (const auto& [key, flag] : flags) j[key] = flag;
  j["safeIntegrityState"] = s.safe_integrity_state;
  return j;
}

nlohmann::ordered_json serialize_ai_conversation_snapshot(const AIConversationSnapshot& s) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto list = [](const auto& items, auto serialize) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& item : items) a.push_back(serialize(item));
    return a;
  };
  // Ordered JSON keeps insertion order, so the order of these assignments is the order of keys in
  // the answer.
  nlohmann::ordered_json j;
  j["conversation"] = serialize_ai_conversation(s.conversation);
  j["messages"] = list(s.messages, serialize_ai_message);
  j["projectedMessages"] = list(s.projected_messages, serialize_ai_message);
  j["callAttempts"] = list(s.call_attempts, serialize_ai_call_attempt);
  j["contextRequests"] = list(s.context_requests, serialize_ai_context_request);
  j["standardResults"] = list(s.standard_results, serialize_ai_standard_result);
  j["retryRegenerate"] = serialize_ai_retry_regenerate_state(s.retry_regenerate);
  return j;
}

}  // namespace db::ai

namespace db::ai {
// The flag is only passed through to the answer; it has no influence on what is read.
AiResult<nlohmann::ordered_json> read_ai_provider_pre_gate_result(Session& s, bool authorized,
                                                                  std::string_view conversation_id) {
  auto readback = read_ai_conversation_snapshot(s, conversation_id);
  if (!readback) return std::unexpected(readback.error());
  nlohmann::ordered_json j;
  j["providerInvocationAuthorized"] = authorized;
  j["readback"] = serialize_ai_conversation_snapshot(*readback);
  return j;
}
}  // namespace db::ai

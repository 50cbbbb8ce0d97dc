/*
 * Turns a model's context request into one row of ai_context_requests and, when a settlement is
 * replayed, compares the request with the stored row. The insert and the replay both put the
 * request through the same input validation before trusting its fields. The insert writes the JSON
 * parts as encoded text, while the replay decodes the stored text and compares values. A user's
 * approval or rejection is not written to that table here; it becomes a separate row in
 * ai_messages. Nothing here begins or commits a transaction, so that is up to the caller.
 */
#include "db/ai/context_requests.h"

#include <array>

#include "db/ai/context_outputs.h"
#include "db/column_reader.h"

namespace db::ai {
namespace {

AiError request_invalid(std::string_view message) { return ai_durable_error("AI_CONTEXT_REQUEST_INVALID", message); }

// A missing key or a non-string value gives false before get_ref runs, since get_ref throws on a
// value of another type. The validator's own error is reduced to a bool, so the caller reports one
// general message.
bool bounded_text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() && validate_ai_text_field(it->get_ref<const std::string&>(), key, 200);
}

// Needs two bounded texts, a contextMode that equals one of the listed names exactly, and a
// contextBudget that is an object. "LIGHT" passes and "light" fails, because the comparison is
// case-sensitive. What the budget contains is not looked at.
bool snapshot_complete(const nlohmann::json& source) {
  static constexpr std::array<std::string_view, 8> modes = {"BRIEF",    "LIGHT",           "MINIMAL",
                                                             "STANDARD", "DETAILED",        "STANDARD_CONTEXT",
                                                             "MINIMUM_BACKGROUND", "PROJECT_BACKGROUND"};
  auto mode = source.find("contextMode");
  auto budget = source.find("contextBudget");
  return bounded_text(source, "projectId") && bounded_text(source, "contextReviewFingerprint") &&
         mode != source.end() && mode->is_string() &&
         std::ranges::find(modes, mode->get_ref<const std::string&>()) != modes.end() && budget != source.end() &&
         budget->is_object();
}

// Lets an absent key go to the array check as JSON null instead of dereferencing the end iterator.
// The result refers either to the static null or into the passed object, so it must not outlive
// that object.
const nlohmann::json& member_or_null(const nlohmann::json& o, const char* key) {
  static const nlohmann::json null_value;
  auto it = o.find(key);
  return it == o.end() ? null_value : *it;
}

// An entry that is not an object, or whose availability is missing or not a string, makes the
// whole list unavailable. An empty list counts as available.
bool all_available(const nlohmann::json& candidates) {
  return std::ranges::all_of(candidates, [](const nlohmann::json& c) {
    if (!c.is_object()) return false;
    auto it = c.find("availability");
    return it != c.end() && it->is_string() && it->get_ref<const std::string&>() == "available";
  });
}

// Holds the JSON text of the three structured fields. encode_request fills it by position, so the
// member order matters.
struct EncodedRequest {
  std::string source, requested_refs, reviewed_candidates;
};

// Stops at the first field that cannot be encoded and returns that field's error. Validation calls
// it as a trial run, and the insert calls it again for the text it binds.
AiResult<EncodedRequest> encode_request(const NewAIContextRequestInput& r) {
  auto source = encode_ai_json_field(r.source, "contextRequest.source");
  if (!source) return std::unexpected(source.error());
  auto refs = encode_ai_json_field(r.requested_refs, "contextRequest.requestedRefs");
  if (!refs) return std::unexpected(refs.error());
  auto candidates = encode_ai_json_field(r.reviewed_candidates, "contextRequest.reviewedCandidates");
  if (!candidates) return std::unexpected(candidates.error());
  return EncodedRequest{std::move(*source), std::move(*refs), std::move(*candidates)};
}

AiError replay_conflict(std::string_view message) { return ai_durable_error("AI_DURABLE_TERMINAL_CONFLICT", message); }

// The member order follows the SELECT list in read_request_of_attempt, which fills this struct by
// position. Reordering one without the other would silently swap text columns.
struct StoredRequest {
  std::string id, source_message_id, source, reason, requested_refs, reviewed_candidates, state;
  std::optional<std::string> decision_reason;
};

// Has three outcomes: an error for a failed read, an empty optional when the attempt has no
// request, and the stored row. It reads one row and does not look for a second.
AiResult<std::optional<StoredRequest>> read_request_of_attempt(Session& s, std::string_view attempt_id) {
  auto st = s.prepare(
      "SELECT id,source_message_id,source_snapshot_json,reason,requested_refs_json,"
      "reviewed_candidates_json,state,decision_reason FROM ai_context_requests WHERE source_call_attempt_id=?1");
  if (!st) return std::unexpected(ai_durable_read_error(st.error()));
  if (auto b = (*st)->bind(1, std::string(attempt_id)); !b) return std::unexpected(ai_durable_read_error(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(ai_durable_read_error(row.error()));
  if (!*row) return std::optional<StoredRequest>();
  ColumnReader r(**st);
  // Column problems are collected by the reader instead of stopping the reads, so r.error() has to
  // be checked before this value is used. Only decision_reason is read as optional, because a
  // pending request has none.
  StoredRequest out{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6), r.opt_text(7)};
  if (r.error()) return std::unexpected(ai_durable_read_error(*r.error()));
  (*st)->reset();
  return std::optional<StoredRequest>(std::move(out));
}

// A stored JSON column equal to the replayed value; an unreadable column is a read failure.
AiResult<bool> same_json(const std::string& stored, std::string_view label, const nlohmann::json& replayed) {
  auto decoded = decode_ai_json_column(stored, label);
  if (!decoded) return std::unexpected(decoded.error());
  // Comparing decoded values instead of text keeps a mere difference in whitespace from counting
  // as a changed request.
  return json_values_equal(*decoded, replayed);
}

}  // namespace

// Returns the first failure, working from single texts through the snapshot and the lists to the
// lifecycle state. The object check on the source comes before the lookups by key.
AiResult<void> validate_new_context_request(const NewAIContextRequestInput& r) {
  if (auto v = validate_ai_text_field(r.id, "contextRequest.id", 200); !v) return v;
  if (auto v = validate_ai_text_field(r.reason, "contextRequest.reason", 600); !v) return v;
  if (auto v = validate_ai_text_field(r.created_at, "contextRequest.createdAt", 80); !v) return v;
  if (!r.source.is_object()) return std::unexpected(request_invalid("Context Request source snapshot must be an object"));
  if (!snapshot_complete(r.source))
    return std::unexpected(request_invalid("Context Request source snapshot is incomplete or incompatible"));
  if (auto a = require_bounded_json_array(member_or_null(r.source, "researchObjects"),
                                          "contextRequest.source.researchObjects", 8);
      !a)
    return std::unexpected(a.error());
  if (auto a = require_bounded_json_array(member_or_null(r.source, "requestableRefs"),
                                          "contextRequest.source.requestableRefs", 24);
      !a)
    return std::unexpected(a.error());
  auto refs = require_bounded_json_array(r.requested_refs, "contextRequest.requestedRefs", 8);
  if (!refs) return std::unexpected(refs.error());
  auto candidates = require_bounded_json_array(r.reviewed_candidates, "contextRequest.reviewedCandidates", 8);
  if (!candidates) return std::unexpected(candidates.error());
  // Compares the two counts: 3 refs with 2 candidates fail here, before anything is encoded.
  if (refs->size() != candidates->size())
    return std::unexpected(request_invalid("Every requested ref must have exactly one canonical reviewed candidate"));
  // The encoded text is thrown away; this run makes an encoding failure show up as a validation
  // error, before any write.
  if (auto e = encode_request(r); !e) return std::unexpected(e.error());
  // Stays false for a state other than the two below. PENDING needs available candidates and no
  // invalid_reason, so a single unavailable candidate rejects it. STALE_OR_INVALID needs a reason
  // within 600 and does not consult the candidates.
  bool consistent = false;
  if (r.initial_state == "PENDING") consistent = !r.invalid_reason && all_available(r.reviewed_candidates);
  else if (r.initial_state == "STALE_OR_INVALID")
    consistent = r.invalid_reason && validate_ai_text_field(*r.invalid_reason, "invalidReason", 600).has_value();
  if (!consistent)
    return std::unexpected(
        request_invalid("Context Request initial lifecycle state is inconsistent with its reviewed candidates"));
  return {};
}

// Stores a pending request with its decision columns NULL. A stale one is written as already
// decided: decision_type is 'STALE', decision_at is the request's created_at and decision_reason
// is the invalid_reason. It has no action message, since no user took part in that decision.
AiResult<void> insert_ai_context_request(Session& s, std::string_view conversation_id,
                                         std::string_view source_message_id, std::string_view source_attempt_id,
                                         const NewAIContextRequestInput& r) {
  if (auto v = validate_new_context_request(r); !v) return v;
  auto encoded = encode_request(r);
  if (!encoded) return std::unexpected(encoded.error());
  bool stale = r.initial_state == "STALE_OR_INVALID";
  Value reason = nullptr;
  if (r.invalid_reason) reason = *r.invalid_reason;
  // Values are bound by position. ?10 is the stale flag that switches the three CASE columns, and
  // ?11 serves as both decision_at and created_at, so inserting a parameter in the middle shifts
  // the later ones.
  auto done = execute_cached(
      s,
      "INSERT INTO ai_context_requests(id,conversation_id,source_message_id,source_call_attempt_id,"
      "source_snapshot_json,reason,requested_refs_json,reviewed_candidates_json,state,decision_action_message_id,"
      "decision_type,decision_at,decision_reason,approved_refs_json,followup_call_attempt_id,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,NULL,CASE WHEN ?10 THEN 'STALE' ELSE NULL END,"
      "CASE WHEN ?10 THEN ?11 ELSE NULL END,CASE WHEN ?10 THEN ?12 ELSE NULL END,NULL,NULL,?11)",
      {r.id, std::string(conversation_id), std::string(source_message_id), std::string(source_attempt_id),
       encoded->source, r.reason, encoded->requested_refs, encoded->reviewed_candidates, r.initial_state,
       std::int64_t{stale ? 1 : 0}, r.created_at, reason});
  if (!done) return std::unexpected(ai_post_provider_write_error(done.error()));
  return {};
}

// Presence has to agree on both sides: a stored request may not vanish on replay, and a replayed
// one may not appear where none was stored. When both exist, their identity, source message,
// snapshot, reason, refs and candidates must match. created_at is not compared. Success writes
// nothing.
AiResult<void> check_context_request_replay(Session& s, const AICallAttempt& attempt,
                                            const SettleAICallAttemptSuccessInput& in) {
  auto stored = read_request_of_attempt(s, attempt.id);
  if (!stored) return std::unexpected(stored.error());
  if (!in.context_request) {
    if (*stored) return std::unexpected(replay_conflict("CallAttempt Context Request cannot be removed on replay"));
    return {};
  }
  const NewAIContextRequestInput& r = *in.context_request;
  if (auto v = validate_new_context_request(r); !v) return v;
  if (!*stored) return std::unexpected(replay_conflict("CallAttempt Context Request is missing on replay"));
  const StoredRequest& st = **stored;
  const auto overwritten = replay_conflict("CallAttempt Context Request cannot be overwritten");
  std::string message_id = in.assistant_message ? in.assistant_message->id : std::string();
  if (st.id != r.id || st.source_message_id != message_id) return std::unexpected(overwritten);
  // A stored column that cannot be decoded returns its own error, so damaged data is not reported
  // as a replay conflict.
  auto same_source = same_json(st.source, "context_request_source", r.source);
  if (!same_source) return std::unexpected(same_source.error());
  if (!*same_source || st.reason != r.reason) return std::unexpected(overwritten);
  auto same_refs = same_json(st.requested_refs, "context_request_requested_refs", r.requested_refs);
  if (!same_refs) return std::unexpected(same_refs.error());
  if (!*same_refs) return std::unexpected(overwritten);
  auto same_candidates =
      same_json(st.reviewed_candidates, "context_request_reviewed_candidates", r.reviewed_candidates);
  if (!same_candidates) return std::unexpected(same_candidates.error());
  if (!*same_candidates) return std::unexpected(overwritten);
  // The user may have decided a pending request since; a stale one was decided at creation.
  if (r.initial_state == "STALE_OR_INVALID" &&
      (st.state != "STALE_OR_INVALID" || st.decision_reason != r.invalid_reason))
    return std::unexpected(overwritten);
  return {};
}

// Lists the conversation's requests and picks the id from that list, so the conversation limit
// comes from the listing and not from a separate check.
AiResult<AIContextRequest> read_conversation_context_request(Session& s, std::string_view conversation_id,
                                                             std::string_view context_request_id) {
  return record_by_id(list_conversation_context_requests(s, conversation_id), context_request_id,
                      ai_durable_error("AI_CONTEXT_REQUEST_NOT_FOUND",
                                       "The canonical Context Request is unavailable in this Conversation"));
}

// Records the decision message alone: it neither looks up the request nor changes its state, so
// both are left to the caller. The action type is also stored as the content (?4 is used twice).
// The kind 'context_request_action' keeps the row out of the previews and counts in the
// conversation list, which take only kind 'text'.
AiResult<AIMessage> insert_context_request_action_message(Session& s, std::string_view conversation_id,
                                                          std::string_view action_message_id,
                                                          std::string_view action_type,
                                                          std::string_view context_request_id,
                                                          std::string_view created_at) {
  if (auto v = validate_ai_text_field(action_message_id, "actionMessageId", 200); !v) return std::unexpected(v.error());
  if (auto v = validate_ai_text_field(context_request_id, "contextRequestId", 200); !v)
    return std::unexpected(v.error());
  if (auto v = validate_ai_text_field(created_at, "action.createdAt", 80); !v) return std::unexpected(v.error());
  if (action_type != "REJECT_CONTEXT_REQUEST" && action_type != "APPROVE_CONTEXT_REQUEST")
    return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_ACTION_INVALID", "Unsupported Context Request action."));
  auto sequence = next_conversation_sequence(s, SequenceTable::messages, conversation_id);
  if (!sequence) return std::unexpected(sequence.error());
  auto done = execute_cached(s,
                             "INSERT INTO ai_messages(id,conversation_id,sequence,role,content,message_kind,"
                             "action_type,action_ref_id,created_at) "
                             "VALUES (?1,?2,?3,'user',?4,'context_request_action',?4,?5,?6)",
                             {std::string(action_message_id), std::string(conversation_id), *sequence,
                              std::string(action_type), std::string(context_request_id), std::string(created_at)});
  if (!done) return std::unexpected(ai_pre_provider_write_error(done.error()));
  // Built from the values just bound, not read back, so it has to be kept in step with the INSERT
  // above.
  return AIMessage{std::string(action_message_id), std::string(conversation_id), *sequence, "user",
                   std::string(action_type), "context_request_action", std::string(action_type),
                   std::string(context_request_id), std::string(created_at)};
}

AiError context_request_decision_error(const DbError& e) {
  return ai_durable_error("AI_CONTEXT_REQUEST_DECISION_FAILED", e.message);
}

// Shares the code AI_CONTEXT_REQUEST_INVALID with the input checks, so callers see a missing
// source message as an invalid request.
AiError context_request_source_message_error() {
  return request_invalid("A Context Request requires its durable source Assistant Message");
}

}  // namespace db::ai

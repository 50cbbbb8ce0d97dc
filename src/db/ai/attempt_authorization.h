// What a stream start reads of the durable call attempt it runs: that the attempt exists with the
// request's identities and is still running, the user question it answers, the files it
// authorizes and the managed root. Read only, statement by statement, without a transaction.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"

namespace db::ai {

struct AuthorizedFileRow {
  std::string file_ref_id, path, location_mode, resource_kind;
  bool operator==(const AuthorizedFileRow&) const = default;
};

struct CallAttemptAuthorizationSnapshot {
  std::string purpose;  // "chat_response" or "parse_draft"
  std::string source_question;
  bool reached_through_approved_followup = false;
  std::vector<AuthorizedFileRow> authorized_files;  // ascending file_ref_id
  std::optional<std::string> managed_root_path;     // read only when files are authorized
  nlohmann::json context_source_refs;
};

enum class SnapshotRejection { not_authorized, attempt_not_active, material_unavailable, read_failed };

struct AttemptSourceQuestion {
  std::string content;
  bool reached_through_approved_followup = false;
};

// The identities are the request's texts as sent. The first failing check decides. Read without
// a transaction; every statement of the session is reset before it returns.
std::variant<CallAttemptAuthorizationSnapshot, SnapshotRejection> read_call_attempt_authorization_snapshot(
    Session& s, std::string_view call_attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id);

// Walks from the trigger message back over approved context-request follow-ups (at most seven
// hops) to the user's text question; nullopt when a link is missing or cannot be read.
std::optional<AttemptSourceQuestion> resolve_attempt_source_question(Session& s, std::string_view conversation_id,
                                                                     std::string_view call_attempt_id,
                                                                     std::string_view trigger_message_id);

}  // namespace db::ai

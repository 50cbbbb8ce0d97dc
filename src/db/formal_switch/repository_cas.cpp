// The one writer of an operation's state: a compare-and-set checked against the matrix first.
#include <sqlite3.h>

#include <cstdio>

#include "core/crash_point.h"
#include "db/formal_switch/repository.h"

namespace db::formal_switch {
namespace {

using Error = FormalSwitchRepositoryError;
using Kind = Error::Kind;

// The WHERE clause repeats the phase, revision and payload hash that the caller checked, so a row
// changed in between matches nothing and the change count is 0. The revision is raised inside SQL,
// not bound, so each successful update adds exactly one to the value it matched.
constexpr std::string_view update_phase =
    "UPDATE formal_switch_operations SET phase=?1,phase_revision=phase_revision+1,\n"
    "          settlement_outcome=?2,db_outcome=?3,activation_outcome=?4,terminal_code=?5,\n"
    "          last_error_code=?6,last_diagnostic_summary=?7,attempt_metadata=?8,\n"
    "          updated_at_epoch_ms=?9,resolved_at_epoch_ms=?10\n"
    "         WHERE operation_id=?11 AND phase=?12 AND phase_revision=?13 AND payload_sha256=?14";

std::unexpected<Error> err(Kind kind, std::string message = {}) { return std::unexpected(Error{kind, std::move(message)}); }

void append_code(std::string& out, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code);
  out += buf;
}

// Works byte by byte. Bytes of multi-byte UTF-8 characters are copied unchanged, apart from the
// two-byte control characters caught below.
void escape_into(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_code(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          append_code(out, static_cast<unsigned char>(text[++i]));  // C1 controls
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace

std::string FormalSwitchRepositoryError::text() const {
  switch (kind) {
    case Kind::not_found: return "NotFound";
    case Kind::phase_conflict: return "PhaseConflict";
    case Kind::revision_conflict: return "RevisionConflict";
    case Kind::payload_integrity_conflict: return "PayloadIntegrityConflict";
    case Kind::terminal_conflict: return "TerminalConflict";
    case Kind::invalid_transition: return "InvalidTransition";
    // The one kind that carries a message leaves the switch to be quoted below.
    case Kind::persistence: break;
  }
  std::string out = "Persistence(\"";
  escape_into(out, message);
  return out + "\")";
}

// The order of the checks decides which error a caller sees: a row that has a terminal code
// reports TerminalConflict even if its phase and revision are stale too. On success the returned
// record holds the new revision, so a move expecting 4 returns 5, and the next call must pass 5.
std::expected<FormalSwitchOperationRecord, FormalSwitchRepositoryError> cas_formal_switch_phase(
    Connection& conn, std::string_view operation_id, std::string_view expected_phase, std::int64_t expected_revision,
    std::string_view expected_payload_sha256, const MatrixState& next, std::int64_t now_epoch_ms) {
  auto row = read_formal_switch_operation_row(conn, operation_id);
  if (!row) return err(Kind::persistence, row.error());
  if (!*row) return err(Kind::not_found);
  const FormalSwitchOperationRecord& rec = **row;
  // Comes before the state columns are relied on. The specific text of the integrity failure is
  // dropped here; callers see only the kind.
  if (!verify_formal_switch_payload_integrity(rec)) return err(Kind::payload_integrity_conflict);
  // The digest is compared as 32 raw bytes, not as 64 hex characters.
  if (rec.payload_sha256.size() != 32 || rec.payload_sha256 != expected_payload_sha256)
    return err(Kind::payload_integrity_conflict);
  if (rec.terminal_code) return err(Kind::terminal_conflict);
  if (rec.phase != expected_phase) return err(Kind::phase_conflict);
  if (rec.phase_revision != expected_revision) return err(Kind::revision_conflict);
  // The matrix judges the whole state, meaning phase, three outcomes and terminal code, so a
  // permitted phase with the wrong outcomes is refused as well.
  if (!db::schema::formal_switch::check_formal_switch_transition(rec.state(), next))
    return err(Kind::invalid_transition);
  Value resolved_at = nullptr;
  // Other phases bind NULL, so a contained or blocked row has a terminal code but no resolution
  // time.
  if (next.phase == "resolved" || next.phase == "cancelled_safe") resolved_at = now_epoch_ms;
  Value terminal = next.terminal_code ? Value(*next.terminal_code) : Value(nullptr);
  // Outside a transaction the lone UPDATE is its own commit: a durable step the crash build can
  // stop just before or just after.
  const bool own_commit = sqlite3_get_autocommit(conn.handle()) != 0;
  if (own_commit) core::crash_point("db:before-commit");
  // The three nulls in the middle go to ?6, ?7 and ?8, so a successful move clears the last error
  // code, the diagnostic summary and the attempt metadata. The hash must be bound as a blob,
  // because SQLite never treats a text value as equal to a blob.
  auto changed = conn.execute(update_phase, {next.phase, next.settlement_outcome, next.db_outcome,
                                             next.activation_outcome, terminal, nullptr, nullptr, nullptr, now_epoch_ms,
                                             resolved_at, std::string(operation_id), std::string(expected_phase),
                                             expected_revision, Blob{std::string(expected_payload_sha256)}});
  if (!changed) return err(Kind::persistence, changed.error().message);
  // With no row changed there is no new state on disk, so the second stopping point is skipped.
  if (own_commit && *changed == 1) core::crash_point("db:committed");
  // This read serves both results: it supplies the record to return after a change, and the
  // evidence for naming the conflict when nothing changed.
  auto after = read_formal_switch_operation_row(conn, operation_id);
  if (!after) return err(Kind::persistence, after.error());
  if (!*after) return err(Kind::not_found);
  const FormalSwitchOperationRecord& now = **after;
  if (*changed == 1) {
    // The update has already run by now, so an error from here on does not mean the row kept its
    // earlier state.
    if (!verify_formal_switch_payload_integrity(now)) return err(Kind::payload_integrity_conflict);
    return std::move(**after);
  }
  // Another writer moved the row between the checks and the update: say how.
  if (now.terminal_code) return err(Kind::terminal_conflict);
  if (now.phase != expected_phase) return err(Kind::phase_conflict);
  if (now.phase_revision != expected_revision) return err(Kind::revision_conflict);
  if (now.payload_sha256.size() != 32 || now.payload_sha256 != expected_payload_sha256)
    return err(Kind::payload_integrity_conflict);
  // Reached when the row read back still matches every expectation although the update changed
  // nothing.
  return err(Kind::persistence, "FORMAL_SWITCH_PHASE_CAS_FAILED");
}

// Goes through the same compare-and-set as any other move, so the matrix can still refuse the
// outcomes given. Both variants set a terminal code, after which cas_formal_switch_phase answers
// TerminalConflict for that row.
std::expected<FormalSwitchOperationRecord, FormalSwitchRepositoryError> record_formal_switch_terminal_containment(
    Connection& conn, std::string_view operation_id, std::string_view expected_phase, std::int64_t expected_revision,
    std::string_view expected_payload_sha256, bool contained, std::string settlement_outcome, std::string db_outcome,
    std::string activation_outcome, std::int64_t now_epoch_ms) {
  MatrixState next{contained ? "contained" : "blocked", std::move(settlement_outcome), std::move(db_outcome),
                   std::move(activation_outcome),
                   std::string(contained ? "CONTAINED_CONTINUATION_BLOCKED" : "BLOCKED_MANUAL_ADJUDICATION_REQUIRED")};
  return cas_formal_switch_phase(conn, operation_id, expected_phase, expected_revision, expected_payload_sha256, next,
                                 now_epoch_ms);
}

}  // namespace db::formal_switch

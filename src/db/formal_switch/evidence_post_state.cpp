// Reading the binding, classifying the database post-state of an operation and the hand-off to
// activation.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "db/column_reader.h"
#include "db/formal_switch/evidence.h"

namespace db::formal_switch {
namespace {

// A row of operation_logs that records a finished switch. The confirmation column may be NULL,
// which stays apart from malformed text until read_exact_post_evidence folds both into no
// evidence.
struct SuccessLog {
  std::string id;
  std::optional<std::string> confirmation;
};

// The result has three states: an error text when SQLite fails, an empty optional when no success
// row names this operation, and the row itself. Callers must keep the first two apart, because a
// missing log sends classify down its pre-state branch while a failed read ends as unverifiable.
std::expected<std::optional<SuccessLog>, std::string> read_success_log(Connection& conn, std::string_view operation_id) {
  auto stmt = conn.prepare(
      "SELECT id,confirmation FROM operation_logs WHERE operation_type='formal_switch' AND status='success' AND "
      "formal_switch_operation_id=?1");
  if (!stmt) return std::unexpected(stmt.error().message);
  if (auto b = stmt->bind(1, std::string(operation_id)); !b) return std::unexpected(b.error().message);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::nullopt;
  ColumnReader c(*stmt);
  SuccessLog log{c.text(0), c.opt_text(1)};
  // The reader keeps a column error until asked, so this check has to come before the log is
  // returned.
  if (c.error()) return std::unexpected(c.error()->message);
  return log;
}

// Gives nothing for a NULL column, malformed JSON, a non-object or a missing key, and classify
// treats them all as inconsistent. The false argument makes the parser return a discarded value
// instead of throwing. The value found may be of any JSON type, so member_is tests for an object
// again.
std::optional<nlohmann::json> read_exact_post_evidence(const std::optional<std::string>& confirmation) {
  if (!confirmation) return std::nullopt;
  auto parsed = nlohmann::json::parse(*confirmation, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("exactPostEvidence")) return std::nullopt;
  return parsed["exactPostEvidence"];
}

// True only for a JSON string with exactly the expected text. A missing key, a number or a
// non-object gives false rather than an exception.
bool member_is(const nlohmann::json& evidence, const char* key, const std::string& expected) {
  if (!evidence.is_object()) return false;
  auto it = evidence.find(key);
  return it != evidence.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Everything classify compares, read anew from the database. The three digests are computed with
// the same functions that prepare uses, so they can be compared directly with those in the
// envelope.
struct Fresh {
  std::optional<SuccessLog> log;
  FormalSwitchBindingRow binding;
  ReferenceOwnerState state;
  Digest lifecycle{};
  Digest protected_row{};
  Digest binding_digest{};
};

// The order follows the inputs: the lifecycle digest needs the binding, and the protected row
// digest needs both the owner state and the lifecycle digest. The first failure drops its error
// text and returns nothing, which classify reports as unverifiable.
std::optional<Fresh> read_fresh(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e,
                                const ReferenceOwnerHandler& handler) {
  Fresh f;
  auto log = read_success_log(conn, e.operation_id);
  if (!log) return std::nullopt;
  f.log = std::move(*log);
  auto binding = read_formal_switch_binding(conn, e);
  if (!binding) return std::nullopt;
  f.binding = std::move(*binding);
  auto lifecycle = handler.read_owner_lifecycle(conn, e);
  if (!lifecycle) return std::nullopt;
  auto coverage = compute_formal_switch_lifecycle_coverage_digest(e, *lifecycle, f.binding);
  if (!coverage) return std::nullopt;
  f.lifecycle = *coverage;
  auto state = handler.read_owner_state(conn, e);
  if (!state) return std::nullopt;
  f.state = std::move(*state);
  auto row = compute_formal_switch_protected_row_digest(e, f.state, f.lifecycle);
  if (!row) return std::nullopt;
  f.protected_row = *row;
  auto b = compute_formal_switch_binding_digest(f.binding);
  if (!b) return std::nullopt;
  f.binding_digest = *b;
  return f;
}

// The success log decides the branch. With a log the answer is exact_post or inconsistent; without
// one it is exact_pre when nothing has moved, inconsistent when part of the switch shows, and
// unverifiable otherwise.
FormalSwitchDbPostState classify(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e,
                                 const ReferenceOwnerHandler& handler) {
  using S = FormalSwitchDbPostState;
  auto fresh = read_fresh(conn, e, handler);
  if (!fresh) return S::unverifiable;
  const Fresh& f = *fresh;
  bool fields_replaced =
      owner_fields_equal_replacements(f.state.protected_fields, e.replacement_dto, handler.empty_replacement_reads_as_none());
  // A NULL current file compares unequal to the target, so an unset binding never counts as
  // switched.
  bool binding_at_target = f.binding.current_file_ref_id == e.target_file_ref_identity;
  if (f.log) {
    // A log alone proves nothing. Its id must be the one fixed in the envelope, and the owner
    // fields, current file and default file must all hold the switched values.
    if (f.log->id != e.success_operation_log_id || !fields_replaced || !binding_at_target ||
        f.binding.default_manuscript_file_ref_id != e.default_file_ref_identity)
      return S::inconsistent;
    auto evidence = read_exact_post_evidence(f.log->confirmation);
    if (!evidence) return S::inconsistent;
    // The digests recorded with the log are compared with those of the rows as they are now, so a
    // later change to the binding, the lifecycle or the owner's unowned state turns exact_post
    // into inconsistent.
    if (!member_is(*evidence, "ownerUnownedPostDigest", digest_hex(f.state.unowned_state_digest)) ||
        !member_is(*evidence, "bindingPostDigest", digest_hex(f.binding_digest)) ||
        !member_is(*evidence, "lifecyclePostDigest", digest_hex(f.lifecycle)))
      return S::inconsistent;
    std::optional<nlohmann::json> specific;
    // Only an absent key leaves this empty, and the default handler accepts only an empty value.
    if (evidence->is_object() && evidence->contains("ownerSpecificPostEvidence"))
      specific = (*evidence)["ownerSpecificPostEvidence"];
    // A failed check by the handler counts as inconsistent here, not as unverifiable.
    auto verified = handler.verify_owner_specific_post_evidence(conn, e, specific);
    return verified && *verified ? S::exact_post : S::inconsistent;
  }
  // This test comes before the one for partial changes. If the replacements equal the text already
  // stored, fields_replaced is true before anything is written, yet matching digests still give
  // exact_pre.
  if (f.protected_row == e.owner_protected_row_digest && f.binding_digest == e.binding_digest &&
      f.lifecycle == e.lifecycle_coverage_digest)
    return S::exact_pre;
  // Either half of the switch without its log is inconsistent. Rows that match neither the old
  // digests nor the new values give no ground for a verdict.
  if (binding_at_target || fields_replaced) return S::inconsistent;
  return S::unverifiable;
}

}  // namespace

std::expected<std::optional<nlohmann::json>, std::string> ReferenceOwnerHandler::read_owner_specific_post_evidence(
    Connection&, const FormalSwitchImmutableEnvelopeV1&) const {
  return std::nullopt;
}

std::expected<bool, std::string> ReferenceOwnerHandler::verify_owner_specific_post_evidence(
    Connection&, const FormalSwitchImmutableEnvelopeV1&, const std::optional<nlohmann::json>& expected) const {
  return !expected.has_value();
}

// Finds the binding by owner type, owner id and channel. Soft-deleted rows are not filtered out;
// deleted_at is returned and enters both the binding and the lifecycle digests.
std::expected<FormalSwitchBindingRow, std::string> read_formal_switch_binding(Connection& conn,
                                                                            const FormalSwitchImmutableEnvelopeV1& e) {
  auto fail = [](const std::string& m) { return std::unexpected("FORMAL_SWITCH_BINDING_READ_FAILED:" + m); };
  auto stmt = conn.prepare(
      "SELECT id,owner_type,owner_id,manuscript_channel,current_file_ref_id,default_manuscript_file_ref_id,"
      "default_folder_file_ref_id,schema_version,created_at,updated_at,deleted_at FROM manuscript_bindings WHERE "
      "owner_type=?1 AND owner_id=?2 AND manuscript_channel=?3");
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind_all({std::string(owner_type_text(e.owner_type)), e.owner_id,
                               std::string(manuscript_channel_text(e.manuscript_channel))});
      !b)
    return fail(b.error().message);
  auto row = stmt->step();
  if (!row) return fail(row.error().message);
  if (!*row) return fail(std::string(query_returned_no_rows));
  // Typed reads: a value of another storage class is a read failure, never a coerced "" or 0.
  ColumnReader c(*stmt);
  // Braced initialisation runs left to right, so the column numbers, the SELECT list and the
  // member order of FormalSwitchBindingRow must change together.
  FormalSwitchBindingRow binding{c.text(0),     c.text(1),     c.text(2),    c.text(3),
                                 c.opt_text(4), c.opt_text(5), c.opt_text(6), c.integer(7),
                                 c.text(8),     c.text(9),     c.opt_text(10)};
  if (c.error()) return fail(c.error()->message);
  return binding;
}

FormalSwitchDbPostState read_formal_switch_db_post_state(Connection& conn, const LoadedFormalSwitchOperation& op,
                                                         const ReferenceOwnerHandler& handler) {
  // SQLite turns autocommit off inside a transaction and refuses a nested BEGIN, so an open
  // transaction is used as it is and left open.
  if (sqlite3_get_autocommit(conn.handle()) == 0) return classify(conn, op.envelope, handler);
  // One transaction gives the log, binding and owner reads the same snapshot, so a write from
  // another connection cannot fall between them.
  if (!conn.execute_batch("BEGIN DEFERRED")) return FormalSwitchDbPostState::unverifiable;
  auto result = classify(conn, op.envelope, handler);
  // A failed COMMIT discards the verdict, and the rollback keeps the connection from staying
  // inside the transaction.
  if (!conn.execute_batch("COMMIT")) {
    (void)conn.execute_batch("ROLLBACK");
    return FormalSwitchDbPostState::unverifiable;
  }
  return result;
}

// Builds the hand-off only when the caller reports an exact post-state. The identity is computed
// again from the envelope and must equal the stored one before it is passed on.
std::expected<FormalSwitchActivationHandoff, std::string> compute_formal_switch_finalization_identity(
    const LoadedFormalSwitchOperation& op, bool post_state_not_exact) {
  if (post_state_not_exact) return std::unexpected("FORMAL_SWITCH_FINALIZATION_DB_POST_NOT_EXACT");
  const auto& e = op.envelope;
  auto identity = encode_formal_switch_finalization_result(e);
  if (!identity) return std::unexpected(identity.error());
  if (*identity != e.finalization_identity) return std::unexpected("FORMAL_SWITCH_FINALIZATION_IDENTITY_MISMATCH");
  // The hash is held as raw bytes, 32 for SHA-256, not as 64 hex digits.
  if (op.record.payload_sha256.size() != 32) return std::unexpected("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  return FormalSwitchActivationHandoff{e.operation_id,
                                       std::string(owner_type_text(e.owner_type)),
                                       e.owner_id,
                                       std::string(manuscript_channel_text(e.manuscript_channel)),
                                       e.target_file_ref_identity,
                                       e.activation_logical_identity,
                                       *identity,
                                       op.record.payload_sha256};
}

}  // namespace db::formal_switch

/*
 * Moves one save-as operation from its stage to the next. JSON input is decoded into an operation
 * id, an expected state and one of seven intents. apply_save_as_transition then reads the row
 * against the expectation, lets apply_intent compute the new record in memory, writes it with a
 * guarded UPDATE and reads it back before committing. The transaction is opened before the first
 * read and spans these steps, so a return ahead of the commit leaves the stored row as it was.
 */
#include "db/save_as/create/transition.h"

#include "core/record_frame.h"
#include "db/save_as/create/values.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/record/timestamp.h"

namespace db::save_as {
namespace {

namespace field = core::field;
using core::RecordField;
using S = SaveAsOperationStage;
using C = SaveAsCommitState;
using Q = SaveAsReconciliationState;
using Rejected = std::unexpected<SaveAsAuthorityRejection>;

// The position in this list is the number the switch in deserialize_mutation works on, so
// confirm_d1 must stay at 1 and block_reconciliation at 6. Reordering the list without the cases
// would decode one intent as another.
constexpr std::string_view intents[] = {"enter_d1_commit_unknown",     "confirm_d1",
                                        "close_pre_d1",                "enter_d2_commit_unknown",
                                        "enter_r3_activation_pending", "enter_p4_presentation_pending",
                                        "block_reconciliation"};

// A failure code that must be present (null refused).
core::FieldRead code_field(SaveAsFailureCode& out) {
  return [&out](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    std::optional<SaveAsFailureCode> code;
    if (v.is_null()) return std::unexpected(core::invalid_type(v, "a string", types));
    if (auto r = failure_code_field(code)(v, types); !r) return r;
    out = *code;
    return {};
  };
}

// An object {"intent": ..., payload...}, or an array [intent, payload...].
std::expected<SaveAsOperationMutation, std::string> deserialize_mutation(const nlohmann::json& value) {
  const nlohmann::json* intent_value = nullptr;
  // For an object the whole value is kept as payload, intent key included; for an array the intent
  // is cut off below, so the fields start at position 0.
  nlohmann::json payload = value;
  if (value.is_object()) {
    auto it = value.find("intent");
    if (it == value.end()) return std::unexpected(std::string("missing field `intent`"));
    intent_value = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("invalid length 0, expected tuple variant"));
    intent_value = &value[0];
    payload = nlohmann::json(value.begin() + 1, value.end());
  } else {
    return std::unexpected(core::invalid_type(value, "internally tagged enum SaveAsOperationMutation"));
  }
  std::size_t intent = 0;
  if (auto r = field::one_of(intent, {std::begin(intents), std::end(intents)})(*intent_value, core::TypeWording::plain);
      !r)
    return std::unexpected(r.error());
  auto decode_payload = [&](std::string_view variant, std::vector<RecordField> fields)
      -> std::expected<void, std::string> { return core::decode_record(payload, variant, core::RecordFamily::standard, fields); };
  // The intents without fields return at once and their payload is not looked at; the others
  // decode it and pass on the decoder's error text.
  switch (intent) {
    case 0: return EnterD1CommitUnknown{};
    case 1: {
      ConfirmD1 c;
      auto r = decode_payload("variant SaveAsOperationMutation::ConfirmD1",
                              {{"d1_physical_identity_hash", R, field::text(c.d1_physical_identity_hash)},
                               {"d1_readback_sha256", R, field::text(c.d1_readback_sha256)},
                               {"d1_readback_revision", R, field::text(c.d1_readback_revision)},
                               {"d1_byte_length", R, field::i64(c.d1_byte_length)},
                               {"d1_proof_generation", R, field::i64(c.d1_proof_generation)}});
      if (!r) return std::unexpected(r.error());
      return c;
    }
    case 2:
    case 6: {
      SaveAsFailureCode code{};
      auto r = decode_payload(intent == 2 ? "variant SaveAsOperationMutation::ClosePreD1"
                                          : "variant SaveAsOperationMutation::BlockReconciliation",
                              {{"blocking_code", R, code_field(code)}});
      if (!r) return std::unexpected(r.error());
      if (intent == 2) return ClosePreD1{code};
      return BlockReconciliation{code};
    }
    case 3: return EnterD2CommitUnknown{};
    case 4: return EnterR3ActivationPending{};
    default: return EnterP4PresentationPending{};
  }
}

// The applied record for a legal intent, or nullopt when the intent is not legal from the stage.
std::optional<SaveAsOperationRecord> apply_intent(const SaveAsOperationRecord& row,
                                                  const SaveAsOperationMutation& mutation) {
  // Working on a copy means that fields a branch does not set carry over from the stored row, such
  // as the D1 proof through the later stages.
  SaveAsOperationRecord out = row;
  const S from = row.stage;
  if (std::holds_alternative<EnterD1CommitUnknown>(mutation)) {
    if (from != S::pre_d1_claimed) return std::nullopt;
    out.stage = S::d1_commit_unknown;
    out.d1_commit_state = C::unknown;
    out.reconciliation_state = Q::pending;
    out.blocking_code = SaveAsFailureCode::physical_effect_unknown;
  } else if (auto* c = std::get_if<ConfirmD1>(&mutation)) {
    // A malformed proof gives the same nullopt as a wrong stage, so the caller sees an illegal
    // transition in both cases. A byte length of 0 passes, a proof generation of 0 does not, and
    // both hashes need 64 lowercase hex digits.
    if (from != S::d1_commit_unknown || !is_lower_hex_64(c->d1_physical_identity_hash) ||
        !is_lower_hex_64(c->d1_readback_sha256) || c->d1_readback_revision.empty() || c->d1_byte_length < 0 ||
        c->d1_proof_generation < 1)
      return std::nullopt;
    out.stage = S::d1_confirmed;
    out.d1_commit_state = C::confirmed;
    out.reconciliation_state = Q::resolved;
    // Clears the physical_effect_unknown that was set on entering d1_commit_unknown.
    out.blocking_code.reset();
    out.d1_physical_identity_hash = c->d1_physical_identity_hash;
    out.d1_readback_sha256 = c->d1_readback_sha256;
    out.d1_readback_revision = c->d1_readback_revision;
    out.d1_byte_length = c->d1_byte_length;
    out.d1_proof_generation = c->d1_proof_generation;
  } else if (auto* close = std::get_if<ClosePreD1>(&mutation)) {
    if (from != S::pre_d1_claimed) return std::nullopt;
    out.stage = S::pre_d1_closed;
    out.blocking_code = close->blocking_code;
  } else if (std::holds_alternative<EnterD2CommitUnknown>(mutation)) {
    if (from != S::d1_confirmed) return std::nullopt;
    out.stage = S::d2_commit_unknown;
    out.d2_commit_state = C::unknown;
    out.reconciliation_state = Q::pending;
    // Unlike D1, an unknown D2 commit carries no blocking code; the unknown commit state and the
    // pending reconciliation mark it.
    out.blocking_code.reset();
  } else if (std::holds_alternative<EnterR3ActivationPending>(mutation)) {
    // No intent here produces d2_confirmed, so the row must already have been put in that stage by
    // another write.
    if (from != S::d2_confirmed) return std::nullopt;
    out.stage = S::r3_activation_pending;
  } else if (std::holds_alternative<EnterP4PresentationPending>(mutation)) {
    if (from != S::r3_activation_pending) return std::nullopt;
    out.stage = S::p4_presentation_pending;
  } else {
    const auto& block = std::get<BlockReconciliation>(mutation);
    if (from != S::d1_commit_unknown && from != S::d2_commit_unknown && from != S::r3_activation_pending &&
        from != S::p4_presentation_pending)
      return std::nullopt;
    out.stage = S::reconciliation_blocked;
    // Only the commit that was in doubt becomes blocked. From r3_activation_pending or
    // p4_presentation_pending neither line applies, and both commit states stay as they were.
    if (from == S::d1_commit_unknown) out.d1_commit_state = C::blocked;
    if (from == S::d2_commit_unknown) out.d2_commit_state = C::blocked;
    out.reconciliation_state = Q::blocked;
    out.blocking_code = block.blocking_code;
  }
  return out;
}

Value word(std::string_view w) { return Value(std::string(w)); }

}  // namespace

std::expected<SaveAsOperationTransitionInput, std::string> deserialize_save_as_transition_input(
    const nlohmann::json& value) {
  return decode_input<SaveAsOperationTransitionInput>(
      value, "SaveAsOperationTransitionInput", [](SaveAsOperationTransitionInput& x) {
        return std::vector<RecordField>{{"operationId", R, field::text(x.operation_id)},
                                        {"expected", R, field::with(x.expected, deserialize_save_as_operation_expectation)},
                                        {"mutation", R, field::with(x.mutation, deserialize_mutation)}};
      });
}

std::expected<std::int64_t, DbError> compare_and_set_save_as_operation(Connection& conn,
                                                                      const SaveAsOperationRecord& a,
                                                                      const SaveAsOperationExpectation& e) {
  // The claim and observation columns are compared with IS because they may be NULL: in SQL, NULL
  // = NULL is not true, so with = an unclaimed row would never match. The database raises revision
  // and commit_fence_revision itself, so the values of these two in the new record are not
  // written.
  static constexpr std::string_view sql =
      "UPDATE manuscript_save_as_operations SET\n"
      "         revision=revision+1,\n"
      "         commit_fence_revision=commit_fence_revision+1,\n"
      "         d1_physical_identity_hash=?1, d1_readback_sha256=?2,\n"
      "         d1_readback_revision=?3, d1_byte_length=?4, d1_proof_generation=?5,\n"
      "         target_file_ref_id=?6, d2_readback_revision=?7,\n"
      "         stage=?8, d1_commit_state=?9, d2_commit_state=?10,\n"
      "         reconciliation_state=?11, blocking_code=?12,\n"
      "         claim_token=?13, claim_revision=?14, claim_process_generation=?15,\n"
      "         observation_generation=?16, observation_revision=?17,\n"
      "         updated_at=?18, terminal_at=?19\n"
      "         WHERE operation_id=?20 AND revision=?21 AND commit_fence_revision=?22 AND stage=?23\n"
      "           AND d1_commit_state=?24 AND d2_commit_state=?25\n"
      "           AND reconciliation_state=?26\n"
      "           AND claim_token IS ?27 AND claim_revision IS ?28\n"
      "           AND claim_process_generation IS ?29\n"
      "           AND observation_generation IS ?30 AND observation_revision IS ?31";
  // Values are bound by position: the first 19 come from the new record, the 20th is the operation
  // id, and the last 11 come from the expectation. A new column means renumbering the placeholders
  // and changing this list together.
  return conn.execute(
      sql, {value_or_null(a.d1_physical_identity_hash), value_or_null(a.d1_readback_sha256),
            value_or_null(a.d1_readback_revision), value_or_null(a.d1_byte_length), value_or_null(a.d1_proof_generation),
            value_or_null(a.target_file_ref_id), value_or_null(a.d2_readback_revision), word(text_of(a.stage)),
            word(text_of(a.d1_commit_state)), word(text_of(a.d2_commit_state)), word(text_of(a.reconciliation_state)),
            a.blocking_code ? word(text_of(*a.blocking_code)) : Value(nullptr), value_or_null(a.claim_token),
            value_or_null(a.claim_revision), value_or_null(a.claim_process_generation),
            value_or_null(a.observation_generation), value_or_null(a.observation_revision), a.updated_at,
            value_or_null(a.terminal_at), a.operation_id, e.revision, e.commit_fence_revision, word(text_of(e.stage)),
            word(text_of(e.d1_commit_state)), word(text_of(e.d2_commit_state)), word(text_of(e.reconciliation_state)),
            value_or_null(e.claim_token), value_or_null(e.claim_revision), value_or_null(e.claim_process_generation),
            value_or_null(e.observation_generation), value_or_null(e.observation_revision)});
}

std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> apply_save_as_transition(
    Connection& conn, const SaveAsOperationTransitionInput& input, const core::WallClock& clock) {
  // Refused before the database is touched, so a bad id does not take the write lock.
  if (!is_canonical_operation_id(input.operation_id)) return Rejected(operation_id_rejection());
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the row between the read and the update.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return Rejected(build_save_as_response_loss_rejection("could not begin J0 transition transaction"));
  auto row = read_expected_save_as_operation(conn, input.operation_id, input.expected, "J0 transition readback");
  if (!row) return Rejected(row.error());
  const SaveAsOperationRecord& stored = *row;
  // Tested before the intent, so a finished operation answers a terminal conflict rather than an
  // illegal transition.
  if (is_terminal(stored.stage))
    return Rejected(build_save_as_rejection("conflict", "SAVE_AS_OPERATION_TERMINAL_STATE_CONFLICT",
                                            "terminal Save As operation cannot be reopened or terminalized again",
                                            "state", std::nullopt, format_save_as_composite_state(stored), false));
  auto applied = apply_intent(stored, input.mutation);
  if (!applied)
    return Rejected(build_save_as_rejection("validation", "SAVE_AS_OPERATION_ILLEGAL_TRANSITION",
                                            "mutation intent is not legal from the authoritative composite state",
                                            "state", std::nullopt, format_save_as_composite_state(stored), false));
  // Stays ahead of the stored time even if the clock stepped back: with a stored time of 5000 ms
  // and a clock at 4200, the result is 5001.
  applied->updated_at = next_save_as_timestamp(stored.updated_at, clock);
  if (is_terminal(applied->stage)) applied->terminal_at = applied->updated_at;
  auto changed = compare_and_set_save_as_operation(conn, *applied, input.expected);
  if (!changed) return Rejected(build_save_as_response_loss_rejection("J0 transition update failed"));
  // Zero rows means that some part of the expectation did not hold. The statement itself ran,
  // hence a conflict instead of a storage fault.
  if (*changed != 1)
    return Rejected(build_save_as_rejection("conflict", "SAVE_AS_OPERATION_STAGE_CONFLICT",
                                            "composite CAS did not affect exactly one row", "state",
                                            format_save_as_composite_state(input.expected), std::nullopt, false));
  auto reread = read_present_save_as_operation(conn, input.operation_id, "J0 transition readback");
  if (!reread) return Rejected(reread.error());
  // The UPDATE raised both counters in the table, but applied still holds the old ones. They are
  // raised here to make the comparison fit: a revision of 4 before the write is 5 in the table and
  // 5 here.
  applied->revision += 1;
  applied->commit_fence_revision += 1;
  // A field that apply_intent changes but the UPDATE does not write would show up here as a
  // difference. Returning before the commit discards the write.
  if (*reread != *applied)
    return Rejected(build_save_as_rejection("storage", "SAVE_AS_OPERATION_READBACK_MISMATCH",
                                            "authoritative transition readback did not match the applied mutation",
                                            "storage", std::nullopt, std::nullopt, true));
  // A failed commit is reported as a lost response, retryable and with must_reread true, since the
  // caller has to read the row to learn which state it is in.
  if (!tx->commit()) return Rejected(build_save_as_response_loss_rejection("J0 transition commit response was lost"));
  return std::move(*reread);
}

}  // namespace db::save_as

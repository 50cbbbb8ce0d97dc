/*
 * Translates the record's enums to and from their stored texts and classifies stages. Enum values
 * serve directly as indexes into the schema's word tables, in both directions, so each enum must
 * keep the order of its table. The composite state text is put together from the same words.
 */
#include "db/save_as/create/record/record.h"

#include <algorithm>

#include "db/schema/save_as_vocabulary.h"

namespace db::save_as {
namespace {

namespace vocabulary = db::schema::save_as_vocabulary;

// The position of the matching word becomes the enum value; a text that matches none, the empty
// one included unless it is listed, gives nullopt.
template <class E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::string_view text_of(SaveAsOperationStage v) { return vocabulary::stage[static_cast<std::size_t>(v)]; }
std::string_view text_of(SaveAsCommitState v) { return vocabulary::commit_state[static_cast<std::size_t>(v)]; }
std::string_view text_of(SaveAsReconciliationState v) {
  return vocabulary::reconciliation_state[static_cast<std::size_t>(v)];
}
std::string_view text_of(SaveAsFailureCode v) { return vocabulary::failure_code[static_cast<std::size_t>(v)]; }

std::optional<SaveAsOperationStage> parse_stage(std::string_view text) {
  return parse_in<SaveAsOperationStage>(vocabulary::stage, text);
}
std::optional<SaveAsCommitState> parse_commit_state(std::string_view text) {
  return parse_in<SaveAsCommitState>(vocabulary::commit_state, text);
}
std::optional<SaveAsReconciliationState> parse_reconciliation_state(std::string_view text) {
  return parse_in<SaveAsReconciliationState>(vocabulary::reconciliation_state, text);
}
std::optional<SaveAsFailureCode> parse_failure_code(std::string_view text) {
  return parse_in<SaveAsFailureCode>(vocabulary::failure_code, text);
}

// A stage not named here counts as not terminal, so a new terminal stage must be added by hand.
// d2_reconciliation_contained is deliberately absent from the list: unlike the conflict stage, it
// is not an end.
bool is_terminal(SaveAsOperationStage stage) {
  using S = SaveAsOperationStage;
  switch (stage) {
    case S::completed:
    case S::finalization_compensated:
    case S::pre_d1_closed:
    case S::reconciliation_blocked:
    case S::d2_reconciliation_conflict:
    case S::d2_reconciled_terminal: return true;
    default: return false;
  }
}

// Looked up by text in the schema's own list and not derived from is_terminal, so the two answers
// are independent and a change to one does not carry over to the other.
bool is_live(SaveAsOperationStage stage) {
  return std::ranges::find(vocabulary::live_stage, text_of(stage)) != vocabulary::live_stage.end();
}

// The revision follows "@", so two rows in the same four states still give different texts when
// their revisions differ.
std::string format_save_as_composite_state(SaveAsOperationStage stage, SaveAsCommitState d1, SaveAsCommitState d2,
                                           SaveAsReconciliationState reconciliation, std::int64_t revision) {
  std::string out;
  out.append(text_of(stage)).append("/").append(text_of(d1)).append("/");
  out.append(text_of(d2)).append("/").append(text_of(reconciliation));
  out.append("@").append(std::to_string(revision));
  return out;
}

std::string format_save_as_composite_state(const SaveAsOperationRecord& r) {
  return format_save_as_composite_state(r.stage, r.d1_commit_state, r.d2_commit_state, r.reconciliation_state,
                                        r.revision);
}

}  // namespace db::save_as

// The recovery state matrix of formal switch operations: the compiled-in document, its loading and
// validation, the state and transition checks, and its rendering as SQL for migration 53.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db::schema::formal_switch {

struct MatrixState {
  std::string phase;
  std::string settlement_outcome;
  std::string db_outcome;
  std::string activation_outcome;
  std::optional<std::string> terminal_code;
  bool operator==(const MatrixState&) const = default;
};

struct MatrixPhase {
  std::string name;
  bool terminal = false;
  bool occupies_unresolved_slot = false;
};

struct MatrixTransition {
  std::string from;
  std::string to;
  std::vector<std::string> settlement;
  std::vector<std::string> db;
  std::vector<std::string> activation;
  std::optional<std::string> terminal_code;
  std::string effect_permission;
};

struct OutcomeMutationPhases {
  std::vector<std::string> settlement_outcome;
  std::vector<std::string> db_outcome;
  std::vector<std::string> activation_outcome;
};

struct StateMatrix {
  std::string matrix_id;
  std::uint64_t matrix_version = 0;
  MatrixState initial;
  std::vector<std::string> terminal_codes;
  std::vector<std::string> slot_releasing_terminal_codes;
  std::vector<MatrixPhase> phases;
  std::vector<std::string> settlement_outcomes;
  std::vector<std::string> db_outcomes;
  std::vector<std::string> activation_outcomes;
  OutcomeMutationPhases outcome_mutation_phases;
  std::vector<MatrixTransition> transitions;
};

// The compiled-in document text.
std::string_view formal_switch_state_matrix_document();
// Reads a matrix document (strict JSON, duplicate keys refused, records as objects or arrays) and
// validates it. Errors: "FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:{detail}" or a validation code.
std::expected<StateMatrix, std::string> load_formal_switch_state_matrix(std::string_view document);
std::expected<void, std::string> validate_formal_switch_state_matrix(const StateMatrix& matrix);
// The compiled-in matrix, loaded once per process; a failed load stays failed.
std::expected<std::reference_wrapper<const StateMatrix>, std::string> formal_switch_state_matrix();

std::expected<MatrixState, std::string> formal_switch_initial_state();
// "INVALID_TRANSITION_STATE" when the state is neither the initial one nor a transition's target.
std::expected<void, std::string> check_formal_switch_state(const MatrixState& state);
// Also "INVALID_TRANSITION" and "INVALID_{SETTLEMENT,DB,ACTIVATION}_OUTCOME_DELTA".
std::expected<void, std::string> check_formal_switch_transition(const MatrixState& current, const MatrixState& next);
bool transition_admits_state(const MatrixTransition& transition, const MatrixState& state);

// SQL texts; the words come only from the compiled-in matrix and are quoted as literals.
std::string render_sql_in_list(const std::vector<std::string>& texts);
std::string render_optional_text_condition(std::string_view column, const std::optional<std::string>& value);
std::string render_matrix_transition_predicate(std::string_view prefix, const MatrixTransition& transition);
std::expected<std::string, std::string> render_matrix_state_predicate(std::string_view prefix);
std::expected<std::string, std::string> render_matrix_transition_guard();
std::expected<std::string, std::string> render_unresolved_predicate();
// One condition per transition: old phase, new target predicate, and the outcomes the old phase
// may not change.
std::vector<std::string> build_outcome_immutability_conditions(const StateMatrix& matrix);

}  // namespace db::schema::formal_switch

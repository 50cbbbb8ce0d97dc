/*
 * Turns a compiled-in JSON table of phases, outcomes and transitions into one StateMatrix and
 * applies it in two ways: as C++ checks and as SQL text. A document passes through parse_strict,
 * read_matrix and validate_formal_switch_state_matrix, and only a matrix that passes all three is
 * handed out. formal_switch_state_matrix keeps the result in a function static, which the state
 * checks and the renderers of whole predicates fetch, so callers need no setup call. The SQL
 * renderers repeat the logic of the C++ checks, so a change to one side needs the same change on
 * the other.
 */
#include "db/schema/formal_switch_matrix.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "db/schema/schema_sql_text.h"

namespace db::schema::formal_switch {
namespace {

using nlohmann::json;

// The outcome lists of a transition describe the row after the move, not before it. For example, a
// row enters db_pending with dbOutcome NOT_APPLIED, and the step from db_pending to db_complete
// asks for COMMITTED or ALREADY_COMMITTED. The validator below repeats the phase names, the
// releasing codes and the mutation phases in code, so editing those here alone makes the load
// fail.
constexpr std::string_view matrix_document = R"({
  "matrixId": "FormalSwitchRecoveryStateMatrixV1",
  "matrixVersion": 1,
  "initial": {"phase": "prepared", "settlementOutcome": "UNKNOWN", "dbOutcome": "NOT_APPLIED",
              "activationOutcome": "PENDING", "terminalCode": null},
  "terminalCodes": ["CONTAINED_CONTINUATION_BLOCKED", "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "RESOLVED",
                    "CANCELLED_SAFE"],
  "slotReleasingTerminalCodes": ["RESOLVED", "CANCELLED_SAFE"],
  "phases": [
    {"name": "prepared", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "settlement_started", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "settlement_complete", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "db_pending", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "db_complete", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "activation_pending", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "contained", "terminal": true, "occupiesUnresolvedSlot": true},
    {"name": "blocked", "terminal": true, "occupiesUnresolvedSlot": true},
    {"name": "resolved", "terminal": true, "occupiesUnresolvedSlot": false},
    {"name": "cancelled_safe", "terminal": true, "occupiesUnresolvedSlot": false}
  ],
  "settlementOutcomes": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED", "UNKNOWN"],
  "dbOutcomes": ["NOT_APPLIED", "COMMITTED", "ALREADY_COMMITTED", "UNKNOWN"],
  "activationOutcomes": ["PENDING", "APPLIED", "ALREADY_ACTIVE", "UNKNOWN"],
  "outcomeMutationPhases": {"settlementOutcome": ["prepared", "settlement_started"], "dbOutcome": ["db_pending"],
                            "activationOutcome": ["activation_pending"]},
  "transitions": [
    {"from": "prepared", "to": "settlement_started", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"],
     "activation": ["PENDING"], "terminalCode": null, "effectPermission": "NONE"},
    {"from": "prepared", "to": "settlement_complete", "settlement": ["NOT_REQUIRED"], "db": ["NOT_APPLIED"],
     "activation": ["PENDING"], "terminalCode": null, "effectPermission": "NO_SETTLEMENT_EFFECT"},
    {"from": "settlement_started", "to": "settlement_complete", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "SETTLEMENT_RESULT_ONLY"},
    {"from": "settlement_complete", "to": "db_pending", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "NONE"},
    {"from": "db_pending", "to": "db_complete", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING"], "terminalCode": null,
     "effectPermission": "DB_RESULT_ONLY"},
    {"from": "db_complete", "to": "activation_pending", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING"], "terminalCode": null,
     "effectPermission": "NONE"},
    {"from": "activation_pending", "to": "resolved", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["APPLIED", "ALREADY_ACTIVE"], "terminalCode": "RESOLVED",
     "effectPermission": "ACTIVATION_RESULT_ONLY"},
    {"from": "prepared", "to": "cancelled_safe", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"],
     "activation": ["PENDING"], "terminalCode": "CANCELLED_SAFE", "effectPermission": "NONE"},
    {"from": "prepared", "to": "contained", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"],
     "terminalCode": "CONTAINED_CONTINUATION_BLOCKED", "effectPermission": "NONE"},
    {"from": "settlement_started", "to": "contained", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"],
     "activation": ["PENDING"], "terminalCode": "CONTAINED_CONTINUATION_BLOCKED", "effectPermission": "NONE"},
    {"from": "db_pending", "to": "contained", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["UNKNOWN"], "activation": ["PENDING"], "terminalCode": "CONTAINED_CONTINUATION_BLOCKED",
     "effectPermission": "NONE"},
    {"from": "activation_pending", "to": "contained", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["UNKNOWN"], "terminalCode": "CONTAINED_CONTINUATION_BLOCKED",
     "effectPermission": "NONE"},
    {"from": "prepared", "to": "blocked", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"],
     "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "settlement_started", "to": "blocked", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"],
     "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "settlement_complete", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED",
     "effectPermission": "NONE"},
    {"from": "db_pending", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["NOT_APPLIED", "UNKNOWN"], "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED",
     "effectPermission": "NONE"},
    {"from": "db_complete", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING"],
     "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "activation_pending", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"],
     "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING", "UNKNOWN"],
     "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"}
  ]
})";

// ---- reading ----------------------------------------------------------------------------------

struct ReadError {
  // Becomes the part after the colon in FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON.
  std::string detail;
};
template <class T>
using Read = std::expected<T, ReadError>;

// The kind is the JSON library's own name for it, so a 5 in place of a text gives "invalid type:
// number, expected a string".
ReadError invalid_type(std::string_view what, const json& value) {
  return {"invalid type: " + std::string(value.type_name()) + ", expected " + std::string(what)};
}

// The values of a record's fields, by key from an object (unknown keys ignored) or by position
// from an array of exactly that many values. A missing optional field gives nullptr.
Read<std::vector<const json*>> record_fields(const json& value, std::string_view record,
                                             const std::vector<std::string_view>& keys,
                                             std::string_view optional_key = {}) {
  // Slots start as null, and on the object path only the optional key may leave its slot that way.
  // This is why the readers of required fields dereference their pointer without a test.
  std::vector<const json*> out(keys.size(), nullptr);
  if (value.is_array()) {
    // The optional key does not shorten the array form: a MatrixState written as an array needs
    // all five values, with null for a missing code, and four values give "invalid length 4,
    // expected struct MatrixState with 5 elements".
    if (value.size() != keys.size())
      return std::unexpected(ReadError{"invalid length " + std::to_string(value.size()) + ", expected struct " +
                                       std::string(record) + " with " + std::to_string(keys.size()) + " elements"});
    // The pointers lead into the caller's JSON value, so that value must stay alive and unchanged
    // while they are used.
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::unexpected(invalid_type("struct " + std::string(record), value));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = value.find(std::string(keys[i]));
    // A key that is present with the value null yields a pointer to a JSON null, not nullptr. A
    // required field set to null therefore fails later as a wrong type rather than here as a
    // missing field.
    if (it != value.end()) out[i] = &*it;
    else if (keys[i] != optional_key) return std::unexpected(ReadError{"missing field `" + std::string(keys[i]) + "`"});
  }
  return out;
}

// Needs a non-null pointer, which record_fields guarantees for a required field.
Read<std::string> read_text(const json* v) {
  if (!v->is_string()) return std::unexpected(invalid_type("a string", *v));
  return v->get<std::string>();
}
Read<bool> read_bool(const json* v) {
  if (!v->is_boolean()) return std::unexpected(invalid_type("a boolean", *v));
  return v->get<bool>();
}
// A key left out and a key set to null both become an empty optional; any other kind than a string
// is an error.
Read<std::optional<std::string>> read_optional_text(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type("a string or null", *v));
  return std::optional<std::string>(v->get<std::string>());
}
// Stops at the first item that is not a string and returns its error. An empty array reads as an
// empty vector; whether that is allowed is left to the validation.
Read<std::vector<std::string>> read_texts(const json* v) {
  if (!v->is_array()) return std::unexpected(invalid_type("a sequence", *v));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    auto text = read_text(&item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Evaluates the expression once, returns its error from the enclosing function, or else moves the
// value into a new variable. It expands to several statements, so it cannot be the body of an if
// without braces, and a name can be used once per scope. The commas in a braced key list do no
// harm because they stand inside the parentheses of the record_fields call.
#define MATRIX_TRY(var, expr)                               \
  auto var##_read = (expr);                                 \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

// The key list serves twice: as the names to look up in an object and as the order of an array's
// values. The indexes of f follow that order, so a key moved in the list must move in the reads
// below too.
Read<MatrixState> read_matrix_state(const json& value) {
  MATRIX_TRY(f, record_fields(value, "MatrixState",
                              {"phase", "settlementOutcome", "dbOutcome", "activationOutcome", "terminalCode"},
                              "terminalCode"));
  MATRIX_TRY(phase, read_text(f[0]));
  MATRIX_TRY(settlement, read_text(f[1]));
  MATRIX_TRY(db, read_text(f[2]));
  MATRIX_TRY(activation, read_text(f[3]));
  // The only slot here that may be nullptr, which read_optional_text accepts.
  MATRIX_TRY(code, read_optional_text(f[4]));
  return MatrixState{phase, settlement, db, activation, code};
}

// Names no optional key, so a phase must spell out both flags; they are compared with fixed
// expectations during validation.
Read<MatrixPhase> read_matrix_phase(const json& value) {
  MATRIX_TRY(f, record_fields(value, "MatrixPhase", {"name", "terminal", "occupiesUnresolvedSlot"}));
  MATRIX_TRY(name, read_text(f[0]));
  MATRIX_TRY(terminal, read_bool(f[1]));
  MATRIX_TRY(slot, read_bool(f[2]));
  return MatrixPhase{name, terminal, slot};
}

// Checks kinds only. Whether the phases, outcomes and code are known words is decided by the
// validation, which needs the whole matrix for it.
Read<MatrixTransition> read_matrix_transition(const json& value) {
  MATRIX_TRY(f, record_fields(value, "MatrixTransition",
                              {"from", "to", "settlement", "db", "activation", "terminalCode", "effectPermission"},
                              "terminalCode"));
  MATRIX_TRY(from, read_text(f[0]));
  MATRIX_TRY(to, read_text(f[1]));
  MATRIX_TRY(settlement, read_texts(f[2]));
  MATRIX_TRY(db, read_texts(f[3]));
  MATRIX_TRY(activation, read_texts(f[4]));
  // A missing terminalCode leaves slot 5 null and does not shift the permission, which stays at
  // slot 6.
  MATRIX_TRY(code, read_optional_text(f[5]));
  MATRIX_TRY(permission, read_text(f[6]));
  return MatrixTransition{from, to, settlement, db, activation, code, permission};
}

// T has to be named by the caller because it appears only in the result and cannot be deduced. The
// first item that fails ends the reading, so no partial list is returned.
template <class T, class F>
Read<std::vector<T>> read_list(const json* v, F read_one) {
  if (!v->is_array()) return std::unexpected(invalid_type("a sequence", *v));
  std::vector<T> out;
  for (const auto& item : *v) {
    auto one = read_one(item);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// All eleven keys are required. The missing keys are reported first, in list order, and then the
// first field of a wrong kind, since record_fields finishes before any value is read.
Read<StateMatrix> read_matrix(const json& value) {
  MATRIX_TRY(f, record_fields(value, "FormalSwitchRecoveryStateMatrixV1",
                              {"matrixId", "matrixVersion", "initial", "terminalCodes", "slotReleasingTerminalCodes",
                               "phases", "settlementOutcomes", "dbOutcomes", "activationOutcomes",
                               "outcomeMutationPhases", "transitions"}));
  StateMatrix m;
  MATRIX_TRY(id, read_text(f[0]));
  m.matrix_id = id;
  // The parser stores a non-negative whole number as unsigned, so 1 passes while -1, 1.0 and "1"
  // are refused before the conversion.
  if (!f[1]->is_number_unsigned()) return std::unexpected(invalid_type("u64", *f[1]));
  m.matrix_version = f[1]->get<std::uint64_t>();
  MATRIX_TRY(initial, read_matrix_state(*f[2]));
  m.initial = initial;
  MATRIX_TRY(terminal_codes, read_texts(f[3]));
  m.terminal_codes = terminal_codes;
  MATRIX_TRY(releasing, read_texts(f[4]));
  m.slot_releasing_terminal_codes = releasing;
  MATRIX_TRY(phases, read_list<MatrixPhase>(f[5], read_matrix_phase));
  m.phases = phases;
  MATRIX_TRY(settlement, read_texts(f[6]));
  m.settlement_outcomes = settlement;
  MATRIX_TRY(db, read_texts(f[7]));
  m.db_outcomes = db;
  MATRIX_TRY(activation, read_texts(f[8]));
  m.activation_outcomes = activation;
  // This nested record may also be an array of three lists, in the order settlement, database,
  // activation.
  MATRIX_TRY(mf, record_fields(*f[9], "OutcomeMutationPhases", {"settlementOutcome", "dbOutcome", "activationOutcome"}));
  MATRIX_TRY(ms, read_texts(mf[0]));
  MATRIX_TRY(md, read_texts(mf[1]));
  MATRIX_TRY(ma, read_texts(mf[2]));
  m.outcome_mutation_phases = {ms, md, ma};
  MATRIX_TRY(transitions, read_list<MatrixTransition>(f[10], read_matrix_transition));
  m.transitions = transitions;
  return m;
}

#undef MATRIX_TRY

// Parses strict JSON and refuses a key given twice in one object.
Read<json> parse_strict(std::string_view text) {
  // One set of seen keys per object that is still open, the innermost last. Keys are thus compared
  // only within their own object: "terminalCode" stands in every transition of the document and is
  // no duplicate, as each transition closes its set before the next opens one.
  std::vector<std::set<std::string>> open_objects;
  // Keeps the first repeated key; later ones do not replace it, so {"a":1,"a":2,"b":1,"b":2} is
  // reported as a.
  std::optional<std::string> duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    // The parser calls this at the start and end of each object and for each key, where parsed
    // holds the key text. Without this bookkeeping a repeated key would go unnoticed, because the
    // library keeps a single value per key.
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    else if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    else if (event == json::parse_event_t::key && !open_objects.empty() &&
             !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
      duplicate = parsed.get<std::string>();
    // Returning true keeps the value in the result; the callback only observes and does not
    // filter.
    return true;
  };
  try {
    // The last argument makes syntax errors throw, which the handler below turns into a ReadError.
    // A syntax error anywhere in the text thus wins over a duplicate key seen before it.
    json value = json::parse(text.begin(), text.end(), callback, true);
    if (duplicate) return std::unexpected(ReadError{"duplicate field `" + *duplicate + "`"});
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(ReadError{e.what()});
  }
}

// Exact, case-sensitive comparison; an empty list contains nothing.
bool member(const std::vector<std::string>& list, const std::string& value) {
  return std::ranges::find(list, value) != list.end();
}

// Two absent codes are equal and an absent one differs from any text, so a transition without a
// terminal code admits only states without one.
bool same_code(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// The view leads to a constant and stays valid for the whole run.
std::string_view formal_switch_state_matrix_document() { return matrix_document; }

// Text and shape errors carry the INVALID_JSON prefix with a detail, while a validation code is
// passed on unchanged, so a caller can tell an unreadable document from one with wrong content.
std::expected<StateMatrix, std::string> load_formal_switch_state_matrix(std::string_view document) {
  auto parsed = parse_strict(document);
  if (!parsed) return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:" + parsed.error().detail);
  auto matrix = read_matrix(*parsed);
  if (!matrix) return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:" + matrix.error().detail);
  if (auto valid = validate_formal_switch_state_matrix(*matrix); !valid) return std::unexpected(valid.error());
  return std::move(*matrix);
}

// The checks run in a fixed order and the first failure decides the code, so a document with
// several faults reports only the earliest.
std::expected<void, std::string> validate_formal_switch_state_matrix(const StateMatrix& m) {
  if (m.matrix_id != "FormalSwitchRecoveryStateMatrixV1" || m.matrix_version != 1 || m.transitions.empty())
    return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_IDENTITY_INVALID");

  // The phases must be these names in this order; a missing, extra or swapped name fails the
  // comparison below. A new phase therefore needs an entry here, in the document and in the
  // terminal rules further down.
  static const std::vector<std::string> phase_order = {
      "prepared", "settlement_started", "settlement_complete", "db_pending", "db_complete", "activation_pending",
      "contained", "blocked", "resolved", "cancelled_safe"};
  std::vector<std::string> names;
  for (const auto& p : m.phases) names.push_back(p.name);
  std::set<std::string> distinct(names.begin(), names.end());
  bool phases_ok = !names.empty() && distinct.size() == names.size() && names == phase_order &&
                   member(names, m.initial.phase);
  // Both ends of a transition must be known phases. The effect permission only has to be
  // non-empty; its words are not compared with a list.
  for (const auto& t : m.transitions)
    phases_ok = phases_ok && member(names, t.from) && member(names, t.to) && !t.effect_permission.empty();
  if (!phases_ok) return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_PHASE_INVALID");

  std::set<std::string> codes(m.terminal_codes.begin(), m.terminal_codes.end());
  // A set smaller than the list reveals a repeated code. The releasing codes are fixed in order as
  // well as content, because the schema's capability check searches the stored index text for them
  // in that same order.
  bool terminal_ok = codes.size() == m.terminal_codes.size() &&
                     m.slot_releasing_terminal_codes == std::vector<std::string>{"RESOLVED", "CANCELLED_SAFE"};
  for (const auto& c : m.slot_releasing_terminal_codes) terminal_ok = terminal_ok && codes.contains(c);
  if (!terminal_ok) return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_TERMINAL_INVALID");

  // The starting outcomes must come from the declared lists, or the initial row would use a word
  // the matrix does not know.
  if (!member(m.settlement_outcomes, m.initial.settlement_outcome) || !member(m.db_outcomes, m.initial.db_outcome) ||
      !member(m.activation_outcomes, m.initial.activation_outcome))
    return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_INITIAL_INVALID");

  // Derives both flags from the name and compares. The slot flag is the opposite of releases, so
  // equal values are the error: contained has releases false and must occupy its slot, though it
  // is terminal, while resolved has releases true and must not.
  for (const auto& p : m.phases) {
    bool terminal = p.name == "contained" || p.name == "blocked" || p.name == "resolved" || p.name == "cancelled_safe";
    bool releases = p.name == "resolved" || p.name == "cancelled_safe";
    if (p.terminal != terminal || p.occupies_unresolved_slot == releases)
      return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_TERMINAL_PHASE_INVALID");
  }

  // Fixes which source phases may change which outcome. The transition check and the rendered
  // trigger condition both read these lists.
  const auto& mp = m.outcome_mutation_phases;
  if (mp.settlement_outcome != std::vector<std::string>{"prepared", "settlement_started"} ||
      mp.db_outcome != std::vector<std::string>{"db_pending"} ||
      mp.activation_outcome != std::vector<std::string>{"activation_pending"})
    return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_MUTATION_AUTHORITY_INVALID");

  // A pair of phases may occur once. The lookup in check_formal_switch_transition relies on this:
  // for a given old and new phase there is at most one candidate.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& t : m.transitions) {
    // An empty outcome list is refused because such a transition could admit no state at all.
    bool ok = pairs.insert({t.from, t.to}).second && !t.settlement.empty() && !t.db.empty() && !t.activation.empty();
    for (const auto& v : t.settlement) ok = ok && member(m.settlement_outcomes, v);
    for (const auto& v : t.db) ok = ok && member(m.db_outcomes, v);
    for (const auto& v : t.activation) ok = ok && member(m.activation_outcomes, v);
    // An absent code is fine; a named one must be among the declared terminal codes.
    ok = ok && (!t.terminal_code || codes.contains(*t.terminal_code));
    if (!ok) return std::unexpected("FORMAL_SWITCH_STATE_MATRIX_TRANSITION_INVALID");
  }
  return {};
}

std::expected<std::reference_wrapper<const StateMatrix>, std::string> formal_switch_state_matrix() {
  // The language runs this initialisation once even when several threads arrive together. The
  // returned reference leads into this static object, so callers may hold it without copying the
  // matrix.
  static const std::expected<StateMatrix, std::string> loaded = load_formal_switch_state_matrix(matrix_document);
  if (!loaded) return std::unexpected(loaded.error());
  return std::cref(*loaded);
}

// Returns a copy, so a caller can change it without touching the shared matrix.
std::expected<MatrixState, std::string> formal_switch_initial_state() {
  auto m = formal_switch_state_matrix();
  if (!m) return std::unexpected(m.error());
  return m->get().initial;
}

// Tests a state as the result of a transition and does not look at the source phase;
// check_formal_switch_transition adds that condition.
bool transition_admits_state(const MatrixTransition& t, const MatrixState& s) {
  return s.phase == t.to && member(t.settlement, s.settlement_outcome) && member(t.db, s.db_outcome) &&
         member(t.activation, s.activation_outcome) && same_code(s.terminal_code, t.terminal_code);
}

// Judges the shape of one state, not how it was reached. For example, settlement_complete with
// APPLIED, NOT_APPLIED, PENDING and no code is accepted through the transition from
// settlement_started, while the same state with COMMITTED matches no transition into that phase.
std::expected<void, std::string> check_formal_switch_state(const MatrixState& state) {
  auto m = formal_switch_state_matrix();
  if (!m) return std::unexpected(m.error());
  // Needs its own test because no transition leads back to prepared.
  if (state == m->get().initial) return {};
  for (const auto& t : m->get().transitions)
    if (transition_admits_state(t, state)) return {};
  return std::unexpected("INVALID_TRANSITION_STATE");
}

// Both states are checked alone before the step between them, so INVALID_TRANSITION means that two
// acceptable states are not joined by a transition. Going from prepared straight to db_complete is
// such a case, and so is staying in the same phase.
std::expected<void, std::string> check_formal_switch_transition(const MatrixState& current, const MatrixState& next) {
  if (auto r = check_formal_switch_state(current); !r) return r;
  if (auto r = check_formal_switch_state(next); !r) return r;
  // The result is taken without a test because the checks above have already returned if the
  // matrix failed to load, and the loaded result does not change afterwards.
  const StateMatrix& m = formal_switch_state_matrix()->get();
  auto t = std::ranges::find_if(m.transitions, [&](const MatrixTransition& candidate) {
    return candidate.from == current.phase && transition_admits_state(candidate, next);
  });
  if (t == m.transitions.end()) return std::unexpected("INVALID_TRANSITION");
  const auto& mp = m.outcome_mutation_phases;
  // The outcome lists alone would let a finished result be rewritten. From db_pending to
  // db_complete both APPLIED and ALREADY_APPLIED are listed for settlement, yet a change from one
  // to the other is refused here, since db_pending may change only the database outcome.
  if (!member(mp.settlement_outcome, t->from) && next.settlement_outcome != current.settlement_outcome)
    return std::unexpected("INVALID_SETTLEMENT_OUTCOME_DELTA");
  if (!member(mp.db_outcome, t->from) && next.db_outcome != current.db_outcome)
    return std::unexpected("INVALID_DB_OUTCOME_DELTA");
  if (!member(mp.activation_outcome, t->from) && next.activation_outcome != current.activation_outcome)
    return std::unexpected("INVALID_ACTIVATION_OUTCOME_DELTA");
  return {};
}

// The views borrow from texts only for the length of this call. The result has no parentheses; the
// callers write them.
std::string render_sql_in_list(const std::vector<std::string>& texts) {
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return sql_literal_list(views, ",");
}

// An absent value needs IS NULL, since a comparison with NULL by = is not true for any row. The
// column text goes in unquoted, so it must be a column name from code and not data.
std::string render_optional_text_condition(std::string_view column, const std::optional<std::string>& value) {
  if (!value) return std::string(column) + " IS NULL";
  return std::string(column) + "=" + sql_literal(*value);
}

// SQL form of transition_admits_state. The prefix is put before every column: empty for a table
// constraint, "NEW." for a trigger. The source phase is not part of the text.
std::string render_matrix_transition_predicate(std::string_view prefix, const MatrixTransition& t) {
  const std::string p(prefix);
  return "(" + p + "phase=" + sql_literal(t.to) + " AND " + p + "settlement_outcome IN (" +
         render_sql_in_list(t.settlement) + ") AND " + p + "db_outcome IN (" + render_sql_in_list(t.db) + ") AND " +
         p + "activation_outcome IN (" + render_sql_in_list(t.activation) + ") AND " +
         render_optional_text_condition(p + "terminal_code", t.terminal_code) + ")";
}

// SQL form of check_formal_switch_state, used as a CHECK of the operations table.
std::expected<std::string, std::string> render_matrix_state_predicate(std::string_view prefix) {
  auto loaded = formal_switch_state_matrix();
  if (!loaded) return std::unexpected(loaded.error());
  const StateMatrix& m = *loaded;
  const std::string p(prefix);
  // The first parenthesis opens the whole OR list and the second the initial state, so the text
  // can be placed beside AND or NOT without changing its meaning.
  std::string out = "((" + p + "phase=" + sql_literal(m.initial.phase) + " AND " + p +
                    "settlement_outcome=" + sql_literal(m.initial.settlement_outcome) + " AND " + p +
                    "db_outcome=" + sql_literal(m.initial.db_outcome) + " AND " + p +
                    "activation_outcome=" + sql_literal(m.initial.activation_outcome) + " AND " +
                    render_optional_text_condition(p + "terminal_code", m.initial.terminal_code) + ")";
  // Transitions that share a target can render the same text, as prepared to contained and
  // settlement_started to contained do; the repetition does not alter the result of the OR.
  for (const auto& t : m.transitions) out += " OR " + render_matrix_transition_predicate(prefix, t);
  return out + ")";
}

// SQL form of check_formal_switch_transition, meant for an update trigger, where OLD and NEW name
// the row before and after.
std::vector<std::string> build_outcome_immutability_conditions(const StateMatrix& m) {
  std::vector<std::string> out;
  const auto& mp = m.outcome_mutation_phases;
  for (const auto& t : m.transitions) {
    std::string c = "(OLD.phase=" + sql_literal(t.from) + " AND " + render_matrix_transition_predicate("NEW.", t);
    // An outcome the old phase may not change gets an equality. A transition from db_pending thus
    // binds the settlement and activation outcomes to their old values and leaves the database
    // outcome to the IN list.
    if (!member(mp.settlement_outcome, t.from)) c += " AND NEW.settlement_outcome=OLD.settlement_outcome";
    if (!member(mp.db_outcome, t.from)) c += " AND NEW.db_outcome=OLD.db_outcome";
    if (!member(mp.activation_outcome, t.from)) c += " AND NEW.activation_outcome=OLD.activation_outcome";
    out.push_back(c + ")");
  }
  return out;
}

// True when at least one transition allows the update. The validation refuses a matrix without
// transitions, so the parentheses are not left empty.
std::expected<std::string, std::string> render_matrix_transition_guard() {
  auto loaded = formal_switch_state_matrix();
  if (!loaded) return std::unexpected(loaded.error());
  std::string out = "(";
  auto conditions = build_outcome_immutability_conditions(*loaded);
  for (std::size_t i = 0; i < conditions.size(); ++i) out += (i > 0 ? " OR " : "") + conditions[i];
  return out + ")";
}

// The NULL case must be written out: NULL NOT IN (...) gives NULL, which would drop every running
// operation from the index that uses this condition. Contained and blocked operations carry codes
// outside the list and so still count as unresolved.
std::expected<std::string, std::string> render_unresolved_predicate() {
  auto loaded = formal_switch_state_matrix();
  if (!loaded) return std::unexpected(loaded.error());
  return "(terminal_code IS NULL OR terminal_code NOT IN (" +
         render_sql_in_list(loaded->get().slot_releasing_terminal_codes) + "))";
}

}  // namespace db::schema::formal_switch

// The one writer of manuscript bindings: one operation per call, compared with the state the
// caller last saw, slots checked against their file references, all in one immediate transaction.
#include <sqlite3.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/record_frame.h"
#include "core/text.h"
#include "db/database.h"
#include "manuscripts/bindings.h"
#include "manuscripts/commands.h"
#include "shell/command_frame.h"

namespace manuscripts {
namespace {

// What the caller last saw of the binding. `matches_expected` compares it with the stored row, so
// a write based on an outdated view is refused. When `exists` is false the other four fields are
// not looked at.
struct ExpectedState {
  bool exists = false;
  std::optional<std::string> updated_at, default_folder, default_manuscript, current;
};

// One decoded request. `owner_type`, `owner_id` and `channel` together find the binding.
// `binding_id` is used only as the id of a newly inserted row, `file_ref_id` only by the "set"
// operations, and `default_folder` and `default_manuscript` only by "upsertDefaults".
struct WriteInput {
  std::string operation, owner_type, owner_id, channel;
  std::optional<std::string> binding_id, file_ref_id, default_folder, default_manuscript;
  ExpectedState expected;
  std::string occurred_at;
};

using Slots = std::array<std::optional<std::string>, 3>;  // default folder, default manuscript, current
// Same index order as `Slots` and as the rules table in `validate_binding_slots`. The three must
// be changed together, or an error would name the wrong slot or a slot would be held to another
// slot's rule.
constexpr std::array<std::string_view, 3> slot_keys = {"defaultFolderFileRefId", "defaultManuscriptFileRefId",
                                                       "currentFileRefId"};

// Turns the JSON into a `WriteInput`, or returns the decoder's error text. Only shape is checked
// here. Which optional ids an operation needs is decided in `apply_operation`, so a request
// without `fileRefId` decodes and is refused later if the operation is "setCurrent".
std::expected<WriteInput, std::string> decode_input(const nlohmann::json& value) {
  namespace field = core::field;
  constexpr auto R = core::Presence::required;
  constexpr auto O = core::Presence::optional;
  constexpr auto family = core::RecordFamily::manuscript_binding;
  WriteInput in;
  // The nested object gets its own decoder, which `field::with` runs for the "expected" key, so
  // its errors carry the record name "ExpectedState" instead of "WriteInput".
  auto read_expected = [](const nlohmann::json& v) -> std::expected<ExpectedState, std::string> {
    ExpectedState e;
    auto r = core::decode_record(v, "ExpectedState", family,
                                 {{"exists", R, field::boolean(e.exists)},
                                  {"updatedAt", O, field::opt_text(e.updated_at)},
                                  {"defaultFolderFileRefId", O, field::opt_text(e.default_folder)},
                                  {"defaultManuscriptFileRefId", O, field::opt_text(e.default_manuscript)},
                                  {"currentFileRefId", O, field::opt_text(e.current)}});
    if (!r) return std::unexpected(r.error());
    return e;
  };
  // The field readers are built on members of `in`, so `in` has to be declared before this call
  // and is complete only once the call has succeeded.
  auto r = core::decode_record(value, "WriteInput", family,
                               {{"operation", R, field::text(in.operation)},
                                {"ownerType", R, field::text(in.owner_type)},
                                {"ownerId", R, field::text(in.owner_id)},
                                {"manuscriptChannel", R, field::text(in.channel)},
                                {"bindingId", O, field::opt_text(in.binding_id)},
                                {"fileRefId", O, field::opt_text(in.file_ref_id)},
                                {"defaultFolderFileRefId", O, field::opt_text(in.default_folder)},
                                {"defaultManuscriptFileRefId", O, field::opt_text(in.default_manuscript)},
                                {"expected", R, field::with(in.expected, read_expected)},
                                {"occurredAt", R, field::text(in.occurred_at)}});
  if (!r) return std::unexpected(r.error());
  return in;
}

// False for an absent value, for "" and for a value of blanks only. The trimmed copy is used just
// for the test; callers go on to use the value as it was sent.
bool present_not_blank(const std::optional<std::string>& v) { return v && !core::trim_white_space(*v).empty(); }

// Lays the record's three references out in `Slots` order, so that operations can address a slot
// by index and compare whole states with ==.
Slots slots_of(const ManuscriptBindingRecord& b) {
  return {b.default_folder_file_ref_id, b.default_manuscript_file_ref_id, b.current_file_ref_id};
}

// The first slot that breaks its rule, in slot order.
std::expected<void, std::string> validate_binding_slots(db::Connection& conn, const WriteInput& in, const Slots& slots) {
  // What a referenced file must look like to sit in one slot. `external_allowed` admits location
  // mode "external" beside "managed"; `channel_compared` says whether the reference's channel must
  // equal the binding's.
  struct Rule {
    std::string_view kind, role;
    bool external_allowed, channel_compared;
  };
  // Indexed by slot. The default folder is exempt from the channel comparison, and only the
  // current manuscript may be external: an external file can be set with "setCurrent" but fails as
  // the default manuscript with a location mode mismatch.
  constexpr Rule rules[3] = {{"folder", "defaultFolder", false, false},
                             {"file", "manuscript", false, true},
                             {"file", "manuscript", true, true}};
  for (std::size_t i = 0; i < 3; ++i) {
    // An empty slot breaks no rule, so clearing a slot can't fail on that slot itself.
    if (!slots[i]) continue;
    const std::string& id = *slots[i];
    std::string at = std::string(slot_keys[i]) + "/" + id;
    // Two levels of result: the outer one fails when the read fails, the inner one is empty when
    // no such reference exists. They give different errors.
    auto ref = read_binding_file_ref(conn, id);
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return std::unexpected("MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND: " + at);
    const ManuscriptBindingFileRef& f = **ref;
    const Rule& rule = rules[i];
    // The checks run from the reference itself to its details, and the first failure is the one
    // reported. A deleted reference of another owner is therefore reported as deleted, not as an
    // owner mismatch.
    if (f.deleted_at) return std::unexpected("MANUSCRIPT_BINDING_FILE_REF_DELETED: " + at);
    if (f.owner_type != in.owner_type || f.owner_id != in.owner_id)
      return std::unexpected("MANUSCRIPT_BINDING_OWNER_MISMATCH: " + at);
    if (rule.channel_compared && f.manuscript_channel != in.channel)
      return std::unexpected("MANUSCRIPT_BINDING_CHANNEL_MISMATCH: " + at);
    if (f.resource_kind != rule.kind) return std::unexpected("MANUSCRIPT_BINDING_RESOURCE_KIND_MISMATCH: " + at);
    if (f.file_role != rule.role) return std::unexpected("MANUSCRIPT_BINDING_FILE_ROLE_MISMATCH: " + at);
    bool location_ok = f.location_mode == "managed" || (rule.external_allowed && f.location_mode == "external");
    if (!location_ok) return std::unexpected("MANUSCRIPT_BINDING_LOCATION_MODE_MISMATCH: " + at);
  }
  return {};
}

// The run and its parent experiment are live and agree on the project.
std::expected<void, std::string> require_active_run(db::Connection& conn, const std::string& run_id) {
  auto s = conn.prepare("SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1");
  auto fail = [](const std::string& e) { return std::unexpected("failed to validate ExperimentRun state: " + e); };
  if (!s) return fail(s.error().message);
  if (auto b = s->bind(1, run_id); !b) return fail(b.error().message);
  auto row = s->step();
  if (!row) return fail(row.error().message);
  if (!*row) return std::unexpected("EXPERIMENT_RUN_NOT_FOUND");
  if (!s->column_is_null(2)) return std::unexpected("EXPERIMENT_RUN_DELETED");
  // Kept as a raw value and bound unchanged below. A NULL experiment id equals nothing in SQL, so
  // it ends as EXPERIMENT_RUN_PARENT_NOT_FOUND.
  db::Value experiment = s->column_value(0);
  std::optional<std::string> project = s->column_opt_text(1);
  auto p = conn.prepare("SELECT project_id, deleted_at FROM experiments WHERE id = ?1");
  auto parent_fail = [](const std::string& e) {
    return std::unexpected("failed to validate ExperimentRun parent state: " + e);
  };
  if (!p) return parent_fail(p.error().message);
  if (auto b = p->bind(1, experiment); !b) return parent_fail(b.error().message);
  auto parent = p->step();
  if (!parent) return parent_fail(parent.error().message);
  if (!*parent) return std::unexpected("EXPERIMENT_RUN_PARENT_NOT_FOUND");
  // Both sides are optional: two NULL projects count as equal, while NULL against a value is a
  // mismatch.
  if (p->column_opt_text(0) != project) return std::unexpected("EXPERIMENT_RUN_PROJECT_MISMATCH");
  if (!p->column_is_null(1)) return std::unexpected("EXPERIMENT_RUN_PARENT_DELETED");
  return {};
}

// With no row, the caller must have expected none. With a row, the update time and all three slots
// must be equal, and an absent slot equals only an absent slot. An expectation with the right
// `updated_at` but a different current file still fails.
bool matches_expected(const std::optional<ManuscriptBindingRecord>& row, const ExpectedState& e) {
  if (!row) return !e.exists;
  return e.exists && e.updated_at == row->updated_at && e.default_folder == row->default_folder_file_ref_id &&
         e.default_manuscript == row->default_manuscript_file_ref_id && e.current == row->current_file_ref_id;
}

// ?9 is used twice, so a new row starts with `created_at` equal to `updated_at`, and `deleted_at`
// starts as NULL.
constexpr std::string_view insert_sql =
    "INSERT INTO manuscript_bindings ( id, owner_type, owner_id, manuscript_channel, default_folder_file_ref_id, "
    "default_manuscript_file_ref_id, current_file_ref_id, schema_version, created_at, updated_at, deleted_at ) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9,NULL)";

// Stores a new row under `id` and returns true, the "changed" answer. Empty slots are written as
// NULL. Slots are not checked here, so a caller that fills them must run `validate_binding_slots`
// first, as "upsertDefaults" does.
std::expected<bool, std::string> insert_binding(db::Connection& conn, const WriteInput& in, const std::string& id,
                                                const Slots& slots) {
  auto r = conn.execute(insert_sql, {id, in.owner_type, in.owner_id, in.channel, db::value_or_null(slots[0]),
                                     db::value_or_null(slots[1]), db::value_or_null(slots[2]), std::int64_t{2},
                                     in.occurred_at});
  if (!r) return std::unexpected("MANUSCRIPT_BINDING_CREATE_FAILED: " + r.error().message);
  return true;
}

// Writes all three slots at once, including those that did not change, so `slots` must be the
// complete next state and not only the edited part.
std::expected<bool, std::string> update_slots(db::Connection& conn, const WriteInput& in,
                                              const ManuscriptBindingRecord& row, const Slots& slots) {
  // The WHERE clause repeats the update time of the row that was read and demands a live row. If
  // the row has moved on or is soft-deleted, no row is touched and the count below becomes the
  // stale error.
  auto r = conn.execute(
      "UPDATE manuscript_bindings SET default_folder_file_ref_id=?1, default_manuscript_file_ref_id=?2, "
      "current_file_ref_id=?3, updated_at=?4 WHERE id=?5 AND updated_at=?6 AND deleted_at IS NULL",
      {db::value_or_null(slots[0]), db::value_or_null(slots[1]), db::value_or_null(slots[2]), in.occurred_at, row.id,
       row.updated_at});
  if (!r) return std::unexpected("MANUSCRIPT_BINDING_UPDATE_FAILED: " + r.error().message);
  if (*r != 1) return std::unexpected("MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
  return true;
}

// Returns true when a row was written, false when the stored state already satisfied the request,
// and an error otherwise. `row` must be the binding read in the same transaction and already
// compared with the expected state.
std::expected<bool, std::string> apply_operation(db::Connection& conn, const WriteInput& in,
                                                 const std::optional<ManuscriptBindingRecord>& row) {
  const std::string& op = in.operation;
  if (op == "ensure") {
    // Any existing row satisfies "ensure", whatever its slots hold, and then `binding_id` is not
    // even looked at.
    if (row) return false;
    if (!present_not_blank(in.binding_id)) return std::unexpected("MANUSCRIPT_BINDING_ID_REQUIRED");
    return insert_binding(conn, in, *in.binding_id, {});
  }
  if (op == "remove") {
    // Removing what is not there succeeds without a change, so a repeated removal that expects no
    // row is harmless.
    if (!row) return false;
    // A run's binding stays while a switch recovery for the same run and channel is in any phase
    // other than the two finished ones. A single open recovery blocks the removal.
    if (in.owner_type == "experimentRun") {
      auto n = conn.query_int(
          "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries WHERE run_id=?1 AND "
          "manuscript_channel=?2 AND phase NOT IN ('resolved','cancelled_safe')",
          {in.owner_id, in.channel});
      if (!n) return std::unexpected("RUN_SWITCH_RECOVERY_PERSIST_FAILED: " + n.error().message);
      if (*n > 0) return std::unexpected("RUN_SWITCH_RECOVERY_BLOCKED");
    }
    auto r = conn.execute("DELETE FROM manuscript_bindings WHERE id=?1 AND updated_at=?2", {row->id, row->updated_at});
    if (!r) return std::unexpected("MANUSCRIPT_BINDING_REMOVE_FAILED: " + r.error().message);
    if (*r != 1) return std::unexpected("MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
    return true;
  }
  if (op == "upsertDefaults") {
    if (!in.default_folder) return std::unexpected("MANUSCRIPT_BINDING_DEFAULT_FOLDER_REQUIRED");
    if (!in.default_manuscript) return std::unexpected("MANUSCRIPT_BINDING_DEFAULT_MANUSCRIPT_REQUIRED");
    if (!present_not_blank(in.binding_id)) return std::unexpected("MANUSCRIPT_BINDING_ID_REQUIRED");
    // Without a row the base is three empty slots, so creating and completing a binding share the
    // path below.
    Slots base = row ? slots_of(*row) : Slots{};
    // A default that is already set may only be repeated, not replaced. With base folder F1, a
    // request for F2 is a conflict; with an empty folder slot, F2 is accepted.
    if ((base[0] && base[0] != in.default_folder) || (base[1] && base[1] != in.default_manuscript))
      return std::unexpected("MANUSCRIPT_BINDING_DEFAULT_IDENTITY_CONFLICT");
    // The current file is kept if there is one and otherwise starts as the default manuscript.
    // Base {F1, none, none} with input F1 and M1 gives {F1, M1, M1}; base {F1, M1, M2} stays as it
    // is.
    Slots next = {in.default_folder, in.default_manuscript, base[2] ? base[2] : in.default_manuscript};
    if (auto v = validate_binding_slots(conn, in, next); !v) return std::unexpected(v.error());
    if (!row) return insert_binding(conn, in, *in.binding_id, next);
    // Nothing differs, so the row is left alone and keeps its `updated_at`. Other callers'
    // expected states therefore remain valid.
    if (next == base) return false;
    return update_slots(conn, in, *row, next);
  }
  // Each word maps to the slot index it edits. The "set" or "clear" prefix picks the action below,
  // so a new word must begin with "set" to assign; anything else clears.
  static constexpr std::array<std::pair<std::string_view, int>, 6> slot_ops = {
      {{"setCurrent", 2}, {"clearCurrent", 2}, {"setDefaultFolder", 0}, {"clearDefaultFolder", 0},
       {"setDefaultManuscript", 1}, {"clearDefaultManuscript", 1}}};
  for (auto [word, slot] : slot_ops) {
    if (op != word) continue;
    if (!row) return std::unexpected("MANUSCRIPT_BINDING_NOT_FOUND");
    Slots next = slots_of(*row);
    if (word.starts_with("set")) {
      if (!present_not_blank(in.file_ref_id)) return std::unexpected("MANUSCRIPT_BINDING_FILE_REF_ID_REQUIRED");
      next[static_cast<std::size_t>(slot)] = in.file_ref_id;
    } else {
      next[static_cast<std::size_t>(slot)].reset();
    }
    // All filled slots are checked, not just the edited one. "clearCurrent" can therefore fail
    // because the default folder's reference has since been deleted.
    if (auto v = validate_binding_slots(conn, in, next); !v) return std::unexpected(v.error());
    if (next == slots_of(*row)) return false;
    return update_slots(conn, in, *row, next);
  }
  return std::unexpected("MANUSCRIPT_BINDING_OPERATION_UNSUPPORTED: " + op);
}

}  // namespace

// Runs one write from decoding to commit. The order matters: owner and channel are checked before
// the transaction begins, then the run's state, the stored row, the expected state and the
// operation are handled inside it. An error on the way returns before the commit.
shell::Reply db_write_manuscript_binding(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", decode_input, [&](const auto& input) -> shell::Reply {
    const WriteInput& in = input;
    auto reject = [](std::string text) { return std::unexpected(nlohmann::ordered_json(std::move(text))); };

    auto conn = db::open_database(call.shell());
    if (!conn) return reject(conn.error());
    if (auto v = validate_binding_owner_and_channel(in.owner_type, in.channel); !v) return reject(v.error());
    // An immediate transaction takes SQLite's write lock at the start. No other connection can
    // change the binding or its references between the reads below and the write.
    auto tx = db::Transaction::begin_immediate(*conn);
    if (!tx) return reject("MANUSCRIPT_BINDING_TRANSACTION_BEGIN_FAILED: " + tx.error().message);
    if (in.owner_type == "experimentRun") {
      if (auto active = require_active_run(*conn, in.owner_id); !active) return reject(active.error());
    }
    auto row = read_manuscript_binding_row(*conn, in.owner_type, in.owner_id, in.channel);
    if (!row) return reject(row.error());
    if (!matches_expected(*row, in.expected)) return reject("MANUSCRIPT_BINDING_STALE_EXPECTED_STATE");
    auto changed = apply_operation(*conn, in, *row);
    if (!changed) return reject(changed.error());
    // Read again before the commit, so the reply shows the row exactly as this transaction stored
    // it, with its new `updated_at` for the caller's next expected state. After "remove" there is
    // no row and "binding" is null.
    auto after = read_manuscript_binding_row(*conn, in.owner_type, in.owner_id, in.channel);
    if (!after) return reject(after.error());
    if (auto c = tx->commit(); !c) return reject("MANUSCRIPT_BINDING_TRANSACTION_COMMIT_FAILED: " + c.error().message);
    nlohmann::ordered_json out;
    out["changed"] = *changed;
    out["binding"] = *after ? (*after)->to_json() : nlohmann::ordered_json(nullptr);
    return out;
  });
}

}  // namespace manuscripts

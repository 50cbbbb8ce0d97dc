// The output lifecycle transaction: an output-layer owner moves to the recycle bin (or back)
// together with its operation log and recycle entry, read back and committed all or nothing.
#include <array>
#include <nlohmann/json.hpp>

#include "db/records/command_support.h"
#include "db/records/records.h"
#include "db/records/run_guards.h"
#include "db/records/save_record.h"
#include "shell/command_frame.h"

namespace db::records {
namespace {

// The views point at string literals in the table below, so an Owner can be used for as long as
// the program runs.
struct Owner {
  std::string_view type;         // ownerType as the page sends it
  std::string_view table;        // compiled in: the only names that reach the statements
  std::string_view entity_type;  // entity_type of its recycle entries
};

// The three names of an owner need not agree: "researchOutput" lives in the table outputs, and its
// recycle entries carry the entity type "output".
constexpr std::array<Owner, 5> owners{{
    {"resultItem", "result_items", "resultItem"},
    {"finding", "findings", "finding"},
    {"outputCandidate", "output_candidates", "outputCandidate"},
    {"outputGap", "output_gaps", "outputGap"},
    {"researchOutput", "outputs", "output"},
}};

// Both recycle members are optional here because the mode decides which one is needed: the record
// for softDelete, the id for restore. That is checked later, in the step for the mode.
struct Input {
  std::string mode, owner_type, owner_id, occurred_at;
  nlohmann::json operation_log_record;
  std::optional<nlohmann::json> recycle_entry_record;
  std::optional<std::string> recycle_entry_id;
};

// Reads the typed input: an object of named members or an array of the seven values in order.
// The error is the detail of the wrapper's invalid-args text.
std::expected<Input, std::string> read_input(const nlohmann::json& raw) {
  // The order is part of the input format: it gives the positions of the array form, and the
  // indices 0 to 6 below depend on it.
  static constexpr std::array<const char*, 7> keys{"mode", "ownerType", "ownerId", "occurredAt",
                                                   "operationLogRecord", "recycleEntryRecord", "recycleEntryId"};
  std::array<const nlohmann::json*, 7> members{};
  if (raw.is_array()) {
    // The array form has no optional tail. A caller with no recycle id still sends seven values,
    // with null in the last place.
    if (raw.size() != keys.size())
      return std::unexpected("expected an array of 7 values, got " + std::to_string(raw.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) members[i] = &raw[i];
  } else if (raw.is_object()) {
    // A null pointer means the key is absent, which the checks below tell apart from a JSON null.
    // The pointers refer into raw, and the values are copied out before returning.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = raw.find(keys[i]);
      members[i] = it == raw.end() ? nullptr : &*it;
    }
  } else {
    return std::unexpected(std::string("expected an object or an array of 7 values"));
  }

  Input input;
  // Lines up with the first four keys, so texts[i] receives the value of keys[i].
  std::string* texts[] = {&input.mode, &input.owner_type, &input.owner_id, &input.occurred_at};
  for (std::size_t i = 0; i < 4; ++i) {
    // All four are required strings. An absent one is reported as missing, while a null one is
    // reported as not a string.
    if (!members[i]) return std::unexpected(std::string("missing field ") + keys[i]);
    if (!members[i]->is_string()) return std::unexpected(std::string("field ") + keys[i] + " must be a string");
    *texts[i] = members[i]->get<std::string>();
  }
  // Only presence is required at this point. Any JSON value is taken, and the command itself later
  // refuses one that is not an object.
  if (!members[4]) return std::unexpected(std::string("missing field operationLogRecord"));
  input.operation_log_record = *members[4];
  // For the two recycle members, null and an absent key mean the same: no value.
  if (members[5] && !members[5]->is_null()) input.recycle_entry_record = *members[5];
  if (members[6] && !members[6]->is_null()) {
    if (!members[6]->is_string()) return std::unexpected(std::string("field recycleEntryId must be a string or null"));
    input.recycle_entry_id = members[6]->get<std::string>();
  }
  return input;
}

// A missing key and a non-string value both give an empty text, so the caller cannot tell them
// apart.
std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The state read_back must find before the commit, set according to the mode.
struct Expected {
  bool owner_deleted;
  std::string_view restore_status;
  bool can_restore;
};

using Step = std::expected<void, std::string>;

// One form gives the bare code, for a broken rule. The other adds ": " and the database message,
// for a statement that failed.
Step fail(std::string_view code) { return std::unexpected(std::string(code)); }
Step fail(std::string_view code, const DbError& e) { return std::unexpected(std::string(code) + ": " + e.message); }

// Moves the owner's row, which must change exactly once, then writes the operation log.
Step move_owner(Connection& conn, const Owner& owner, const Input& in, std::string_view set_where,
                std::string_view write_failed, std::string_view not_moved) {
  // The caller's set_where must use ?1 for the time and ?2 for the owner id. The soft delete uses
  // ?1 twice, so updated_at and deleted_at get the same value.
  auto moved = conn.execute("UPDATE " + std::string(owner.table) + std::string(set_where), {in.occurred_at, in.owner_id});
  if (!moved) return fail(write_failed, moved.error());
  // Zero means that the row is missing or not in the state the caller's WHERE clause asks for. The
  // log is written only after the owner has moved.
  if (*moved != 1) return fail(not_moved);
  return save_record(conn, "operation_logs", in.operation_log_record);
}

// Works in three steps: check that the recycle entry is open and belongs to this owner, bring the
// owner back and write the log, then close the entry.
Step restore(Connection& conn, const Owner& owner, const Input& in, const std::string& log_id) {
  if (!in.recycle_entry_id) return fail("OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED");
  const std::string& entry_id = *in.recycle_entry_id;
  const std::string entity_type(owner.entity_type);
  // Runs before anything is changed. A wrong id, another owner's entry and an entry already
  // restored all give a count of 0 and the same refusal.
  auto open_entries = conn.query_int(
      "SELECT COUNT(*) FROM recycle_entries\n"
      "                     WHERE id = ?1 AND entity_type = ?2 AND entity_id = ?3\n"
      "                       AND can_restore = 1 AND restore_status = 'not_started'\n"
      "                       AND deleted_at IS NULL",
      {entry_id, entity_type, in.owner_id});
  if (!open_entries) return fail("OUTPUT_LIFECYCLE_RECYCLE_READ_FAILED", open_entries.error());
  if (*open_entries != 1) return fail("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH");

  if (auto r = move_owner(conn, owner, in, " SET updated_at = ?1, deleted_at = NULL WHERE id = ?2 AND deleted_at IS NOT NULL",
                          "OUTPUT_LIFECYCLE_OWNER_RESTORE_FAILED", "OUTPUT_LIFECYCLE_OWNER_NOT_DELETED");
      !r)
    return r;

  // Closing the entry links it to this operation log and raises its revision. With can_restore 0
  // and status 'restored' it no longer meets the condition above, so the same entry cannot be used
  // for a second restore.
  auto closed = conn.execute(
      "UPDATE recycle_entries\n"
      "                     SET can_restore = 0,\n"
      "                         cannot_restore_reason = 'Entity metadata has already been restored.',\n"
      "                         restore_status = 'restored',\n"
      "                         operation_log_id = ?1,\n"
      "                         revision = revision + 1,\n"
      "                         updated_at = ?2\n"
      "                     WHERE id = ?3 AND entity_type = ?4 AND entity_id = ?5\n"
      "                       AND can_restore = 1 AND restore_status = 'not_started'\n"
      "                       AND deleted_at IS NULL",
      {log_id, in.occurred_at, entry_id, entity_type, in.owner_id});
  if (!closed) return fail("OUTPUT_LIFECYCLE_RECYCLE_TERMINAL_FAILED", closed.error());
  if (*closed != 1) return fail("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_OR_STATE_MISMATCH");
  return {};
}

// Checks the caller's recycle entry before touching the owner, then marks the owner deleted,
// writes the log and saves the entry.
Step soft_delete(Connection& conn, const Owner& owner, const Input& in, const std::string& log_id) {
  if (!in.recycle_entry_record || !in.recycle_entry_record->is_object())
    return fail("OUTPUT_LIFECYCLE_RECYCLE_RECORD_REQUIRED");
  const nlohmann::json& entry = *in.recycle_entry_record;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return fail("OUTPUT_LIFECYCLE_RECYCLE_ID_REQUIRED");
  // The entry must name this owner and this operation log. For the owner type "researchOutput" the
  // expected entity_type is "output", so an entry that says "researchOutput" is refused.
  if (text_member(entry, "entity_type") != owner.entity_type || text_member(entry, "entity_id") != in.owner_id ||
      text_member(entry, "operation_log_id") != log_id)
    return fail("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH");

  if (auto r = move_owner(conn, owner, in, " SET updated_at = ?1, deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL",
                          "OUTPUT_LIFECYCLE_OWNER_DELETE_FAILED", "OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE");
      !r)
    return r;
  // The entry's restore_status and can_restore are not checked here. read_back refuses the
  // transaction unless they are stored as 'not_started' and true.
  return save_record(conn, "recycle_entries", entry);
}

// Reads every effect back inside the transaction; on success, the owner's deleted_at.
std::expected<std::optional<std::string>, std::string> read_back(Connection& conn, const Owner& owner,
                                                                 const std::string& owner_id,
                                                                 const std::string& log_id,
                                                                 const std::string& entry_id, const Expected& want) {
  // Takes the error as plain text because it comes from two sources: the row helpers' own texts
  // and database messages.
  auto failed = [](std::string_view code, std::string_view e) {
    return std::unexpected(std::string(code) + ": " + std::string(e));
  };

  constexpr std::string_view owner_code = "OUTPUT_LIFECYCLE_OWNER_READBACK_FAILED";
  // Has no condition on deleted_at, since the owner is expected to be deleted in one mode and
  // active in the other.
  auto owner_row =
      read_first_row(conn, "SELECT deleted_at FROM " + std::string(owner.table) + " WHERE id = ?1 LIMIT 1", owner_id);
  if (!owner_row) return failed(owner_code, owner_row.error());
  if (!*owner_row) return failed(owner_code, query_returned_no_rows);
  auto owner_deleted_at = read_optional_text_column(**owner_row, 0);
  if (!owner_deleted_at) return failed(owner_code, owner_deleted_at.error());

  // Counts only a log that is not itself deleted; the result is judged with the other values at
  // the end.
  auto logs = conn.query_int("SELECT COUNT(*) FROM operation_logs WHERE id = ?1 AND deleted_at IS NULL", {log_id});
  if (!logs) return failed("OUTPUT_LIFECYCLE_LOG_READBACK_FAILED", logs.error().message);

  constexpr std::string_view entry_code = "OUTPUT_LIFECYCLE_RECYCLE_READBACK_FAILED";
  auto entry_row = read_first_row(conn,
                                  "SELECT restore_status, can_restore FROM recycle_entries\n"
                                  "             WHERE id = ?1 AND deleted_at IS NULL LIMIT 1",
                                  entry_id);
  if (!entry_row) return failed(entry_code, entry_row.error());
  if (!*entry_row) return failed(entry_code, query_returned_no_rows);
  auto restore_status = read_text_column(**entry_row, 0);
  if (!restore_status) return failed(entry_code, restore_status.error());
  auto can_restore = read_integer_column(**entry_row, 1);
  if (!can_restore) return failed(entry_code, can_restore.error());

  // All four facts must hold together, and any mismatch gives the same code. After a softDelete
  // that means one active log, an owner with a deletion time, 'not_started' and a non-zero
  // can_restore.
  if (*logs != 1 || owner_deleted_at->has_value() != want.owner_deleted || *restore_status != want.restore_status ||
      (*can_restore != 0) != want.can_restore)
    return std::unexpected(std::string("OUTPUT_LIFECYCLE_TRANSACTION_READBACK_FAILED"));
  return *owner_deleted_at;
}

}  // namespace

shell::Reply commit_output_lifecycle_transaction(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", read_input, [&](const Input& input) -> shell::Reply {
    auto conn = open_database(call.shell());
    if (!conn) return reject(conn.error());

    // Stays null unless the owner type matches an entry of the table exactly. From here on the
    // table name comes from that entry and not from the input.
    const Owner* owner = nullptr;
    for (const Owner& candidate : owners)
      if (candidate.type == input.owner_type) owner = &candidate;
    if (!owner) return reject("OUTPUT_LIFECYCLE_OWNER_UNSUPPORTED: " + input.owner_type);
    if (!input.operation_log_record.is_object()) return reject("OUTPUT_LIFECYCLE_OPERATION_LOG_RECORD_INVALID");
    auto log_id_member = input.operation_log_record.find("id");
    // The id is needed up front: the recycle entry must refer to it, and read_back looks the log
    // up by it.
    if (log_id_member == input.operation_log_record.end() || !log_id_member->is_string())
      return reject("OUTPUT_LIFECYCLE_OPERATION_LOG_ID_REQUIRED");
    const std::string log_id = log_id_member->get<std::string>();

    auto tx = Transaction::begin_immediate(*conn);
    if (!tx) return reject("OUTPUT_LIFECYCLE_TRANSACTION_BEGIN_FAILED: " + tx.error().message);

    // Every failure below returns before the commit; the transaction then rolls back.
    Step step;
    // Left unset here; both accepted modes fill it before read_back, and any other mode returns
    // first.
    Expected want;
    std::string entry_id;
    if (input.mode == "restore") {
      step = restore(*conn, *owner, input, log_id);
      want = {false, "restored", false};
      // The fallback is never used for a read: without an id, restore has already failed, and the
      // step check below returns.
      entry_id = input.recycle_entry_id.value_or("");
    } else if (input.mode == "softDelete") {
      step = soft_delete(*conn, *owner, input, log_id);
      want = {true, "not_started", true};
      // Read only after success, when soft_delete has shown that the record is present and its id
      // is a string. Without the check, a missing record would be dereferenced.
      if (step) entry_id = input.recycle_entry_record->at("id").get<std::string>();
    } else {
      // The mode is tested inside the transaction, but nothing has been written yet, so the
      // rollback has nothing to undo.
      return reject("OUTPUT_LIFECYCLE_MODE_UNSUPPORTED");
    }
    if (!step) return reject(step.error());

    // Has to come before the commit, so that a mismatch still undoes the owner, the log and the
    // entry together.
    auto owner_deleted_at = read_back(*conn, *owner, input.owner_id, log_id, entry_id, want);
    if (!owner_deleted_at) return reject(owner_deleted_at.error());
    if (auto r = tx->commit(); !r) return reject("OUTPUT_LIFECYCLE_TRANSACTION_COMMIT_FAILED: " + r.error().message);

    nlohmann::ordered_json result;
    result["committed"] = true;
    // Null after a restore; after a softDelete, the deletion time as read from the owner's row.
    result["ownerDeletedAt"] =
        *owner_deleted_at ? nlohmann::ordered_json(**owner_deleted_at) : nlohmann::ordered_json();
    result["operationLogId"] = log_id;
    result["recycleEntryId"] = entry_id;
    // Taken from want and not from the row, because read_back has already shown that the two
    // agree.
    result["recycleRestoreStatus"] = std::string(want.restore_status);
    result["recycleCanRestore"] = want.can_restore;
    // Reached only when read_back has matched and the commit has succeeded; every other way out is
    // a rejection.
    result["durableReadbackConfirmed"] = true;
    return result;
  });
}

}  // namespace db::records

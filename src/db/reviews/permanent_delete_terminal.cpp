/*
 * Records a permanent delete in the operation log and later proves that the database matches the
 * finished action. The insert needs the action at stage planning_committed with no terminal
 * result, while the terminal check needs it completed, so the caller has to advance the action
 * between the two. Both go through the same log reader, which rebuilds the expected row from the
 * action record and compares it with the stored one. Nothing here deletes bindings or changes file
 * references or the recycle entry; those are only read and compared.
 */
#include "db/reviews/permanent_delete_terminal.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/reviews/permanent_delete_recycle_entry.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

constexpr std::string_view refresh_keys =
    R"(["review.changed","reviewContext.changed","operationLog.changed","recycleBin.changed"])";
// Must stay equal to the summary literal inside insert_log_sql. If only one of them changes, the
// readback right after the insert ends in an identity conflict.
constexpr std::string_view log_summary = "Review metadata permanently deleted; physical files preserved.";

// ?7 fills both created_at and updated_at, so a new row carries the terminal time in both. The
// literals for operation type, module, status, summary, recoverability and effect type are
// compared again in identical().
constexpr std::string_view insert_log_sql =
    "INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,related_entities,"
    "impact_summary,confirmation,warnings,errors,skipped,is_recoverable,recycle_entry_id,actor_id,actor_label,"
    "refresh_keys,schema_version,created_at,updated_at,deleted_at,lifecycle_action_id,effect_type) "
    "VALUES(?1,'permanently_delete','user','review','success','high',?2,"
    "'Review metadata permanently deleted; physical files preserved.','[]',?3,?4,'[]','[]','[]',0,?5,'user',"
    "'Vorlix user',?6,1,?7,?7,NULL,?8,'review_permanent_delete_operation_log')";

// Searches by action and effect type and not by row id, and selects deleted_at instead of
// filtering on it. A row with the wrong id or a deletion mark is therefore found and reported as a
// conflict, not mistaken for a missing row.
constexpr std::string_view read_log_sql =
    "SELECT id,operation_type,module,status,target,summary,impact_summary,confirmation,recycle_entry_id,"
    "is_recoverable,lifecycle_action_id,effect_type,deleted_at FROM operation_logs WHERE lifecycle_action_id=?1 "
    "AND effect_type='review_permanent_delete_operation_log'";

// The two compact JSON objects of the log row, members in the order given.
std::string target_text(const ReviewPermanentDeleteActionRecord& a) {
  // Built by hand because the stored text is later compared byte for byte: another member order or
  // an added space would make existing rows conflict. Review r1 gives
  // {"entityId":"r1","entityType":"review","title":"[permanently deleted Review]"}.
  std::string out = "{\"entityId\":";
  core::append_json_string(a.review_id, out);
  out += R"(,"entityType":"review","title":"[permanently deleted Review]"})";
  return out;
}

std::string confirmation_text(const ReviewPermanentDeleteActionRecord& a) {
  std::string out = "{\"confirmedAt\":";
  core::append_json_string(a.confirmed_at, out);
  out += ",\"impactDigest\":";
  core::append_json_string(a.impact_digest, out);
  // The version is written as a bare number, so version 2 appears as "impactPlanVersion":2 while
  // the other members are strings.
  out += ",\"impactPlanVersion\":" + std::to_string(a.impact_plan_version) + ",\"lifecycleActionId\":";
  core::append_json_string(a.lifecycle_action_id, out);
  out += '}';
  return out;
}

struct LogRow {
  std::string id, operation_type, module, status, target, summary;
  std::optional<std::string> impact_summary, confirmation, recycle_entry_id;
  std::int64_t is_recoverable = 0;
  std::optional<std::string> lifecycle_action_id, effect_type, deleted_at;
};

// Compares the columns that identify the row and carry the plan. The timestamps and refresh keys
// are not part of it, so a repeat with a different terminal_at still matches. A NULL in one of the
// optional columns compares unequal to the expected text and so counts as a difference.
bool identical(const LogRow& r, const ReviewPermanentDeleteActionRecord& a) {
  return r.id == a.operation_log_effect_id && r.operation_type == "permanently_delete" && r.module == "review" &&
         r.status == "success" && r.target == target_text(a) && r.summary == log_summary &&
         r.impact_summary == a.impact_plan_json && r.confirmation == confirmation_text(a) &&
         r.recycle_entry_id == a.exact_recycle_entry_id && r.is_recoverable == 0 &&
         r.lifecycle_action_id == a.lifecycle_action_id && r.effect_type == "review_permanent_delete_operation_log" &&
         !r.deleted_at;
}

// COUNT(*) of one statement with ?1 bound; a failure is `code` + ": " + the database message.
std::expected<std::int64_t, std::string> count(Connection& conn, std::string_view sql, std::string_view id,
                                               std::string_view code) {
  auto n = conn.query_int(sql, {Value(std::string(id))});
  if (!n) return std::unexpected(std::string(code) + ": " + n.error().message);
  return *n;
}

// Checks that one planned file reference still exists as a row and is marked deleted by this very
// action. This differs from bindings, whose rows must be gone.
std::expected<void, std::string> check_file_ref(Connection& conn, const ReviewPermanentDeleteActionRecord& a,
                                                const StoredPermanentDeleteTarget& t) {
  static const std::string conflict = "review_permanent_delete_file_ref_terminal_readback_conflict";
  // The pinned revision is stored as text. If it is malformed, the parser's own code is returned,
  // which keeps a bad plan apart from a row that does not match.
  auto expected = parse_permanent_delete_target_revision(t.expected_revision);
  if (!expected) return std::unexpected(expected.error());
  std::int64_t revision = 0;
  std::string owner_type, owner_id, channel, status, permanently_deleted_at;
  std::optional<std::string> action_id;
  auto found = read_first_row_into(conn,
                                   "SELECT revision,owner_type,owner_id,manuscript_channel,permanent_delete_status,"
                                   "permanent_delete_lifecycle_action_id,permanently_deleted_at FROM file_refs "
                                   "WHERE id=?1",
                                   {Value(t.target_id)}, revision, owner_type, owner_id, channel, status, action_id,
                                   permanently_deleted_at);
  if (!found) return std::unexpected("file_ref_terminal_readback_failed: " + found.error());
  if (!*found) return std::unexpected(conflict);
  // The row must have moved exactly one revision past the plan: a target pinned at "4" has to be
  // at 5 now. Testing against INT64_MAX first keeps the addition from overflowing. The deletion
  // time must equal the action's terminal time, which ties the row to this finalization.
  bool ok = *expected < INT64_MAX && revision == *expected + 1 && owner_type == "review" && owner_id == a.review_id &&
            t.manuscript_channel && *t.manuscript_channel == channel && status == "permanently_deleted" &&
            action_id == a.lifecycle_action_id && permanently_deleted_at == a.terminal_at;
  if (!ok) return std::unexpected(conflict);
  return {};
}

std::expected<void, std::string> terminal_check_recycle_entry(Connection& conn, const ReviewPermanentDeleteActionRecord& a) {
  static const std::string conflict = "review_permanent_delete_recycle_terminal_readback_conflict";
  auto entry = read_recycle_entry_state(conn, a.exact_recycle_entry_id);
  if (!entry) return std::unexpected("recycle_terminal_readback_failed: " + entry.error());
  if (!*entry) return std::unexpected(conflict);
  const auto& e = **entry;
  // The counterpart of restorable_entry_of after the change: the same entry and creator, but no
  // longer restorable, closed by this action and one revision further, so 3 becomes 4. Presence of
  // terminal_at is tested separately because two empty optionals would compare equal.
  bool ok = e.entity_type == "review" && e.entity_id == a.review_id &&
            e.created_by_lifecycle_action_id == a.source_delete_action_id && e.can_restore == 0 &&
            e.restore_status == "permanently_deleted" && e.terminal_lifecycle_action_id == a.lifecycle_action_id &&
            e.terminal_at && e.terminal_at == a.terminal_at && a.expected_recycle_entry_revision < INT64_MAX &&
            e.revision == a.expected_recycle_entry_revision + 1;
  if (!ok) return std::unexpected(conflict);
  return {};
}

}  // namespace

nlohmann::ordered_json PermanentDeleteFinalizationResult::to_json() const {
  return {{"action", action.to_json()},
          {"deletedBindingIds", deleted_binding_ids},
          {"terminalFileRefIds", terminal_file_ref_ids},
          {"operationLogId", operation_log_id},
          {"recycleEntryId", recycle_entry_id},
          {"priorSuccess", prior_success}};
}

std::expected<std::int64_t, std::string> parse_permanent_delete_target_revision(std::string_view text) {
  static const std::string invalid = "review_permanent_delete_target_revision_invalid";
  std::string_view digits = text;
  bool negative = false;
  // The sign is removed by hand because from_chars does not accept a leading plus.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Requiring a digit here rejects "", "+" and also "+-5", whose remaining "-5" from_chars would
  // otherwise accept.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::unexpected(invalid);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Text left after the digits, as in "12a", fails the end test, and a value above the signed
  // 64-bit maximum fails through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::unexpected(invalid);
  // A minus sign is accepted only before zero.
  if (negative && value != 0) return std::unexpected(invalid);
  return value;
}

std::expected<std::optional<std::string>, std::string> read_permanent_delete_operation_log(
    Connection& conn, const ReviewPermanentDeleteActionRecord& action) {
  static const std::string failed = "review_permanent_delete_operation_log_readback_failed: ";
  LogRow r;
  auto found = read_first_row_into(conn, read_log_sql, {Value(action.lifecycle_action_id)}, r.id, r.operation_type,
                                   r.module, r.status, r.target, r.summary, r.impact_summary, r.confirmation,
                                   r.recycle_entry_id, r.is_recoverable, r.lifecycle_action_id, r.effect_type,
                                   r.deleted_at);
  if (!found) return std::unexpected(failed + found.error());
  if (!*found) return std::optional<std::string>();
  // A differing row is an error and not an absence; otherwise the insert path would try to add a
  // second row for the same action.
  if (!identical(r, action)) return std::unexpected(std::string("review_permanent_delete_operation_log_identity_conflict"));
  return std::optional(std::move(r.id));
}

// Rereads the action on the given connection, so the stage test and the logged values come from
// the stored row and not from the caller. The answer is the row's id, whether it was found or has
// just been written.
std::expected<std::string, std::string> insert_review_permanent_delete_operation_log(Connection& conn,
                                                                                     std::string_view lifecycle_action_id,
                                                                                     std::string_view terminal_at) {
  auto action = read_review_permanent_delete_action(conn, lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::unexpected(std::string("review_lifecycle_action_not_found"));
  const auto& a = **action;
  // The log may be written only after the planning stage is committed and before the action has a
  // result. Once the action is completed, a repeated call fails here and does not reach the lookup
  // of the existing row.
  if (a.current_stage != "planning_committed" || a.terminal_result)
    return std::unexpected(std::string("review_permanent_delete_finalization_stage_invalid"));
  auto existing = read_permanent_delete_operation_log(conn, a);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  // The values follow ?1 to ?8 in order. The row id is the effect id fixed when the action was
  // prepared, so a retry aims at the same id.
  auto inserted = conn.execute(insert_log_sql, {Value(a.operation_log_effect_id), Value(target_text(a)),
                                                Value(a.impact_plan_json), Value(confirmation_text(a)),
                                                Value(a.exact_recycle_entry_id), Value(std::string(refresh_keys)),
                                                Value(std::string(terminal_at)), Value(a.lifecycle_action_id)});
  if (!inserted)
    return std::unexpected("review_permanent_delete_operation_log_insert_failed: " + inserted.error().message);
  // Reading the row back runs the full comparison on what the database actually stored, so a
  // successful insert alone is not enough to succeed.
  auto stored = read_permanent_delete_operation_log(conn, a);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string("review_permanent_delete_operation_log_readback_missing"));
  return std::move(**stored);
}

// Checks bindings, file references, the log row and the recycle entry in turn, and stops at the
// first mismatch with that check's code. Targets of other kinds are passed over. The result is
// returned only when all checks hold, so callers never see a partly filled one.
std::expected<PermanentDeleteFinalizationResult, std::string> read_permanent_delete_terminal_state(
    Connection& conn, const ReviewPermanentDeleteActionRecord& a, const std::vector<StoredPermanentDeleteTarget>& targets,
    bool prior_success) {
  // The later checks compare rows with the action's terminal time, so it must be present. A
  // completed action must also carry no leftover error.
  if (a.current_stage != "completed" || a.terminal_result != "completed" || !a.terminal_at || a.last_error_code ||
      a.last_error_retryable)
    return std::unexpected(std::string("review_permanent_delete_completed_action_invalid"));
  PermanentDeleteFinalizationResult result;
  for (const auto& t : targets) {
    if (t.target_kind != "binding") continue;
    auto n = count(conn, "SELECT COUNT(*) FROM manuscript_bindings WHERE id=?1", t.target_id,
                   "binding_terminal_readback_failed");
    if (!n) return std::unexpected(n.error());
    if (*n != 0) return std::unexpected(std::string("review_permanent_delete_binding_terminal_readback_conflict"));
    result.deleted_binding_ids.push_back(t.target_id);
  }
  // The loop above covers only planned ids. This count by owner finds a binding that was attached
  // to the review outside the plan.
  auto bindings = count(conn, "SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type='review' AND owner_id=?1",
                        a.review_id, "binding_owner_readback_failed");
  if (!bindings) return std::unexpected(bindings.error());
  if (*bindings != 0) return std::unexpected(std::string("review_permanent_delete_unplanned_binding_conflict"));
  for (const auto& t : targets) {
    if (t.target_kind != "file_ref") continue;
    if (auto checked = check_file_ref(conn, a, t); !checked) return std::unexpected(checked.error());
    result.terminal_file_ref_ids.push_back(t.target_id);
  }
  auto file_refs = count(conn, "SELECT COUNT(*) FROM file_refs WHERE owner_type='review' AND owner_id=?1",
                         a.review_id, "file_ref_owner_readback_failed");
  if (!file_refs) return std::unexpected(file_refs.error());
  // check_file_ref has already tied each listed row to this review, so equal numbers mean there
  // are no others. With two planned references and three owned rows, the third is unplanned and
  // the check fails. Listing one id twice would also upset the count.
  if (*file_refs != static_cast<std::int64_t>(result.terminal_file_ref_ids.size()))
    return std::unexpected(std::string("review_permanent_delete_unplanned_file_ref_conflict"));
  auto log = read_permanent_delete_operation_log(conn, a);
  if (!log) return std::unexpected(log.error());
  if (!*log) return std::unexpected(std::string("review_permanent_delete_operation_log_readback_missing"));
  if (auto checked = terminal_check_recycle_entry(conn, a); !checked) return std::unexpected(checked.error());
  result.action = a;
  result.operation_log_id = std::move(**log);
  result.recycle_entry_id = a.exact_recycle_entry_id;
  // The flag comes from the caller and is only passed on; it relaxes none of the checks above.
  result.prior_success = prior_success;
  return result;
}

}  // namespace db::reviews

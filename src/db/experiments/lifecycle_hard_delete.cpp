/*
 * Permanently removes the metadata of an experiment or run in exchange for a preflight token. The
 * token supplies the owner and the digest that was agreed to; a fresh census inside the
 * transaction must still match that digest and show nothing blocking. Relations, owner row and
 * operation log entry are then written as one unit, so a failure before the commit leaves the
 * database as it was. After the commit the same connection counts what remains, and success is
 * reported only if those counts agree.
 */
#include "db/experiments/lifecycle_hard_delete.h"

#include <sqlite3.h>

#include <vector>

#include "db/experiments/lifecycle_census.h"

namespace db::experiments {
namespace {

// Returned bare when a count is wrong, and followed by ": " and the database message when a count
// could not be read.
constexpr std::string_view verify_failed = "LIFECYCLE_POST_COMMIT_VERIFY_FAILED";

// One delete of the removal, in foreign-key order: referencing rows first, the owner row last.
struct DeleteStep {
  std::string_view sql;
  bool type_and_id;  // ?1 owner type, ?2 owner id; else ?1 owner id
};

// Settled save-as rows go with the experiment, the two terminal stages included (they would
// otherwise keep it for ever); their custody, receipts, audit events and finalizations cascade.
const std::vector<DeleteStep>& experiment_steps() {
  // Built on the first call and reused. The statements are views of string literals, so the list
  // holds no text of its own.
  static const std::vector<DeleteStep> steps{
      {"DELETE FROM experiment_representative_runs WHERE experiment_id=?1", false},
      {"DELETE FROM experiment_manuscript_switch_recoveries WHERE experiment_id=?1 AND phase IN "
       "('resolved','cancelled_safe')",
       false},
      {"DELETE FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2", true},
      {"DELETE FROM file_refs WHERE owner_type=?1 AND owner_id=?2", true},
      {"DELETE FROM manuscript_save_as_operations WHERE owner_type='experiment' AND owner_id=?1 AND channel='primary' "
       "AND stage IN ('completed','pre_d1_closed','finalization_compensated','d2_reconciled_terminal')",
       false},
  };
  return steps;
}

// Representative rows are matched by run_id here, so those of other runs in the same experiment
// stay. The switch recovery and save-as statements are keyed by experiment and have no counterpart
// for a run.
const std::vector<DeleteStep>& run_steps() {
  static const std::vector<DeleteStep> steps{
      {"DELETE FROM experiment_representative_runs WHERE run_id=?1", false},
      {"DELETE FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2", true},
      {"DELETE FROM file_refs WHERE owner_type=?1 AND owner_id=?2", true},
  };
  return steps;
}

// The number of values must match the placeholders in the statement, so `type_and_id` has to be
// kept in step with the SQL when a step is added or edited.
std::vector<Value> params_of(const DeleteStep& step, const LifecyclePreflightTokenRecord& owner) {
  if (step.type_and_id) return {owner.owner_type, owner.owner_id};
  return {owner.owner_id};
}

// Everything from BEGIN IMMEDIATE to COMMIT; the transaction rolls back on every early return.
std::expected<LifecycleMutationResult, std::string> delete_in_transaction(Connection& conn,
                                                                          const LifecyclePreflightTokenRecord& owner,
                                                                          const HardMetadataDeleteInput& input) {
  auto tx = begin_lifecycle_transaction(conn);
  if (!tx) return std::unexpected(tx.error());
  // The census is taken again inside the transaction. BEGIN IMMEDIATE already holds SQLite's write
  // lock, so no other connection can change the rows between this check and the deletes.
  auto report = build_lifecycle_preflight_report(conn, owner.owner_type, owner.owner_id);
  if (!report) return std::unexpected(report.error());
  if (auto code = lifecycle_blocking_code(*report)) return std::unexpected(std::string(*code));
  // Compares with the digest carried by the token. A relation added or removed since the token was
  // issued changes the digest and ends the deletion before any row is touched.
  if (report->state_digest != owner.state_digest) return std::unexpected(std::string("LIFECYCLE_OWNER_CHANGED"));

  const bool experiment = owner.owner_type == owner_experiment;
  // Row counts of these steps are not looked at: an owner without bindings or file references
  // simply matches nothing, and only a database error stops the loop.
  for (const DeleteStep& step : experiment ? experiment_steps() : run_steps()) {
    if (auto r = conn.execute(step.sql, params_of(step, owner)); !r) {
      return std::unexpected(lifecycle_transaction_failed(r.error().message));
    }
  }
  auto table = lifecycle_owner_table(owner.owner_type);
  if (!table) return std::unexpected(table.error());
  // The table name is joined into the SQL because a name can't be a bound parameter; it comes from
  // lifecycle_owner_table and not from the caller's text. The deleted_at condition keeps a live
  // owner from being removed.
  auto removed = conn.execute("DELETE FROM " + std::string(*table) + " WHERE id=?1 AND deleted_at IS NOT NULL",
                              {owner.owner_id});
  if (!removed) return std::unexpected(lifecycle_transaction_failed(removed.error().message));
  // Zero rows means that the owner is missing or not soft-deleted. Returning here also rolls back
  // the relation deletes already made above.
  if (*removed != 1) return std::unexpected(std::string("LIFECYCLE_OWNER_CHANGED"));

  // The owner comes from the token record, while the time and operation id come from the
  // confirming call.
  const LifecycleMutationInput log_owner{owner.owner_type, owner.owner_id, input.occurred_at, input.operation_id};
  // The counts are those of the census taken before the deletes; counting at this point would find
  // the rows gone.
  const LifecycleOperationLogDetail detail{"deleted",
                                           "hardDeleted",
                                           report->representative_relation_count,
                                           report->binding_count,
                                           report->file_ref_count,
                                           input.preflight_token};
  // The log row is written before the commit, so a removal can't be kept without its log entry,
  // nor an entry without its removal.
  auto log_id = write_lifecycle_operation_log(conn, log_owner, "hard_delete", detail);
  if (!log_id) return std::unexpected(log_id.error());
  if (auto r = tx->commit(); !r) return std::unexpected(lifecycle_transaction_failed(r.error().message));
  return LifecycleMutationResult{owner.owner_type, owner.owner_id, true, std::move(*log_id)};
}

// After the commit: the owner and its relations are gone and exactly one success log row exists.
// A failure here withholds the success report; the committed removal stays.
std::expected<void, std::string> verify_removed(Connection& conn, const LifecycleMutationResult& done) {
  auto table = lifecycle_owner_table(done.owner_type);
  if (!table) return std::unexpected(table.error());
  const bool experiment = done.owner_type == owner_experiment;
  const Value id = done.owner_id;
  const Value type = done.owner_type;
  // The log query must stay last, because the loop below tells it apart by position. A new query
  // for rows that should be gone belongs before it.
  const std::pair<std::string, std::vector<Value>> counts[] = {
      {"SELECT COUNT(*) FROM " + std::string(*table) + " WHERE id=?1", {id}},
      {experiment ? "SELECT COUNT(*) FROM experiment_representative_runs WHERE experiment_id=?1"
                  : "SELECT COUNT(*) FROM experiment_representative_runs WHERE run_id=?1",
       {id}},
      {"SELECT COUNT(*) FROM manuscript_bindings WHERE owner_type=?1 AND owner_id=?2", {type, id}},
      {"SELECT COUNT(*) FROM file_refs WHERE owner_type=?1 AND owner_id=?2", {type, id}},
      {"SELECT COUNT(*) FROM operation_logs WHERE id=?1 AND status='success'", {*done.operation_log_id}},
  };
  bool as_expected = true;
  for (std::size_t i = 0; i < std::size(counts); ++i) {
    auto n = conn.query_int(counts[i].first, counts[i].second);
    if (!n) return std::unexpected(std::string(verify_failed) + ": " + n.error().message);
    // The last query must count 1 and the others 0: results 0, 0, 0, 0, 1 pass, while 0, 0, 2, 0,
    // 1 fail. The loop goes on after a mismatch, so a later query error is returned in its place,
    // with the database message.
    as_expected = as_expected && *n == (i + 1 == std::size(counts) ? 1 : 0);
  }
  if (!as_expected) return std::unexpected(std::string(verify_failed));
  return {};
}

}  // namespace

std::expected<LifecycleMutationResult, std::string> confirm_hard_metadata_delete(const shell::Shell& shell,
                                                                                 LifecycleTokenStore& store,
                                                                                 const HardMetadataDeleteInput& input) {
  auto now = store.lifecycle_now_unix_ms();
  if (!now) return std::unexpected(now.error());
  // The token is consumed before the database is opened, so a later failure, such as a changed
  // digest, comes after the one-time token has been spent.
  auto owner = store.consume_lifecycle_preflight_token(input.preflight_token, *now);
  if (!owner) return std::unexpected(owner.error());
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  // The transaction object lives inside this call, so it is already committed or rolled back when
  // control returns, and the verification below reads the stored state.
  auto done = delete_in_transaction(*conn, *owner, input);
  if (!done) return std::unexpected(done.error());
  if (auto verified = verify_removed(*conn, *done); !verified) return std::unexpected(verified.error());
  return done;
}

}  // namespace db::experiments

/*
 * Marks an experiment or run row as deleted, or active again, in one immediate transaction
 * together with the log row that records it. apply_lifecycle_mutation picks the table, reads the
 * current state, runs a guarded UPDATE, reads the row back, writes the log and commits. A failure
 * on the way leaves the transaction uncommitted, so owner row and log row stand or fall together.
 * The transaction opener and the log writer are also exported for other lifecycle mutations; the
 * writer needs a transaction that is already open. One occurred_at value stamps both rows.
 */
#include "db/experiments/lifecycle_mutation.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/experiments/lifecycle_census.h"

namespace db::experiments {
namespace {

// Both JSON texts are compact with ascending keys: nlohmann::json keeps its members sorted.
std::string target_json(const LifecycleMutationInput& owner) {
  return core::dump_json(nlohmann::json{{"entityId", owner.owner_id}, {"entityType", owner.owner_type}});
}

// Describes a mutation that went through, so the blocking code is fixed to null and the status to
// success. A soft delete gives active as the previous state, deleted as the new one and three
// cleanup counts of 0. A missing preflight id becomes JSON null, so the set of keys stays the
// same.
std::string feedback_json(const LifecycleMutationInput& owner, const LifecycleOperationLogDetail& d) {
  nlohmann::json lifecycle{
      {"bindingCleanupCount", d.binding_cleanup_count},
      {"blockingDependencyCode", nullptr},
      {"correlationId", owner.operation_id},
      {"fileRefCleanupCount", d.file_ref_cleanup_count},
      {"newLifecycleState", d.new_lifecycle_state},
      {"ownerId", owner.owner_id},
      {"ownerType", owner.owner_type},
      {"physicalFileActionCount", 0},
      {"preflightCorrelationId", d.preflight_correlation_id ? nlohmann::json(*d.preflight_correlation_id) : nullptr},
      {"previousLifecycleState", d.previous_lifecycle_state},
      {"representativeCleanupCount", d.representative_cleanup_count},
  };
  return core::dump_json(nlohmann::json{{"lifecycle", std::move(lifecycle)}, {"status", "success"}});
}

// The placeholders follow the value list in write_lifecycle_operation_log: id, operation type,
// target, summary, feedback, time. ?6 fills created_at and updated_at alike. A change here must
// keep both places in step.
constexpr std::string_view insert_log_sql =
    "INSERT INTO operation_logs (id,operation_type,source,module,status,risk_level,target,summary,related_entities,"
    "feedback,warnings,errors,skipped,is_recoverable,actor_id,actor_label,refresh_keys,schema_version,created_at,"
    "updated_at,deleted_at) VALUES (?1,?2,'user','experiment','success','high',?3,?4,'[]',?5,'[]','[]','[]',0,"
    "'local-user','Local user','[\"experiment.changed\",\"experimentRun.changed\",\"fileRef.changed\","
    "\"operationLog.changed\"]',1,?6,?6,NULL)";

struct OwnerState {
  bool deleted = false;
};

// SQLite cannot bind a table name, so it is spliced into the text; the caller passes the one
// lifecycle_owner_table returned, and the id is bound.
std::expected<OwnerState, std::string> read_owner_state(Connection& conn, std::string_view table, const std::string& id) {
  auto st = conn.prepare("SELECT deleted_at FROM " + std::string(table) + " WHERE id=?1");
  if (!st) return std::unexpected(lifecycle_transaction_failed(st.error().message));
  if (auto b = st->bind(1, id); !b) return std::unexpected(lifecycle_transaction_failed(b.error().message));
  auto row = st->step();
  if (!row) return std::unexpected(lifecycle_transaction_failed(row.error().message));
  if (!*row) return std::unexpected(std::string("LIFECYCLE_OWNER_NOT_FOUND"));
  return OwnerState{!st->column_is_null(0)};
}

// The row as the UPDATE should have left it, checked before the commit.
std::expected<void, std::string> read_back(Connection& conn, std::string_view table, const LifecycleMutationInput& input,
                                           bool deleting) {
  auto st = conn.prepare("SELECT deleted_at,updated_at FROM " + std::string(table) + " WHERE id=?1");
  if (!st) return std::unexpected(lifecycle_transaction_failed(st.error().message));
  if (auto b = st->bind(1, input.owner_id); !b) return std::unexpected(lifecycle_transaction_failed(b.error().message));
  auto row = st->step();
  if (!row) return std::unexpected(lifecycle_transaction_failed(row.error().message));
  // A missing row stops the test before a column is read. With occurred_at T1, a delete must show
  // T1 in both columns; a restore must show NULL in deleted_at and T1 in updated_at.
  const bool as_written = *row && st->column_opt_text(1) == input.occurred_at &&
                          st->column_opt_text(0) == (deleting ? std::optional(input.occurred_at) : std::nullopt);
  if (!as_written) return std::unexpected(std::string("LIFECYCLE_OWNER_CHANGED"));
  return {};
}

}  // namespace

std::expected<Transaction, std::string> begin_lifecycle_transaction(Connection& conn) {
  // The time-out comes before the BEGIN because BEGIN IMMEDIATE takes the write lock, which is
  // where another writer makes this connection wait.
  if (int rc = sqlite3_busy_timeout(conn.handle(), 5000); rc != SQLITE_OK) {
    return std::unexpected(lifecycle_transaction_failed(sqlite3_errstr(rc)));
  }
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(lifecycle_transaction_failed(tx.error().message));
  return std::move(*tx);
}

std::expected<std::string, std::string> write_lifecycle_operation_log(Connection& conn,
                                                                      const LifecycleMutationInput& owner,
                                                                      std::string_view operation_type,
                                                                      const LifecycleOperationLogDetail& detail) {
  std::string id = "operation-log-" + owner.operation_id;
  // The summary already says committed although the commit is still to come; that holds because a
  // rollback takes this row away too.
  auto r = conn.execute(insert_log_sql, {id, std::string(operation_type), target_json(owner),
                                         owner.owner_type + " metadata lifecycle committed.",
                                         feedback_json(owner, detail), owner.occurred_at});
  if (!r) return std::unexpected(lifecycle_transaction_failed(r.error().message));
  return id;
}

std::expected<LifecycleMutationResult, std::string> apply_lifecycle_mutation(Connection& conn,
                                                                             const LifecycleMutationInput& input,
                                                                             LifecycleMutationMode mode) {
  auto table = lifecycle_owner_table(input.owner_type);
  if (!table) return std::unexpected(table.error());
  const bool deleting = mode == LifecycleMutationMode::soft_delete;

  auto tx = begin_lifecycle_transaction(conn);
  if (!tx) return std::unexpected(tx.error());
  auto owner = read_owner_state(conn, *table, input.owner_id);
  if (!owner) return std::unexpected(owner.error());
  // Repeating a soft delete keeps the first deletion time. The rollback is run explicitly so that
  // its failure reaches the caller instead of an unchanged answer.
  if (deleting && owner->deleted) {
    if (auto r = conn.execute_batch("ROLLBACK;"); !r) return std::unexpected(lifecycle_transaction_failed(r.error().message));
    return LifecycleMutationResult{input.owner_type, input.owner_id, false, std::nullopt};
  }
  if (!deleting && !owner->deleted) return std::unexpected(std::string("LIFECYCLE_OWNER_NOT_DELETED"));

  // The WHERE clause repeats the state test, so the UPDATE touches the row only in the state just
  // read; a count other than 1 becomes LIFECYCLE_OWNER_CHANGED.
  const std::string update =
      deleting ? "UPDATE " + std::string(*table) + " SET deleted_at=?1,updated_at=?1 WHERE id=?2 AND deleted_at IS NULL"
               : "UPDATE " + std::string(*table) +
                     " SET deleted_at=NULL,updated_at=?1 WHERE id=?2 AND deleted_at IS NOT NULL";
  auto changed = conn.execute(update, {input.occurred_at, input.owner_id});
  if (!changed) return std::unexpected(lifecycle_transaction_failed(changed.error().message));
  if (*changed != 1) return std::unexpected(std::string("LIFECYCLE_OWNER_CHANGED"));
  if (auto stored = read_back(conn, *table, input, deleting); !stored) return std::unexpected(stored.error());

  // The three zeros are cleanup counts: this path updates the owner row and removes no references.
  // It uses no preflight token, hence no correlation id.
  const LifecycleOperationLogDetail detail{deleting ? "active" : "deleted", deleting ? "deleted" : "active", 0, 0, 0,
                                           std::nullopt};
  // Written before the commit, so a failed insert, such as one with a reused operation id, undoes
  // the owner change as well.
  auto log_id = write_lifecycle_operation_log(conn, input, deleting ? "delete" : "restore", detail);
  if (!log_id) return std::unexpected(log_id.error());
  if (auto r = tx->commit(); !r) return std::unexpected(lifecycle_transaction_failed(r.error().message));
  return LifecycleMutationResult{input.owner_type, input.owner_id, true, std::move(*log_id)};
}

nlohmann::ordered_json lifecycle_mutation_json(const LifecycleMutationResult& r) {
  nlohmann::ordered_json out;
  out["status"] = "success";
  out["ownerType"] = r.owner_type;
  out["ownerId"] = r.owner_id;
  out["changed"] = r.changed;
  out["operationLogId"] = r.operation_log_id ? nlohmann::ordered_json(*r.operation_log_id) : nlohmann::ordered_json(nullptr);
  out["physicalFileActionCount"] = 0;
  return out;
}

}  // namespace db::experiments

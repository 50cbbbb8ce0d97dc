/*
 * Frames a stage write in one immediate transaction. begin_stage_write opens it and hands it over
 * with the action as read; a guarded UPDATE such as move_stage follows; finish_stage_write then
 * accepts exactly one changed row, reads the action back and commits. Every error return comes
 * without a successful COMMIT.
 */
#include "db/reviews/stage_write.h"

namespace db::reviews {

std::expected<StageWriteStart, ReviewLifecycleError> begin_stage_write(
    Connection& conn, std::string_view lifecycle_action_id, std::string_view begin_failed,
    std::optional<std::string_view> permanent_refusal) {
  // Taking SQLite's write lock before the read keeps other connections from changing the action
  // between this read and the UPDATE that relies on it.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(storage_failure_with_context(begin_failed, tx.error().message));
  auto action = read_existing_action(conn, lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (permanent_refusal && action->operation_type == permanent_delete_type)
    return std::unexpected(
        lifecycle_conflict("review_lifecycle_operation_requires_dedicated_authority", *permanent_refusal));
  return StageWriteStart{std::move(*tx), std::move(*action)};
}

std::expected<std::int64_t, DbError> move_stage(Connection& conn, std::string_view to_stage,
                                                std::string_view lifecycle_action_id, std::int64_t expected_revision,
                                                std::string_view expected_stage) {
  // `to_stage` is spliced into the SQL between quotes, so it must be a stage name without a quote
  // character; the other values are bound. At revision 3 a matching call stores 4, and repeating
  // it with 3 changes 0 rows.
  const std::string sql = "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='" +
                          std::string(to_stage) +
                          "',last_error_code=NULL,last_error_retryable=0,updated_at=?1 WHERE lifecycle_action_id=?2 "
                          "AND revision=?3 AND current_stage=?4 AND terminal_result IS NULL";
  return conn.execute(sql, {lifecycle_now(), std::string(lifecycle_action_id), expected_revision,
                            std::string(expected_stage)});
}

ActionResult read_back_and_commit(Connection& conn, Transaction& tx, std::string_view lifecycle_action_id,
                                  std::string_view missing_message) {
  // The read runs inside the transaction, so it sees the UPDATE not yet committed and answers the
  // record that COMMIT makes durable.
  auto stored = read_review_lifecycle_action(conn, lifecycle_action_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(storage_failure(missing_message));
  if (auto c = tx.commit(); !c) return std::unexpected(storage_failure_from_database_error(c.error().message));
  return std::move(**stored);
}

ActionResult finish_stage_write(Connection& conn, Transaction& tx, const std::expected<std::int64_t, DbError>& changed,
                                std::string_view lifecycle_action_id, const StageWriteTexts& texts) {
  if (!changed) return std::unexpected(storage_failure_with_context(texts.update_failed, changed.error().message));
  // Zero rows means that the id, revision, stage or pending state no longer matched.
  if (*changed != 1) return std::unexpected(stage_conflict(texts.cas_lost));
  return read_back_and_commit(conn, tx, lifecycle_action_id, texts.readback_missing);
}

ActionResult commit_unchanged(Transaction& tx, ReviewLifecycleActionRecord record) {
  if (auto c = tx.commit(); !c) return std::unexpected(storage_failure_from_database_error(c.error().message));
  return record;
}

}  // namespace db::reviews

/*
 * Answers the runtime's read-only questions about unfinished work: which audit entries await
 * delivery, which claims have been abandoned, and which attempts a start-up scan must look at. The
 * scan first passes the schema gate, then combines three sources for each attempt: the stored row,
 * a mark from the claim query, and a summary of its step progress. The claim query decides by
 * owner token first and by elapsed time only for the caller's own claims. Row sets are collected
 * in full before the loops that issue further queries for each row.
 */
#include "db/provisioning/runtime_queries.h"

#include <map>

#include "db/provisioning/repository.h"
#include "db/provisioning/row_steps.h"
#include "db/provisioning/schema_gate.h"
#include "db/provisioning/terminal.h"

namespace db::provisioning {
namespace {

// Yields 1 when at least ?4 milliseconds separate ?1 (now) from the later of ?2 (last progress)
// and ?3 (last heartbeat). A heartbeat containing 'T' is date-time text and is compared with ?2 as
// text, which follows time order only if both share one layout; otherwise it is read as Unix
// milliseconds, 2440587.5 being the Julian day of the epoch. With now 12:10, progress 12:00 and
// heartbeat 12:06, the gap is 240000 ms, below 300000, so the result is 0. COALESCE turns a NULL
// from an unreadable time into 0, meaning not stale.
constexpr std::string_view stale_threshold_sql =
    "SELECT COALESCE(\n"
    "               CASE\n"
    "                 WHEN instr(?3, 'T') > 0 THEN\n"
    "                   (julianday(?1) - julianday(\n"
    "                     CASE WHEN ?2 > ?3 THEN ?2 ELSE ?3 END\n"
    "                   )) * 86400000.0 >= ?4\n"
    "                 ELSE\n"
    "                   ((julianday(?1) - 2440587.5) * 86400000.0) -\n"
    "                     CASE\n"
    "                       WHEN ((julianday(?2) - 2440587.5) * 86400000.0)\n"
    "                              > CAST(?3 AS INTEGER)\n"
    "                         THEN ((julianday(?2) - 2440587.5) * 86400000.0)\n"
    "                       ELSE CAST(?3 AS INTEGER)\n"
    "                     END >= ?4\n"
    "               END,\n"
    "               0\n"
    "             )";

// Takes the attempt by value and moves its strings out, so a caller that passes an rvalue must
// copy beforehand whatever it still needs. The audit status, error code, children and claim mark
// stay empty for the caller to fill in.
ProvisioningAttemptSnapshot snapshot_of(ProvisioningOperationAttempt a, bool startup) {
  ProvisioningAttemptSnapshot s;
  s.operation_id = std::move(a.operation_id);
  s.scope_kind = std::move(a.scope_kind);
  s.owner_type = std::move(a.owner_type);
  s.owner_id = std::move(a.owner_id);
  s.phase = std::move(a.phase);
  s.operation_status = std::move(a.operation_status);
  s.updated_at = std::move(a.updated_at);
  s.manuscript_channel = std::move(a.manuscript_channel);
  s.result_classification = std::move(a.result_classification);
  s.next_action = std::move(a.next_action);
  s.startup = startup;
  return s;
}

// Phase and status are derived from the summary status alone. Any value other than the two
// terminal ones falls back to preflight and active, so a new terminal status needs its own case
// here or it will look like running work.
LiteratureChildSummary child_summary(const LiteratureChildProjection& p) {
  std::string phase = "preflight", status = "active";
  if (p.child_summary_status == "terminal-completed") phase = "completed", status = "terminal-completed";
  if (p.child_summary_status == "terminal-unresolved") phase = "failed", status = "terminal-failed";
  return {p.manuscript_channel, p.current_operation_id, p.updated_at, phase, status, p.result_classification,
          p.revision};
}

}  // namespace

std::expected<std::vector<ProvisioningAuditOutboxEntry>, ProvisioningOperationError>
query_provisioning_audit_candidates(Connection& conn, std::int64_t limit) {
  // Returns before the database is touched, so a zero limit succeeds even when the table could not
  // be read.
  if (limit == 0) return std::vector<ProvisioningAuditOutboxEntry>();
  // The column order has to match what read_outbox_row expects. SQLite treats a negative LIMIT as
  // no limit, which is how the audit listing asks for every candidate.
  auto stmt = conn.prepare(
      "SELECT operation_id, delivery_status, revision, delivery_attempt_count,\n"
      "                    operation_log_id, error_code, created_at, updated_at, delivered_at\n"
      "             FROM manuscript_provisioning_audit_outbox\n"
      "             WHERE delivery_status IN ('pending','failed')\n"
      "             ORDER BY updated_at, operation_id LIMIT ?1");
  if (!stmt) return std::unexpected(provisioning_database_error("prepare audit candidates"));
  if (!stmt->bind(1, limit)) return std::unexpected(provisioning_database_error("query audit candidates"));
  const auto failed = provisioning_database_error("collect audit candidates");
  return all_rows(*stmt, read_outbox_row, failed, failed);
}

std::expected<std::uint64_t, ProvisioningOperationError> count_provisioning_audit_candidates(Connection& conn) {
  // The status filter repeats the one in query_provisioning_audit_candidates; change both
  // together, or the count will no longer agree with the list.
  auto count = conn.query_int(
      "SELECT COUNT(*) FROM manuscript_provisioning_audit_outbox\n             WHERE delivery_status IN ('pending','failed')");
  if (!count) return std::unexpected(provisioning_database_error("count audit candidates"));
  // Clamping comes before the cast because a negative value would turn into a huge unsigned one;
  // -1 becomes 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

std::expected<std::vector<ProvisioningAttemptSnapshot>, std::string> list_provisioning_audit_candidates(Connection& conn) {
  auto rows = query_provisioning_audit_candidates(conn, -1);
  if (!rows) return std::unexpected(std::string(startup_scan_failed));
  std::vector<ProvisioningAttemptSnapshot> out;
  for (const auto& row : *rows) {
    auto attempt = read_provisioning_attempt(conn, row.operation_id);
    // One unreadable or missing attempt drops only its own entry. The listing as a whole fails
    // only when the outbox query fails.
    if (!attempt || !*attempt) continue;
    auto snapshot = snapshot_of(std::move(**attempt), false);
    snapshot.audit_delivery_status = row.delivery_status;
    out.push_back(std::move(snapshot));
  }
  return out;
}

std::expected<std::vector<ProvisioningStaleClaimCandidate>, ProvisioningOperationError> list_provisioning_stale_claims(
    Connection& conn, std::string_view token, std::string_view now) {
  auto stmt = conn.prepare(
      "SELECT claim_id, scope_kind, owner_type, owner_id,\n manuscript_channel, operation_id, claim_owner_token, "
      "claim_revision, claimed_at,\n last_heartbeat_at, last_progress_at, stale_observed_at, stale_observed_by_token\n "
      "FROM manuscript_provisioning_active_claims WHERE operation_id IN (\n"
      "               SELECT operation_id FROM manuscript_provisioning_operation_attempts\n"
      "               WHERE operation_status='active'\n             ) ORDER BY claimed_at, claim_id");
  if (!stmt) return std::unexpected(provisioning_database_error("prepare claim candidates"));
  const auto failed = provisioning_database_error("collect claim candidates");
  auto claims = all_rows(*stmt, read_claim_row, failed, failed);
  if (!claims) return std::unexpected(claims.error());
  std::vector<ProvisioningStaleClaimCandidate> out;
  for (auto& claim : *claims) {
    // A claim held under another token counts as a crash without any time check, however recent
    // its heartbeat. Only claims under the caller's own token go through the threshold.
    std::string classification = "crash";
    if (claim.claim_owner_token == token) {
      // The arguments follow the parameter numbers of the SQL: now, progress, heartbeat,
      // threshold. Progress comes before heartbeat, the reverse of their order in the claim
      // record.
      auto stale = conn.query_int(stale_threshold_sql, {std::string(now), claim.last_progress_at,
                                                        claim.last_heartbeat_at, stale_threshold_ms});
      if (!stale) return std::unexpected(provisioning_database_error("evaluate stale threshold"));
      if (*stale == 0) continue;
      classification = "stale";
    }
    auto attempt = read_provisioning_attempt(conn, claim.operation_id);
    if (!attempt) return std::unexpected(attempt.error());
    // The claims and this attempt are read by separate statements, so the attempt may be gone by
    // now; such a claim is skipped, not reported as an error.
    if (!*attempt) continue;
    out.push_back({classification, std::move(claim), std::move(**attempt)});
  }
  return out;
}

std::expected<std::vector<LiteratureChildProjection>, ProvisioningOperationError> list_literature_child_projections(
    Connection& conn, std::string_view aggregate_operation_id) {
  auto stmt = conn.prepare(std::string(child_projection_select_list) +
                           " WHERE aggregate_operation_id=?1 ORDER BY manuscript_channel");
  if (!stmt) return std::unexpected(provisioning_database_error("prepare Literature projection query"));
  if (!stmt->bind(1, std::string(aggregate_operation_id)))
    return std::unexpected(provisioning_database_error("query Literature projections"));
  const auto decode_failure = provisioning_database_error("decode Literature projections");
  return all_rows(*stmt, read_child_projection_row, decode_failure, decode_failure);
}

std::expected<std::vector<ProvisioningAttemptSnapshot>, std::string> list_provisioning_startup_scan_attempts(
    Connection& conn, std::string_view token, std::string_view now) {
  // A single prepared error serves every exit, and its text is also handed to all_rows, so the
  // label of the query that failed is not passed on.
  const auto failed = std::unexpected(std::string(startup_scan_failed));
  auto version = read_schema_user_version(conn);
  // Nothing is read from the attempts until the version and the table layout are confirmed. An
  // unreadable schema and an invalid one end the scan in the same way.
  if (version.read_failed || version.version != 59 ||
      check_provisioning_schema_capability(conn) != ProvisioningSchemaCapability::valid)
    return failed;
  // The listed statuses are active plus the terminal ones that may still need action;
  // 'terminal-completed' is not among them, so finished attempts are not returned.
  auto stmt = conn.prepare(std::string(attempt_select_list) +
                           " WHERE operation_status IN (\n          'active', 'terminal-failed', 'terminal-partial', "
                           "'terminal-blocked',\n          'terminal-recovery-required', 'terminal-lifecycle-required'\n"
                           "        ) ORDER BY started_at, operation_id");
  if (!stmt) return failed;
  auto attempts = all_rows(*stmt, read_attempt_row, failed.error(), failed.error());
  if (!attempts) return failed;
  auto candidates = list_provisioning_stale_claims(conn, token, now);
  if (!candidates) return failed;
  // Keyed by operation id so each attempt can look up its mark. If an operation had several
  // claims, the last in claimed_at, claim_id order would win.
  std::map<std::string, ClaimCandidateMark> issues;
  for (const auto& c : *candidates)
    issues[c.attempt.operation_id] =
        c.classification == "crash" ? ClaimCandidateMark::crash : ClaimCandidateMark::stale;
  std::vector<ProvisioningAttemptSnapshot> out;
  for (auto& attempt : *attempts) {
    // The id and both flags are taken now because snapshot_of is about to move the strings out of
    // the attempt.
    std::string id = attempt.operation_id;
    bool aggregate = attempt.scope_kind == "literature-aggregate";
    bool active = attempt.operation_status == "active";
    auto snapshot = snapshot_of(std::move(attempt), true);
    if (auto issue = issues.find(id); issue != issues.end()) snapshot.claim_candidate = issue->second;
    if (aggregate) {
      auto children = list_literature_child_projections(conn, id);
      if (!children) return failed;
      for (const auto& child : *children) snapshot.literature_children.push_back(child_summary(child));
    }
    auto progress = summarize_attempt_step_progress(conn, id);
    if (!progress) return failed;
    // A structural problem is tested first and outranks recovery: it overwrites the stored
    // classification and next action with blocked and stop, whatever the attempt's status.
    if (progress->structure_issue) {
      snapshot.result_classification = "blocked";
      snapshot.next_action = "stop";
      snapshot.safe_error_code = progress->structure_issue;
    } else if (active && progress->furthest_open_boundary != "intended") {
      // Reached only by an active attempt whose furthest open boundary is past "intended".
      // Terminal attempts keep the classification and next action stored in their row.
      snapshot.result_classification = "provisioning-recovery-required";
      snapshot.next_action = "recover";
      snapshot.safe_error_code = "durable-progress-recovery-required";
    }
    out.push_back(std::move(snapshot));
  }
  return out;
}

}  // namespace db::provisioning

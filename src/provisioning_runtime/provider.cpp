/*
 * Gives the provisioning runtime its database access. Each call takes a connection from the
 * thread's cache, runs one query or delivery of the db layer on it and turns database errors into
 * runtime codes. Reads go through open_read_only, which holds the connection in query-only mode
 * until its wrapper is destroyed, while deliveries use the plain read-write connection. Connection
 * failures and query failures are kept apart, so a caller can tell from the code which step
 * failed.
 */
#include <system_error>

#include "db/provisioning/audit_delivery.h"
#include "provisioning_runtime/dependencies.h"

namespace provisioning_runtime {
namespace dbp = db::provisioning;

namespace {
AuditOutboxCandidate candidate_of(const dbp::ProvisioningAuditOutboxEntry& row) {
  return {row.operation_id, row.delivery_status, row.operation_log_id, row.error_code, row.revision};
}

// Only a delivery conflict sets the second field to true; every other database error becomes
// audit_batch_failed with false.
DependencyFailure failure_of(const dbp::ProvisioningOperationError& error) {
  if (error.code == dbp::outbox_delivery_conflict) return {Code::audit_retry_failed, true};
  return {Code::audit_batch_failed, false};
}

constexpr DependencyFailure no_connection{Code::database_provider_failed, false};
}  // namespace

// The error_code overload keeps the file test from throwing. A missing file, a directory and an
// unreadable path all give the same code, and no connection is opened yet.
std::expected<std::shared_ptr<DatabaseProvider>, Code> DatabaseProvider::create(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::unexpected(Code::database_provider_failed);
  return std::shared_ptr<DatabaseProvider>(new DatabaseProvider(path));
}

namespace {
// A fresh connection for the thread's cache: the existing file, read-write, foreign keys on; the
// text is empty (every failure is code 31).
std::expected<db::Connection, std::string> open_existing_read_write(const std::filesystem::path& path) {
  auto conn = db::open_existing_database_file(path, /*read_only=*/false);
  if (!conn) return std::unexpected(std::string());
  return std::move(*conn);
}
}  // namespace

std::expected<db::Connection, Code> DatabaseProvider::open_connection() const {
  // SQLite takes the path as a C string, which would end at an embedded NUL and name a different
  // file, so such a path is refused first.
  if (path_.native().find('\0') != std::string::npos) return std::unexpected(Code::database_provider_failed);
  auto conn = db::open_database_file_cached(path_, open_existing_read_write);
  if (!conn) return std::unexpected(Code::database_provider_failed);
  return std::move(*conn);
}

ReadOnlyConnection::~ReadOnlyConnection() {
  // The cached connection can be handed out again on this thread, and a later delivery would be
  // refused if query_only stayed on. A wrapper that no longer holds an open connection has nothing
  // to reset.
  if (conn_.is_open()) (void)conn_.execute_batch("PRAGMA query_only=0;");
}

std::expected<ReadOnlyConnection, Code> DatabaseProvider::open_read_only() const {
  auto conn = open_connection();
  if (!conn) return std::unexpected(conn.error());
  if (!conn->execute_batch("PRAGMA query_only=1;")) return std::unexpected(Code::database_provider_failed);
  return ReadOnlyConnection(std::move(*conn));
}

DepResult<std::vector<AuditOutboxCandidate>> DatabaseProvider::query_audit_candidates(std::int64_t limit) {
  auto conn = open_read_only();
  if (!conn) return std::unexpected(no_connection);
  auto rows = dbp::query_provisioning_audit_candidates(**conn, limit);
  if (!rows) return std::unexpected(failure_of(rows.error()));
  std::vector<AuditOutboxCandidate> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(candidate_of(row));
  return out;
}

DepResult<std::uint64_t> DatabaseProvider::count_audit_candidates() {
  auto conn = open_read_only();
  if (!conn) return std::unexpected(no_connection);
  auto count = dbp::count_provisioning_audit_candidates(**conn);
  if (!count) return std::unexpected(failure_of(count.error()));
  return *count;
}

DepResult<std::optional<AuditOutboxCandidate>> DatabaseProvider::read_audit_candidate(std::string_view operation_id) {
  auto conn = open_read_only();
  if (!conn) return std::unexpected(no_connection);
  auto row = dbp::read_provisioning_audit_outbox(**conn, operation_id);
  if (!row) return std::unexpected(failure_of(row.error()));
  // A missing row is a success holding an empty optional; only a failed read takes the error side.
  if (!*row) return std::optional<AuditOutboxCandidate>();
  return std::optional(candidate_of(**row));
}

DepResult<void> DatabaseProvider::deliver(const AuditOutboxCandidate& candidate, std::string_view now,
                                          std::string_view expected) {
  auto conn = open_connection();
  if (!conn) return std::unexpected(no_connection);
  // The action carries the status and revision the candidate had when it was read, while
  // `expected` names the status this route is for. Pending and failed deliveries share this body
  // and differ only in that text.
  dbp::ProvisioningAuditDeliveryAction action{candidate.operation_id, candidate.delivery_status, candidate.revision,
                                              std::string(now)};
  auto done = dbp::deliver_provisioning_audit_outbox(*conn, action, expected);
  if (!done) return std::unexpected(failure_of(done.error()));
  return {};
}

DepResult<void> DatabaseProvider::deliver_pending_audit(const AuditOutboxCandidate& candidate, std::string_view now) {
  return deliver(candidate, now, "pending");
}
DepResult<void> DatabaseProvider::deliver_failed_audit(const AuditOutboxCandidate& candidate, std::string_view now) {
  return deliver(candidate, now, "failed");
}

std::expected<std::vector<AttemptSnapshot>, Code> DatabaseProvider::list_startup_scan_attempts(
    std::string_view process_id, std::string_view now) {
  auto conn = open_read_only();
  if (!conn) return std::unexpected(conn.error());
  auto rows = dbp::list_provisioning_startup_scan_attempts(**conn, process_id, now);
  // A failed query reports startup_scan_failed, whereas a failed open keeps the provider's own
  // code from open_connection.
  if (!rows) return std::unexpected(Code::startup_scan_failed);
  return std::move(*rows);
}

// Takes no limit and returns whole attempt snapshots, unlike query_audit_candidates, so callers
// can append the rows to those of list_startup_scan_attempts and summarise both together.
std::expected<std::vector<AttemptSnapshot>, Code> DatabaseProvider::list_audit_candidates() {
  auto conn = open_read_only();
  if (!conn) return std::unexpected(conn.error());
  auto rows = dbp::list_provisioning_audit_candidates(**conn);
  if (!rows) return std::unexpected(Code::startup_scan_failed);
  return std::move(*rows);
}

}  // namespace provisioning_runtime

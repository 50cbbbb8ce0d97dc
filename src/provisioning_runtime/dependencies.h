// The runtime's only way to the database: a provider that opens connections to the existing file
// (never creating it) and the seven operations the scanner and the audit scheduler need.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/provisioning/runtime_queries.h"
#include "provisioning_runtime/codes.h"

namespace provisioning_runtime {

using AttemptSnapshot = db::provisioning::ProvisioningAttemptSnapshot;

struct AuditOutboxCandidate {
  std::string operation_id, delivery_status;
  std::optional<std::string> operation_log_id, error_code;
  std::int64_t revision = 0;
};

struct DependencyFailure {
  Code code = Code::audit_batch_failed;
  bool conflict = false;
};

template <class T>
using DepResult = std::expected<T, DependencyFailure>;

class Dependencies {
 public:
  virtual ~Dependencies() = default;
  virtual DepResult<std::vector<AuditOutboxCandidate>> query_audit_candidates(std::int64_t limit) = 0;
  virtual DepResult<std::uint64_t> count_audit_candidates() = 0;
  virtual DepResult<std::optional<AuditOutboxCandidate>> read_audit_candidate(std::string_view operation_id) = 0;
  virtual DepResult<void> deliver_pending_audit(const AuditOutboxCandidate& candidate, std::string_view now) = 0;
  virtual DepResult<void> deliver_failed_audit(const AuditOutboxCandidate& candidate, std::string_view now) = 0;
  virtual std::expected<std::vector<AttemptSnapshot>, Code> list_startup_scan_attempts(std::string_view process_id,
                                                                                      std::string_view now) = 0;
  virtual std::expected<std::vector<AttemptSnapshot>, Code> list_audit_candidates() = 0;
};

// A connection lent for reading only: the engine refuses writes on it (PRAGMA query_only) until
// it is dropped, when the pragma is lifted so the thread's cache can lend it to a writer again.
class ReadOnlyConnection {
 public:
  explicit ReadOnlyConnection(db::Connection conn) : conn_(std::move(conn)) {}
  ~ReadOnlyConnection();
  ReadOnlyConnection(ReadOnlyConnection&&) noexcept = default;
  ReadOnlyConnection& operator=(ReadOnlyConnection&&) = delete;
  db::Connection& operator*() { return conn_; }
  db::Connection* operator->() { return &conn_; }

 private:
  db::Connection conn_;
};

// Holds only the database path; any thread may open through it.
class DatabaseProvider : public Dependencies {
 public:
  // Code database_provider_failed unless the path (symbolic links followed) is a regular file.
  static std::expected<std::shared_ptr<DatabaseProvider>, Code> create(const std::filesystem::path& path);

  // The existing file (never created) read-write with foreign keys on, an idle connection of this
  // thread to the same file reused when still good (db::open_database_file_cached): the runtime's
  // reads and deliveries come many to a scan, and a command's connection the same way, so none pays
  // for a fresh open and schema load. Any failure is database_provider_failed.
  std::expected<db::Connection, Code> open_connection() const;
  // The same connection for the runtime's reads (the schema probe, the listings and counts): it
  // refuses writes while it is held.
  std::expected<ReadOnlyConnection, Code> open_read_only() const;
  const std::filesystem::path& path() const { return path_; }

  DepResult<std::vector<AuditOutboxCandidate>> query_audit_candidates(std::int64_t limit) override;
  DepResult<std::uint64_t> count_audit_candidates() override;
  DepResult<std::optional<AuditOutboxCandidate>> read_audit_candidate(std::string_view operation_id) override;
  DepResult<void> deliver_pending_audit(const AuditOutboxCandidate& candidate, std::string_view now) override;
  DepResult<void> deliver_failed_audit(const AuditOutboxCandidate& candidate, std::string_view now) override;
  std::expected<std::vector<AttemptSnapshot>, Code> list_startup_scan_attempts(std::string_view process_id,
                                                                              std::string_view now) override;
  std::expected<std::vector<AttemptSnapshot>, Code> list_audit_candidates() override;

 private:
  explicit DatabaseProvider(std::filesystem::path path) : path_(std::move(path)) {}
  DepResult<void> deliver(const AuditOutboxCandidate& candidate, std::string_view now, std::string_view expected);
  std::filesystem::path path_;
};

}  // namespace provisioning_runtime

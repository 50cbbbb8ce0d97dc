/*
 * Delivers audit outbox entries in batches or one at a time on explicit retry, and reports each
 * outcome as a value. A batch claims a flag under the mutex, counts and queries candidates, passes
 * pending and failed rows to deliver_audit_item, and tallies the results; retry uses the same
 * delivery step for one failed row. The mutex guards just the stopped and batch flags and is
 * released before any dependency call, so stop and batch_started need not wait for a delivery. A
 * lock found broken ends the process.
 */
#include "provisioning_runtime/audit_scheduler.h"

#include <cstdio>
#include <cstdlib>

namespace provisioning_runtime {
namespace {
constexpr std::string_view audit_lock = "audit scheduler lock";

std::string_view final_text(AuditFinalStatus s) {
  switch (s) {
    case AuditFinalStatus::delivered: return "delivered";
    case AuditFinalStatus::already_delivered: return "already-delivered";
    case AuditFinalStatus::conflicted: return "conflicted";
    case AuditFinalStatus::failed: return "failed";
  }
  // Reached only for a value outside the enumerators; it reads as a failure rather than a success.
  return "failed";
}

// Turns a dependency error into an item result: its conflict flag picks conflicted over failed,
// its code is passed on, and an explicit retry is requested.
AuditRetryResult by_failure(std::string operation_id, std::string selected, const DependencyFailure& f) {
  return {std::move(operation_id), std::move(selected),
          f.conflict ? AuditFinalStatus::conflicted : AuditFinalStatus::failed, f.code, false, true};
}

// Used when no item was processed; the counts stay at their defaults and the code tells why.
AuditDeliverySummary empty_summary(Code code, std::uint64_t remaining = 0) {
  AuditDeliverySummary s;
  s.remaining = remaining;
  s.safe_error_code = code;
  return s;
}
}  // namespace

[[noreturn]] void fatal_broken_lock(std::string_view name) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "provisioning runtime internal failure: %.*s is poisoned\n", static_cast<int>(name.size()),
               name.data());
  // abort does not promise to flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// Call this right after taking the lock and before reading the flags it guards.
void check_not_broken(const core::BreakableMutex::Guard& guard, std::string_view name) {
  if (guard.broken()) fatal_broken_lock(name);
}

nlohmann::ordered_json to_json(const AuditRetryResult& item) {
  // ordered_json keeps insertion order, so the order written here is the order of keys in the
  // output.
  return {{"operationId", item.operation_id},
          {"selectedStatus", item.selected_status},
          {"finalStatus", final_text(item.final_status)},
          {"safeErrorCode", code_json(item.safe_error_code)},
          {"operationLogProduced", item.operation_log_produced},
          {"explicitRetryRequired", item.explicit_retry_required}};
}

nlohmann::ordered_json to_json(const AuditDeliverySummary& s) {
  auto items = nlohmann::ordered_json::array();
  for (const auto& item : s.items) items.push_back(to_json(item));
  return {{"selected", s.selected},   {"delivered", s.delivered}, {"alreadyDelivered", s.already_delivered},
          {"conflicted", s.conflicted}, {"failed", s.failed},       {"remaining", s.remaining},
          {"items", std::move(items)},  {"safeErrorCode", code_json(s.safe_error_code)}};
}

void count_item(AuditDeliverySummary& s, AuditFinalStatus status) {
  switch (status) {
    case AuditFinalStatus::delivered: ++s.delivered; break;
    case AuditFinalStatus::already_delivered: ++s.already_delivered; break;
    case AuditFinalStatus::conflicted: ++s.conflicted; break;
    case AuditFinalStatus::failed: ++s.failed; break;
  }
}

AuditRetryResult deliver_audit_item(Dependencies& deps, const AuditOutboxCandidate& candidate, std::string_view now) {
  const std::string& selected = candidate.delivery_status;
  // Any status but "pending" takes the failed path, so callers must pass pending or failed rows
  // alone.
  auto done = candidate.delivery_status == "pending" ? deps.deliver_pending_audit(candidate, now)
                                                     : deps.deliver_failed_audit(candidate, now);
  if (!done) return by_failure(candidate.operation_id, selected, done.error());
  // A successful call does not settle the outcome. The row is read again and its stored status
  // decides, so a row still "pending" after delivery ends up conflicted.
  auto row = deps.read_audit_candidate(candidate.operation_id);
  if (!row) return by_failure(candidate.operation_id, selected, row.error());
  // The row has vanished since it was selected, so there is no stored outcome to report.
  if (!*row) return {candidate.operation_id, selected, AuditFinalStatus::conflicted, Code::audit_batch_failed, false, true};
  bool produced = (*row)->operation_log_id.has_value();
  const auto& status = (*row)->delivery_status;
  if (status == "delivered") return {candidate.operation_id, selected, AuditFinalStatus::delivered, std::nullopt, produced, false};
  if (status == "failed") return {candidate.operation_id, selected, AuditFinalStatus::failed, Code::audit_batch_failed, produced, true};
  return {candidate.operation_id, selected, AuditFinalStatus::conflicted, Code::audit_batch_failed, produced, true};
}

AuditDeliverySummary AuditScheduler::deliver_batch(Dependencies& deps, std::string_view now) {
  {
    // Both flags are tested and the batch claimed under one lock, so two callers cannot both
    // start. A second caller gets audit_batch_failed at once instead of waiting.
    auto guard = mu_.lock();
  check_not_broken(guard, audit_lock);
    if (stopped_) return empty_summary(Code::shutting_down);
    if (batch_started_) return empty_summary(Code::audit_batch_failed);
    batch_started_ = true;
  }
  // Releases the claim on every way out, early returns and exceptions included. It is created
  // after the block above, so a refused call cannot clear another batch's flag, and the mutex is
  // free when the destructor locks it.
  struct ClearOnExit {
    AuditScheduler& s;
    ~ClearOnExit() {
      auto guard = s.mu_.lock();
  check_not_broken(guard, audit_lock);
      s.batch_started_ = false;
    }
  } clear{*this};

  auto count = deps.count_audit_candidates();
  if (!count) return empty_summary(count.error().code);
  auto rows = deps.query_audit_candidates(audit_batch_size);
  // The count already succeeded, so it is reported as remaining with nothing selected.
  if (!rows) return empty_summary(rows.error().code, *count);
  AuditDeliverySummary summary;
  summary.selected = rows->size();
  // Count and query are separate calls, so more rows may arrive than were counted. With 10 counted
  // and 4 selected, 6 remain; with 1 counted and 3 selected the result is 0 instead of an unsigned
  // wrap. Failed items are not added back.
  summary.remaining = *count > summary.selected ? *count - summary.selected : 0;
  for (const auto& row : *rows) {
    AuditRetryResult item;
    if (row.delivery_status == "pending" || row.delivery_status == "failed") {
      item = deliver_audit_item(deps, row, now);
    } else if (row.delivery_status == "delivered") {
      item = {row.operation_id, row.delivery_status, AuditFinalStatus::already_delivered, std::nullopt,
              row.operation_log_id.has_value(), false};
    } else {
      item = {row.operation_id, row.delivery_status, AuditFinalStatus::conflicted, Code::audit_batch_failed, false, true};
    }
    count_item(summary, item.final_status);
    summary.items.push_back(std::move(item));
  }
  // One bad item marks the whole batch, yet the loop still handles the rows after it.
  if (summary.conflicted > 0 || summary.failed > 0) summary.safe_error_code = Code::audit_batch_failed;
  return summary;
}

AuditRetryResult AuditScheduler::retry(Dependencies& deps, std::string_view operation_id, std::string_view now) {
  std::string id(operation_id);
  {
    auto guard = mu_.lock();
  check_not_broken(guard, audit_lock);
    // Checked once: a retry that has passed this point goes on even if stop is called.
    if (stopped_) return {id, "failed", AuditFinalStatus::failed, Code::shutting_down, false, true};
  }
  auto row = deps.read_audit_candidate(operation_id);
  if (!row) return by_failure(id, "failed", row.error());
  if (!*row) return {id, "failed", AuditFinalStatus::conflicted, Code::audit_retry_failed, false, true};
  const auto& found = **row;
  // Only a stored "failed" row is delivered again. A "pending" row falls through to conflicted
  // with audit_retry_failed, leaving it to the batch.
  if (found.delivery_status == "failed") return deliver_audit_item(deps, found, now);
  if (found.delivery_status == "delivered")
    return {id, "delivered", AuditFinalStatus::already_delivered, std::nullopt, found.operation_log_id.has_value(), false};
  return {id, "failed", AuditFinalStatus::conflicted, Code::audit_retry_failed, false, true};
}

// Blocks later batches and retries but does not wait for or interrupt one already running.
void AuditScheduler::stop() {
  auto guard = mu_.lock();
  check_not_broken(guard, audit_lock);
  stopped_ = true;
}

// The answer can be out of date as soon as the lock is released.
bool AuditScheduler::batch_started() {
  auto guard = mu_.lock();
  check_not_broken(guard, audit_lock);
  return batch_started_;
}

}  // namespace provisioning_runtime

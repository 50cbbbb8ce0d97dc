/*
 * Issues one-time tokens that tie a preflight to an owner and the digests seen then, and spends
 * them later. Issuing hashes the inputs into a token and keeps a record in memory; consuming marks
 * that record spent and hands back a copy with the digests. One mutex guards the token map, and a
 * broken guard fails both calls. Times are passed in as Unix milliseconds, which
 * lifecycle_now_unix_ms supplies.
 */
#include "db/experiments/lifecycle_token_store.h"

#include <unistd.h>

#include <limits>
#include <vector>

#include "core/fnv.h"
#include "core/saturating.h"

namespace db::experiments {
namespace {

constexpr std::string_view token_purpose = "experiment-run-lifecycle-preflight";
constexpr std::string_view store_poisoned = "LIFECYCLE_TRANSACTION_FAILED: token store poisoned";

}  // namespace

std::expected<std::uint64_t, std::string> lifecycle_unix_ms_of(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  if (since < decltype(since)::zero()) {
    const auto before = duration_cast<milliseconds>(-since).count();
    return std::unexpected("LIFECYCLE_TRANSACTION_FAILED: system clock: time is " + std::to_string(before) +
                           " ms before the Unix epoch");
  }
  // seconds * 1000 + whole milliseconds of the rest, checked so a wider clock cannot wrap.
  const auto secs = duration_cast<seconds>(since);
  const auto sub_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(since - secs).count());
  const auto whole_secs = static_cast<std::uint64_t>(secs.count());
  // Rearranged so the test itself cannot overflow: with sub_ms 615 the largest allowed whole_secs
  // is 18446744073709551, which gives exactly the 64-bit maximum; with 616 it is one less.
  if (whole_secs > (std::numeric_limits<std::uint64_t>::max() - sub_ms) / 1000u) {
    return std::unexpected(std::string("LIFECYCLE_TRANSACTION_FAILED: system clock overflow"));
  }
  return whole_secs * 1000u + sub_ms;
}

LifecycleTokenStore::LifecycleTokenStore(LifecycleWallClock clock) : clock_(std::move(clock)) {
  // Calling an empty std::function would throw, so the system clock takes its place.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::expected<std::uint64_t, std::string> LifecycleTokenStore::lifecycle_now_unix_ms() const {
  return lifecycle_unix_ms_of(clock_());
}

std::expected<LifecyclePreflightTokenIssueResult, std::string> LifecycleTokenStore::issue_lifecycle_preflight_token(
    const LifecycleTokenIssueInput& input, std::string_view census_state_digest, std::uint64_t now_ms) {
  // The sequence number keeps the hashed parts different for two issues with the same input in the
  // same millisecond.
  const std::uint64_t sequence = next_sequence_.fetch_add(1);
  const std::string token = core::fnv1a64_of_parts({std::string(token_purpose), std::to_string(::getpid()),
                                                    std::to_string(now_ms), std::to_string(sequence), input.owner_type,
                                                    input.owner_id, std::string(census_state_digest),
                                                    input.session_digest, input.external_dependency_digest});
  LifecyclePreflightTokenRecord record{input.owner_type,
                                       input.owner_id,
                                       std::string(census_state_digest),
                                       input.session_digest,
                                       input.external_dependency_digest,
                                       core::saturating_add(now_ms, lifecycle_token_validity_ms),
                                       false};
  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(std::string(store_poisoned));
  // Spent and expired records are dropped here, so presenting one later gives
  // LIFECYCLE_PREFLIGHT_CONSUMED even if it had merely expired. A token expiring at 5000 survives
  // a now_ms of 5000, matching the expiry test on consumption.
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second.consumed || entry.second.expires_at_unix_ms < now_ms; });
  const std::uint64_t expires = record.expires_at_unix_ms;
  tokens_.insert_or_assign(token, std::move(record));
  return LifecyclePreflightTokenIssueResult{token, expires};
}

std::expected<LifecyclePreflightTokenRecord, std::string> LifecycleTokenStore::consume_lifecycle_preflight_token(
    std::string_view token, std::uint64_t now_ms) {
  // Held across lookup and marking, so two callers with the same token cannot both succeed.
  auto guard = mu_.lock();
  if (guard.broken()) return std::unexpected(std::string(store_poisoned));
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end() || it->second.consumed) return std::unexpected(std::string("LIFECYCLE_PREFLIGHT_CONSUMED"));
  // Spent before the expiry test: an expired presentation uses the token up as well.
  it->second.consumed = true;
  if (now_ms > it->second.expires_at_unix_ms) return std::unexpected(std::string("LIFECYCLE_PREFLIGHT_EXPIRED"));
  return it->second;
}

std::size_t LifecycleTokenStore::size_for_testing() {
  auto guard = mu_.lock();
  return tokens_.size();
}

void LifecycleTokenStore::run_locked_for_testing(const std::function<void()>& fn) {
  auto guard = mu_.lock();
  // The mutex is held while fn runs, so issue and consume calls on other threads wait until it
  // returns.
  fn();
}

std::shared_ptr<LifecycleTokenStore> new_lifecycle_token_store() { return std::make_shared<LifecycleTokenStore>(); }

}  // namespace db::experiments

// One-time preflight tokens for hard metadata deletes: issued against a census digest, valid for
// five minutes, spent by the first presentation. Process memory only; a restart forgets them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/breakable_mutex.h"

namespace db::experiments {

inline constexpr std::uint64_t lifecycle_token_validity_ms = 300000;

struct LifecycleTokenIssueInput {
  std::string owner_type;
  std::string owner_id;
  std::string expected_state_digest;
  std::string session_digest;
  std::string external_dependency_digest;
};

struct LifecyclePreflightTokenRecord {
  std::string owner_type;
  std::string owner_id;
  std::string state_digest;
  std::string session_digest;
  std::string external_dependency_digest;
  std::uint64_t expires_at_unix_ms = 0;
  bool consumed = false;
};

struct LifecyclePreflightTokenIssueResult {
  std::string preflight_token;
  std::uint64_t expires_at_unix_ms = 0;
};

// The wall clock behind the store, replaceable so tests can stand on any instant, 1969 included.
using LifecycleWallClock = std::function<std::chrono::system_clock::time_point()>;

// Unix milliseconds of `now`. Errors: "LIFECYCLE_TRANSACTION_FAILED: system clock: {why}" before
// 1970, "LIFECYCLE_TRANSACTION_FAILED: system clock overflow" beyond 64 bits.
std::expected<std::uint64_t, std::string> lifecycle_unix_ms_of(std::chrono::system_clock::time_point now);

// Shared by every window; registered once in the shell's state registry. Thread-safe: the lock
// is held only to purge and insert, or to look up, mark and copy; never across I/O.
class LifecycleTokenStore {
 public:
  explicit LifecycleTokenStore(LifecycleWallClock clock = {});

  // The store's clock as Unix milliseconds (see lifecycle_unix_ms_of).
  std::expected<std::uint64_t, std::string> lifecycle_now_unix_ms() const;

  // Records a new token for the owner and the census digest, after purging spent entries and
  // entries that expired before `now_ms`. Error: "LIFECYCLE_TRANSACTION_FAILED: token store
  // poisoned" (nothing recorded; the sequence still advances).
  std::expected<LifecyclePreflightTokenIssueResult, std::string> issue_lifecycle_preflight_token(
      const LifecycleTokenIssueInput& input, std::string_view census_state_digest, std::uint64_t now_ms);

  // Marks the token spent, then refuses it if `now_ms` is past its expiry; returns a copy of its
  // record. Errors: the poisoned text, "LIFECYCLE_PREFLIGHT_CONSUMED" (unknown or spent),
  // "LIFECYCLE_PREFLIGHT_EXPIRED" (now spent as well).
  std::expected<LifecyclePreflightTokenRecord, std::string> consume_lifecycle_preflight_token(std::string_view token,
                                                                                             std::uint64_t now_ms);

  // For tests: entries held, and running `fn` under the store's lock (a throw poisons the store).
  std::size_t size_for_testing();
  void run_locked_for_testing(const std::function<void()>& fn);

 private:
  LifecycleWallClock clock_;
  std::atomic<std::uint64_t> next_sequence_{0};
  core::BreakableMutex mu_;
  std::unordered_map<std::string, LifecyclePreflightTokenRecord> tokens_;  // guarded by mu_
};

std::shared_ptr<LifecycleTokenStore> new_lifecycle_token_store();

}  // namespace db::experiments

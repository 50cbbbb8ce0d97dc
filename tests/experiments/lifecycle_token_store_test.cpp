// The preflight token store on its own: expiry on the boundary, spending before the expiry test,
// purging only on issue, distinct tokens, the poisoned state, and the clock's edges.
#include <unistd.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/fnv.h"
#include "db/experiments/lifecycle_token_store.h"

namespace {

using db::experiments::LifecycleTokenIssueInput;
using db::experiments::LifecycleTokenStore;

// A fixed time in Unix milliseconds. The token tests pass their times to the store explicitly, so
// no result depends on the real clock.
constexpr std::uint64_t store_t0 = 1'800'000'000'000;
// The third text, "digest", does not come back as the record's state_digest. That one is the
// separate second argument of the issue call, and "digest" is also absent from the token
// derivation checked below.
const LifecycleTokenIssueInput input{"experimentRun", "r1", "digest", "sessions", "links"};

// EXPECT is used here because ASSERT can only return from a void function. A failed issue
// therefore records the failure and yields an empty token.
std::string issue(LifecycleTokenStore& store, std::uint64_t now) {
  auto issued = store.issue_lifecycle_preflight_token(input, "0123456789abcdef", now);
  EXPECT_TRUE(issued.has_value());
  return issued ? issued->preflight_token : "";
}

// Folds both outcomes into one string, "ok" or the store's error text, so a test can compare them
// directly.
std::string consume(LifecycleTokenStore& store, const std::string& token, std::uint64_t now) {
  auto r = store.consume_lifecycle_preflight_token(token, now);
  return r ? "ok" : r.error();
}

// The sequence number belongs to the process and not to the store, so the expected "0" needs this
// to be the first issue in the process. Keep this test ahead of the others that issue tokens.
TEST(LifecycleTokenStore, IssueRecordsTheCensusDigestAndAFiveMinuteExpiry) {
  LifecycleTokenStore store;
  auto issued = store.issue_lifecycle_preflight_token(input, "0123456789abcdef", store_t0);
  ASSERT_TRUE(issued.has_value());
  // 300000 ms is 5 * 60 * 1000.
  EXPECT_EQ(issued->expires_at_unix_ms, store_t0 + 300000);
  // The first issue of a process takes sequence 0; every text of the derivation is in it.
  EXPECT_EQ(issued->preflight_token,
            core::fnv1a64_of_parts({"experiment-run-lifecycle-preflight", std::to_string(::getpid()),
                                    std::to_string(store_t0), "0", "experimentRun", "r1", "0123456789abcdef", "sessions",
                                    "links"}));
  auto record = store.consume_lifecycle_preflight_token(issued->preflight_token, store_t0);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state_digest, "0123456789abcdef");
  EXPECT_EQ(record->session_digest, "sessions");
  EXPECT_EQ(record->external_dependency_digest, "links");
  // The returned record already carries the spent mark.
  EXPECT_TRUE(record->consumed);
}

TEST(LifecycleTokenStore, ValidOnItsExpiryAndSpentByALatePresentation) {
  LifecycleTokenStore store;
  const std::string on_time = issue(store, store_t0);
  // Process id, time and input are the same as for the first token, so only the sequence number
  // can make this one differ.
  const std::string late = issue(store, store_t0);
  EXPECT_NE(on_time, late);  // identical inputs in the same millisecond
  // The present time equals the expiry here, so a token expires only once the time is greater than
  // it.
  EXPECT_EQ(consume(store, on_time, store_t0 + 300000), "ok");
  EXPECT_EQ(consume(store, on_time, store_t0 + 300000), "LIFECYCLE_PREFLIGHT_CONSUMED");
  // One millisecond past the expiry is refused, yet this presentation also spends the token.
  EXPECT_EQ(consume(store, late, store_t0 + 300001), "LIFECYCLE_PREFLIGHT_EXPIRED");
  // Presented again at a time when it would still be valid, the token is reported as consumed,
  // which shows that the expired attempt spent it.
  EXPECT_EQ(consume(store, late, store_t0), "LIFECYCLE_PREFLIGHT_CONSUMED");
  // This token was never issued. Unknown and spent tokens get the same answer.
  EXPECT_EQ(consume(store, "0123456789abcdef", store_t0), "LIFECYCLE_PREFLIGHT_CONSUMED");
}

TEST(LifecycleTokenStore, PurgesSpentAndExpiredEntriesOnlyWhenIssuing) {
  LifecycleTokenStore store;
  // The first two entries expire at store_t0 + 300000, the third at store_t0 + 301000.
  const std::string spent = issue(store, store_t0);
  const std::string expired = issue(store, store_t0);
  const std::string valid = issue(store, store_t0 + 1000);
  ASSERT_EQ(consume(store, spent, store_t0), "ok");
  // Spending marks an entry but leaves it in the store.
  EXPECT_EQ(store.size_for_testing(), 3u);
  // An entry whose expiry equals the issue time stays; one below it goes.
  issue(store, store_t0 + 300000);
  // 3 - 1 + 1 = 3. The entry named expired has an expiry equal to the issue time and survives this
  // purge.
  EXPECT_EQ(store.size_for_testing(), 3u);  // spent one gone, new one in
  issue(store, store_t0 + 300001);
  EXPECT_EQ(store.size_for_testing(), 3u);  // expired one gone, new one in
  // A purged token is no longer known, so it reads as consumed even at a time before its expiry.
  EXPECT_EQ(consume(store, expired, store_t0), "LIFECYCLE_PREFLIGHT_CONSUMED");
  EXPECT_EQ(consume(store, valid, store_t0 + 300001), "ok");
}

TEST(LifecycleTokenStore, ExpirySaturatesAtTheLargestValue) {
  LifecycleTokenStore store;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Plain addition would wrap: max - 10 + 300000 comes out as 299989, an expiry far in the past.
  auto issued = store.issue_lifecycle_preflight_token(input, "d", max - 10);
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->expires_at_unix_ms, max);
  EXPECT_EQ(consume(store, issued->preflight_token, max), "ok");
}

TEST(LifecycleTokenStore, AThrowUnderTheLockPoisonsItForGood) {
  LifecycleTokenStore store;
  const std::string token = issue(store, store_t0);
  // The exception reaches the caller unchanged, and the store stays unusable afterwards.
  EXPECT_THROW(store.run_locked_for_testing([] { throw std::runtime_error("injected"); }), std::runtime_error);
  const std::string poisoned = "LIFECYCLE_TRANSACTION_FAILED: token store poisoned";
  EXPECT_EQ(consume(store, token, store_t0), poisoned);
  // Issuing is refused as well, and the consume after it shows that a refusal does not clear the
  // state.
  auto again = store.issue_lifecycle_preflight_token(input, "d", store_t0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), poisoned);
  EXPECT_EQ(consume(store, token, store_t0), poisoned);
}

TEST(LifecycleTokenStore, ConcurrentPresentationsLetExactlyOneThrough) {
  LifecycleTokenStore store;
  for (int round = 0; round < 20; ++round) {
    const std::string token = issue(store, store_t0);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Capturing by reference is sound because the threads are joined before token and passed
      // leave the round's scope.
      threads.emplace_back([&] {
        if (consume(store, token, store_t0) == "ok") ++passed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1);
  }
}

TEST(LifecycleClock, MillisecondsFromTheEpochAndItsEdges) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  // 1999999 us is 1999.999 ms, and the fraction is dropped, not rounded up.
  EXPECT_EQ(db::experiments::lifecycle_unix_ms_of(system_clock::time_point(1999999us)).value(), 1999u);
  EXPECT_EQ(db::experiments::lifecycle_unix_ms_of(system_clock::time_point()).value(), 0u);
  // A time before the epoch has no unsigned value, so it comes back as an error instead of
  // wrapping to a huge number.
  auto before = db::experiments::lifecycle_unix_ms_of(system_clock::time_point(-1ms));
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().starts_with("LIFECYCLE_TRANSACTION_FAILED: system clock: ")) << before.error();

  // The store reads its clock through the port it was given.
  LifecycleTokenStore store([] { return system_clock::time_point(-5ms); });
  EXPECT_FALSE(store.lifecycle_now_unix_ms().has_value());
}

}  // namespace

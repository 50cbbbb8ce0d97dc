// Owner authority leases through the dispatcher, from several windows, and under contention.
#include <random>
#include <thread>

#include "authority_harness.h"

namespace {

using authority_test::Answer;
using nlohmann::json;

// The id and mode go in exactly as given, with no trimming or check, so a test can send an empty
// id, a padded one such as " p2 ", or a mode the bridge must refuse.
json project(const std::string& id, const char* mode) {
  return {{"key", {{"kind", "project"}, {"projectId", id}}}, {"mode", mode}};
}
// An owner is named by type and id together. The same id under another kind is a different key:
// owner "experiment"/"p" can be written while project "p" is being read.
json owner(const std::string& type, const std::string& id, const char* mode) {
  return {{"key", {{"kind", "owner"}, {"ownerType", type}, {"ownerId", id}}}, {"mode", mode}};
}
// The managed root carries no id, so all requests built here name one and the same key and differ
// just in mode.
json root(const char* mode) { return {{"key", {{"kind", "managedRoot"}}}, {"mode", mode}}; }
json scope(const std::string& type, const std::string& id, const std::string& s, const char* mode) {
  return {{"key", {{"kind", "channelScope"}, {"ownerType", type}, {"ownerId", id}, {"scope", s}}}, {"mode", mode}};
}

// Wraps the three lease commands. The window label handed to call decides who holds a lease, so a
// test plays several windows by changing that text. Nothing is stored here: a test keeps its token
// and its request list itself, because validation needs both again.
class LeaseTest : public authority_test::AuthorityHarness {
 protected:
  // The default request id matters to the validation test, which expects "r1" back from leases
  // taken through token_of.
  Answer acquire(const std::string& window, json requests, const std::string& request_id = "r1") {
    return call(window, "owner_authority_try_acquire_many", {{"requestId", request_id}, {"requests", requests}});
  }
  std::string token_of(const std::string& window, json requests) {
    Answer a = acquire(window, std::move(requests));
    // EXPECT rather than ASSERT, because an ASSERT cannot leave a function that returns a value. A
    // refused acquire therefore marks the test as failed and yields an empty token instead of
    // reading a member that the answer may not have.
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.ok ? a.value["token"].get<std::string>() : std::string();
  }
  // The full request list travels with the token, since the registry compares it with what the
  // lease was granted for.
  Answer validate(const std::string& window, const std::string& token, json requests) {
    return call(window, "owner_authority_validate", {{"token", token}, {"requests", requests}});
  }
  Answer release(const std::string& window, const std::string& token) {
    return call(window, "owner_authority_release", {{"token", token}});
  }
};

TEST_F(LeaseTest, RefusesBlankTextsAndEmptyLists) {
  struct Case {
    const char* label;
    std::string request_id;
    json requests;
  };
  // Each row spoils one thing. The NUL row passes the length 3, as the plain char pointer
  // constructor would stop at the NUL and send just "e". U+3000 is a wide space, so blank covers
  // more than ASCII. In the later-text row the first request is good, which shows that one bad
  // entry refuses the whole list.
  const Case cases[] = {
      {"empty list", "r", json::array()},
      {"empty project id", "r", json::array({project("", "read")})},
      {"blank project id", "r", json::array({project(" \t\u3000", "read")})},
      {"NUL inside", "r", json::array({owner("experiment", std::string("e\0x", 3), "write")})},
      {"blank later text", "r", json::array({project("p", "read"), scope("experiment", "e", " ", "read")})},
      {"blank request id", " ", json::array({project("p", "read")})},
      {"empty request id", "", json::array({project("p", "read")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(acquire("main", c.requests, c.request_id).error_text(), "AUTHORITY_LEASE_INVALID_REQUEST");
  }
  // Nothing was taken by the refused calls.
  EXPECT_TRUE(acquire("w2", json::array({project("p", "write")})).ok);
}

TEST_F(LeaseTest, TokenCarriesTheCanonicalRequests) {
  // Sent out of order on purpose. Nine requests go in and eight come out, because " p2 " for
  // reading and "p2" for writing merge into one write.
  json requests = json::array({
      scope("experiment", "e1", "primary", "read"),
      owner("experimentRun", "r1", "read"),
      project(" p2 ", "read"),
      owner("experiment", "e10", "write"),
      project("p1", "read"),
      project("p2", "write"),  // the same key as " p2 " once trimmed: write wins
      owner("experiment", "e1", "read"),
      root("read"),
      json::array({json{{"kind", "project"}, {"projectId", "p"}, {"extra", 1}}, "read"}),  // the pair form
  });
  // The padding checks that the request id is trimmed too; the answer must hold "req-7".
  Answer a = acquire("main", requests, "  req-7 ");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["requestId"], "req-7");
  EXPECT_EQ(a.value["holderKind"], "callerBound");
  EXPECT_EQ(a.value["registryGeneration"], process_id);
  EXPECT_EQ(a.value["token"].get<std::string>().size(), 36u);
  // Canonical order goes by kind first (managed root, project, owner, channel scope) and then by
  // the texts, so "e1" comes before "e10" and "experiment" before "experimentRun". The pair form
  // comes back as an ordinary object, without its extra member.
  json expected = json::array({
      root("read"),
      project("p", "read"),
      project("p1", "read"),
      project("p2", "write"),
      owner("experiment", "e1", "read"),
      owner("experiment", "e10", "write"),
      owner("experimentRun", "r1", "read"),
      scope("experiment", "e1", "primary", "read"),
  });
  // Converting to plain json sorts the members of each request, so this compares content and list
  // order but not member order.
  EXPECT_EQ(json(a.value["requests"]), expected);
  // A sorted object would start with "holderKind", so this holds just when the answer keeps the
  // order in which its members were written.
  EXPECT_EQ(a.value.begin().key(), "token");  // member order as the page reads it
}

TEST_F(LeaseTest, WindowsShareReadsAndCollideOnWrites) {
  json read_p = json::array({project("p", "read")});
  json write_p = json::array({project("p", "write")});
  ASSERT_TRUE(acquire("A", read_p).ok);
  ASSERT_TRUE(acquire("B", read_p).ok);
  // Two readers are already in, so a writer is turned away at once with BUSY; the call does not
  // wait for them.
  EXPECT_EQ(acquire("C", write_p).error_text(), "AUTHORITY_LEASE_BUSY");
  // A window never holds one key twice, not even as two reads; the requestId is not a key.
  EXPECT_EQ(acquire("A", read_p, "r-new").error_text(), "AUTHORITY_LEASE_CONFLICT");
  // Keys of different kinds never collide.
  ASSERT_TRUE(acquire("A", json::array({root("write")})).ok);
  // B still reads project "p" here. Writing owner "experiment"/"p" succeeds all the same, since
  // the kind is part of the key.
  EXPECT_TRUE(acquire("B", json::array({project("q", "write"), owner("experiment", "p", "write")})).ok);
  // A write held by one window refuses even a read from another; the whole call fails.
  ASSERT_TRUE(acquire("D", json::array({owner("review", "v", "write")})).ok);
  // "free" is listed before the key that collides, so a registry that granted keys one by one
  // would have taken it before failing.
  EXPECT_EQ(acquire("C", json::array({project("free", "write"), owner("review", "v", "read")})).error_text(),
            "AUTHORITY_LEASE_BUSY");
  // Succeeds because the refused call above left "free" untouched.
  EXPECT_TRUE(acquire("E", json::array({project("free", "write")})).ok);
  // A repeated requestId with no collision gets a new token.
  Answer first = acquire("F", json::array({project("x", "read")}), "same");
  // The keys must differ from the first call, or window F would collide with itself and get
  // CONFLICT instead of a second lease.
  Answer second = acquire("F", json::array({project("y", "read")}), "same");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.value["token"], second.value["token"]);
}

TEST_F(LeaseTest, ValidationComparesCanonicalListsAndHolders) {
  json held = json::array({project("p", "write"), owner("experiment", "e", "read")});
  std::string token = token_of("main", held);
  struct Case {
    const char* label;
    std::string window;
    std::string token;
    json requests;
    std::string error;  // "" for success
  };
  // Validation wants the whole list, not a subset or a superset. In the reordered row, "p" for
  // reading and writing merges to write and the padded owner texts are trimmed, which gives
  // exactly the held list. Tokens are not trimmed, so a leading space makes one unknown. The last
  // row has two faults and shows that the list is checked before the token.
  const Case cases[] = {
      {"same", "main", token, held, ""},
      {"reordered, duplicated, padded", "main", token,
       json::array({owner(" experiment", "e ", "read"), project("p", "read"), project("p", "write")}), ""},
      {"one left out", "main", token, json::array({project("p", "write")}), "AUTHORITY_LEASE_CONFLICT"},
      {"one added", "main", token, json::array({project("p", "write"), owner("experiment", "e", "read"), root("read")}),
       "AUTHORITY_LEASE_CONFLICT"},
      {"mode changed", "main", token, json::array({project("p", "write"), owner("experiment", "e", "write")}),
       "AUTHORITY_LEASE_CONFLICT"},
      {"other window", "w2", token, held, "AUTHORITY_LEASE_NOT_OWNED"},
      {"unknown token", "main", "0b4cc7a2-0000-4000-8000-000000000000", held, "AUTHORITY_LEASE_STALE"},
      {"padded token", "main", " " + token, held, "AUTHORITY_LEASE_STALE"},
      {"empty token", "main", "", held, "AUTHORITY_LEASE_STALE"},
      {"empty list, unknown token", "main", "nope", json::array(), "AUTHORITY_LEASE_INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Answer a = validate(c.window, c.token, c.requests);
    if (c.error.empty()) {
      // The lease is taken once before the loop, so the rows also show that neither a successful
      // nor a refused validation ends it.
      ASSERT_TRUE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value, (nlohmann::ordered_json{{"valid", true}, {"registryGeneration", process_id}, {"requestId", "r1"}}));
    } else {
      EXPECT_EQ(a.error_text(), c.error);
    }
  }
}

TEST_F(LeaseTest, ReleaseEndsTheLeaseOnceAndOnlyForItsHolder) {
  json held = json::array({project("p", "write")});
  std::string token = token_of("main", held);
  // Ownership is checked before anything changes, so a foreign window cannot end the lease.
  EXPECT_EQ(release("w2", token).error_text(), "AUTHORITY_LEASE_NOT_OWNED");
  EXPECT_TRUE(validate("main", token, held).ok);  // still held after the refused release
  EXPECT_EQ(release("main", " " + token).error_text(), "AUTHORITY_LEASE_STALE");
  EXPECT_EQ(release("main", token).value, (nlohmann::ordered_json{{"released", true}}));
  // A second release by the holder is not an error; it just reports that nothing was released this
  // time.
  EXPECT_EQ(release("main", token).value, (nlohmann::ordered_json{{"released", false}}));
  // The registry still knows the holder of a released token: w2 gets NOT_OWNED both before and
  // after the release, not STALE.
  EXPECT_EQ(release("w2", token).error_text(), "AUTHORITY_LEASE_NOT_OWNED");
  // Unlike release, validation treats an ended lease as an error, even for its former holder.
  EXPECT_EQ(validate("main", token, held).error_text(), "AUTHORITY_LEASE_STALE");
  EXPECT_EQ(validate("w2", token, held).error_text(), "AUTHORITY_LEASE_NOT_OWNED");
  // A token that was never issued is STALE, while one already released answers false, so the two
  // cases stay apart.
  EXPECT_EQ(release("main", "never-issued").error_text(), "AUTHORITY_LEASE_STALE");
  EXPECT_TRUE(acquire("w2", held).ok);
}

TEST_F(LeaseTest, ClosingAWindowFreesExactlyItsKeys) {
  json a_keys = json::array({project("p", "write"), root("write")});
  json b_keys = json::array({owner("experiment", "e", "write")});
  // Window A holds two separate leases, so closing it has to free the keys of both and not just
  // the latest.
  std::string a1 = token_of("A", a_keys);
  std::string a2 = token_of("A", json::array({owner("review", "v", "read")}));
  std::string b = token_of("B", b_keys);

  destroy_window("A");

  // Asks for writes on all three of A's keys, including the one A only read; a single leftover
  // hold would make the whole call BUSY.
  EXPECT_TRUE(acquire("C", json::array({project("p", "write"), root("write"), owner("review", "v", "write")})).ok);
  EXPECT_EQ(acquire("C", b_keys).error_text(), "AUTHORITY_LEASE_BUSY");
  EXPECT_TRUE(validate("B", b, b_keys).ok);
  // A's tokens now behave as released ones.
  EXPECT_EQ(validate("A", a1, a_keys).error_text(), "AUTHORITY_LEASE_STALE");
  EXPECT_EQ(release("A", a2).value, (nlohmann::ordered_json{{"released", false}}));
  // Who held a token is remembered beyond the closing of its window.
  EXPECT_EQ(release("B", a1).error_text(), "AUTHORITY_LEASE_NOT_OWNED");
}

TEST_F(LeaseTest, UnreadableRequestsAreRefusedByTheBridge) {
  struct Case {
    json requests;
    const char* detail;
  };
  // These requests fail while the arguments are being read, so the answer is the bridge's own text
  // and not a lease error code. Kinds and modes are case-sensitive. The last row is the pair form
  // with its mode left out, hence a length of 1 where 2 are needed.
  const Case cases[] = {
      {json::object(), "invalid type: object, expected a sequence"},
      {json::array({json{{"key", {{"kind", "Project"}, {"projectId", "p"}}}, {"mode", "read"}}}),
       "unknown variant `Project`, expected one of `managedRoot`, `project`, `owner`, `channelScope`"},
      {json::array({json{{"key", {{"kind", "owner"}, {"ownerType", "x"}}}, {"mode", "read"}}}), "missing field `ownerId`"},
      {json::array({json{{"key", {{"kind", "project"}, {"projectId", "p"}}}, {"mode", "READ"}}}),
       "unknown variant `READ`, expected `read` or `write`"},
      {json::array({json{{"key", {{"kind", "project"}, {"projectId", 5}}}, {"mode", "read"}}}),
       "invalid type: number, expected a string"},
      {json::array({json::array({json{{"kind", "managedRoot"}}})}),
       "invalid length 1, expected struct AuthorityLeaseRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(acquire("main", c.requests).error_text(),
              std::string("invalid args `requests` for command `owner_authority_try_acquire_many`: ") + c.detail);
  }
  // The list is empty here, which would be an INVALID_REQUEST later on, but an unreadable token is
  // refused first. For this argument the text names the value itself, while a number inside the
  // requests is just called "number".
  EXPECT_EQ(call("main", "owner_authority_validate", {{"token", 5}, {"requests", json::array()}}).error_text(),
            "invalid args `token` for command `owner_authority_validate`: invalid type: integer `5`, expected a string");
}

TEST_F(LeaseTest, ABrokenRegistryRefusesEverythingButDetach) {
  // The lease is taken before the lock breaks, so the calls below have a real token and a real
  // hold to work on.
  std::string token = token_of("main", json::array({project("p", "write")}));
  shell_.state().get<authorities::OwnerAuthorityLeaseRegistry>()->break_lock_for_testing();
  EXPECT_EQ(acquire("w2", json::array({project("q", "write")})).error_text(), "AUTHORITY_LEASE_INTERNAL_FAILURE");
  EXPECT_EQ(validate("main", token, json::array({project("p", "write")})).error_text(),
            "AUTHORITY_LEASE_INTERNAL_FAILURE");
  EXPECT_EQ(release("main", token).error_text(), "AUTHORITY_LEASE_INTERNAL_FAILURE");
  // Input checks still come first.
  EXPECT_EQ(acquire("w2", json::array()).error_text(), "AUTHORITY_LEASE_INVALID_REQUEST");
  // Returns 0 although "main" still holds a lease: on a broken registry, detaching gives up
  // quietly instead of reporting an error.
  EXPECT_EQ(authorities::detach_window_authority_leases(*shell_.state().get<authorities::OwnerAuthorityLeaseRegistry>(),
                                                        "main"),
            0u);
}

// Many windows take and give back overlapping owner sets at once; a key held for writing must
// never be held by anyone else at the same moment, and nothing may stay held at the end.
TEST(LeaseContention, NoOwnerIsEverHeldTwice) {
  using namespace authorities;
  // Works on the registry functions directly, without the dispatcher, so that several threads can
  // enter them at once.
  auto registry = new_owner_authority_lease_registry("gen");
  constexpr int owners = 12;
  constexpr int threads = 8;
  // These counters are the test's own record of who holds what, kept apart from the registry so
  // that its answers can be checked against them.
  std::array<std::atomic<int>, owners> writers{};
  std::array<std::atomic<int>, owners> readers{};
  std::atomic<int> violations{0};
  std::atomic<long> granted{0};
  auto key = [](int i) {
    return AuthorityKey{AuthorityKeyKind::owner, {"experiment", std::string("e").append(std::to_string(i))}};
  };

  // Ends the run after about two seconds even where the 200000 rounds would take longer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread gets its own fixed seed (1 for thread 0, 7920 for thread 1), so its draws
      // repeat from run to run, though the interleaving does not.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::string label = std::string("w").append(std::to_string(t));
      for (int round = 0; round < 200000 && std::chrono::steady_clock::now() < deadline; ++round) {
        std::vector<AuthorityLeaseRequest> requests;
        std::vector<std::pair<int, bool>> taken;
        int n = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) {
          // The same owner can be drawn twice in one list, with different modes; the registry has
          // to merge such entries.
          int i = static_cast<int>(rng() % owners);
          bool write = rng() % 3 != 0;
          requests.push_back({key(i), write ? AuthorityLeaseMode::write : AuthorityLeaseMode::read});
        }
        auto lease = acquire_authority_lease(*registry, label, "r", requests);
        if (!lease) {
          // Each thread has its own window label and gives its lease back before the next round,
          // so it can never collide with itself. CONFLICT or another error is therefore a
          // violation.
          if (lease.error() != AuthorityLeaseError::busy) ++violations;
          continue;
        }
        ++granted;
        // Walks the granted list and not the one sent. If "e3" was drawn for both reading and
        // writing, the sent list would count this thread as reader and writer and report a false
        // violation.
        for (const auto& r : lease->requests) {
          // Turns the owner id back into its index: "e11" without the first letter gives 11.
          int i = std::stoi(r.key.fields[1].substr(1));
          if (r.mode == AuthorityLeaseMode::write) {
            // Both sides raise their own counter first and then look at the other one. With these
            // sequentially consistent atomics, at least one of two overlapping holders must see
            // the other.
            if (writers[i].fetch_add(1) != 0 || readers[i].load() != 0) ++violations;
          } else {
            readers[i].fetch_add(1);
            if (writers[i].load() != 0) ++violations;
          }
          taken.emplace_back(i, r.mode == AuthorityLeaseMode::write);
        }
        // Passes the raw list, duplicates included, so the merging on validation is exercised as
        // well.
        if (!validate_authority_lease(*registry, label, lease->token, requests)) ++violations;
        // The counters must drop before the release. Afterwards another thread may get the key at
        // once and would still find this thread counted.
        for (auto [i, write] : taken) (write ? writers[i] : readers[i]).fetch_sub(1);
        if (release_authority_lease(*registry, label, lease->token) != std::expected<bool, AuthorityLeaseError>(true)) {
          ++violations;
        }
      }
    });
  }
  // The threads use the counters and the registry by reference, so they have to end before the
  // totals are read.
  for (auto& th : pool) th.join();

  EXPECT_EQ(violations.load(), 0);
  // Guards against an empty success: if nearly all calls were refused, zero violations would prove
  // little.
  EXPECT_GT(granted.load(), threads);
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(detach_window_authority_leases(*registry, std::string("w").append(std::to_string(t))), 0u);
  std::vector<AuthorityLeaseRequest> everything;
  // One lease for writing on all twelve owners succeeds just when no reader or writer is left on
  // any of them.
  for (int i = 0; i < owners; ++i) everything.push_back({key(i), AuthorityLeaseMode::write});
  EXPECT_TRUE(acquire_authority_lease(*registry, "after", "r", everything).has_value());
}

}  // namespace

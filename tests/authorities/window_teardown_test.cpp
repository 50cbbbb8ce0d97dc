// What start-up registers and what closing a window releases, across the four authorities.
#include <fstream>
#include <future>
#include <map>

#include "app/process_start.h"
#include "authority_harness.h"
#include "authorities/registration.h"
#include "manuscripts/path_rules.h"
#include "support/headless_process.h"

namespace {

using namespace authorities;
using nlohmann::json;

TEST(AuthorityStartUp, TheFourAuthoritiesCarryTheProcessInstanceIdentifier) {
  auto dir = authority_test::fresh_temp_dir("authority-start");
  headless::HeadlessShell shell(dir / "data", dir / "resources", stdout);
  auto context = app::make_process_context();
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE(app::register_shared_state(shell, *context).has_value());
  const std::string& id = *context->process_instance_id;
  auto& state = shell.state();
  // get() is dereferenced below, so these assertions stop the test before a missing authority
  // could be read through a null pointer.
  ASSERT_TRUE(state.contains<OwnerAuthorityLeaseRegistry>());
  ASSERT_TRUE(state.contains<PlanningAuthorityTransportFoundation>());
  ASSERT_TRUE(state.contains<ManuscriptWritableAdmissionAuthority>());
  ASSERT_TRUE(state.contains<ManuscriptSaveAsTargetGuardAuthority>());
  EXPECT_EQ(state.get<OwnerAuthorityLeaseRegistry>()->registry_generation(), id);
  EXPECT_EQ(state.get<PlanningAuthorityTransportFoundation>()->process_generation(), id);
  EXPECT_EQ(state.get<ManuscriptWritableAdmissionAuthority>()->generation(), id);
  EXPECT_EQ(state.get<ManuscriptSaveAsTargetGuardAuthority>()->process_generation(), id);
  // Registering a second time on the same state must report failure, so the instances checked
  // above are not silently replaced.
  EXPECT_FALSE(register_authorities(state, id, context->monotonic_clock).has_value());
  std::filesystem::remove_all(dir);
}

class TeardownTest : public authority_test::AuthorityHarness {
 protected:
  // One lease, one admission and one save-as guard for the window; returns their tokens.
  struct Held {
    std::string lease, admission, guard;
  };
  // File, owner id, session key and operation id are all derived from the window label, so main
  // and w2 never compete for the same right. A second call for the same window asks for the same
  // things again.
  Held hold_everything(const std::string& window) {
    std::string path = (std::filesystem::canonical(dir_) / (window + ".md")).string();
    std::ofstream(path) << window;
    json target = {{"fileRefId", "ref-" + window},
                   {"filePath", path},
                   {"expectedPathIdentity", manuscripts::normalize_path_identity_key(path)},
                   {"expectedFileName", window + ".md"},
                   {"locationMode", "external"}};
    json lease_requests = json::array({{{"key", {{"kind", "owner"}, {"ownerType", "experiment"}, {"ownerId", window}}},
                                        {"mode", "write"}}});
    SaveAsTargetCandidate candidate{path, path, path, dir_.string(), std::string(64, 'c'), window + "-copy.md",
                                    "external"};
    // Gives the guard a key apart from the admitted manuscript's: for w2, a path ending in w2.md
    // becomes one ending in w2.md-copy.md. Parent key and hash are the same for all windows, so
    // the guards stay separate through this key and the file name.
    candidate.path_identity_key = path + "-copy.md";
    Held held;
    held.lease = call(window, "owner_authority_try_acquire_many", {{"requestId", "r"}, {"requests", lease_requests}})
                     .value["token"];
    held.admission = call(window, "manuscript_writable_admit",
                          {{"requestId", "r"}, {"logicalSessionKey", "s-" + window}, {"target", target}})
                         .value["proof"];
    held.guard = call(window, "acquire_save_as_target_guard",
                      {{"operationId", "op-" + window},
                       {"operationGeneration", 1u},
                       {"target", json(save_as_target_candidate_json(candidate))}})
                     .value["proof"];
    return held;
  }
  // Whether each of the window's rights is still live, by asking with its own label.
  std::array<bool, 3> alive(const std::string& window, const Held& held) {
    // Asking changes the state: the first entry releases the lease if it is live, and the other
    // two add a reference. A second call with the same tokens would therefore report the lease as
    // gone.
    return {call(window, "owner_authority_release", {{"token", held.lease}}).value == json{{"released", true}},
            call(window, "manuscript_writable_retain", {{"proof", held.admission}}).ok,
            call(window, "retain_save_as_target_guard", {{"proof", held.guard}}).ok};
  }
};

TEST_F(TeardownTest, ClosingAWindowReleasesExactlyWhatItHeld) {
  Held main_held = hold_everything("main");
  Held other_held = hold_everything("w2");
  auto registration = call("main", "planning_authority_register_producer", {{"challengeChannel", "__CHANNEL__:1"}});
  ASSERT_TRUE(registration.ok);
  PlanningChallengeRequest request;
  // A minute is far longer than the test runs, so the challenge cannot be settled by expiry and
  // its outcome depends on the windows alone.
  request.ttl_ms = 60000;
  auto challenge = shell_.state().get<PlanningAuthorityTransportFoundation>()->issue_planning_challenge(request);
  ASSERT_TRUE(challenge.has_value());

  destroy_window("w2");
  EXPECT_EQ(alive("w2", other_held), (std::array<bool, 3>{false, false, false}));
  // A wait of zero only polls. A timeout means the challenge is still pending, so closing w2 did
  // not disturb the producer registered by main.
  EXPECT_EQ(challenge->resolution.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  destroy_window("main");
  // get() blocks until there is a result and can be called only once on a future. Closing main has
  // to settle the challenge with a failure, or the test would hang here.
  auto resolution = challenge->resolution.get();
  ASSERT_TRUE(std::holds_alternative<PlanningAuthorityTransportFailure>(resolution));
  EXPECT_EQ(std::get<PlanningAuthorityTransportFailure>(resolution).code, "PLANNING_SESSION_REVOKED");
  EXPECT_EQ(alive("main", main_held), (std::array<bool, 3>{false, false, false}));
}

TEST_F(TeardownTest, AReplacedPageReleasesItsWindowsRightsSoTheNewPageCanTakeThem) {
  Held main_held = hold_everything("main");
  Held other_held = hold_everything("w2");
  ASSERT_TRUE(call("main", "planning_authority_register_producer", {{"challengeChannel", "__CHANNEL__:1"}}).ok);
  // The window itself stays; only its page is replaced. Its rights must go all the same, while
  // those of w2 remain.
  app::on_page_replaced(shell_, "main");
  EXPECT_EQ(alive("main", main_held), (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(alive("w2", other_held), (std::array<bool, 3>{true, true, true}));
  // The reloaded page opens the same manuscript writable and registers as the producer again.
  Held again = hold_everything("main");
  EXPECT_EQ(alive("main", again), (std::array<bool, 3>{true, true, true}));
  // The new page registers with a different channel, so the old page's registration must not stand
  // in its way.
  EXPECT_TRUE(call("main", "planning_authority_register_producer", {{"challengeChannel", "__CHANNEL__:2"}}).ok);
}

TEST_F(TeardownTest, AnotherWindowClosingLeavesTheMainWindowsRights) {
  Held main_held = hold_everything("main");
  hold_everything("w2");
  destroy_window("w2");
  // No rights were taken under w3, so this covers closing a window that holds nothing.
  destroy_window("w3");
  EXPECT_EQ(alive("main", main_held), (std::array<bool, 3>{true, true, true}));
}

}  // namespace

namespace {

// The same through the real headless binary: its window-destroyed control line frees the keys.
TEST(AuthorityBinary, AClosedWindowsLeaseIsFreeForTheNextWindow) {
  auto home = authority_test::fresh_temp_dir("authority-binary");
  json requests = json::array({{{"key", {{"kind", "project"}, {"projectId", "p"}}}, {"mode", "write"}}});
  // dump() without an indent writes no line breaks, so each request stays on one line of the
  // input.
  auto acquire = [&](int id, const char* window) {
    return json{{"id", id},
                {"cmd", "owner_authority_try_acquire_many"},
                {"window", window},
                {"payload", {{"requestId", "r"}, {"requests", requests}}}}
               .dump();
  };
  // The order carries the proof: w2 takes the key, w3 is refused, w2 is closed, and w3 asks again
  // with the same request.
  std::string input = acquire(1, "w2") + "\n" + acquire(2, "w3") + "\n" +
                      json{{"control", "window-destroyed"}, {"window", "w2"}}.dump() + "\n" + acquire(3, "w3") + "\n";
  auto result = test_support::run_headless(home, input);
  // The directory is removed before the first assertion, so a failing run does not leave it
  // behind.
  std::filesystem::remove_all(home);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  std::map<int, json> replies;
  for (const auto& line : result.stdout_lines) {
    json reply = json::parse(line);
    // Output lines without a numeric id are passed over, and the rest are filed by id, so the
    // checks do not depend on the order of replies.
    if (reply.contains("id") && reply["id"].is_number()) replies[reply["id"].get<int>()] = reply;
  }
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[1].contains("ok"));
  // The refusal matters as much as the success after it: it shows the key was really held, so only
  // the close can explain why request 3 is granted.
  EXPECT_EQ(replies[2]["err"], "AUTHORITY_LEASE_BUSY");
  EXPECT_TRUE(replies[3].contains("ok"));
}

}  // namespace

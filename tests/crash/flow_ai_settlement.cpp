// An assistant turn as the page drives it: the chat call prepared, its answer streamed from a mock
// provider and settled; then a parse call whose suggestions are stored, one confirmed (claimed)
// and its effect settled. Killed in any of these. On reopening, a claimed suggestion is settled
// again with the same receipt, as the page does when it cannot tell whether the settlement
// committed; an unsettled call is shown as an unfinished turn. Without a keyring daemon on the
// machine (the provider selection lives in the Secret Service) the answer is a fixed text.
#include "ai/db_ai_fixture.h"
#include "ai/mock_provider.h"
#include "harness.h"
#include "secret_service.h"

namespace crash {
namespace {

using Store = ai_test::AiStoreTest;

// Runs one numbered assistant turn per round and kills the application at one chosen step of it.
// act draws the step and stores it in turn_ with the ids it made; recover and check then look at
// what that turn left in the database. Whether mock_ exists decides if the answer is streamed
// first or taken from the fixture, and so which steps can be struck. settle_input builds the
// settlement from turn_ alone, which lets recover repeat exactly what act sent.
constexpr const char* unchanged_fingerprint = "vx13-a6-00000000";

// `value` with every string equal to a key of `names` replaced by its value.
json renamed(json value, const std::map<std::string, std::string>& names) {
  if (value.is_string()) {
    // Only whole strings match, so "sr1" is replaced but "Draft sr1" stays. A replacement is not
    // looked up again, and object keys are left alone because the loop visits values only.
    auto it = names.find(value.get<std::string>());
    if (it != names.end()) value = it->second;
  } else if (value.is_structured()) {
    for (auto& child : value) child = renamed(child, names);
  }
  return value;
}

// Opens the profile's own class of the fixture's static builders.
struct Inputs : Store {
  using Store::chat_input;
  using Store::parse_input;
  using Store::success_input;
};

constexpr const char* test_key = "sk-crash-harness-5e21b7";

// mock_ is the switch between the two modes: set, the turn streams its answer; null, it settles
// the fixture's text. It is null when no keyring daemon started or when setup could not choose the
// provider.
class AiSettlementFlow final : public Flow {
 public:
  // The variable must be set before a session starts, since a process gets its environment at
  // launch. Without the keyring neither the mock nor the variable is made.
  explicit AiSettlementFlow(const Profile& profile) : secret_(PrivateSecretService::start(profile.home / "secret-service")) {
    if (!secret_) return;
    mock_ = std::make_unique<ai_test::MockProvider>();
    ::setenv("MARLUNE_TEST_AI_BASE_URL", mock_->origin().c_str(), 1);
  }
  ~AiSettlementFlow() override { ::unsetenv("MARLUNE_TEST_AI_BASE_URL"); }
  std::string name() const override { return "AI settlement"; }

  // The user's provider choice with a test key, kept by the keyring daemon.
  void setup(HeadlessSession& app, const Profile&, Faults& faults) override {
    if (!mock_) {
      std::printf("crash: no keyring daemon; the AI flow settles a fixed answer\n");
      return;
    }
    auto key = app.call("set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", test_key}});
    auto tuple = app.call("save_ai_provider_active_tuple", {{"provider", "deepseek"}, {"model", "deepseek-v4-flash"}});
    // Both calls have run by now, so the fault shows both replies. Dropping the mock lets the
    // later rounds go on with the fixed answer instead of failing each time.
    if (!key.contains("ok") || !tuple.contains("ok")) {
      faults.add(name(), "provider configuration", "the mock provider cannot be chosen: " + key.dump() + " " + tuple.dump());
      mock_.reset();
    }
  }
  std::vector<std::string> points() const override { return {"db:before-commit", "db:committed"}; }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    // The counter is never reset, because all turns share one profile and their ids must not meet.
    // Turn 3 uses c3, a3, q3, sr3-1 and auth-3. The strike is 0 to 4 with the mock and 1 to 5
    // without it, as step 0 is the stream; 5 matches no step, so the whole turn completes and the
    // driver kills the process afterwards.
    const std::string k = std::to_string(++turns_);
    turn_ = Turn{"c" + k, "a" + k, "q" + k, "sr" + k + "-1", "auth-" + k, static_cast<int>(rng() % 5) + (mock_ ? 0 : 1)};
    // Runs one command, or strikes during it when index is the chosen step. After a strike the
    // process is gone, so the caller must return before its next call. Index -1 never equals
    // strike_at, which keeps the prepare calls out of the choice. A refusal is recorded and gives
    // null, and the turn goes on.
    auto step = [&](int index, const std::string& command, const json& payload) -> json {
      if (index == turn_.strike_at) return killer.strike(app, command, payload), json();
      auto reply = app.call(command, payload);
      if (!reply.contains("ok")) faults.add(name(), "conversation " + turn_.conversation, command + " refused: " + reply.dump().substr(0, 300));
      return reply["ok"];
    };
    app.call("db_create_ai_conversation", {{"input", {{"id", turn_.conversation}, {"stableKey", "global-ai-chat/" + turn_.conversation},
                                                      {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
    json chat = Inputs::chat_input(turn_.chat, turn_.conversation);
    // The ids set here are the ones the stream request below repeats, so that the prepared call
    // and the stream name the same request.
    if (mock_) {
      chat["requestId"] = turn_.chat;
      chat["authorizedFileRefIds"] = json::array();
      chat["contextSourceRefs"] = json::array({ai_test::streamable_normal_qa_descriptor()});
    }
    step(-1, "db_prepare_ai_call_attempt", {{"input", chat}});
    json success = Inputs::success_input(turn_.chat);
    if (mock_) {
      // The answer arrives in pieces from the provider; the page settles the whole text.
      mock_->answer(200, ai_test::delta("Answer ") + ai_test::delta(k) + ai_test::sse_finish_stop() + ai_test::sse_done,
                    "text/event-stream");
      // The channel number is the turn number, which lets the loop below pick this turn's events
      // out of app.events.
      json request = {{"promptEnvelope", ai_test::normal_qa_envelope()}, {"expectedConfigurationRevision", 1},
                      {"requestId", turn_.chat}, {"conversationId", turn_.conversation},
                      {"triggerMessageId", "m-" + turn_.chat}, {"callAttemptId", turn_.chat},
                      {"materialFreshnessReceipts", json::array()}};
      step(0, "stream_ai_text", {{"request", request}, {"onEvent", "__CHANNEL__:" + k}});
      if (turn_.strike_at == 0) return;
      json completed;
      for (const auto& e : app.events)
        if (e.contains("channel") && e["channel"] == std::stoi(k) && e["message"].value("eventKind", "") == "completed")
          completed = e["message"];
      // Without a completed event there is no text to settle, so the turn stops here with its call
      // still prepared.
      if (completed.is_null()) return faults.add(name(), "conversation " + turn_.conversation, "the stream gave no completed event");
      // The settlement carries what the event reported. In turn 7 the pieces "Answer " and "7"
      // must join to "Answer 7"; a different text is a fault, but is settled all the same.
      success["provider"] = completed["provider"];
      success["model"] = completed["model"];
      success["assistantMessage"]["content"] = completed["text"];
      if (completed["text"] != "Answer " + k)
        faults.add(name(), "conversation " + turn_.conversation, "the streamed answer reads " + completed["text"].dump());
    }
    step(1, "db_settle_ai_call_attempt_success", {{"input", success}});
    if (turn_.strike_at == 1) return;
    // The parse call is not streamed in either mode: its result is the fixture's batch, tied to
    // this turn's conversation and message.
    json parse = Inputs::parse_input(turn_.parse, "m-" + turn_.chat);
    parse["conversationId"] = turn_.conversation;
    step(-1, "db_prepare_ai_call_attempt", {{"input", parse}});
    json parsed = Inputs::success_input(turn_.parse);
    // A parse call yields suggestions instead of an answer message, which is why check asks for a
    // message only from chat_response calls.
    parsed.erase("assistantMessage");
    // The fixture's ids are the same every time, so they are mapped to this turn's. "sr1" has to
    // become turn_.result, the id that the confirmation below claims.
    parsed["standardResultBatch"] = renamed(ai_test::standard_result_batch(2, "b" + k),
                                            {{"c1", turn_.conversation}, {"m-a1", "m-" + turn_.chat},
                                             {"sr1", turn_.result}, {"sr2", "sr" + k + "-2"}});
    step(2, "db_settle_ai_call_attempt_success", {{"input", parsed}});
    if (turn_.strike_at == 2) return;
    // The same fingerprint is sent as expected and as confirmed: the suggestion is accepted
    // unedited.
    step(3, "db_begin_ai_standard_result_confirmation",
         {{"input", {{"conversationId", turn_.conversation}, {"resultId", turn_.result}, {"parseCallAttemptId", turn_.parse},
                     {"expectedVisiblePayloadFingerprint", unchanged_fingerprint}, {"authorizationId", turn_.authorization},
                     {"confirmedPayload", {{"title", "Draft sr1"}}}, {"confirmedPayloadFingerprint", unchanged_fingerprint},
                     {"startedAt", "2026-01-01T00:03:00.000Z"}}}});
    if (turn_.strike_at == 3) return;
    auto settled = step(4, "db_settle_ai_standard_result_effect", {{"input", settle_input()}});
    (void)settled;
  }

  Outcome recover(HeadlessSession& app, Faults& faults) override {
    // No turn has run yet, so there is nothing to reopen.
    if (turn_.conversation.empty()) return Outcome::recovered;
    auto conversation = app.call("db_read_ai_conversation", {{"conversationId", turn_.conversation}});
    if (!conversation.contains("ok")) {
      faults.add(name(), "conversation " + turn_.conversation, "cannot be read after the restart: " + conversation.dump().substr(0, 300));
      return Outcome::shown;
    }
    Outcome outcome = Outcome::recovered;
    if (!conversation["ok"].is_object()) return outcome;
    // One call still marked started is enough for the user to see an unfinished turn.
    for (const auto& a : conversation["ok"].value("callAttempts", json::array()))
      if (a.value("status", "") == "started") outcome = Outcome::shown;
    // Skips the turn's other suggestion, one that was never claimed, and one whose settlement did
    // commit. The repeat leaves the outcome as it was, since the user has nothing to decide.
    for (const auto& r : conversation["ok"].value("standardResults", json::array())) {
      if (r.value("id", "") != turn_.result || r.value("authorizationId", json()).is_null() || r["disposition"] == "CONFIRMED")
        continue;
      // Claimed, effect done, settlement unknown: the page repeats the settlement.
      auto again = app.call("db_settle_ai_standard_result_effect", {{"input", settle_input()}});
      if (!again.contains("ok"))
        faults.add(name(), "ai_standard_results " + turn_.result, "the repeated settlement was refused: " + again.dump().substr(0, 300));
    }
    return outcome;
  }

  void check(db::Connection& conn, Faults& faults) override {
    // Covers every turn in the profile, not just the last, so a claim left open by an earlier
    // round is still found.
    for (const auto& r : rows(conn, "SELECT id, disposition, effect_receipt_json FROM ai_standard_results "
                                    "WHERE authorization_id IS NOT NULL AND disposition <> 'CONFIRMED'"))
      faults.add(name(), "ai_standard_results " + r["id"].get<std::string>(),
                 "claimed but left " + r["disposition"].get<std::string>() + " after the page's repeat");
    // The left join catches both a missing message id and an id whose message does not exist.
    for (const auto& a : rows(conn, "SELECT a.id FROM ai_call_attempts a LEFT JOIN ai_messages m ON m.id = a.result_message_id "
                                    "WHERE a.status = 'succeeded' AND a.purpose = 'chat_response' AND m.id IS NULL"))
      faults.add(name(), "ai_call_attempts " + a["id"].get<std::string>(), "settled without its answer message");
  }

 private:
  // An empty conversation means that no turn has been started.
  struct Turn {
    std::string conversation, chat, parse, result, authorization;
    int strike_at = -1;
  };

  json settle_input() const {
    return {{"conversationId", turn_.conversation}, {"resultId", turn_.result}, {"authorizationId", turn_.authorization},
            {"effectReceipt", {{"module", "task"}, {"entityType", "task"}, {"entityId", "t1"}, {"operation", "UPDATE"},
                               {"service", "planningService.updateTask"}, {"canonicalReadback", {{"projectId", "p1"}}}}},
            {"settledAt", "2026-01-01T00:04:00.000Z"}};
  }

  std::unique_ptr<PrivateSecretService> secret_;
  std::unique_ptr<ai_test::MockProvider> mock_;
  Turn turn_;
  int turns_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_ai_settlement_flow(const Profile& profile) { return std::make_unique<AiSettlementFlow>(profile); }

}  // namespace crash

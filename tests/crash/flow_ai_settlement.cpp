// An assistant turn as the page drives it: the chat call prepared and settled with its answer;
// then a parse call whose suggestions are stored, one confirmed (claimed) and its effect
// settled. Killed in any of these. On reopening, a claimed suggestion is
// settled again with the same receipt, as the page does when it cannot tell whether the
// settlement committed; an unsettled call is shown as an unfinished turn.
#include "ai/db_ai_fixture.h"
#include "harness.h"

namespace crash {
namespace {

using Store = ai_test::AiStoreTest;

constexpr const char* unchanged_fingerprint = "vx13-a6-00000000";

// `value` with every string equal to a key of `names` replaced by its value.
json renamed(json value, const std::map<std::string, std::string>& names) {
  if (value.is_string()) {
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

class AiSettlementFlow final : public Flow {
 public:
  std::string name() const override { return "AI settlement"; }
  std::vector<std::string> points() const override { return {"db:before-commit", "db:committed"}; }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    const std::string k = std::to_string(++turns_);
    turn_ = Turn{"c" + k, "a" + k, "q" + k, "sr" + k + "-1", "auth-" + k, 1 + static_cast<int>(rng() % 4)};
    auto step = [&](int index, const std::string& command, const json& payload) -> json {
      if (index == turn_.strike_at) return killer.strike(app, command, payload), json();
      auto reply = app.call(command, payload);
      if (!reply.contains("ok")) faults.add(name(), "conversation " + turn_.conversation, command + " refused: " + reply.dump().substr(0, 300));
      return reply["ok"];
    };
    app.call("db_create_ai_conversation", {{"input", {{"id", turn_.conversation}, {"stableKey", "global-ai-chat/" + turn_.conversation},
                                                      {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
    step(-1, "db_prepare_ai_call_attempt", {{"input", Inputs::chat_input(turn_.chat, turn_.conversation)}});
    json success = Inputs::success_input(turn_.chat);
    step(1, "db_settle_ai_call_attempt_success", {{"input", success}});
    if (turn_.strike_at == 1) return;
    json parse = Inputs::parse_input(turn_.parse, "m-" + turn_.chat);
    parse["conversationId"] = turn_.conversation;
    step(-1, "db_prepare_ai_call_attempt", {{"input", parse}});
    json parsed = Inputs::success_input(turn_.parse);
    parsed.erase("assistantMessage");
    parsed["standardResultBatch"] = renamed(ai_test::standard_result_batch(2, "b" + k),
                                            {{"c1", turn_.conversation}, {"m-a1", "m-" + turn_.chat},
                                             {"sr1", turn_.result}, {"sr2", "sr" + k + "-2"}});
    step(2, "db_settle_ai_call_attempt_success", {{"input", parsed}});
    if (turn_.strike_at == 2) return;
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
    if (turn_.conversation.empty()) return Outcome::recovered;
    auto conversation = app.call("db_read_ai_conversation", {{"conversationId", turn_.conversation}});
    if (!conversation.contains("ok")) {
      faults.add(name(), "conversation " + turn_.conversation, "cannot be read after the restart: " + conversation.dump().substr(0, 300));
      return Outcome::shown;
    }
    Outcome outcome = Outcome::recovered;
    if (!conversation["ok"].is_object()) return outcome;
    for (const auto& a : conversation["ok"].value("callAttempts", json::array()))
      if (a.value("status", "") == "started") outcome = Outcome::shown;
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
    for (const auto& r : rows(conn, "SELECT id, disposition, effect_receipt_json FROM ai_standard_results "
                                    "WHERE authorization_id IS NOT NULL AND disposition <> 'CONFIRMED'"))
      faults.add(name(), "ai_standard_results " + r["id"].get<std::string>(),
                 "claimed but left " + r["disposition"].get<std::string>() + " after the page's repeat");
    for (const auto& a : rows(conn, "SELECT a.id FROM ai_call_attempts a LEFT JOIN ai_messages m ON m.id = a.result_message_id "
                                    "WHERE a.status = 'succeeded' AND a.purpose = 'chat_response' AND m.id IS NULL"))
      faults.add(name(), "ai_call_attempts " + a["id"].get<std::string>(), "settled without its answer message");
  }

 private:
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

  Turn turn_;
  int turns_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_ai_settlement_flow(const Profile&) { return std::make_unique<AiSettlementFlow>(); }

}  // namespace crash

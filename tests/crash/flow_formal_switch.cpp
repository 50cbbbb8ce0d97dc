// The formal switch of an experiment's manuscript, continued or cancelled and killed in the
// middle (the archive appended to the old manuscript, the binding moved, the phases recorded).
// On restart the page discovers the recovery, continues it (resolving the activation) or cancels
// it again. A switch can be prepared only in-process yet, so every round gets a fresh profile.
#include <fstream>
#include <sstream>

#include "formal_switch/switch_scenario.h"
#include "harness.h"
#include "manuscripts/manuscript_io.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/switch_io.h"

namespace crash {
namespace {

constexpr const char* operation = "experiment-formal-switch-1";

class FormalSwitchFlow final : public Flow {
 public:
  std::string name() const override { return "formal switch"; }
  std::vector<std::string> points() const override {
    return {"db:before-commit", "db:committed", "manuscript-write:temp-synced", "manuscript-write:exchanged"};
  }
  const Profile* own_profile() const override { return &profile_; }

  void before_round(std::mt19937_64& rng, Faults&) override {
    scenario_.reset();
    scenario_ = std::make_unique<formal_switch_test::SwitchScenario>();
    scenario_->prepared(operation);
    // The scenario records a default manuscript it never writes; the page would have made it.
    auto conn = scenario_->connect();
    for (const auto& ref : rows(conn, "SELECT path FROM file_refs WHERE deleted_at IS NULL AND resource_kind = 'file'"))
      if (!std::filesystem::exists(ref["path"].get<std::string>())) std::ofstream(ref["path"].get<std::string>()).flush();
    profile_.xdg = scenario_->data_home();
    profile_.home = profile_.root = scenario_->data_home().parent_path();
    cancel_ = rng() % 3 == 0;
  }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64&, Faults&) override {
    if (cancel_)
      killer.strike(app, "reference_owner_formal_switch_bridge",
                    {{"request", {{"action", "cancelPrepared"}, {"operationId", operation}, {"occurredAtEpochMs", 1767348000000}}}});
    else
      killer.strike(app, "reference_owner_formal_switch_bridge",
                    {{"request", {{"action", "continue"}, {"operationId", operation}, {"occurredAt", "2026-01-02T10:00:00.000Z"},
                                  {"occurredAtEpochMs", 1767348000000}}}});
  }

  Outcome recover(HeadlessSession& app, Faults& faults) override {
    auto phase = scenario_->text("SELECT phase FROM formal_switch_operations WHERE operation_id='" + std::string(operation) + "'");
    if (phase == "resolved" || phase == "cancelled_safe") return Outcome::recovered;
    auto found = bridge(app, {{"action", "discoverRecoveries"}});
    bool listed = false;
    for (const auto& item : found["ok"].value("items", json::array()))
      if (item.value("operationId", "") == operation) listed = true;
    if (!listed)
      faults.add(name(), "formal_switch_operations " + std::string(operation),
                 "left in phase " + phase + " but not discovered at start-up: " + found.dump().substr(0, 300));
    if (cancel_ && phase == "prepared") {
      auto again = bridge(app, {{"action", "cancelPrepared"}, {"operationId", operation}, {"occurredAtEpochMs", 1767348000200}});
      if (!again.contains("ok")) faults.add(name(), scenario_->old_path(), "the repeated cancel was refused: " + again.dump().substr(0, 300));
      return Outcome::shown;
    }
    auto next = bridge(app, {{"action", "continue"}, {"operationId", operation}, {"occurredAt", "2026-01-02T10:00:01.000Z"},
                             {"occurredAtEpochMs", 1767348000100}});
    if (next["ok"].is_object() && next["ok"]["status"] == "activationRequired") resolve(app, next["ok"], faults);
    else if (!next.contains("ok")) faults.add(name(), scenario_->old_path(), "continue after the restart refused: " + next.dump().substr(0, 300));
    return Outcome::shown;
  }

  void check(db::Connection& conn, Faults& faults) override {
    std::ifstream in(scenario_->old_path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string now = s.str();
    if (now != scenario_->old_text() && now != scenario_->old_text() + scenario_->archive())
      faults.add(name(), scenario_->old_path(), "holds " + std::to_string(now.size()) + " bytes: neither the old text nor the old text with the archive");
    auto op = rows(conn, "SELECT phase FROM formal_switch_operations WHERE operation_id = ?1", {std::string(operation)});
    std::string phase = op.empty() ? "" : op[0]["phase"].get<std::string>();
    if (phase != "resolved" && phase != "cancelled_safe")
      faults.add(name(), "formal_switch_operations " + std::string(operation), "still in phase " + phase + " after the page's recovery");
    auto current = rows(conn, "SELECT current_file_ref_id FROM manuscript_bindings WHERE id = 'b1'");
    std::string ref = current.empty() || current[0]["current_file_ref_id"].is_null() ? "" : current[0]["current_file_ref_id"].get<std::string>();
    if (phase == "resolved") {
      if (ref != "fr-target") faults.add(name(), "manuscript_bindings b1", "resolved but the binding names " + ref);
      if (rows(conn, "SELECT id FROM operation_logs WHERE operation_type = 'formal_switch'").empty())
        faults.add(name(), "operation_logs", "a resolved switch without its operation log entry");
    }
    if (phase == "cancelled_safe" && now != scenario_->old_text())
      faults.add(name(), scenario_->old_path(), "cancelled but the archive was appended");
  }

 private:
  json bridge(HeadlessSession& app, json request) {
    return app.call("reference_owner_formal_switch_bridge", {{"request", std::move(request)}});
  }

  // The editor opened on the target answers the activation the switch asked for.
  void resolve(HeadlessSession& app, const json& required, Faults& faults) {
    auto target = manuscripts::read_explicit_manuscript_for_switch(
        scenario_->target_path(), manuscripts::path_identity_key_of_path(scenario_->target_path()), "target.md", "external",
        std::nullopt);
    if (!target) return faults.add(name(), scenario_->target_path(), "the switch target cannot be read");
    json activation = {{"actualRuntimeHandle", "h"}, {"runtimeGeneration", 3}, {"runtimeConsumerId", "c"},
                       {"logicalIdentity", required["activationLogicalIdentity"]}, {"fileRefId", "fr-target"},
                       {"exactActive", true}, {"authoritativePhysicalRevision", target->revision},
                       {"authoritativeRawByteLength", target->bytes.size()}};
    auto resolved = bridge(app, {{"action", "resolveActivation"}, {"operationId", operation}, {"activation", activation},
                                 {"occurredAtEpochMs", 1767348000300}});
    if (resolved["ok"].is_null() || resolved["ok"]["status"] != "resolved")
      faults.add(name(), scenario_->target_path(), "the activation was not resolved: " + resolved.dump().substr(0, 300));
  }

  Profile profile_;
  std::unique_ptr<formal_switch_test::SwitchScenario> scenario_;
  bool cancel_ = false;
};

}  // namespace

std::unique_ptr<Flow> make_formal_switch_flow(const Profile&) { return std::make_unique<FormalSwitchFlow>(); }

}  // namespace crash

// A save-as to a new file, killed while its create-new phase writes, syncs and records the file.
// On restart the page lists what it must reconcile; every operation still holding its target
// must be in those lists, and one left in doubt is contained (blocked) as the notice does.
#include <fstream>
#include <map>
#include <sstream>

#include "db/schema/save_as_vocabulary.h"
#include "harness.h"
#include "save_as/headless_road.h"
#include "save_as/save_as_fixture.h"

namespace crash {
namespace {

using save_as_test::expectation_of;

class SaveAsFlow final : public Flow {
 public:
  explicit SaveAsFlow(const Profile& profile) : profile_(profile) {}
  std::string name() const override { return "save as"; }
  std::vector<std::string> points() const override { return {"db:before-commit", "db:committed"}; }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    static const std::size_t sizes[] = {1024, 64 * 1024, 1024 * 1024, 3 * 1024 * 1024};
    std::filesystem::create_directories(profile_.root / "saved");
    const std::string id = "op-" + std::to_string(++count_);
    const std::string target = (profile_.root / "saved" / ("copy-" + std::to_string(count_) + ".md")).string();
    std::string text = unique_text("save as " + id, sizes[rng() % std::size(sizes)]);
    auto request = save_as_test::begin_save_as(app, id, target, text);
    if (request["guardProof"].is_null()) faults.add(name(), target, "the save-as could not start");
    texts_[id] = {target, text};
    killer.strike(app, "save_as_create_new_with_readback", {{"input", request}});
  }

  Outcome recover(HeadlessSession& app, Faults& faults) override {
    auto listed = app.call("list_reconcilable_save_as_operations", {{"limit", 1000}})["ok"];
    auto interrupted = app.call("list_interrupted_save_as_finalizations", {{"limit", 1000}})["ok"];
    std::set<std::string> seen;
    for (const auto& r : listed) seen.insert(r["operationId"].get<std::string>());
    for (const auto& r : interrupted)
      if (r.contains("operationId")) seen.insert(r["operationId"].get<std::string>());
    Outcome outcome = Outcome::recovered;
    for (const auto& [id, target_text] : texts_) {
      auto row = app.call("readback_save_as_operation", {{"operationId", id}})["ok"];
      if (row.is_null()) continue;
      const std::string stage = row["stage"];
      const auto& live_stages = db::schema::save_as_vocabulary::live_stage;
      bool live = std::find(live_stages.begin(), live_stages.end(), stage) != live_stages.end();
      // Before D1 and after a confirmed D1 the listings leave a row out by design; until the page's
      // save-as recovery lists an earlier process's rows in these stages, they are reported open.
      if (live && !seen.contains(id)) {
        const std::string where = "manuscript_save_as_operations " + id + " (" + target_text.first + ")";
        const std::string what = "left in stage " + stage + " but listed by no start-up scan";
        if (stage == "pre_d1_claimed" || stage == "d1_confirmed") faults.add_open(name(), where, what);
        else faults.add(name(), where, what);
      }
      if (!seen.contains(id) || row["reconciliationState"] != "pending") continue;
      // The notice's containment: claim, then block with the effect unknown.
      outcome = Outcome::shown;
      auto claimed = app.call("claim_save_as_operation_observation",
                              {{"input", {{"operationId", id}, {"expected", expectation_of(row)}, {"observationGeneration", 5}}}});
      if (!claimed.contains("ok")) {
        faults.add(name(), target_text.first, "cannot claim the listed operation: " + claimed.dump().substr(0, 300));
        continue;
      }
      auto blocked = app.call("transition_save_as_operation",
                              {{"input", {{"operationId", id}, {"expected", expectation_of(claimed["ok"])},
                                          {"mutation", {{"intent", "block_reconciliation"},
                                                        {"blocking_code", "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN"}}}}}});
      if (!blocked.contains("ok"))
        faults.add(name(), target_text.first, "cannot contain the listed operation: " + blocked.dump().substr(0, 300));
    }
    return outcome;
  }

  void check(db::Connection& conn, Faults& faults) override {
    for (const auto& [id, target_text] : texts_) {
      const auto& [target, text] = target_text;
      auto row = rows(conn, "SELECT stage FROM manuscript_save_as_operations WHERE operation_id = ?1", {id});
      std::string stage = row.empty() ? "" : row[0]["stage"].get<std::string>();
      bool exists = std::filesystem::exists(target);
      std::ifstream in(target, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      std::string now = s.str();
      if ((stage.empty() || stage == "pre_d1_claimed" || stage == "pre_d1_closed") && exists)
        faults.add(name(), target, "a file exists though the operation (" + (stage.empty() ? "no row" : stage) +
                                       ") never reached its write");
      if (stage == "d1_confirmed" && now != text)
        faults.add(name(), target, "confirmed but holds " + std::to_string(now.size()) + " bytes other than the text");
      // A file in doubt may be partial only while its operation is contained with a notice.
      if (exists && now != text && stage != "reconciliation_blocked")
        faults.add(name(), target, "holds a partial text while the operation is in stage " + stage);
    }
  }

 private:
  const Profile& profile_;
  std::map<std::string, std::pair<std::string, std::string>> texts_;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_save_as_flow(const Profile& profile) { return std::make_unique<SaveAsFlow>(profile); }

}  // namespace crash

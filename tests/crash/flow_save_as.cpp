// A save-as to a new file, driven as the page drives it from the guard through the first write,
// the registration, custody, presentation and finalization, and killed at any of these steps. On
// restart the shell's two scans contain what they own, then each owner's page lists its unresolved
// operations and recovers them one by one. Every operation still holding its target must be
// listed by a scan or by its owner's page.
#include <fstream>
#include <map>
#include <sstream>

#include "db/schema/save_as_vocabulary.h"
#include "harness.h"
#include "save_as/headless_road.h"
#include "save_as/save_as_fixture.h"
#include "save_as_page.h"

namespace crash {
namespace {

using save_as_test::expectation_of;

struct Copy {
  std::string owner, target, text;
  bool contain_window_p = false, reject = false;
};

class SaveAsFlow final : public Flow {
 public:
  explicit SaveAsFlow(const Profile& profile) : profile_(profile) {}
  std::string name() const override { return "save as"; }
  std::vector<std::string> points() const override { return {"db:before-commit", "db:committed"}; }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    static const std::size_t sizes[] = {1024, 64 * 1024, 1024 * 1024, 3 * 1024 * 1024};
    std::filesystem::create_directories(profile_.root / "saved");
    const std::string n = std::to_string(++count_);
    current_ = "op-" + n;
    Copy copy{"save-as-owner-" + n, (profile_.root / "saved" / ("copy-" + n + ".md")).string(),
              unique_text("save as " + current_, sizes[rng() % std::size(sizes)]), rng() % 3 == 0, rng() % 5 == 0};
    SaveAsRoad road{current_, save_as_test::begin_save_as(app, current_, copy.target, copy.text, nullptr, copy.owner)};
    if (road.d1["guardProof"].is_null()) faults.add(name(), copy.target, "the save-as could not start");
    road.reject = copy.reject;
    copies_[current_] = copy;
    // The whole road has fifteen steps, from the first write to the installed copy.
    drive_save_as(app, road, &killer, static_cast<int>(rng() % 15));
  }

  Outcome recover(HeadlessSession& app, Faults& faults) override {
    const std::set<std::string> noticed = run_save_as_startup_scans(app, faults);
    std::set<std::string> listed = noticed;
    std::map<std::string, std::set<std::string>> unresolved;
    for (const auto& [id, copy] : copies_) {
      unresolved[id] = list_unresolved_save_as(app, "experiment", copy.owner, "primary");
      listed.insert(unresolved[id].begin(), unresolved[id].end());
    }
    Outcome outcome = Outcome::recovered;
    for (const auto& [id, copy] : copies_) {
      auto row = app.call("readback_save_as_operation", {{"operationId", id}})["ok"];
      if (!row.is_object()) continue;
      const std::string stage = row["stage"];
      const auto& live_stages = db::schema::save_as_vocabulary::live_stage;
      bool live = std::find(live_stages.begin(), live_stages.end(), stage) != live_stages.end();
      const std::string where = "manuscript_save_as_operations " + id + " (" + copy.target + ")";
      if (stage == "d1_confirmed" && !listed.contains(id)) {
        // Written but never registered: only its producer may register it, so the copy stays a
        // plain file. Nothing is lost as long as the same source can be saved as again.
        faults.add_kept(name(), where, "a whole copy left unregistered by an earlier process (kept on purpose)");
        if (admitted_.insert(id).second) admit_again(app, copy, faults);
      } else if (live && !listed.contains(id)) {
        faults.add(name(), where, "left in stage " + stage + " by an earlier process, listed by no start-up scan nor "
                                  "by its owner's page; its target stays reserved");
      }
      if (id == current_ && (noticed.contains(id) || (live && !listed.contains(id)))) outcome = Outcome::shown;
      for (const auto& unresolved_id : unresolved[id]) {
        SaveAsRoad road{unresolved_id, nullptr};
        road.contain_window_p = copy.contain_window_p;
        road.reject = copy.reject;
        std::string ended = drive_save_as(app, road);
        if (unresolved_id == current_ && !ended.starts_with("success:")) outcome = Outcome::shown;
      }
      if (id == current_) decide_notice(app, id, faults);
    }
    return outcome;
  }

  void check(db::Connection& conn, Faults& faults) override {
    for (const auto& [id, copy] : copies_) {
      auto row = rows(conn, "SELECT stage, d1_commit_state FROM manuscript_save_as_operations WHERE operation_id = ?1", {id});
      const std::string stage = row.empty() ? "" : row[0]["stage"].get<std::string>();
      const std::string d1 = row.empty() ? "" : row[0]["d1_commit_state"].get<std::string>();
      const bool exists = std::filesystem::exists(copy.target);
      std::ifstream in(copy.target, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      const std::string now = s.str();
      if ((stage.empty() || stage == "pre_d1_claimed" || stage == "pre_d1_closed") && exists)
        faults.add(name(), copy.target, "a file exists though the operation (" + (stage.empty() ? "no row" : stage) +
                                            ") never reached its write");
      if (d1 == "confirmed" && now != copy.text)
        faults.add(name(), copy.target, "its first write is confirmed (" + stage + ") but the file holds " +
                                            std::to_string(now.size()) + " bytes other than the text");
      // A write in doubt may have left part of the text only while the operation says so.
      const bool in_doubt = stage == "d1_commit_unknown" || (stage == "reconciliation_blocked" && d1 == "blocked");
      if (exists && now != copy.text && !in_doubt)
        faults.add(name(), copy.target, "holds a partial text while the operation is in stage " + stage);
      if (stage == "completed" &&
          rows(conn, "SELECT f.id FROM manuscript_save_as_operations o JOIN file_refs f ON f.id = o.target_file_ref_id "
                     "WHERE o.operation_id = ?1 AND f.deleted_at IS NULL", {id}).empty())
        faults.add(name(), copy.target, "completed without a live file reference of the copy");
    }
  }

 private:
  // The user's answer to a notice about the round's operation: keep the interrupted copy, or
  // confirm the contained registration; now and then the notice is left open.
  void decide_notice(HeadlessSession& app, const std::string& id, Faults& faults) {
    if (++notices_ % 2 == 0) return;
    SaveAsRows r = read_save_as_rows(app, id);
    if (r.op.empty()) return;
    json answer;
    if (r.op["stage"] == "d2_reconciliation_contained") {
      answer = app.call("confirm_contained_save_as_d2",
                        {{"input", {{"operationId", id}, {"expected", expectation_of(r.op)},
                                    {"containmentFenceToken", r.op["containmentFenceToken"]}, {"actionId", "confirm:" + id}}}});
    } else if (r.op["stage"] == "reconciliation_blocked" && r.op["blockingCode"] == "SAVE_AS_OPERATION_STALE" &&
               r.fin.value("finalizationState", "") == "presentation_completed") {
      answer = app.call("reconcile_interrupted_save_as_preserving_target",
                        {{"input", {{"operationId", id}, {"expectedOperationRevision", r.op["revision"]},
                                    {"expectedFinalizationRevision", r.fin["revision"]},
                                    {"expectedCustodyRevision", r.custody["revision"]}, {"receiptId", r.fin["receiptId"]},
                                    {"ownerType", r.op["ownerType"]}, {"ownerId", r.op["ownerId"]},
                                    {"channel", r.op["channel"]}, {"sourceFileRefId", r.op["sourceFileRefId"]},
                                    {"targetFileRefId", r.op["targetFileRefId"]},
                                    {"targetPathIdentityKey", r.op["targetPathIdentityKey"]}}}});
    } else {
      return;
    }
    if (!answer.contains("ok"))
      faults.add(name(), copies_[id].target, "the user's answer to the notice was refused: " + answer.dump().substr(0, 300));
  }

  // A new save-as of the same owner and source is admitted; it is closed again before it writes.
  void admit_again(HeadlessSession& app, const Copy& copy, Faults& faults) {
    const std::string id = "again-" + std::to_string(++again_);
    json created;
    const std::string target = copy.target.substr(0, copy.target.size() - 3) + "-again.md";
    save_as_test::begin_save_as(app, id, target, copy.text, &created, copy.owner);
    if (!created.contains("ok")) {
      faults.add(name(), copy.target, "a new save-as of the same source was refused: " + created.dump().substr(0, 300));
      return;
    }
    app.call("transition_save_as_operation",
             {{"input", {{"operationId", id}, {"expected", expectation_of(created["ok"])},
                         {"mutation", {{"intent", "close_pre_d1"}, {"blocking_code", "SAVE_AS_CANCELLED_PRE_D1"}}}}}});
  }

  const Profile& profile_;
  std::map<std::string, Copy> copies_;
  std::set<std::string> admitted_;
  std::string current_;
  int count_ = 0, notices_ = 0, again_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_save_as_flow(const Profile& profile) { return std::make_unique<SaveAsFlow>(profile); }

}  // namespace crash

// The formal switch of an owner's manuscript as the page drives it through the bridge: begin (the
// archive appended to the old manuscript, the binding moved, the phases recorded), the target's
// marker cleanup and the activation's resolution, killed at any of them. On restart the page
// discovers the recovery and continues it (resolving the activation), or cancels a prepared one.
// The owners are set up in the database before the first process, so every round gets a fresh
// profile.
#include <fstream>

#include "db/formal_switch/bridge/archive_markers.h"
#include "formal_switch/begin_scenario.h"
#include "harness.h"

namespace crash {
namespace {

using formal_switch_test::BeginOwner;
using formal_switch_test::BeginScenario;

// Builds a new scenario for every round, drives one switch through begin, cleanup and resolve, and
// strikes at one of the three. before_round fixes the owner, the texts, the strike and the choice
// to cancel; act and recover send requests built from that state; check compares both manuscripts,
// the binding and the log with the phase the operation reached. The phase in the database is the
// guide after a kill, because the reply to the struck command may be lost. operation_ ties the
// requests, the recovery list and the queries together.
const std::string marked = std::string(formal_switch_test::archive_begin) + "\nold outline\n" +
                           std::string(formal_switch_test::archive_end) + "\n# Target\n";
// This is marked without its two marker lines. The target may hold one of these two texts and
// nothing in between.
const std::string cleaned = "old outline\n# Target\n";

class FormalSwitchFlow final : public Flow {
 public:
  std::string name() const override { return "formal switch"; }
  // The switch changes files as well as rows, so the points cover both the manuscript write and
  // the commit; a kill can fall after one and before the other.
  std::vector<std::string> points() const override {
    return {"db:before-commit", "db:committed", "manuscript-write:temp-synced", "manuscript-write:exchanged",
            "manuscript-write:published"};
  }
  // The address stays the same, but the contents are valid only after before_round. Returning a
  // profile also keeps the driver from running another flow beside this one.
  const Profile* own_profile() const override { return &profile_; }

  void before_round(std::mt19937_64& rng, Faults&) override {
    // The switch refuses a manuscript above 1 MiB with its archive.
    static const std::size_t sizes[] = {1024, 64 * 1024, 1000 * 1024};
    const BeginOwner owners[] = {formal_switch_test::experiment_owner(), formal_switch_test::literature_owner(),
                                 formal_switch_test::finding_owner(), formal_switch_test::review_owner()};
    owner_ = owners[rng() % std::size(owners)];
    // The counter gives each round its own id, ending in "-formal-switch-3" for the third.
    operation_ = owner_.type + "-formal-switch-" + std::to_string(++rounds_);
    // Ends the old scenario first; the assignment alone would build the new one while the old one
    // still exists.
    scenario_.reset();
    scenario_ = std::make_unique<BeginScenario>(unique_text("old manuscript", sizes[rng() % std::size(sizes)]));
    // Files the scenario records but never writes; the page would have made them.
    auto conn = scenario_->connect();
    // Creates only the missing files, and leaves them empty; existing ones must not be opened this
    // way, as that would truncate them.
    for (const auto& ref : rows(conn, "SELECT path FROM file_refs WHERE deleted_at IS NULL AND resource_kind = 'file'"))
      if (!std::filesystem::exists(ref["path"].get<std::string>())) std::ofstream(ref["path"].get<std::string>()).flush();
    scenario_->write_file(target(), marked);
    // The baseline for check, so it has to be read before a process can touch the file.
    old_text_ = scenario_->read_file(old());
    begin_ = scenario_->begin_input(owner_, operation_);
    // The driver opens its sessions and the database through this profile, so it must follow the
    // scenario of the current round.
    profile_.xdg = scenario_->data_home();
    profile_.home = profile_.root = scenario_->data_home().parent_path();
    // 0 strikes begin, 1 the cleanup and 2 the resolution. cancel_ matters only if the kill leaves
    // the operation in phase prepared.
    strike_at_ = static_cast<int>(rng() % 3);
    cancel_ = rng() % 3 == 0;
  }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64&, Faults& faults) override {
    if (strike_at_ == 0) return void(killer.strike(app, "reference_owner_formal_switch_bridge", {{"request", begin_request()}}));
    // The later requests need the identity and the file reference from this reply, so the round
    // stops here without them.
    auto required = bridge(app, begin_request());
    if (!required["ok"].is_object() || required["ok"]["status"] != "activationRequired")
      return faults.add(name(), old(), "begin refused: " + required.dump().substr(0, 300));
    if (strike_at_ == 1) return void(killer.strike(app, "reference_owner_formal_switch_bridge", {{"request", cleanup_request()}}));
    // Has to come before resolve_request is built, because that reads the target's revision and
    // length from disk. After the cleanup the length is 21 bytes, the size of cleaned.
    bridge(app, cleanup_request());
    killer.strike(app, "reference_owner_formal_switch_bridge", {{"request", resolve_request(required["ok"])}});
  }

  Outcome recover(HeadlessSession& app, Faults& faults) override {
    const std::string phase = phase_now();
    // An empty phase means begin never committed; the other two are final. In all three the page
    // has nothing to do.
    if (phase.empty() || phase == "resolved" || phase == "cancelled_safe") return Outcome::recovered;
    json list = {{"action", "listRecoveries"}, {"ownerType", owner_.type}, {"ownerId", owner_.id},
                 {"manuscriptChannel", owner_.channel}};
    // The subtype is sent only for owners that have one.
    if (owner_.subtype) list["ownerSubtype"] = *owner_.subtype;
    auto found = bridge(app, list);
    bool listed = false;
    if (found["ok"].is_object() && found["ok"]["items"].is_array())
      for (const auto& item : found["ok"]["items"])
        if (item.is_object() && item.value("operationId", "") == operation_) listed = true;
    // A missing entry is a fault, but recovery goes on, since the test knows the operation's id
    // without the list.
    if (!listed)
      faults.add(name(), "formal_switch_operations " + operation_,
                 "left in phase " + phase + " but not listed for its owner: " + found.dump().substr(0, 300));
    // Only a prepared operation is cancelled; in a later phase the switch is carried forward even
    // when cancel_ is set.
    if (cancel_ && phase == "prepared") {
      auto again = bridge(app, {{"action", "cancelPrepared"}, {"operationId", operation_}, {"occurredAtEpochMs", 1767348000200}});
      if (!again.contains("ok")) faults.add(name(), old(), "the cancel after the restart was refused: " + again.dump().substr(0, 300));
      return Outcome::shown;
    }
    auto next = bridge(app, {{"action", "continue"}, {"operationId", operation_}, {"occurredAt", "2026-01-02T10:00:01.000Z"},
                             {"occurredAtEpochMs", 1767348000100}});
    if (next["ok"].is_object() && next["ok"]["status"] == "activationRequired") {
      // Built from the reply to continue, not from the one received before the kill, so the
      // activation answers the restarted process.
      auto resolved = bridge(app, resolve_request(next["ok"]));
      if (resolved["ok"].is_null() || resolved["ok"]["status"] != "resolved")
        faults.add(name(), target(), "the activation was not resolved: " + resolved.dump().substr(0, 300));
    } else if (!next.contains("ok")) {
      faults.add(name(), old(), "continue after the restart refused: " + next.dump().substr(0, 300));
    }
    return Outcome::shown;
  }

  void check(db::Connection& conn, Faults& faults) override {
    const std::string now = scenario_->read_file(old());
    const std::string archived = begin_["expectedOldCurrentPostText"];
    // Only the two complete texts are accepted, so a partly written manuscript is caught. The
    // fault gives sizes because the text can be about a million bytes long.
    if (now != old_text_ && now != archived)
      faults.add(name(), old(), "holds " + std::to_string(now.size()) + " bytes: neither the old text nor the old text with the archive");
    const std::string target_now = scenario_->read_file(target());
    if (target_now != marked && target_now != cleaned)
      faults.add(name(), target(), "holds " + std::to_string(target_now.size()) + " bytes: neither before nor after its cleanup");
    auto op = rows(conn, "SELECT phase FROM formal_switch_operations WHERE operation_id = ?1", {operation_});
    const std::string phase = op.empty() ? "" : op[0]["phase"].get<std::string>();
    // A begin killed before its first commit leaves nothing to recover.
    if (op.empty() && now != old_text_) faults.add(name(), old(), "changed by a switch that left no operation");
    // recover has already run, so a phase other than the two final ones means that the page's
    // steps could not finish the switch.
    if (!op.empty() && phase != "resolved" && phase != "cancelled_safe")
      faults.add(name(), "formal_switch_operations " + operation_, "still in phase " + phase + " after the page's recovery");
    auto current = rows(conn, "SELECT current_file_ref_id FROM manuscript_bindings WHERE owner_id = ?1 AND manuscript_channel = ?2",
                        {owner_.id, owner_.channel});
    // A missing binding and a null reference both become "", which then fails the comparison below
    // and is reported.
    const std::string ref = current.empty() || current[0]["current_file_ref_id"].is_null() ? "" : current[0]["current_file_ref_id"].get<std::string>();
    // The binding must agree with the phase: the target's reference once resolved, the old one in
    // every other case, including no operation at all. The log query needs no owner, as this
    // database has seen only one switch.
    if (phase == "resolved") {
      if (ref != scenario_->ref_of(owner_, "target")) faults.add(name(), "binding of " + owner_.id, "resolved but the binding names " + ref);
      if (rows(conn, "SELECT id FROM operation_logs WHERE operation_type = 'formal_switch'").empty())
        faults.add(name(), "operation_logs", "a resolved switch without its operation log entry");
    } else if (ref != scenario_->ref_of(owner_, "old")) {
      faults.add(name(), "binding of " + owner_.id, "the switch did not finish but the binding names " + ref);
    }
    // Stricter than the first test: the text with the archive is allowed there, but not after a
    // cancel.
    if (phase == "cancelled_safe" && now != old_text_) faults.add(name(), old(), "cancelled but the archive was appended");
  }

 private:
  std::string old() const { return scenario_->path_of(owner_, "old"); }
  std::string target() const { return scenario_->path_of(owner_, "target"); }
  std::string phase_now() const {
    // ifnull turns a missing row into '', which recover reads as a begin that left nothing.
    return scenario_->text("SELECT ifnull((SELECT phase FROM formal_switch_operations WHERE operation_id = '" + operation_ + "'), '')");
  }
  json begin_request() const { return {{"action", "begin"}, {"input", begin_}}; }

  json bridge(HeadlessSession& app, json request) {
    return app.call("reference_owner_formal_switch_bridge", {{"request", std::move(request)}});
  }

  // The page's editors report the target clean of the old outline's markers.
  json cleanup_request() const {
    // The spans come from the constant, not from the file, so they fit only while the target still
    // holds marked. Its marker lines start at byte 0 and at the length of archive_begin plus 13,
    // the size of "old outline" with a line break on each side.
    json spans = json::array();
    for (const auto& m : db::formal_switch::parse_structured_outline_archive_markers(marked))
      spans.push_back({{"lineStartByte", m.line_start_byte}, {"ownedEndByte", m.owned_end_byte}, {"markerKind", m.marker_kind}});
    return {{"action", "cleanupTarget"}, {"operationId", operation_},
            {"cleanup", {{"expectedRevision", scenario_->revision_of(target())}, {"expectedPreByteLength", marked.size()},
                         {"expectedPostText", cleaned}, {"exactMarkerSpans", spans}}}};
  }

  // The editor opened on the target answers the activation the switch asked for.
  json resolve_request(const json& required) const {
    // The identity and the file reference are handed back as the switch gave them; the revision
    // and the length are read from the target at this moment, so a request built earlier would
    // describe an older file.
    json activation = {{"actualRuntimeHandle", "h"}, {"runtimeGeneration", 3}, {"runtimeConsumerId", "c"},
                       {"logicalIdentity", required["activationLogicalIdentity"]}, {"fileRefId", required["targetFileRefId"]},
                       {"exactActive", true}, {"authoritativePhysicalRevision", scenario_->revision_of(target())},
                       {"authoritativeRawByteLength", scenario_->read_file(target()).size()}};
    return {{"action", "resolveActivation"}, {"operationId", operation_}, {"activation", activation},
            {"occurredAtEpochMs", 1767348000500}};
  }

  Profile profile_;
  std::unique_ptr<BeginScenario> scenario_;
  BeginOwner owner_;
  std::string operation_, old_text_;
  json begin_;
  int rounds_ = 0, strike_at_ = 0;
  bool cancel_ = false;
};

}  // namespace

// The shared profile is not used, because each round takes its profile from its scenario.
std::unique_ptr<Flow> make_formal_switch_flow(const Profile&) { return std::make_unique<FormalSwitchFlow>(); }

}  // namespace crash

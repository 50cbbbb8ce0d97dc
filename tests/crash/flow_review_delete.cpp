// A review deleted to the recycle bin (prepare, planning commit, operation log, recycle entry,
// complete) and then permanently deleted (inventory, prepare, planning commit, finalize), killed
// at any step. On restart every unfinished action must be in the pending list, and the page
// drives it on from its stored stage; each finished delete leaves one log and one entry.
#include <fstream>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "harness.h"
#include "reviews/review_fixture.h"

namespace crash {
namespace {

// Derives from the test fixture only to make its soft_delete_input builder callable from this
// flow.
struct Builders : reviews_test::ReviewTest {
  using ReviewTest::soft_delete_input;
};

constexpr const char* deleted_at = "2026-02-01T00:00:00.000Z";

// Act plants a review and drives it until the strike; recover calls the same drive without a
// killer, which reads the stored stage and goes on from there. Since each interrupted review is
// finished before the next begins, check can demand that all of them are complete.
class ReviewDeleteFlow final : public Flow {
 public:
  explicit ReviewDeleteFlow(const Profile& profile) : profile_(profile) {}
  std::string name() const override { return "review delete"; }
  std::vector<std::string> points() const override { return {"db:before-commit", "db:committed"}; }

  void act(HeadlessSession& app, Killer& killer, std::mt19937_64& rng, Faults& faults) override {
    const std::string k = std::to_string(++reviews_);
    review_ = "review-" + k;
    plant(review_, faults);
    // The eight values match the index given to each step call: 0 to 4 are the stages of the soft
    // delete, 5 to 7 those of the permanent delete.
    int strike_at = static_cast<int>(rng() % 8);
    drive(app, &killer, strike_at, faults);
  }

  Outcome recover(HeadlessSession& app, Faults& faults) override {
    if (review_.empty()) return Outcome::recovered;
    // The list has to be taken before drive runs, because drive finishes the pending action and
    // would empty the comparison.
    auto pending = app.call("list_pending_review_lifecycle_actions")["ok"];
    std::set<std::string> listed;
    for (const auto& a : pending) listed.insert(a.value("lifecycleActionId", ""));
    auto conn = db::open_database_file_with_foreign_keys(profile_.database());
    bool shown = false;
    if (conn) {
      // A null terminal_result is what marks an action as unfinished here. The rows come straight
      // from the database, so an action that the app forgets to list is still noticed.
      for (const auto& a : rows(*conn, "SELECT lifecycle_action_id, current_stage FROM review_lifecycle_actions "
                                       "WHERE terminal_result IS NULL")) {
        const std::string id = a["lifecycle_action_id"];
        if (!listed.contains(id))
          faults.add(name(), "review_lifecycle_actions " + id, "left in stage " + a["current_stage"].get<std::string>() +
                                                                  " but not in the pending list");
        // Either action of the current review may be the one left open, depending on which half
        // was struck.
        if (id == soft_id() || id == permanent_id()) shown = true;
      }
    }
    drive(app, nullptr, -1, faults);
    return shown ? Outcome::shown : Outcome::recovered;
  }

  void check(db::Connection& conn, Faults& faults) override {
    for (int i = 1; i <= reviews_; ++i) {
      // The same prefixes as in soft_id and permanent_id: review-3 has the actions sd-review-3 and
      // pd-review-3.
      const std::string review = "review-" + std::to_string(i), soft = "sd-" + review;
      // Exactly one, so that both a log lost in the kill and a second log written by the retry are
      // reported.
      if (rows(conn, "SELECT 1 FROM operation_logs WHERE lifecycle_action_id = ?1", {soft}).size() != 1)
        faults.add(name(), "operation_logs", "not exactly one log for the finished soft delete " + soft);
      auto done = rows(conn, "SELECT terminal_result FROM review_lifecycle_actions WHERE lifecycle_action_id = ?1",
                       {"pd-" + review});
      if (done.empty() || done[0]["terminal_result"].is_null())
        faults.add(name(), "review_lifecycle_actions pd-" + review, "the permanent delete did not finish after the retry");
      // A surviving binding is a fault only once the permanent delete has a terminal result;
      // before that the binding is still allowed to exist.
      if (!rows(conn, "SELECT id FROM manuscript_bindings WHERE owner_type = 'review' AND owner_id = ?1 AND deleted_at IS NULL",
                {review}).empty() && !done.empty() && !done[0]["terminal_result"].is_null())
        faults.add(name(), "manuscript_bindings of " + review, "a binding outlived the finished permanent delete");
    }
  }

 private:
  std::string soft_id() const { return "sd-" + review_; }
  std::string permanent_id() const { return "pd-" + review_; }
  std::string file_of(const std::string& review) const { return (profile_.root / "reviews" / (review + ".md")).string(); }

  // The review's manuscript, file reference and binding, as provisioning left them.
  void plant(const std::string& review, Faults& faults) {
    std::filesystem::create_directories(profile_.root / "reviews");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before any row refers to its path.
    std::ofstream(file_of(review)) << "# " << review << "\n";
    auto conn = db::open_database_file_with_foreign_keys(profile_.database());
    if (!conn) return faults.add(name(), profile_.database().string(), "cannot open the database");
    // Takes the write lock at the start, so the file reference and the binding that points to it
    // (mb-review-1 to fr-review-1) go in under one transaction.
    auto r = conn->execute_batch("BEGIN IMMEDIATE");
    (void)r;
    (void)conn->execute("INSERT INTO file_refs(id,owner_type,owner_id,manuscript_channel,file_type,path,path_identity_key,"
                        "title,created_at,updated_at) VALUES (?1,'review',?2,'primary','markdown',?3,?3,'T','t0','t0')",
                        {"fr-" + review, review, file_of(review)});
    (void)conn->execute("INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,current_file_ref_id,"
                        "created_at,updated_at) VALUES (?1,'review',?2,'primary',?3,'t0','t0')",
                        {"mb-" + review, review, "fr-" + review});
    (void)conn->execute_batch("COMMIT");
  }

  // Runs `command` unless it is the step to strike; answers its ok value (null once struck).
  json step(HeadlessSession& app, Killer* killer, int index, int strike_at, const std::string& command,
            const json& payload, Faults& faults) {
    // The comma discards the killer's reply and answers null. The callers treat null as the signal
    // to stop, so no later stage is sent to an app that was just struck.
    if (killer && index == strike_at) return killer->strike(app, command, payload), json();
    auto reply = app.call(command, payload);
    if (!reply.contains("ok")) faults.add(name(), review_, command + " refused: " + reply.dump().substr(0, 300));
    // A refused command also gives null, so the drive ends there after its fault has been noted.
    return reply.value("ok", json());
  }

  // The page's delete, or its continuation after a restart (no killer): each stage from the rows.
  void drive(HeadlessSession& app, Killer* killer, int strike_at, Faults& faults) {
    auto input = Builders::soft_delete_input(soft_id(), review_);
    // The stored action decides where the work starts. It is null for a new review, or when the
    // kill came before prepare was committed, and then the prepare step below runs.
    json action = app.call("readback_review_lifecycle_action", {{"lifecycleActionId", soft_id()}}).value("ok", json());
    // Both helpers capture action by reference. As each step replaces action with its answer, the
    // stage test and the expected revision follow the latest state without being passed along.
    auto stage_is = [&](const char* s) { return action.is_object() && action["currentStage"] == s; };
    auto expect = [&](json extra) {
      extra["lifecycleActionId"] = soft_id();
      extra["expectedRevision"] = action["revision"];
      extra["expectedStage"] = action["currentStage"];
      return json{{"input", extra}};
    };
    if (action.is_null()) action = step(app, killer, 0, strike_at, "prepare_review_lifecycle_action", {{"input", input}}, faults);
    if (action.is_null()) return;
    // The stages are separate ifs in order, not alternatives, so one pass can walk through all of
    // them. After a restart in operation_log_recorded, for example, steps 0 to 2 are skipped and
    // steps 3 and 4 run.
    if (stage_is("prepared"))
      action = step(app, killer, 1, strike_at, "record_review_lifecycle_planning_commit",
                    expect({{"committedPlanningEpoch", "epoch-1"}, {"committedPlanningRevision", "8"}}), faults);
    if (action.is_null()) return;
    if (stage_is("planning_committed"))
      action = step(app, killer, 2, strike_at, "record_review_lifecycle_operation_log",
                    expect({{"targetTitle", "Review"}, {"summary", "Review moved to Review recycle area."},
                            {"confirmationJson", R"({"required":true,"confirmedByUser":true})"},
                            {"createdAt", input["targetReviewUpdatedAt"]}}), faults);
    if (action.is_null()) return;
    if (stage_is("operation_log_recorded"))
      action = step(app, killer, 3, strike_at, "record_review_lifecycle_recycle_create",
                    expect({{"title", "Review"}, {"summary", "Review metadata moved to recycle bin."},
                            {"deletedAt", input["targetReviewDeletedAt"]}}), faults);
    if (action.is_null()) return;
    if (stage_is("recycle_effect_recorded"))
      action = step(app, killer, 4, strike_at, "complete_review_lifecycle_action", expect(json::object()), faults);
    if (action.is_null()) return;
    // The permanent delete starts only when no step above was struck or refused; a retry whose
    // soft delete was already complete falls straight through to here.
    drive_permanent(app, killer, strike_at, faults);
  }

  void drive_permanent(HeadlessSession& app, Killer* killer, int strike_at, Faults& faults) {
    json action = app.call("readback_review_permanent_delete_action", {{"lifecycleActionId", permanent_id()}}).value("ok", json());
    // The readback may wrap the row in an action member, whereas the answers of the steps are used
    // directly. Unwrapping here lets the code below read both in the same way.
    if (action.is_object() && action.contains("action")) action = action["action"];
    if (action.is_null()) {
      // The inventory is read only when no permanent delete is stored. A retry that finds one
      // keeps the plan and digest recorded with it instead of building new ones.
      auto prepared = step(app, killer, 5, strike_at, "prepare_review_permanent_delete_action", {{"input", prepare_input(app)}}, faults);
      if (prepared.is_null()) return;
      action = prepared;
    }
    // A terminal result means that finalize was committed before the kill; sending it again is not
    // needed.
    if (action.value("terminalResult", json()).is_string()) return;
    if (action["currentStage"] == "prepared") {
      // Epoch, revision and digest are copied from the action, so a retry sends what was prepared
      // and does not recompute it.
      action = step(app, killer, 6, strike_at, "record_review_permanent_delete_planning_commit",
                    {{"input", {{"lifecycleActionId", permanent_id()}, {"expectedRevision", action["revision"]},
                                {"impactDigest", action["impactDigest"]}, {"committedPlanningEpoch", action["expectedPlanningEpoch"]},
                                {"committedPlanningRevision", action["plannedCommittedPlanningRevision"]}}}},
                    faults);
      if (action.is_null()) return;
    }
    if (action["currentStage"] == "planning_committed")
      step(app, killer, 7, strike_at, "finalize_review_permanent_delete_metadata",
           {{"input", {{"lifecycleActionId", permanent_id()}, {"expectedRevision", action["revision"]},
                       {"impactDigest", action["impactDigest"]}, {"terminalAt", "2026-04-01T00:00:00+00:00"}}}},
           faults);
  }

  // The plan of the review's current inventory and the prepare input that carries it.
  json prepare_input(HeadlessSession& app) {
    auto inventory = app.call("read_review_permanent_delete_metadata_inventory", {{"reviewId", review_}}).value("ok", json());
    // Turns one list of the inventory into plan targets, each with the revision at which the row
    // was read, sent as text: a row at revision 3 gives "3". Without an inventory the target list
    // is empty.
    auto targets = [&](const char* key, const char* disposition) {
      json out = json::array();
      if (!inventory.is_object()) return out;
      for (const auto& r : inventory[key])
        out.push_back({{"targetId", r["id"]}, {"expectedRevision", std::to_string(r["revision"].get<std::int64_t>())},
                       {"ownerType", r["ownerType"]}, {"ownerId", r["ownerId"]}, {"manuscriptChannel", r["manuscriptChannel"]},
                       {"disposition", disposition}, {"reason", "removed with the review"}});
      return out;
    };
    // The entry id is derived from the soft delete that made it, for example
    // review-lifecycle:sd-review-2:recycle-entry, and the effect ids below are derived from the
    // permanent action. Repeating the input for one review therefore gives the same ids.
    const std::string entry = "review-lifecycle:" + soft_id() + ":recycle-entry", base = "review-lifecycle:" + permanent_id();
    // Epoch-1 and revision 8 are the values that drive committed for the soft delete, so the plan
    // starts from the state which that step left; the revision planned for this delete is 9.
    json plan = {{"impactPlanVersion", 1}, {"lifecycleActionId", permanent_id()}, {"reviewId", review_}, {"projectId", "p1"},
                 {"exactRecycleEntryId", entry}, {"sourceDeleteActionId", soft_id()}, {"expectedRecycleEntryRevision", 0},
                 {"expectedPlanningEpoch", "epoch-1"}, {"expectedPlanningRevision", "8"},
                 {"expectedReviewUpdatedAt", deleted_at}, {"expectedReviewDeletedAt", deleted_at},
                 {"bindingTargets", targets("bindings", "DELETE")},
                 {"fileRefTargets", targets("fileRefs", "PERMANENTLY_TERMINALIZE")},
                 {"entityLinkTargets", json::array()}, {"changeLogTargets", json::array()}, {"physicalFilesPreserved", true}};
    // The digest must belong to the exact bytes that are sent, so the plan is turned into
    // canonical text once, and that same string is both sent as impactPlanJson and hashed for
    // impactDigest.
    std::string text = core::restricted_canonical_json(plan, core::CanonicalKeyOrder::utf8_bytes).value_or("");
    return {{"lifecycleActionId", permanent_id()}, {"reviewId", review_}, {"projectId", "p1"},
            {"expectedReviewUpdatedAt", deleted_at}, {"expectedReviewDeletedAt", deleted_at},
            {"expectedPlanningEpoch", "epoch-1"}, {"expectedPlanningRevision", "8"},
            {"plannedCommittedPlanningRevision", "9"}, {"sourceDeleteActionId", soft_id()},
            {"exactRecycleEntryId", entry}, {"expectedRecycleEntryRevision", 0}, {"impactPlanVersion", 1},
            {"confirmedAt", "2026-03-01T08:00:00+00:00"}, {"planningEffectId", base + ":planning"},
            {"operationLogEffectId", base + ":operation-log"}, {"bindingCleanupEffectId", base + ":binding-cleanup"},
            {"fileRefCleanupEffectId", base + ":file-ref-terminalize"},
            {"recycleTerminalEffectId", base + ":recycle-terminal:" + entry}, {"impactPlanJson", text},
            {"impactDigest", core::sha256_hex_lower(text)}};
  }

  // A reference, not a copy: the profile passed to the factory must live as long as the flow.
  const Profile& profile_;
  std::string review_;
  // Numbers the reviews from 1, and check walks the same range to rebuild their names, so a review
  // must not be skipped or renamed.
  int reviews_ = 0;
};

}  // namespace

std::unique_ptr<Flow> make_review_delete_flow(const Profile& profile) { return std::make_unique<ReviewDeleteFlow>(profile); }

}  // namespace crash

// Fixture of the permanent-delete writer tests: a review soft-deleted through the lifecycle
// commands, planted bindings and file references, and the plan, input and calls of the path.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "db/reviews/permanent_delete_commands.h"
#include "reviews/review_fixture.h"

namespace reviews_test {

// Builds the rows and requests of a permanent delete and sends them to the commands under test. A
// test soft-deletes a review, plants its bindings and file references, and then passes a plan
// along the chain plan_for, prepare_input, pd_prepare, pd_commit and pd_finalize; committed_action
// runs the chain up to the commit. Each step takes its revision, digest and ids from the answer of
// the step before, so the calls have to come in this order. The plan is a copy of the inventory at
// the moment plan_for runs, which is why rows must be planted first.
class PermanentDeleteTest : public ReviewTest {
 protected:
  // The soft delete of the review's fixture writes this deletion time into its recycle entry.
  static constexpr const char* deleted_at = "2026-02-01T00:00:00.000Z";
  // For sd1 this gives review-lifecycle:sd1:recycle-entry. The plan, the recycle effect id and the
  // checks of the stored entry rely on this form.
  static std::string entry_of(const std::string& delete_id) { return "review-lifecycle:" + delete_id + ":recycle-entry"; }

  // A test that names its own delete id has to pass the same id to plan_for or committed_action,
  // because the recycle entry is looked up through it.
  void soft_delete_review(const std::string& review = "r1", const std::string& delete_id = "sd1") {
    drive_soft_delete(delete_id, review);
  }
  // The path is made from the id, so two references with different ids do not share one. No file
  // is created there. A null deletion time plants a live reference.
  void plant_file_ref(const std::string& id, const std::string& review = "r1", const char* deleted = nullptr,
                      const std::string& channel = "primary") {
    exec("INSERT INTO file_refs(id,owner_type,owner_id,manuscript_channel,file_type,path,path_identity_key,title,"
         "created_at,updated_at,deleted_at) VALUES (?1,'review',?2,?3,'markdown',?4,?4,'T','t0','t0',?5)",
         {id, review, channel, "/papers/" + id + ".md", deleted ? db::Value(std::string(deleted)) : db::Value(nullptr)});
  }
  // The review argument is written as the owner id whatever the owner type is, so a binding of
  // another kind of owner is planted by passing that owner's id.
  void plant_binding(const std::string& id, const std::string& review, const std::string& channel,
                     const char* current_file_ref = nullptr, const char* deleted = nullptr,
                     const std::string& owner_type = "review") {
    exec("INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,current_file_ref_id,created_at,"
         "updated_at,deleted_at) VALUES (?1,?2,?3,?4,?5,'t0','t0',?6)",
         {id, owner_type, review, channel,
          current_file_ref ? db::Value(std::string(current_file_ref)) : db::Value(nullptr),
          deleted ? db::Value(std::string(deleted)) : db::Value(nullptr)});
  }

  // A plan listing the review's current inventory, for action `action`.
  nlohmann::json plan_for(const std::string& action, const std::string& review = "r1",
                          const std::string& delete_id = "sd1") {
    // Soft-deleted rows are in the inventory too, so they become targets like the live ones.
    auto inventory = ok(run(db::reviews::read_review_permanent_delete_metadata_inventory_command, {{"reviewId", review}}));
    // Turns inventory rows into plan targets in the order they were read. That order counts, since
    // prepare refuses file references that are listed in another one. The revision becomes plain
    // decimal text: 0 is written as "0", and "00" would not match.
    auto targets = [](const nlohmann::json& rows, const char* disposition) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& r : rows)
        out.push_back({{"targetId", r["id"]}, {"expectedRevision", std::to_string(r["revision"].get<std::int64_t>())},
                       {"ownerType", r["ownerType"]}, {"ownerId", r["ownerId"]},
                       {"manuscriptChannel", r["manuscriptChannel"]}, {"disposition", disposition},
                       {"reason", "removed with the review"}});
      return out;
    };
    // The sixteen members are the exact contract: prepare refuses a plan with one more or one
    // fewer. The planning revision 7 belongs with the planned 8 in prepare_input, and both
    // expected times are the deletion time, which the soft delete leaves on the review.
    return {{"impactPlanVersion", 1},
            {"lifecycleActionId", action},
            {"reviewId", review},
            {"projectId", "p1"},
            {"exactRecycleEntryId", entry_of(delete_id)},
            {"sourceDeleteActionId", delete_id},
            {"expectedRecycleEntryRevision", 0},
            {"expectedPlanningEpoch", "epoch-1"},
            {"expectedPlanningRevision", "7"},
            {"expectedReviewUpdatedAt", deleted_at},
            {"expectedReviewDeletedAt", deleted_at},
            {"bindingTargets", targets(inventory["bindings"], "DELETE")},
            {"fileRefTargets", targets(inventory["fileRefs"], "PERMANENTLY_TERMINALIZE")},
            {"entityLinkTargets", nlohmann::json::array()},
            {"changeLogTargets", nlohmann::json::array()},
            {"physicalFilesPreserved", true}};
  }

  static std::string canonical(const nlohmann::json& plan) {
    // Keys are sorted by their UTF-8 bytes. The value call throws when the plan has no canonical
    // form, so a bad plan stops the test here and does not reach the command.
    return core::restricted_canonical_json(plan, core::CanonicalKeyOrder::utf8_bytes).value();
  }
  // Puts the plan's canonical text and its digest into the input.
  static void pack(nlohmann::json& input, const nlohmann::json& plan) {
    // The text has to be set first, because the digest is taken over exactly the text stored in
    // the input. Lower-case hex is required; prepare refuses the same digest in upper case.
    input["impactPlanJson"] = canonical(plan);
    input["impactDigest"] = core::sha256_hex_lower(input["impactPlanJson"].get<std::string>());
  }

  // Copies the members that plan and input share, so edits made to the plan before this call stay
  // consistent. After a later edit the plan has to be packed again, and a shared member has to be
  // changed on both sides, or prepare sees two different identities.
  nlohmann::json prepare_input(const nlohmann::json& plan) {
    const std::string id = plan["lifecycleActionId"];
    // The effect ids are built on this base. For pd1 the planning effect is
    // review-lifecycle:pd1:planning, and the recycle effect also ends with the entry id.
    const std::string base = "review-lifecycle:" + id;
    nlohmann::json in{{"lifecycleActionId", id},
                      {"reviewId", plan["reviewId"]},
                      {"projectId", plan["projectId"]},
                      {"expectedReviewUpdatedAt", plan["expectedReviewUpdatedAt"]},
                      {"expectedReviewDeletedAt", plan["expectedReviewDeletedAt"]},
                      {"expectedPlanningEpoch", plan["expectedPlanningEpoch"]},
                      {"expectedPlanningRevision", plan["expectedPlanningRevision"]},
                      {"plannedCommittedPlanningRevision", "8"},
                      {"sourceDeleteActionId", plan["sourceDeleteActionId"]},
                      {"exactRecycleEntryId", plan["exactRecycleEntryId"]},
                      {"expectedRecycleEntryRevision", plan["expectedRecycleEntryRevision"]},
                      {"impactPlanVersion", 1},
                      {"confirmedAt", "2026-03-01T08:00:00+00:00"},
                      {"planningEffectId", base + ":planning"},
                      {"operationLogEffectId", base + ":operation-log"},
                      {"bindingCleanupEffectId", base + ":binding-cleanup"},
                      {"fileRefCleanupEffectId", base + ":file-ref-terminalize"},
                      {"recycleTerminalEffectId", base + ":recycle-terminal:" + plan["exactRecycleEntryId"].get<std::string>()}};
    pack(in, plan);
    return in;
  }

  Answer pd_prepare(const nlohmann::json& input) {
    return call(db::reviews::prepare_review_permanent_delete_action_command, input);
  }
  // Expects the answer of pd_prepare. It sends back the epoch and the planned revision from that
  // answer, which are the values the compare-and-set accepts.
  Answer pd_commit(const nlohmann::json& action) {
    return call(db::reviews::record_review_permanent_delete_planning_commit_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedRevision", action["revision"]},
                 {"impactDigest", action["impactDigest"]},
                 {"committedPlanningEpoch", action["expectedPlanningEpoch"]},
                 {"committedPlanningRevision", action["plannedCommittedPlanningRevision"]}});
  }
  // Expects the answer of pd_commit, which carries revision 1. The answer of pd_prepare still has
  // revision 0 and an uncommitted stage, and is refused.
  Answer pd_finalize(const nlohmann::json& action, const std::string& terminal_at = "2026-04-01T00:00:00+00:00") {
    return call(db::reviews::finalize_review_permanent_delete_metadata_command,
                {{"lifecycleActionId", action["lifecycleActionId"]},
                 {"expectedRevision", action["revision"]},
                 {"impactDigest", action["impactDigest"]},
                 {"terminalAt", terminal_at}});
  }
  // Prepares and commits the current inventory of the review; answers the committed action.
  nlohmann::json committed_action(const std::string& action = "pd1", const std::string& review = "r1",
                                  const std::string& delete_id = "sd1") {
    // Rows planted after this line are not in the plan, and a finalization treats them as a
    // conflict.
    auto prepared = ok(pd_prepare(prepare_input(plan_for(action, review, delete_id))));
    return ok(pd_commit(prepared));
  }

  // Compares the whole error text. Where an error ends in a message of the database, a test has to
  // check the prefix itself.
  static void expect_error(const Answer& a, const std::string& text, const std::string& what = "") {
    EXPECT_FALSE(a.ok) << what << ": " << a.value.dump();
    EXPECT_EQ(a.value, nlohmann::json(text)) << what;
  }
};

}  // namespace reviews_test

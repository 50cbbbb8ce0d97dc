// Reads of the permanent-delete path: the metadata inventory, the target shape rule and the
// action readbacks, over planted rows and through the command table's wrappers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/reviews/permanent_delete_commands.h"
#include "db/reviews/permanent_delete_inventory.h"
#include "review_fixture.h"

namespace {

using reviews_test::Answer;
namespace cmd = db::reviews;

// Plants binding, file-ref and lifecycle action rows with plain SQL, then reads them back through
// the permanent-delete read commands and compares the JSON answers. The planting helpers go
// through exec, which opens its own connection per statement, so helpers and commands meet only in
// the test database. Two reads are keyed by review id, the inventory and the pending action, while
// the readback is keyed by action id. The target shape test stands apart: it calls the validator
// directly and plants nothing.
class PermanentDeleteReadTest : public reviews_test::ReviewTest {
 protected:
  void exec(const std::string& sql, const std::vector<db::Value>& params = {}) {
    auto conn = connect();
    auto r = conn.execute(sql, params);
    // The fatal assert leaves only this helper, so a test whose planting failed records the
    // failure and still runs on. The streamed error is evaluated only on failure, when there is
    // one to read.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }
  void plant_binding(const std::string& id, const std::string& review, const std::string& channel,
                     const char* deleted_at = nullptr) {
    // A null deleted_at pointer is bound as SQL NULL and gives a live row, while a string gives a
    // soft-deleted one. The revision is left to the column's default, which the inventory test
    // expects to be 0.
    exec("INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,created_at,updated_at,deleted_at) "
         "VALUES (?1,'review',?2,?3,'t0','t0',?4)",
         {id, review, channel, deleted_at ? db::Value(std::string(deleted_at)) : db::Value(nullptr)});
  }
  void plant_file_ref(const std::string& id, const std::string& review, const char* deleted_at = nullptr) {
    // Path and identity key share parameter ?3, so id f1 gets "/papers/f1.docx" in both, and
    // different ids give different paths. The channel is fixed to primary.
    exec("INSERT INTO file_refs(id,owner_type,owner_id,manuscript_channel,file_type,path,path_identity_key,title,"
         "created_at,updated_at,deleted_at) VALUES (?1,'review',?2,'primary','docx',?3,?3,'T','t0','t0',?4)",
         {id, review, "/papers/" + id + ".docx", deleted_at ? db::Value(std::string(deleted_at)) : db::Value(nullptr)});
  }
  // A permanent-delete action as prepare leaves it, with its targets.
  void plant_action(const std::string& id, const std::string& review, const char* terminal_result = nullptr) {
    const std::string base = "review-lifecycle:" + id;
    // The one optional argument picks the state. Without a terminal result the row is at stage
    // prepared, with a NULL result and retryable 0; with one it is at stage completed with
    // retryable 1. The committed planning values, the error code and the terminal time are not in
    // the column list, and the readback test relies on their reading as null.
    exec("INSERT INTO review_lifecycle_actions(lifecycle_action_id,revision,operation_type,review_id,project_id,"
         "expected_review_source_state,expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,"
         "target_review_deleted_at,expected_planning_epoch,expected_planning_revision,"
         "planned_committed_planning_revision,planning_effect_id,source_delete_action_id,exact_recycle_entry_id,"
         "expected_recycle_entry_revision,impact_plan_version,impact_digest,impact_plan_json,confirmed_at,"
         "operation_log_effect_id,recycle_effect_id,binding_cleanup_effect_id,file_ref_cleanup_effect_id,"
         "recycle_terminal_effect_id,current_stage,terminal_result,last_error_retryable,created_at,updated_at) "
         "VALUES (?1,0,'review_permanent_delete',?2,'p1','deleted','u1','d1','u1','d1','epoch-1','7','8',?3,'del-1',"
         "'entry-1',2,1,?4,'{\"a\":\"/\"}','c1',?5,?6,?7,?8,?9,?10,?11,?12,'2026-01-01T00:00:00+00:00',"
         "'2026-01-01T00:00:00+00:00')",
         {id, review, base + ":planning", std::string(64, 'a'), base + ":operation-log", base + ":recycle",
          base + ":bindings", base + ":file-refs", base + ":recycle-terminal",
          std::string(terminal_result ? "completed" : "prepared"),
          terminal_result ? db::Value(std::string(terminal_result)) : db::Value(nullptr),
          std::int64_t(terminal_result ? 1 : 0)});
  }
  void plant_target(const std::string& action, const std::string& kind, const std::string& target,
                    const std::string& review = "r1") {
    // Only bindings and file refs carry owner type, owner id and channel. Other kinds get NULL in
    // all three, which the readback test checks on its change_log target.
    bool owned = kind == "binding" || kind == "file_ref";
    auto owner = [&](const std::string& v) { return owned ? db::Value(v) : db::Value(nullptr); };
    // There is no column list, so the values depend on the table's column order. The expected
    // revision is the text '5', not a number, and must come back as a string.
    exec("INSERT INTO review_lifecycle_action_targets VALUES (?1,?2,?3,'5',?4,?5,?6,?7,'gone')",
         {action, kind, target, owner("review"), owner(review), owner("primary"),
          std::string(kind == "file_ref" ? "PERMANENTLY_TERMINALIZE" : "DELETE")});
  }

  Answer inventory(const nlohmann::json& review) {
    return run(cmd::read_review_permanent_delete_metadata_inventory_command, {{"reviewId", review}});
  }
  Answer readback(const std::string& id) {
    return run(cmd::readback_review_permanent_delete_action_command, {{"lifecycleActionId", id}});
  }
  Answer pending(const std::string& review) {
    return run(cmd::read_pending_review_permanent_delete_action_command, {{"reviewId", review}});
  }
};

TEST_F(PermanentDeleteReadTest, InventoryListsRowsInByteOrderWithTheirStates) {
  // Planted against the expected order: in bytes "b10" comes before "b9", because '1' is less than
  // '9' at the second character. Neither insertion order nor numeric order would give the expected
  // list.
  plant_binding("b9", "r1", "primary");
  plant_binding("b10", "r1", "literature_outline", "2026-02-01T00:00:00+00:00");
  // Belongs to r2 and would sort ahead of both r1 bindings, so a lost review filter shows up at
  // once.
  plant_binding("b1", "r2", "primary");
  plant_file_ref("f2", "r1", "2026-02-01T00:00:00+00:00");
  plant_file_ref("f1", "r1");
  // The statement sets no revision, yet f2 is expected at revision 1 while the untouched f1 stays
  // at 0. The row must also stay in the inventory after it is marked permanently deleted.
  exec("UPDATE file_refs SET permanent_delete_status='permanently_deleted',permanent_delete_lifecycle_action_id='x',"
       "permanently_deleted_at='t9' WHERE id='f2'");
  auto a = inventory("r1");
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto expected = nlohmann::json::parse(R"({"reviewId":"r1",
    "bindings":[
      {"id":"b10","revision":0,"ownerType":"review","ownerId":"r1","manuscriptChannel":"literature_outline",
       "deletedAt":"2026-02-01T00:00:00+00:00","permanentDeleteStatus":null},
      {"id":"b9","revision":0,"ownerType":"review","ownerId":"r1","manuscriptChannel":"primary",
       "deletedAt":null,"permanentDeleteStatus":null}],
    "fileRefs":[
      {"id":"f1","revision":0,"ownerType":"review","ownerId":"r1","manuscriptChannel":"primary",
       "deletedAt":null,"permanentDeleteStatus":null},
      {"id":"f2","revision":1,"ownerType":"review","ownerId":"r1","manuscriptChannel":"primary",
       "deletedAt":"2026-02-01T00:00:00+00:00","permanentDeleteStatus":"permanently_deleted"}]})");
  // Compares the whole document, so an additional member in a row fails as surely as a wrong
  // value.
  EXPECT_EQ(a.value, expected);
}

TEST_F(PermanentDeleteReadTest, InventoryKeysAndRefusals) {
  plant_binding("b1", "r1", "primary");
  // Surrounding white space is kept: it is part of the id that is looked up.
  auto spaced = inventory(" r1");
  // The planted binding belongs to "r1", so trimming the key would return it. The read succeeds
  // with empty lists and echoes the id with its space.
  ASSERT_TRUE(spaced.ok);
  EXPECT_EQ(spaced.value, nlohmann::json::parse(R"({"reviewId":" r1","bindings":[],"fileRefs":[]})"));
  // White space alone is refused, and the blank test must cover the ideographic space U+3000 as
  // well as ASCII space and tab.
  auto blank = inventory(" \u3000\t");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "review_id_required");

  // Uses a separate review, r3, so the row spoiled next does not touch the r1 reads above.
  plant_file_ref("f1", "r3");
  // A revision that is not an integer cannot be read: the whole inventory fails.
  exec("UPDATE file_refs SET revision='x' WHERE id='f1'");
  auto broken = inventory("r3");
  ASSERT_FALSE(broken.ok);
  ASSERT_TRUE(broken.value.is_string());
  // Only the prefix is fixed; the detail after it may vary.
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("metadata_inventory_readback_failed: ")) << broken.value;
}

TEST_F(PermanentDeleteReadTest, TargetShapeRule) {
  using T = cmd::PermanentDeleteTarget;
  // The members are filled by position, so reordering the struct's fields would shift these
  // values. Most cases below start from this valid binding and change one field.
  const T binding{"b1", "3", "review", "r1", "primary", "DELETE", "binding of the review"};
  // The starting point for kinds that have no owner: all three owner fields are absent, not empty.
  const T loose{"c1", "x", std::nullopt, std::nullopt, std::nullopt, "KEEP_AUDIT_ONLY", "audit"};
  const char* invalid = "impact_plan_target_invalid";
  const char* disposition = "impact_plan_target_disposition_invalid";
  struct Case {
    const char* name;
    std::string kind;
    T target;
    // Null means the target must pass; otherwise this is the exact error expected.
    const char* error;
  };
  // Takes the target by value, so each case edits its own copy and the shared starting targets
  // stay unchanged.
  auto with = [](T t, auto change) {
    change(t);
    return t;
  };
  // Missing id, revision or reason gives the first error and is judged before disposition and
  // owner, which give the second. The id is only tested for being empty, so " " passes, while a
  // reason of white space counts as missing. An empty channel differs from an absent one: a
  // binding is refused because it needs text there, and a change log is refused because the field
  // is set at all.
  const std::vector<Case> cases = {
      {"binding", "binding", binding, nullptr},
      {"single-space id passes untrimmed", "binding", with(binding, [](T& t) { t.target_id = " "; }), nullptr},
      {"letters as revision", "binding", with(binding, [](T& t) { t.expected_revision = "abc"; }), nullptr},
      {"empty id", "binding", with(binding, [](T& t) { t.target_id = ""; }), invalid},
      {"empty revision", "binding", with(binding, [](T& t) { t.expected_revision = ""; }), invalid},
      {"blank reason", "binding", with(binding, [](T& t) { t.reason = " \u3000"; }), invalid},
      {"blank reason beats bad disposition", "binding",
       with(binding, [](T& t) { t.reason = ""; t.disposition = "delete"; }), invalid},
      {"lower-case disposition", "binding", with(binding, [](T& t) { t.disposition = "delete"; }), disposition},
      {"owner differs in case", "binding", with(binding, [](T& t) { t.owner_id = "R1"; }), disposition},
      {"empty channel", "binding", with(binding, [](T& t) { t.manuscript_channel = ""; }), disposition},
      {"no owner type", "binding", with(binding, [](T& t) { t.owner_type.reset(); }), disposition},
      {"file ref terminalized", "file_ref", with(binding, [](T& t) { t.disposition = "PERMANENTLY_TERMINALIZE"; }),
       nullptr},
      {"file ref deleted", "file_ref", binding, disposition},
      {"entity link", "entity_link", with(loose, [](T& t) { t.disposition = "DELETE"; }), nullptr},
      {"entity link sanitized", "entity_link", with(loose, [](T& t) { t.disposition = "SANITIZE"; }), disposition},
      {"change log kept", "change_log", loose, nullptr},
      {"change log with owner type", "change_log", with(loose, [](T& t) { t.owner_type = "review"; }), disposition},
      {"change log with empty channel", "change_log", with(loose, [](T& t) { t.manuscript_channel = ""; }),
       disposition},
      {"unknown kind", "recycle", loose, disposition},
  };
  for (const auto& c : cases) {
    // The last argument is the review that must own the target; it is compared exactly, so owner
    // "R1" does not match "r1".
    auto r = cmd::validate_permanent_delete_target(c.target, c.kind, "r1");
    if (c.error) {
      // Must be fatal, since the next line reads an error that exists only when validation failed.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    }
  }
}

TEST_F(PermanentDeleteReadTest, ReadbackGivesTheRecordAndTargetsInOrder) {
  // The targets are planted out of order on purpose. The answer groups them by kind in a fixed
  // sequence, binding, file_ref, change_log, which is not alphabetical, and sorts ids by bytes
  // inside a kind.
  plant_action("pd1", "r1");
  plant_target("pd1", "file_ref", "f2");
  plant_target("pd1", "binding", "b9");
  plant_target("pd1", "change_log", "c1");
  plant_target("pd1", "binding", "b10");
  auto a = readback("pd1");
  ASSERT_TRUE(a.ok) << a.value.dump();
  const auto& action = a.value["action"];
  // Pins the number of members in the record, so adding or dropping a field means changing this
  // count.
  EXPECT_EQ(action.size(), 31u);
  // The plan comes back as the stored string, not as a parsed object, with its slash unescaped.
  EXPECT_EQ(action["impactPlanJson"], R"({"a":"/"})");
  EXPECT_EQ(action["expectedRecycleEntryRevision"], 2);
  EXPECT_EQ(action["currentStage"], "prepared");
  EXPECT_EQ(action["lastErrorRetryable"], false);
  for (const char* key : {"committedPlanningEpoch", "committedPlanningRevision", "terminalResult", "lastErrorCode",
                          "terminalAt"}) {
    // The key must be proven present first: action is a const reference, and indexing const JSON
    // with a missing key is undefined.
    ASSERT_TRUE(action.contains(key)) << key;
    EXPECT_TRUE(action[key].is_null()) << key;
  }
  std::vector<std::string> order;
  for (const auto& t : a.value["targets"]) order.push_back(t["targetKind"].get<std::string>() + ":" +
                                                           t["targetId"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"binding:b10", "binding:b9", "file_ref:f2", "change_log:c1"}));
  EXPECT_EQ(a.value["targets"][0], nlohmann::json::parse(R"({"targetKind":"binding","targetId":"b10",
    "expectedRevision":"5","ownerType":"review","ownerId":"r1","manuscriptChannel":"primary",
    "disposition":"DELETE","reason":"gone"})"));
  EXPECT_TRUE(a.value["targets"][3]["ownerType"].is_null());

  // The same action is the review's pending one.
  auto p = pending("r1");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.value, a.value);
}

TEST_F(PermanentDeleteReadTest, AbsentActionsAnswerNull) {
  // Leaves r1 with a pending action of another operation type, which neither permanent-delete read
  // may return.
  auto soft = ok(prepare(soft_delete_input("sd1", "r1")));
  plant_action("done", "r2", "completed");
  auto done = readback("done");
  // Shows that the completed action can still be read by id, so the null from pending("r2") below
  // is due to its completion and not to a missing row.
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.value["action"]["lastErrorRetryable"], true);
  struct Case {
    const char* name;
    Answer answer;
  };
  // The reads all run while this table is built, before any of them is checked.
  const std::vector<Case> cases = {
      {"soft-delete action by id", readback("sd1")},
      {"unknown id", readback("nope")},
      {"empty id", readback("")},
      {"review with only a pending soft delete", pending("r1")},
      {"review whose permanent delete is completed", pending("r2")},
      {"spaces are part of the review id", pending(" r1")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.answer.ok) << c.name << ": " << c.answer.value;
    // Absence is a successful answer holding null, not an error.
    EXPECT_TRUE(c.answer.value.is_null()) << c.name << ": " << c.answer.value;
  }
  // The two reads treat blank keys differently: a blank review id is refused, whereas the empty
  // action id above simply finds nothing.
  auto blank = pending("  ");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "review_id_required");
}

}  // namespace

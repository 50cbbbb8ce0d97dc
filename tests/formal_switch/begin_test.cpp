// Begin: its refusals in check order (each leaving nothing written), switches of the four owner
// handlers driven to activation, and the target clean-up's classifications.
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "db/formal_switch/bridge/actions.h"
#include "db/formal_switch/bridge/archive_markers.h"
#include "db/formal_switch/bridge/begin.h"
#include "db/formal_switch/bridge/target_cleanup.h"
#include "db/reviews/structured_state.h"
#include "begin_scenario.h"
#include "support/racing_writer.h"

namespace {

using namespace db::formal_switch;
using namespace formal_switch_test;
using test_support::RacingWriter;
using nlohmann::json;

// Runs begin alone, without the steps that follow it. "prepared" stands for success, and the
// operation row then stays in the database, where it can affect the next call of the same test.
std::string begin_error(BeginScenario& s, const json& input) {
  auto conn = s.connect();
  auto r = begin_reference_owner_formal_switch(conn, BeginScenario::decode(input));
  return r ? std::string("prepared") : r.error();
}

// Unlike begin_error, goes on from the prepared row through the file and owner writes until
// activation is required.
BridgeResult begin_and_drive(BeginScenario& s, const json& input) {
  auto conn = s.connect();
  return begin_action(conn, {BeginScenario::decode(input)});
}

TEST(FormalSwitchBegin, RefusesInCheckOrderAndWritesNothing) {
  BeginScenario s;
  // A second reference to the old file (the same path identity under another location mode).
  s.exec("INSERT INTO managed_root_settings(id,configured_root,created_at,updated_at) VALUES('managed-root',?1,'t','t')",
         {s.data_home().parent_path().string()});
  // Copies the identity key from fr-old while the path becomes relative to the managed root. The
  // two rows then differ in id, mode and path text but name one file, which a comparison of ids or
  // paths alone would miss.
  s.exec("INSERT INTO file_refs(id,owner_type,owner_id,file_type,path,title,created_at,updated_at,resource_kind,"
         "file_role,location_mode,path_identity_key,manuscript_channel) SELECT 'fr-same',owner_type,owner_id,file_type,"
         "'old.md',title,created_at,updated_at,resource_kind,file_role,'managed',path_identity_key,manuscript_channel "
         "FROM file_refs WHERE id='fr-old'");
  // Valid as it stands, so a refusal in the loop comes from the edit of that case.
  const json base = s.begin_input(experiment_owner(), "experiment-formal-switch-1");
  // The target id occurs in three places of the request. They move together, because a mismatch
  // between them could be refused as invalid input before the file reference is looked up.
  auto target_to = [](json& in, const std::string& id) {
    in["targetFileRefId"] = id;
    in["targetRuntime"]["fileRefId"] = id;
    in["targetRuntime"]["logicalIdentity"] = "experiment:exp-1:primary:independent:" + id;
  };
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string error;
  };
  // Rows with two possible errors fix the order of the checks. A bad instant wins over a blank
  // operation id, and a text of 1048577 bytes is refused for its size although it is not derived
  // from the old text either. The epoch case is one millisecond off 1767348000000, which is
  // 2026-01-02T10:00:00Z. The lit-target row exists but belongs to the literature entry. Replacing
  // the first key by "other" both repeats one key and loses another. The last row names the right
  // kind of reference, just not the one in the binding.
  const Case cases[] = {
      {"owner text", [](json& in) { in["ownerType"] = "Experiment"; }, "FORMAL_SWITCH_REFERENCE_OWNER_NOT_ADMITTED"},
      {"channel", [](json& in) { in["manuscriptChannel"] = "literature_outline"; },
       "FORMAL_SWITCH_REFERENCE_OWNER_CHANNEL_NOT_ADMITTED"},
      {"subtype", [](json& in) { in["ownerSubtype"] = ""; }, "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN"},
      {"instant before blank id", [](json& in) { in["occurredAt"] = "31.01.2025"; in["operationId"] = " "; },
       "FORMAL_SWITCH_OCCURRED_AT_INVALID"},
      {"instant and epoch apart", [](json& in) { in["occurredAtEpochMs"] = 1767348000001; },
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"review fields on an experiment", [](json& in) { in["expectedLifecycleEvidence"] = "review-lifecycle/v1:x"; },
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"current runtime named independent",
       [](json& in) { in["currentRuntime"]["logicalIdentity"] = "experiment:exp-1:primary:independent:fr-old"; },
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"blank handle", [](json& in) { in["targetRuntime"]["actualRuntimeHandle"] = "  "; },
       "FORMAL_SWITCH_BRIDGE_INPUT_INVALID"},
      {"unknown target", [&](json& in) { target_to(in, "fr-none"); },
       "FORMAL_SWITCH_FILE_REF_READ_FAILED:Query returned no rows"},
      {"target of another owner", [&](json& in) { target_to(in, "lit-target"); }, "FORMAL_SWITCH_FILE_REF_IDENTITY_INVALID"},
      {"target is the old file", [&](json& in) { target_to(in, "fr-same"); }, "FORMAL_SWITCH_TARGET_CONFLICT"},
      {"old file changed since the preview", [](json& in) { in["oldCurrentPhysicalRevision"] = "r"; },
       "FORMAL_SWITCH_PHYSICAL_REVISION_CONFLICT"},
      {"BOM added", [](json& in) { in["expectedOldCurrentPostText"] = "\xEF\xBB\xBF" + in["expectedOldCurrentPostText"].get<std::string>(); },
       "FORMAL_SWITCH_OLD_CURRENT_ENCODING_CONFLICT"},
      {"body edited", [](json& in) { in["expectedOldCurrentPostText"] = "# Other\n" + BeginScenario::archive_block(); },
       "FORMAL_SWITCH_POST_TEXT_NOT_DERIVED"},
      {"over 1 MiB", [](json& in) { in["expectedOldCurrentPostText"] = std::string(1048577, 'x'); },
       "MANUSCRIPT_FILE_TOO_LARGE"},
      {"a key missing", [](json& in) { in["replacements"].erase(0); }, "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID"},
      {"a key twice", [](json& in) { in["replacements"][0]["stableKey"] = "other"; },
       "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID"},
      {"default not the binding's", [](json& in) { in["defaultFileRefId"] = "fr-same"; },
       "FORMAL_SWITCH_BINDING_IDENTITY_CONFLICT"},
  };
  // Read before any attempt, for the comparison after all the refusals.
  const std::string old_bytes = s.read_file(s.old_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so the edits do not add up.
    json in = base;
    c.edit(in);
    EXPECT_EQ(begin_error(s, in), c.error);
  }
  // Two kinds of wrong revision: 5 is well formed but not the stored one, so it conflicts with the
  // evidence, while -1 is refused as input before any comparison.
  json review = s.begin_input(review_owner(), "review-stage-primary-formal-switch-1");
  review["expectedStructuredRevision"] = 5;
  EXPECT_EQ(begin_error(s, review), "FORMAL_SWITCH_REVIEW_STRUCTURED_EVIDENCE_CONFLICT");
  review["expectedStructuredRevision"] = -1;
  EXPECT_EQ(begin_error(s, review), "FORMAL_SWITCH_BRIDGE_INPUT_INVALID");
  // The finding is marked as deleted before its request is built, so the revisions in the request
  // are current and the lifecycle is what gets refused.
  s.exec("UPDATE findings SET deleted_at='2026-01-01T11:00:00.000Z' WHERE id='fd-1'");
  EXPECT_EQ(begin_error(s, s.begin_input(finding_owner(), "finding-primary-formal-switch-1")),
            "FORMAL_SWITCH_OWNER_LIFECYCLE_CONFLICT");
  // Counted after all the refusals so far and before the legacy row is inserted, so it covers
  // every check above.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM formal_switch_operations"), 0);
  EXPECT_EQ(s.read_file(s.old_path()), old_bytes);

  insert_legacy_recovery(s);
  // Keeps an owner type that would be refused by itself. The legacy error comes back instead, so
  // an unresolved legacy recovery blocks begin ahead of even the first check of the table.
  json legacy = base;
  legacy["ownerType"] = "Experiment";
  EXPECT_EQ(begin_error(s, legacy), "LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
}

// A binding column of another storage class fails the read, instead of reading as "" or 0.
TEST(FormalSwitchBegin, ABindingColumnOfAnotherKindFailsTheRead) {
  BeginScenario s;
  // SQLite does not convert a blob to the type of its column, so the value keeps its class and the
  // typed read has to notice it. The index in the expected message counts from 0, which makes
  // created_at the ninth column read.
  s.exec("UPDATE manuscript_bindings SET created_at=X'74' WHERE owner_type='experiment'");
  EXPECT_EQ(begin_error(s, s.begin_input(experiment_owner(), "experiment-formal-switch-1")),
            "FORMAL_SWITCH_BINDING_READ_FAILED:Invalid column type Blob at index: 8, name: created_at");
}

TEST(FormalSwitchBegin, ReviewsOfAnotherTypeWaitForThePendingSwitch) {
  BeginScenario s;
  const json stage = s.begin_input(review_owner(), "review-stage-primary-formal-switch-1");
  // begin_error stops after the prepare, so this switch stays pending for the rest of the test.
  EXPECT_EQ(begin_error(s, stage), "prepared");
  EXPECT_EQ(begin_error(s, stage), "prepared");  // the same input again finds the same prepared row
  // Changes the subtype and the operation id and keeps everything else. The refusal names the
  // other subtype, so the pending switch is found by the review and not by the subtype.
  json periodic = stage;
  periodic["operationId"] = "review-periodic-primary-formal-switch-2";
  periodic["ownerSubtype"] = "periodic";
  EXPECT_EQ(begin_error(s, periodic), "FORMAL_SWITCH_REVIEW_CROSS_SUBTYPE_RECOVERY_PENDING");
  // With the same subtype and a new operation id, the pending row counts as a conflicting prepare.
  // A repeat is accepted when it carries the same operation, as the second call above does.
  json same_type = stage;
  same_type["operationId"] = "review-stage-primary-formal-switch-2";
  EXPECT_EQ(begin_error(s, same_type), "FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT");
}

// Each owner's switch driven to activation; the rewrites of its row as the handler defines them.
// Some replacements are "": a finding's and a review's readers read them back as none.
TEST(FormalSwitchBegin, EveryHandlerCarriesItsSwitchToActivation) {
  BeginScenario s;
  // All four run on one database while the earlier ones still wait for activation, which shows
  // that a pending switch does not block other owners.
  for (const auto& owner : {experiment_owner(), literature_owner(), finding_owner(), review_owner()}) {
    SCOPED_TRACE(owner.type);
    // Another offset for the same instant is accepted.
    auto r = begin_and_drive(s, s.begin_input(owner, owner.type + "-formal-switch-1", "2026-01-02T11:00:00.000+01:00"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["status"], "activationRequired");
    // The reply states null for an owner without a subtype, where the request leaves the key out.
    EXPECT_EQ((*r)["ownerSubtype"], owner.subtype ? json(*owner.subtype) : json(nullptr));
    // The old file now holds its former text, a blank line and the block, which is exactly the
    // post text the request announced. The experiment is spelled out separately because its old
    // text comes from the constructor's default argument.
    EXPECT_EQ(s.read_file(s.path_of(owner, "old")),
              "# " + (owner.files == "fr" ? std::string("Old\nbody\n") : owner.type + " old\ntext\n") + "\n" +
                  BeginScenario::archive_block());
  }
  // The summary value goes to the abstract column. Foreign entries keep their order and come
  // first, then the outline entries are built anew in handler order, so the extra member of the
  // old one is gone. The two null keys, application_object and limitations, leave no entry, while
  // the empty main_conclusion does. updated_at is the UTC form of the instant sent with +01:00.
  EXPECT_EQ(s.text("SELECT abstract||'|'||custom_fields||'|'||updated_at FROM literatures WHERE id='lit-1'"),
            R"(new summary|[{"id":"user1","value":"keep me"},7,{"name":"knowledgeOther","value":"notes"},)"
            R"({"group":"literatureStructuredOutline","id":"outlineResearchProblem","name":"outlineResearchProblem","value":"new problem","valueType":"text"},)"
            R"({"group":"literatureStructuredOutline","id":"outlineMethodOverview","name":"outlineMethodOverview","value":"new method","valueType":"text"},)"
            R"({"group":"literatureStructuredOutline","id":"outlineMainConclusion","name":"outlineMainConclusion","value":"","valueType":"text"},)"
            R"({"group":"literatureStructuredOutline","id":"outlineOther","name":"outlineOther","value":"new other","valueType":"text"}]|)"
            "2026-01-02T10:00:00.000Z");
  // Here a null replacement is stored like "", as reliabilityJudgement shows, so all five entries
  // are present with their order numbers. The old label is dropped, and the user entry moves
  // behind the outline entries unchanged.
  EXPECT_EQ(s.text("SELECT summary||'|'||structured_summary FROM findings WHERE id='fd-1'"),
            R"(new content|[{"key":"supportingEvidence","order":2,"value":""},{"key":"noveltyDifference","order":3,"value":"new novelty"},)"
            R"({"key":"reliabilityJudgement","order":4,"value":""},{"key":"boundaryOrMissingEvidence","order":5,"value":"new boundary"},)"
            R"({"key":"other","order":6,"value":""},{"key":"user","n":1}])");
  auto conn = s.connect();
  // Read through the production reader, so this checks what the application would see and not the
  // column text.
  auto review = db::reviews::read_review_structured_state(conn, "rv-1");
  ASSERT_TRUE(review && *review);
  EXPECT_EQ((*review)->structured_revision, 1);
  EXPECT_EQ((*review)->updated_at, "2026-01-02T10:00:00.000Z");
  // The null values of major_problems and other come back as "", the same as the key_progress that
  // was sent empty.
  const std::vector<db::reviews::ReviewOutlineSectionRecord> sections = {
      {"stage_summary", "new summary"}, {"key_progress", ""}, {"completed_items", "done"}, {"major_problems", ""},
      {"cause_analysis", "cause"},      {"next_plan", "plan"}, {"other", ""}};
  EXPECT_EQ((*review)->outline_sections, sections);
  // One operation per owner, each waiting in the same phase, so the order in which group_concat
  // joins them does not matter.
  EXPECT_EQ(s.text("SELECT group_concat(phase) FROM formal_switch_operations"),
            "activation_pending,activation_pending,activation_pending,activation_pending");
}

// Stored numbers of any form survive a switch, written back in the one canonical text: members
// in byte order of their names (U+FF61 before U+1F600), numbers in their shortest form.
TEST(FormalSwitchBegin, OwnersHoldingFractionalNumbersSwitchInCanonicalForm) {
  BeginScenario s;
  // The names are chosen so that sorting matters: they arrive as value, scale, ratio and then
  // three non-ASCII ones, partly written as escapes. The second entry is an outline one and gives
  // the switch something to replace.
  s.exec("UPDATE literatures SET custom_fields=?1",
         {std::string(R"([{"id":"user1","value":2.0,"scale":1e3,"ratio":0.1,"\u00a0":-0.5,"\ud83d\ude00":1,"\uff61":2},)"
                      R"({"id":"outlineOther","name":"outlineOther","value":"old"}])")});
  // 12.5e-1 has to come back as 1.25, 1e3 as 1000 and 2.0 as 2, and the members n, m, x have to be
  // reordered to m, n, x.
  s.exec("UPDATE findings SET structured_summary=?1",
         {std::string(R"([{"key":"other","value":"old"},{"key":"user","n":2.0,"m":1e3,"x":12.5e-1}])")});
  for (const auto& owner : {literature_owner(), finding_owner()}) {
    auto r = begin_and_drive(s, s.begin_input(owner, owner.type + "-fractions"));
    ASSERT_TRUE(r.has_value()) << owner.type << ": " << r.error();
    EXPECT_EQ((*r)["status"], "activationRequired");
  }
  const std::string fields = s.text("SELECT custom_fields FROM literatures WHERE id='lit-1'");
  // In UTF-8, U+FF61 starts with the byte EF and U+1F600 with F0, so the first sorts ahead.
  // Comparing UTF-16 units would reverse them, because the surrogate D83D is below FF61. The
  // prefix ends at the first outline entry, whose content another test covers.
  EXPECT_TRUE(fields.starts_with("[{\"id\":\"user1\",\"ratio\":0.1,\"scale\":1000,\"value\":2,\"\u00a0\":-0.5,"
                                 "\"\uff61\":2,\"\U0001F600\":1},{\"group\""))
      << fields;
  // Checks the end of the text, because the user entry stands after the outline entries in a
  // finding.
  const std::string summary = s.text("SELECT structured_summary FROM findings WHERE id='fd-1'");
  EXPECT_TRUE(summary.ends_with(R"({"key":"other","order":6,"value":""},{"key":"user","m":1000,"n":2,"x":1.25}])"))
      << summary;
}

// Every expectation is passed in and nothing is looked up, so a test can plan against one state of
// the file and run the clean-up against another.
json cleanup_request(const std::string& revision, std::uint64_t length, const std::string& post, json spans) {
  return {{"expectedRevision", revision}, {"expectedPreByteLength", length}, {"expectedPostText", post},
          {"exactMarkerSpans", std::move(spans)}};
}

// The spans come from the production scanner in the order of the text. Bytes without markers give
// an empty array, which is a valid plan.
json spans_of(std::string_view bytes) {
  json out = json::array();
  for (const auto& m : parse_structured_outline_archive_markers(bytes))
    out.push_back({{"lineStartByte", m.line_start_byte}, {"ownedEndByte", m.owned_end_byte}, {"markerKind", m.marker_kind}});
  return out;
}

// Fills the request structure directly from the JSON plan, without the bridge reader, so even a
// plan with spans in the wrong order reaches the action itself.
BridgeResult cleanup(BeginScenario& s, const std::string& operation_id, const json& plan) {
  auto conn = s.connect();
  bridge_request::CleanupTarget r{operation_id, {}};
  r.cleanup.expected_revision = plan["expectedRevision"];
  r.cleanup.expected_pre_byte_length = plan["expectedPreByteLength"];
  r.cleanup.expected_post_text = plan["expectedPostText"];
  for (const auto& span : plan["exactMarkerSpans"])
    r.cleanup.exact_marker_spans.push_back({span["lineStartByte"], span["ownedEndByte"], span["markerKind"]});
  return cleanup_target_action(conn, r);
}

// Joins two facts into one comparable text: whether a write was attempted, and how the target was
// classified. "CLEAN" alone therefore means that nothing was written. An error is returned as its
// plain code.
std::string outcome(const BridgeResult& r) {
  if (!r) return r.error();
  return std::string((*r)["attempted"] ? "attempted " : "") + (*r)["classification"].get<std::string>();
}

TEST(FormalSwitchCleanup, ClassifiesEachTargetOnce) {
  BeginScenario s;
  // Mixes three line endings: the begin marker has CR LF, the kept line a lone CR and the end
  // marker none. The markers own bytes 3 to 56 and 61 to 110, so removing them leaves the BOM and
  // "kept" with its CR, 8 of 110 bytes.
  const std::string marked = "\xEF\xBB\xBF" + std::string(archive_begin) + "\r\nkept\r" + std::string(archive_end);
  const std::string cleaned = "\xEF\xBB\xBFkept\r";
  // Has to happen before begin, because the begin request records the revision of the target. The
  // review's target stays without markers for the last part of the test.
  for (const auto& owner : {experiment_owner(), literature_owner(), finding_owner()})
    s.write_file(s.path_of(owner, "target"), marked);
  // A clean-up belongs to an operation, so all four switches are driven first. Their ids are the
  // owner type and "-op".
  for (const auto& owner : {experiment_owner(), literature_owner(), finding_owner(), review_owner()})
    ASSERT_TRUE(begin_and_drive(s, s.begin_input(owner, owner.type + "-op")).has_value());
  const std::string revision = s.revision_of(s.target_path());
  const json right = cleanup_request(revision, marked.size(), cleaned, spans_of(marked));

  // The same two spans in descending order. The plan is turned down without a write, yet it uses
  // up the attempt of this operation, so the correct plan that follows is turned down as well.
  json reversed = right;
  std::swap(reversed["exactMarkerSpans"][0], reversed["exactMarkerSpans"][1]);
  EXPECT_EQ(outcome(cleanup(s, "experiment-op", reversed)), "NOT_CLEANED");
  EXPECT_EQ(outcome(cleanup(s, "experiment-op", right)), "NOT_CLEANED");  // the one attempt is spent
  // Neither request touched the file.
  EXPECT_EQ(s.read_file(s.target_path()), marked);

  const std::string lit_target = s.path_of(literature_owner(), "target");
  // A different operation, so its attempt is still open. The bytes are the same as in the
  // experiment's target, but the revision is taken from this file.
  json lit = cleanup_request(s.revision_of(lit_target), marked.size(), cleaned, spans_of(marked));
  auto done = cleanup(s, "literature-op", lit);
  EXPECT_EQ(outcome(done), "attempted CLEAN");
  EXPECT_EQ(s.read_file(lit_target), cleaned);
  // The reply describes the file after the write, so its revision equals a fresh read and not the
  // one in the plan.
  EXPECT_EQ((*done)["actualPhysicalRevision"], s.revision_of(lit_target));
  EXPECT_EQ((*done)["actualRawByteLength"], cleaned.size());
  // A finished clean-up is not repeated. The plan would be stale by now too, but the answer is the
  // one for a spent attempt and not TARGET_CHANGED.
  EXPECT_EQ(outcome(cleanup(s, "literature-op", lit)), "NOT_CLEANED");

  const std::string fd_target = s.path_of(finding_owner(), "target");
  json fd = cleanup_request(s.revision_of(fd_target), marked.size(), cleaned, spans_of(marked));
  // One more byte after the plan was made. The target no longer matches the planned revision and
  // length, so no write is attempted.
  s.write_file(fd_target, marked + "\n");
  EXPECT_EQ(outcome(cleanup(s, "finding-op", fd)), "TARGET_CHANGED");

  const std::string rv_target = s.path_of(review_owner(), "target");
  const std::string plain = s.read_file(rv_target);
  // With no spans and a post text equal to the file there is nothing to remove, and the target
  // counts as clean without a write.
  EXPECT_EQ(outcome(cleanup(s, "review-op", cleanup_request(s.revision_of(rv_target), plain.size(), plain, json::array()))),
            "CLEAN");
  EXPECT_EQ(outcome(cleanup(s, "none", right)), "NOT_FOUND");
}

// Another writer replaces the target right after the clean-up published its text: the write
// itself succeeded, but the file is not what the clean-up wrote.
TEST(FormalSwitchCleanup, ATargetRewrittenRightAfterTheCleanupIsResidue) {
  BeginScenario s;
  const std::string marked = std::string(archive_begin) + "\nkept\n" + std::string(archive_end) + "\n";
  const std::string target = s.path_of(finding_owner(), "target");
  s.write_file(target, marked);
  // The target already holds its markers here, so the begin request carries the revision of the
  // marked file and the later plan can match it.
  ASSERT_TRUE(begin_and_drive(s, s.begin_input(finding_owner(), "finding-op")).has_value());
  const json plan = cleanup_request(s.revision_of(target), marked.size(), "kept\n", spans_of(marked));
  const std::string raced = "written by another program\n";
  // Runs its callback when the write code reaches the named point, after the new text is in place
  // and before the clean-up looks at the file again. Without that second look the result would be
  // reported as clean.
  RacingWriter racer{"manuscript-write:published", [&] { s.write_file(target, raced); }};
  auto r = cleanup(s, "finding-op", plan);
  // Confirms that the race really took place, so the classification below is not the result of an
  // undisturbed run.
  EXPECT_TRUE(racer.fired());
  EXPECT_EQ(outcome(r), "attempted RESIDUE");
  // The length is that of the file found afterwards, 27 bytes, and not the 5 bytes of the text the
  // clean-up wrote.
  EXPECT_EQ((*r)["actualRawByteLength"], raced.size());
  EXPECT_EQ(s.read_file(target), raced);
}

// Poisoning lasts for the life of the process, so it happens in a child process of its own.
TEST(FormalSwitchCleanup, APoisonedStateRefusesBothSidesAndLeavesThePreparedSwitchListed) {
  // Created before the child starts, so the parent can check in the same database what the child
  // left behind.
  BeginScenario s;
  // The child reports through its exit code: 0 when both calls return the poisoned error. The
  // clean-up plan is a dummy that matches no file, so the refusal has to come before the plan is
  // examined. The empty pattern accepts any output of the child.
  EXPECT_EXIT(
      {
        TargetCleanupProcessState::instance().poison_for_testing();
        bool ok = begin_error(s, s.begin_input(finding_owner(), "finding-op")) ==
                      "FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED" &&
                  outcome(cleanup(s, "finding-op", cleanup_request("r", 1, "", json::array()))) ==
                      "FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Read by the parent, whose own state is not poisoned. The refused begin had already stored its
  // row, which stays in the prepared phase.
  EXPECT_EQ(s.text("SELECT phase FROM formal_switch_operations WHERE operation_id='finding-op'"), "prepared");
}

}  // namespace

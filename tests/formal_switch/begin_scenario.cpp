/*
 * Seeds a literature entry, a finding and a review beside the experiment that the base scenario
 * provides, then builds begin requests from what is on disk and in the database at that moment.
 * The owner functions hold the identities and replacement values, and path_of and ref_of turn an
 * owner and a role into a file and a row id. Seeding and request building both use those two
 * functions, so the names agree. A request captures revisions and text when begin_input runs, so
 * files must be in their intended state before that call; changing one afterwards is how a test
 * makes a request stale. decode then passes the JSON through the production reader.
 */
#include "begin_scenario.h"

#include <fstream>

#include "db/formal_switch/bridge/request_reader.h"
#include "db/reviews/structured_state.h"
#include "manuscripts/path_rules.h"
#include "manuscripts/switch_io.h"

namespace formal_switch_test {

using nlohmann::json;

namespace {

// An absent value becomes JSON null and "" stays an empty string, two inputs that some handlers
// store differently. The result is an array, so a test can drop an entry or repeat a key.
json keys(std::initializer_list<std::pair<const char*, std::optional<std::string>>> items) {
  json out = json::array();
  for (const auto& [k, v] : items) out.push_back({{"stableKey", k}, {"value", v ? json(*v) : json(nullptr)}});
  return out;
}

}  // namespace

// The prefix "fr" marks the owner whose rows and files come from the base scenario; path_of tests
// for it. The values mix text, "" and null so that each kind goes through a switch.
BeginOwner experiment_owner() {
  return {"experiment", "exp-1", "primary", std::nullopt, "fr",
          keys({{"purposeAndQuestion", "new purpose"}, {"conditionSummary", "new condition"}, {"methodSummary", ""},
                {"resultSummary", std::nullopt}, {"conclusionAndNextSteps", std::nullopt}, {"other", "new other"}})};
}

// Uses its own channel, where the other three use "primary". "other" is listed first although its
// entry is stored last, so the stored order cannot simply follow the request.
BeginOwner literature_owner() {
  return {"literature", "lit-1", "literature_outline", std::nullopt, "lit",
          keys({{"other", "new other"}, {"summary", "new summary"}, {"research_problem", "new problem"},
                {"application_object", std::nullopt}, {"method_overview", "new method"},
                {"main_conclusion", ""}, {"limitations", std::nullopt}})};
}

// The content value ends up in the summary column of the finding, while the other five keys go to
// its structured_summary array.
BeginOwner finding_owner() {
  return {"finding", "fd-1", "primary", std::nullopt, "fd",
          keys({{"content", "new content"}, {"supportingEvidence", ""}, {"noveltyDifference", "new novelty"},
                {"reliabilityJudgement", std::nullopt}, {"boundaryOrMissingEvidence", "new boundary"},
                {"other", std::nullopt}})};
}

// The one owner with a subtype, which makes begin_input add the structured evidence. Its keys are
// the sections provisioned in the constructor.
BeginOwner review_owner() {
  return {"review", "rv-1", "primary", std::string("stage"), "rv",
          keys({{"stage_summary", "new summary"}, {"key_progress", ""}, {"completed_items", "done"},
                {"major_problems", std::nullopt}, {"cause_analysis", "cause"}, {"next_plan", "plan"},
                {"other", std::nullopt}})};
}

// The base constructor runs first and supplies the experiment together with the database and
// directory used here.
BeginScenario::BeginScenario(std::string experiment_old_text) : SwitchScenario(std::move(experiment_old_text)) {
  const char* stamp = "2026-01-01T10:00:00.000Z";
  // The custom fields mix an outline entry, which a switch replaces, with things it must keep: a
  // user entry, a bare number and an entry with a foreign name. The extra member on the outline
  // entry shows whether that entry is rebuilt or patched.
  exec("INSERT INTO literatures(id,title,reading_status,primary_project_id,abstract,custom_fields,created_at,updated_at) "
       "VALUES('lit-1','Paper','unread',NULL,'old abstract',?1,?2,?2)",
       {std::string(R"([{"id":"user1","value":"keep me"},{"id":"outlineOther","name":"outlineOther","value":"old","extra":1},)"
                    R"(7,{"name":"knowledgeOther","value":"notes"}])"),
        std::string(stamp)});
  // One entry has a known outline key and an additional label; the other has an unknown key and no
  // value at all. The first is rewritten by a switch and the second carried over.
  exec("INSERT INTO findings(id,project_id,title,summary,structured_summary,created_at,updated_at) "
       "VALUES('fd-1','p1','F','old content',?1,?2,?2)",
       {std::string(R"([{"key":"other","value":"old","label":"x"},{"key":"user","n":1}])"), std::string(stamp)});
  {
    // The enclosing block closes this connection before more rows are written below.
    auto conn = connect();
    // Goes through the production function instead of plain SQL, so the revision, descriptor and
    // lifecycle evidence that begin_input reads back are ones the production code itself wrote.
    auto provisioned = db::reviews::provision_review_structured_state(
        conn, {"rv-1", "stage",
               {{"stage_summary", "old"}, {"key_progress", ""}, {"completed_items", ""}, {"major_problems", ""},
                {"cause_analysis", ""}, {"next_plan", ""}, {"other", ""}}});
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failure here is
    // recorded and construction goes on.
    EXPECT_TRUE(provisioned.has_value()) << (provisioned ? "" : provisioned.error());
  }
  // The experiment is left out because the base scenario has already written its rows and files.
  for (const auto& owner : {literature_owner(), finding_owner(), review_owner()}) {
    for (const char* role : {"old", "default", "target"}) {
      std::string path = path_of(owner, role);
      // Owner type and role are part of the text, so no two of these files have equal bytes and a
      // mixed-up path shows in a comparison. The old finding file, for example, holds "# finding
      // old" and "text".
      write_file(path, std::string("# ") + owner.type + " " + role + "\ntext\n");
      // The identity key is computed from the path by the production function, because begin
      // compares files by this key and not by the path text.
      exec("INSERT INTO file_refs(id,owner_type,owner_id,file_type,path,title,created_at,updated_at,resource_kind,"
           "file_role,location_mode,path_identity_key,manuscript_channel) VALUES(?1,?2,?3,'markdown',?4,'t',?5,?5,"
           "'file','manuscript','external',?6,?7)",
           {ref_of(owner, role), owner.type, owner.id, path, std::string(stamp),
            manuscripts::path_identity_key_of_path(path), owner.channel});
    }
    // The binding starts with the old file as current and a separate default, which is the state
    // begin expects to find. Its id is "b-" and the file prefix, for example "b-lit".
    exec("INSERT INTO manuscript_bindings(id,owner_type,owner_id,manuscript_channel,default_manuscript_file_ref_id,"
         "current_file_ref_id,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?7)",
         {"b-" + owner.files, owner.type, owner.id, owner.channel, ref_of(owner, "default"), ref_of(owner, "old"),
          std::string(stamp)});
  }
}

std::string BeginScenario::path_of(const BeginOwner& owner, std::string_view role) const {
  // The experiment's old and target paths are asked from the base scenario; any other role gives
  // default.md. For the other owners the name is built, so the finding's target is fd-target.md,
  // next to the data home and not inside it.
  if (owner.files == "fr") return role == "old" ? old_path() : role == "target" ? target_path()
                                                                                : (data_home().parent_path() / "default.md").string();
  return (data_home().parent_path() / (owner.files + "-" + std::string(role) + ".md")).string();
}

// For the experiment this has to match the ids the base scenario inserted, such as "fr-old".
std::string BeginScenario::ref_of(const BeginOwner& owner, std::string_view role) const {
  return owner.files + "-" + std::string(role);
}

// Binary mode keeps CR and LF as given, which matters because revisions and marker offsets depend
// on the exact bytes. The stream closes on return, so a following read sees the whole text.
void BeginScenario::write_file(const std::string& path, std::string_view bytes) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns the raw bytes, including a BOM. A file that cannot be opened reads as an empty string.
std::string BeginScenario::read_file(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the reader of the switch itself, so the value can be compared with the one begin computes.
// An unreadable file gives a bracketed text instead of a test failure, and that text then appears
// in the failed comparison.
std::string BeginScenario::revision_of(const std::string& path) const {
  auto read = manuscripts::read_explicit_manuscript_for_switch(
      path, manuscripts::path_identity_key_of_path(path), std::filesystem::path(path).filename().string(), "external",
      std::nullopt);
  return read ? read->revision : "<unreadable " + read.error() + ">";
}

// Both markers stand on lines of their own and the block ends with a line break. The caller must
// therefore make sure that the text before it ends with one too.
std::string BeginScenario::archive_block(std::string_view nl) {
  return std::string(archive_begin) + std::string(nl) + "## 结构化纲要" + std::string(nl) + "old values" +
         std::string(nl) + std::string(archive_end) + std::string(nl);
}

json BeginScenario::begin_input(const BeginOwner& owner, const std::string& operation_id,
                                const std::string& occurred_at, std::int64_t occurred_at_ms) const {
  const std::string old = ref_of(owner, "old"), target = ref_of(owner, "target");
  // Start of both logical identities. For the experiment they become
  // "experiment:exp-1:primary:current:fr-old" and
  // "experiment:exp-1:primary:independent:fr-target".
  const std::string prefix = owner.type + ":" + owner.id + ":" + owner.channel;
  // The default instant and its milliseconds name the same moment, and a caller that changes one
  // must change the other, since begin refuses a pair that differs. The expected post text is the
  // old file as it is now, a blank line and one block.
  json in = {{"ownerType", owner.type}, {"ownerId", owner.id}, {"manuscriptChannel", owner.channel},
             {"operationId", operation_id}, {"occurredAt", occurred_at}, {"occurredAtEpochMs", occurred_at_ms},
             {"oldCurrentFileRefId", old}, {"defaultFileRefId", ref_of(owner, "default")},
             {"targetFileRefId", target}, {"oldCurrentPhysicalRevision", revision_of(path_of(owner, "old"))},
             {"targetPhysicalRevision", revision_of(path_of(owner, "target"))},
             {"expectedOldCurrentPostText", read_file(path_of(owner, "old")) + "\n" + archive_block()},
             {"replacements", owner.replacements}, {"previewSnapshotIdentity", "preview-" + operation_id},
             {"currentRuntime", {{"actualRuntimeHandle", "h-cur"}, {"runtimeGeneration", 1},
                                 {"runtimeConsumerId", "consumer"}, {"logicalIdentity", prefix + ":current:" + old},
                                 {"fileRefId", old}}},
             {"targetRuntime", {{"actualRuntimeHandle", "h-tgt"}, {"runtimeGeneration", 1},
                                {"runtimeConsumerId", "consumer"}, {"logicalIdentity", prefix + ":independent:" + target},
                                {"fileRefId", target}}}};
  // Owners without a subtype get no ownerSubtype key at all. Sending it for an experiment is
  // refused even when it is "", and so is review evidence.
  if (owner.subtype) {
    in["ownerSubtype"] = *owner.subtype;
    auto conn = connect();
    auto state = db::reviews::read_review_structured_state(conn, owner.id);
    EXPECT_TRUE(state && *state);
    // Taken from the live row, so a later switch or edit of the review makes this request stale.
    in["expectedStructuredRevision"] = (*state)->structured_revision;
    in["expectedDescriptorIdentity"] = (*state)->descriptor_identity;
    in["expectedLifecycleEvidence"] = (*state)->lifecycle_evidence;
  }
  return in;
}

db::formal_switch::ReferenceOwnerBeginInput BeginScenario::decode(const json& input) {
  // The input is wrapped as the bridge would receive it. Edited inputs have to pass this reader
  // first, so the refusals the tests compare come from begin and not from decoding.
  auto request = db::formal_switch::read_formal_switch_bridge_request({{"action", "begin"}, {"input", input}});
  EXPECT_TRUE(request.has_value()) << (request ? "" : request.error());
  return std::get<db::formal_switch::bridge_request::Begin>(*request).input;
}

}  // namespace formal_switch_test

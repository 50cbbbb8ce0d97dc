// The start of a save-as in a running headless process, as the page drives it: the target's
// observation, the guard, the operation row, and the create-new request that follows.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "d1_fixture.h"
#include "db/save_as/record_json.h"
#include "support/headless_session.h"

namespace save_as_test {

// Guard, operation row and the create-new request of one save-as in a running process.
inline nlohmann::json begin_save_as(test_support::HeadlessSession& app, const std::string& id, const std::string& target_path,
                   const std::string& text) {
  using nlohmann::json;
  auto observed = app.call("observe_save_as_target_candidate", {{"targetPath", target_path}});
  EXPECT_TRUE(observed.contains("ok")) << observed.dump();
  const json& o = observed["ok"];
  // This one object goes both to the guard and into the returned request, so the two cannot
  // disagree about the target.
  json target = {{"displayPath", target_path},
                 {"normalizedPath", o["normalizedTargetPath"]},
                 {"pathIdentityKey", o["proposedTargetPathIdentity"]},
                 {"parentPathIdentityKey", o["canonicalParentPathIdentity"]},
                 {"parentPhysicalIdentityHash", o["parentPhysicalIdentityHash"]},
                 {"normalizedFinalFilename", o["normalizedFinalFilename"]},
                 {"locationMode", "external"}};
  // Asked anew for each save-as, because a restarted process may report another generation than
  // the one before it.
  auto generation = app.call("observe_save_as_process_generation")["ok"]["processGeneration"];
  auto grant = app.call("acquire_save_as_target_guard", {{"operationId", id}, {"operationGeneration", 1}, {"target", target}});
  EXPECT_TRUE(grant.contains("ok")) << grant.dump();
  // The fixture's proposal supplies the source side and the snapshot; the lines below replace what
  // depends on the running process and the observed parent directory.
  auto p = save_as_test::proposal(id, target["pathIdentityKey"].get<std::string>(), text);
  p.producer_process_generation = generation.get<std::string>();
  p.claim_process_generation = p.producer_process_generation;
  p.target_display_path = target_path;
  p.target_parent_path_identity_key = target["parentPathIdentityKey"].get<std::string>();
  p.target_parent_physical_identity_hash = target["parentPhysicalIdentityHash"].get<std::string>();
  // Creating the row does not write the target file. That is left to the create-new command, which
  // the caller sends with the returned request, so a test can stop in between and leave a claimed
  // but unwritten operation.
  auto created = app.call("create_save_as_operation", {{"record", db::save_as::save_as_operation_to_json(p)}});
  EXPECT_TRUE(created.contains("ok")) << created.dump();
  const json& row = created["ok"];
  // Nothing is sent here; the caller wraps the result as the `input` of the create-new command.
  // The proof belongs to the guard taken above, so the request fits only this operation and
  // target.
  return {{"source",
           {{"operationId", id},
            {"operationGeneration", 1},
            {"processGeneration", generation},
            {"sourcePathIdentityKey", p.source_path_identity_key},
            {"sourceRevision", p.source_revision},
            {"sourceRuntimeGeneration", 0},
            {"snapshotSha256", p.snapshot_sha256},
            {"snapshotByteLength", p.snapshot_byte_length},
            {"encodingContractVersion", p.encoding_contract_version},
            {"newlineContractVersion", p.newline_contract_version},
            {"sourceFileRefId", "ignored"}}},
          {"target", target},
          {"j0Revision", row["revision"]},
          {"claimIdentity",
           {{"claimToken", row["claimToken"]},
            {"claimRevision", row["claimRevision"]},
            {"claimProcessGeneration", row["claimProcessGeneration"]},
            {"observationGeneration", row["observationGeneration"]},
            {"observationRevision", row["observationRevision"]}}},
          {"guardProof", grant["ok"]["proof"]},
          {"frozenRawText", text}};
}

// The row's fields that a claim or a transition expects unchanged.
inline nlohmann::json expectation_of(const nlohmann::json& r) {
  // These 19 fields say which save-as it is: its owner, source, snapshot and target. They are
  // nested under `identity`, apart from the fields that change as the operation proceeds.
  nlohmann::json identity;
  // The row is const, and nlohmann's const operator[] does not add missing keys, so `r` has to be
  // a full operation row. A null answer for an unknown id cannot be passed. Fields that are
  // present but null are copied as null.
  for (auto key : {"operationGeneration", "producerProcessGeneration", "ownerType", "ownerId", "channel",
                   "sourceWindowRole", "sourceFileRefId", "sourcePathIdentityKey", "sourceRevision",
                   "sourceRuntimeGeneration", "snapshotSha256", "snapshotByteLength", "encodingContractVersion",
                   "newlineContractVersion", "targetDisplayPath", "targetPathIdentityKey", "targetLocationMode",
                   "targetParentPathIdentityKey", "targetParentPhysicalIdentityHash"})
    identity[key] = r[key];
  // These 11 fields move with the operation's progress, so the row passed in has to be the latest
  // one. After a claim, for example, the expectation for the next transition is built from the
  // claim's answer and not from the row that was listed before it.
  nlohmann::json e;
  for (auto key : {"revision", "commitFenceRevision", "stage", "d1CommitState", "d2CommitState", "reconciliationState",
                   "claimToken", "claimRevision", "claimProcessGeneration", "observationGeneration",
                   "observationRevision"})
    e[key] = r[key];
  e["identity"] = identity;
  return e;
}

}  // namespace save_as_test

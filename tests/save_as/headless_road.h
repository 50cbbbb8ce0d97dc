// The start of the save-as road through marlune-headless, as the interface walks it.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "d1_fixture.h"
#include "db/save_as/create/record/record_json.h"
#include "support/headless_session.h"

namespace save_as_test {

// Guard, operation row and the create-new request of one save-as in a running process. With
// `created` set, the create's whole answer is stored there (a refusal included). `owner_id`
// replaces the experiment of the proposal when given.
inline nlohmann::json begin_save_as(test_support::HeadlessSession& app, const std::string& id,
                                    const std::string& target_path, const std::string& text,
                                    nlohmann::json* created = nullptr, const std::string& owner_id = "") {
  using nlohmann::json;
  // The path identities come from the process's own observation, so the guard, the operation row
  // and the final request all name the target by the same values.
  auto observed = app.call("observe_save_as_target_candidate", {{"targetPath", target_path}});
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function that
  // returns json cannot do.
  EXPECT_TRUE(observed.contains("ok")) << observed.dump();
  const json& o = observed["ok"];
  json target = {{"displayPath", target_path},
                 {"normalizedPath", o["normalizedTargetPath"]},
                 {"pathIdentityKey", o["proposedTargetPathIdentity"]},
                 {"parentPathIdentityKey", o["canonicalParentPathIdentity"]},
                 {"parentPhysicalIdentityHash", o["parentPhysicalIdentityHash"]},
                 {"normalizedFinalFilename", o["normalizedFinalFilename"]},
                 {"locationMode", "external"}};
  auto generation = app.call("observe_save_as_process_generation")["ok"]["processGeneration"];
  // The guard is taken before the row is created, for the same operation id and generation 1. Its
  // proof is kept for the request at the end.
  auto grant = app.call("acquire_save_as_target_guard", {{"operationId", id}, {"operationGeneration", 1}, {"target", target}});
  EXPECT_TRUE(grant.contains("ok")) << grant.dump();
  auto p = proposal(id, target["pathIdentityKey"].get<std::string>(), text);
  if (!owner_id.empty()) p.owner_id = owner_id;
  // The producer and the claim both get the generation this process just reported, so the new row
  // belongs to the running process and not to the fixture's default.
  p.producer_process_generation = generation.get<std::string>();
  p.claim_process_generation = p.producer_process_generation;
  p.target_display_path = target_path;
  p.target_parent_path_identity_key = target["parentPathIdentityKey"].get<std::string>();
  p.target_parent_physical_identity_hash = target["parentPhysicalIdentityHash"].get<std::string>();
  auto answer = app.call("create_save_as_operation", {{"record", db::save_as::save_as_operation_to_json(p)}});
  // The check for success runs only when the caller did not ask for the answer itself.
  if (created) *created = answer;
  else EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  const json& row = answer["ok"];
  // The source fields repeat the proposal, so they match what was stored. The revision and claim
  // identity are read from the created row instead, since those are the values a later step is
  // compared with. The text is the same one the proposal was built from; another text would not
  // fit its hash and byte length.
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

}  // namespace save_as_test

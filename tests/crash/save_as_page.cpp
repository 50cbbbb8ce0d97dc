/*
 * Plays the page's part in a save-as: it reads the operation, custody and finalization rows,
 * derives the next command from them, sends it and reads again until the operation ends or stops
 * moving. next_save_as_step makes the choice by stage and hands the later phases to held,
 * finalization and compensation, while drive_save_as runs the loop. The road carries what the rows
 * do not say, such as the payload of the first write and whether this process holds the copy's
 * binding. After a restart the start-up scans come first, then the owner's list, then one drive
 * for each operation listed.
 */
#include "save_as_page.h"

#include "core/sha256.h"
#include "save_as/save_as_fixture.h"

namespace crash {
namespace {

using save_as_test::expectation_of;

// A missing, null or non-string field reads as "", so stage comparisons simply fail. Use it where
// a key may be absent: operator[] on a const json requires the key to exist.
std::string str(const json& row, const char* key) {
  return row.is_object() && row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : "";
}

// The rows of a list command; none when it failed.
json listed(HeadlessSession& app, const char* command, int limit) {
  json answer = app.call(command, {{"limit", limit}});
  return answer.contains("ok") && answer["ok"].is_array() ? answer["ok"] : json::array();
}

// A step is either a command or an end. drive_save_as tells them apart by the end text, which
// stays empty here, so an end needs a non-empty text.
SaveAsStep send(std::string command, json input) { return {std::move(command), {{"input", std::move(input)}}, "", ""}; }
SaveAsStep end(std::string how, std::string code) { return {"", nullptr, std::move(how), std::move(code)}; }

// The expectation is built from the row the step was chosen by, so pass the row last read and not
// an older one.
SaveAsStep transition(const SaveAsRoad& road, const json& op, const char* intent) {
  return send("transition_save_as_operation",
              {{"operationId", road.id}, {"expected", expectation_of(op)}, {"mutation", {{"intent", intent}}}});
}

SaveAsStep transfer(const SaveAsRoad& road, const json& custody, const char* authority) {
  return send("transfer_save_as_candidate_custody", {{"operationId", road.id},
                                                     {"expectedCustodyRevision", custody["revision"]},
                                                     {"receiptId", custody["receiptId"]},
                                                     {"nextAuthority", authority}});
}

// Must run before road.activations is read for the same request. Braced lists evaluate left to
// right, so the handle field comes first: when the count goes from 0 to 1, the request carries a
// handle ending in "-1" and generation 1. With the two fields swapped it would carry generation 0.
std::string fresh_handle(SaveAsRoad& road) { return "handle-" + road.id + "-" + std::to_string(++road.activations); }

// A copy held under custody: this process goes on when it holds the binding. A restarted one
// activates the copy again under shared recovery before the presentation phase; from that phase
// on, a copy still held by its activating process is contained when the owner asks for that, and
// otherwise opened again in this runtime (no command) so that the presentation goes on.
SaveAsStep held(SaveAsRoad& road, const json& op, const json& custody, SaveAsStep next) {
  // The caller has already built `next`, which is returned unchanged once the road is bound. An
  // unbound road may get another command first and reaches `next` on a later pass of the loop.
  if (road.bound) return next;
  const bool presenting = str(op, "stage") == "p4_presentation_pending";
  // Custody already passed on to outputs_adapter is not stranded, so such a copy goes on even when
  // the owner asked for containment.
  const bool stranded = str(custody, "custodyState") == "activated_held" && str(custody, "currentCustodyAuthority") == "r3_authority";
  if (presenting && !(road.contain_window_p && stranded)) {
    // No command is sent here, but the activation is still counted, so that a later handle of this
    // road has a new number.
    road.bound = true;
    fresh_handle(road);
    return next;
  }
  // Still presenting at this point means that containment was asked for and the copy is stranded.
  // The road stays unbound, because drive_save_as returns right after this command.
  if (presenting)
    return send("contain_pre_presentation_missing_binding_save_as",
                {{"operationId", road.id},
                 {"expectedOperationRevision", op["revision"]},
                 {"expectedCustodyRevision", custody["revision"]},
                 {"receiptId", custody["receiptId"]},
                 {"ownerType", op["ownerType"]},
                 {"ownerId", op["ownerId"]},
                 {"channel", op["channel"]},
                 {"sourceFileRefId", op["sourceFileRefId"]},
                 {"sourcePathIdentityKey", op["sourcePathIdentityKey"]},
                 {"targetFileRefId", op["targetFileRefId"]},
                 {"targetPathIdentityKey", op["targetPathIdentityKey"]},
                 {"expectedProcessGeneration", op["producerProcessGeneration"]},
                 {"expectedRuntimeHandle", custody["runtimeHandle"]},
                 {"expectedRuntimeConsumerId", custody["runtimeConsumerId"]},
                 {"expectedRuntimeGeneration", custody["runtimeGeneration"]}});
  // Set before the reply is known. If the activation is refused and the rows stay as they were,
  // drive_save_as ends the run, so the flag is not relied on there. If it is accepted, the next
  // pass returns `next`.
  road.bound = true;
  return send("record_save_as_candidate_recovery_activation",
              {{"operationId", road.id},
               {"receiptId", custody["receiptId"]},
               {"expectedCustodyRevision", custody["revision"]},
               {"ownerType", op["ownerType"]},
               {"ownerId", op["ownerId"]},
               {"channel", op["channel"]},
               {"candidateFileRefId", custody["candidateFileRefId"]},
               {"expectedRuntimeHandle", custody["runtimeHandle"]},
               {"expectedRuntimeConsumerId", custody["runtimeConsumerId"]},
               {"expectedRuntimeGeneration", custody["runtimeGeneration"]},
               {"runtimeHandle", fresh_handle(road)},
               {"runtimeGeneration", road.activations},
               {"runtimeConsumerId", "save-as-recovery:" + road.id}});
}

// Depends on nothing but the road's id, the finalization row and the decision, with a fixed
// creation time, so a restarted process builds the same receipt from the same row. Rejected,
// prepared and installed share one decision id; a revocation has its own.
json decision_receipt(const SaveAsRoad& road, const json& fin, const std::string& decision) {
  return {{"decisionVersion", 1},
          {"lifecycleDecisionId", (decision == "revoked" ? "revoke:" : "decision:") + road.id},
          {"finalizationRequestId", fin["finalizationRequestId"]},
          {"acknowledgementNonce", fin["acknowledgementNonce"]},
          {"operationId", road.id},
          {"receiptId", fin["receiptId"]},
          {"ownerType", fin["ownerType"]},
          {"ownerId", fin["ownerId"]},
          {"channel", fin["channel"]},
          {"candidateFileRefId", fin["candidateFileRefId"]},
          {"ownerInstanceToken", fin["ownerInstanceToken"]},
          {"mountToken", fin["mountToken"]},
          {"leaseToken", fin["leaseToken"]},
          {"mountGeneration", fin["mountGeneration"]},
          {"replacementGeneration", fin["replacementGeneration"]},
          {"provisionalInstallId", "install:" + road.id},
          {"decision", decision},
          {"decisionCreatedAt", "2026-02-01T00:00:00.000Z"}};
}

// Works in passes: custody is first brought to a final cleanup state, then the finalization is
// closed to match. A blocked cleanup blocks it, and a resolved or retired one completes the
// compensation.
SaveAsStep compensation(const SaveAsRoad& road, const json& custody, const json& fin) {
  const std::string state = str(custody, "custodyState");
  const json claim = {{"operationId", road.id}, {"expectedFinalizationRevision", fin["revision"]}, {"claimToken", fin["claimToken"]}};
  if (state == "cleanup_blocked") return send("block_save_as_finalization", claim);
  if (state == "cleanup_resolved" || state == "process_generation_retired")
    return send("complete_save_as_finalization_compensation", claim);
  // As the page records an attempt: a receipt of a process that is gone is retired, a copy this
  // process holds no binding for is blocked, else the copy is closed.
  const bool retired = str(custody, "processGeneration") != road.process_generation;
  // For a receipt of generation g1, a process of generation g2 records it as retired whether bound
  // or not. A process of generation g1 records closed when bound, and cleanup_blocked with an
  // error code when not.
  const char* result = retired ? "process_generation_retired" : road.bound ? "closed" : "cleanup_blocked";
  const json error = !retired && !road.bound ? json("SAVE_AS_CUSTODY_RUNTIME_BINDING_MISSING") : json();
  auto record = [&](const char* cycle) {
    return send("record_save_as_candidate_cleanup", {{"operationId", road.id},
                                                     {"expectedCustodyRevision", custody["revision"]},
                                                     {"receiptId", custody["receiptId"]},
                                                     {"cleanupClaimToken", custody.value("cleanupClaimToken", json())},
                                                     {"cycle", cycle},
                                                     {"result", result},
                                                     {"errorCode", error}});
  };
  // A retryable cleanup takes two passes: the claim below, then this explicit record, which
  // carries the claim token from the row.
  if (state == "cleanup_claimed") return record("explicit");
  // A copy still held is closed by the automatic cycle; an explicit one needs a left-over receipt.
  if (state == "cleanup_retryable") return send("claim_save_as_candidate_cleanup",
                                                {{"operationId", road.id}, {"expectedCustodyRevision", custody["revision"]}});
  return record("automatic");
}

SaveAsStep finalization(const SaveAsRoad& road, const json& op, const json& custody, const json& fin) {
  const std::string state = str(fin, "finalizationState");
  // The token may still be null here. Steps using with_claim come after the claim, and each takes
  // the revision from the row just read.
  const json claim = {{"expectedFinalizationRevision", fin["revision"]}, {"claimToken", fin["claimToken"]}};
  auto with_claim = [&](json extra) {
    extra.update(claim);
    return extra;
  };
  if (state == "presentation_completed")
    return send("issue_save_as_finalization_request",
                {{"operationId", road.id}, {"expectedFinalizationRevision", fin["revision"]}, {"receiptId", fin["receiptId"]},
                 {"ownerInstanceToken", "instance-" + road.id}, {"mountToken", "mount-" + road.id},
                 {"leaseToken", "lease-" + road.id}, {"mountGeneration", 1}, {"replacementGeneration", 0}});
  if (state == "lifecycle_install_pending") {
    // This state is handled in two passes: without a token the finalization is claimed, and once
    // the row shows a token the decision is recorded.
    if (!fin["claimToken"].is_string())
      return send("claim_save_as_finalization", {{"operationId", road.id},
                                                 {"expectedFinalizationRevision", fin["revision"]},
                                                 {"finalizationRequestId", fin["finalizationRequestId"]},
                                                 {"claimGeneration", 1}});
    // The road forks here: "rejected" leads through the revoked decision to compensation,
    // "prepared" to the installation.
    return send("record_save_as_lifecycle_decision",
                with_claim({{"receipt", decision_receipt(road, fin, road.reject ? "rejected" : "prepared")}}));
  }
  if (state == "lifecycle_rejected")
    return send("record_save_as_revoked_decision", with_claim({{"receipt", decision_receipt(road, fin, "revoked")}}));
  if (state == "lifecycle_prepared") {
    // Custody has to move before the installed decision. The finalization state may stay the same
    // over this step, but the authority is part of the fingerprint, so it still counts as
    // progress.
    if (str(custody, "currentCustodyAuthority") == "outputs_adapter") return transfer(road, custody, "outputs_lifecycle");
    return send("record_save_as_lifecycle_decision", with_claim({{"receipt", decision_receipt(road, fin, "installed")}}));
  }
  // The decision and install ids are taken from the row, not built again, so they name the
  // decision that was stored.
  if (state == "lifecycle_installed")
    return send("finalize_save_as_operation", with_claim({{"operationId", road.id},
                                                          {"lifecycleDecisionId", fin["lifecycleDecisionId"]},
                                                          {"provisionalInstallId", fin["provisionalInstallId"]}}));
  if (state == "revoked") return compensation(road, custody, fin);
  // A state with no step of its own ends the road, with the operation's own blocking code when it
  // has one.
  std::string code = str(op, "blockingCode");
  return end("blocked", code.empty() ? "SAVE_AS_FINALIZATION_STATE_CONFLICT" : code);
}

// The owner's settling of a first write in doubt: observed twice alike, claimed, then confirmed
// when its target holds exactly the frozen text, blocked when it holds something else, and left
// with the reason when nothing is there or the target cannot be read.
void reconcile_d1(HeadlessSession& app, SaveAsRoad& road, const json& op) {
  // Shared by the roads of this process, so the numbers keep rising. With 1000000 here and 1000050
  // in the row, it becomes 1000052 and the claim sends 1000053; the next call starts from at least
  // 1000054.
  static std::int64_t generation = 1'000'000;
  // Set before anything can return, because drive_save_as settles a road just while this is empty.
  // An early return that left it empty would repeat the settling on each pass.
  road.d1_outcome = "SAVE_AS_OPERATION_STALE";
  generation = std::max(generation + 2, op.value("observationGeneration", std::int64_t{0}) + 2);
  // Two fresh reads must agree with the caller's row in revision, stage and update time. If one
  // differs, somebody else is moving the operation and it is left alone.
  const json first = read_save_as_rows(app, road.id).op, second = read_save_as_rows(app, road.id).op;
  for (const char* key : {"revision", "stage", "updatedAt"})
    if (first.value(key, json()) != op.value(key, json()) || second.value(key, json()) != op.value(key, json())) return;
  json row = second;
  // Other reconciliation states go on without a claim, using the row as read.
  if (str(row, "reconciliationState") == "pending" || str(row, "reconciliationState") == "claimed") {
    json claimed = app.call("claim_save_as_operation_observation",
                            {{"input", {{"operationId", road.id}, {"expected", expectation_of(row)}, {"observationGeneration", generation + 1}}}});
    if (!claimed.contains("ok")) {
      road.d1_outcome = "SAVE_AS_J0_CLAIM_CONFLICT";
      return;
    }
    // Later requests must expect the row as the claim left it, not as it was before.
    row = claimed["ok"];
  }
  const std::string path = str(row, "targetDisplayPath");
  auto observe = [&] { return app.call("observe_save_as_target_candidate", {{"targetPath", path}})["ok"]; };
  // Taken before the read, so that the file's identity can be compared afterwards; the same hash
  // goes into the confirmation.
  const json before = observe();
  if (!before.value("targetExists", false)) {
    road.d1_outcome = "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN";
    return;
  }
  const json read = app.call("read_explicit_manuscript_file",
                             {{"filePath", path}, {"expectedPathIdentity", row["targetPathIdentityKey"]},
                              {"expectedFileName", std::filesystem::path(path).filename().string()},
                              {"locationMode", "external"}, {"configuredRoot", nullptr}})["ok"];
  auto settle = [&](json mutation, std::string outcome) {
    json answer = app.call("transition_save_as_operation",
                           {{"input", {{"operationId", road.id}, {"expected", expectation_of(row)}, {"mutation", std::move(mutation)}}}});
    // A refused transition replaces the intended outcome, so the caller does not report a
    // settlement that was not stored.
    road.d1_outcome = answer.contains("ok") ? std::move(outcome) : "SAVE_AS_J0_CAS_CONFLICT";
  };
  const json mismatch = {{"intent", "block_reconciliation"}, {"blocking_code", "SAVE_AS_D1_READBACK_MISMATCH"}};
  if (str(read, "status") != "success") {
    // A failed read settles the matter just when the file cannot be the frozen text. Too large
    // against a snapshot of 65536 bytes proves a mismatch; against one of 3145728 bytes it proves
    // nothing, since the right text would be refused too, and the operation stays in doubt.
    const bool not_it = str(read, "errorCode") == "MANUSCRIPT_ENCODING_INVALID" ||
                        (str(read, "errorCode") == "MANUSCRIPT_FILE_TOO_LARGE" && row.value("snapshotByteLength", 0) <= 1048576);
    if (not_it) settle(mismatch, "SAVE_AS_D1_READBACK_MISMATCH");
    else road.d1_outcome = "SAVE_AS_D1_READBACK_FAILED";
    return;
  }
  const json after = observe();
  // A changed identity means the content may come from a file other than the one observed, so it
  // is neither confirmed nor blocked.
  if (after.value("targetPhysicalIdentityHash", json()) != before["targetPhysicalIdentityHash"]) {
    road.d1_outcome = "SAVE_AS_D1_READBACK_FAILED";
    return;
  }
  const std::string content = str(read, "content");
  const std::string sha = core::sha256_hex_lower(content);
  // A row without a length defaults to -1, which no size equals, so it counts as a mismatch.
  if (sha != str(row, "snapshotSha256") || static_cast<std::int64_t>(content.size()) != row.value("snapshotByteLength", std::int64_t{-1}))
    return settle(mismatch, "SAVE_AS_D1_READBACK_MISMATCH");
  // An empty outcome lets drive_save_as carry on from the new stage instead of ending with a
  // reason.
  settle({{"intent", "confirm_d1"}, {"d1_physical_identity_hash", before["targetPhysicalIdentityHash"]},
          {"d1_readback_sha256", sha}, {"d1_readback_revision", read["revision"]},
          {"d1_byte_length", content.size()}, {"d1_proof_generation", row["operationGeneration"]}},
         "");
}

}  // namespace

// Two equal fingerprints mean that a command moved nothing. Absent fields count as null, so a
// custody or finalization row that comes into being changes the value as well.
std::string SaveAsRows::fingerprint() const {
  return json::array({op.value("revision", json()), op.value("stage", json()), custody.value("revision", json()),
                      custody.value("custodyState", json()), custody.value("currentCustodyAuthority", json()),
                      fin.value("revision", json()), fin.value("finalizationState", json())})
      .dump();
}

// A failed call and an absent row both become an empty object, which is why callers test empty().
// The rows come from three calls in turn, the operation first, not from one snapshot.
SaveAsRows read_save_as_rows(HeadlessSession& app, const std::string& id) {
  auto read = [&](const char* command) {
    json answer = app.call(command, {{"operationId", id}});
    return answer.contains("ok") && answer["ok"].is_object() ? answer["ok"] : json::object();
  };
  return {read("readback_save_as_operation"), read("readback_save_as_candidate_custody"),
          read("readback_save_as_finalization")};
}

// Sends nothing, but may mark the road as bound and use up a handle number, so call it once for
// each step that is really sent.
SaveAsStep next_save_as_step(SaveAsRoad& road, const SaveAsRows& rows) {
  const json& op = rows.op;
  const json& custody = rows.custody;
  const json& fin = rows.fin;
  if (op.empty()) return end("failed", "SAVE_AS_OPERATION_STALE");
  const std::string stage = str(op, "stage");
  if (stage == "pre_d1_claimed") {
    // A road resumed after a restart has no payload, so it cannot make the first write.
    if (road.d1.is_null()) return end("recovery-required", "SAVE_AS_OPERATION_STALE");
    return send("save_as_create_new_with_readback", road.d1);
  }
  if (stage == "d1_commit_unknown") {
    // Only the owner's recovery settles it (drive_save_as); a fresh request stops here.
    if (!road.d1.is_null()) return end("failed", "SAVE_AS_D1_COMMIT_UNKNOWN");
    return end("recovery-required", road.d1_outcome.empty() ? "SAVE_AS_D1_COMMIT_UNKNOWN" : road.d1_outcome);
  }
  if (stage == "d1_confirmed")
    return send("atomic_commit_save_as_d2", {{"operationId", road.id}, {"expected", expectation_of(op)}});
  // Not settled on this road; run_save_as_startup_scans contains such an operation.
  if (stage == "d2_commit_unknown") return end("recovery-required", "SAVE_AS_D2_COMMIT_UNKNOWN");
  if (stage == "d2_confirmed") return transition(road, op, "enter_r3_activation_pending");
  if (stage == "r3_activation_pending") {
    // The stage takes three passes: plan the custody, record the activation, then enter the
    // presentation. The activation binds the road, so the process that made it passes straight
    // through held below.
    if (custody.empty())
      return send("plan_save_as_candidate_custody", {{"operationId", road.id},
                                                     {"expectedOperationRevision", op["revision"]},
                                                     {"candidateFileRefId", op["targetFileRefId"]},
                                                     {"runtimeConsumerId", "save-as:" + road.id}});
    if (str(custody, "custodyState") == "activation_planned") {
      road.bound = true;
      return send("record_save_as_candidate_activation", {{"operationId", road.id},
                                                          {"expectedCustodyRevision", custody["revision"]},
                                                          {"receiptId", custody["receiptId"]},
                                                          {"runtimeHandle", fresh_handle(road)},
                                                          {"runtimeGeneration", road.activations}});
    }
    return held(road, op, custody, transition(road, op, "enter_p4_presentation_pending"));
  }
  if (stage == "p4_presentation_pending") {
    if (custody.empty()) return end("recovery-required", "SAVE_AS_CUSTODY_NOT_FOUND");
    // Once a finalization exists the binding is no longer asked for. A restarted road therefore
    // stays unbound here, which compensation takes into account.
    if (!fin.empty()) return finalization(road, op, custody, fin);
    // The adapter must have custody before the presentation is recorded as completed, hence two
    // passes, both through held.
    if (str(custody, "currentCustodyAuthority") != "outputs_adapter")
      return held(road, op, custody, transfer(road, custody, "outputs_adapter"));
    return held(road, op, custody,
                send("record_save_as_presentation_completed",
                     {{"operationId", road.id}, {"expectedOperationRevision", op["revision"]},
                      {"receiptId", custody["receiptId"]}, {"permitId", "permit:" + road.id},
                      {"operationGeneration", op["operationGeneration"]},
                      {"processGeneration", op["producerProcessGeneration"]},
                      {"terminalOutcomeId", "outcome:" + road.id}, {"terminalOutcomeCode", "TERMINAL_SUCCESS"},
                      {"terminalOutcomeRevision", 1}}));
  }
  if (stage == "completed") {
    // A completed operation still owes the hand-over to the installed session. A process killed
    // before it leaves that to the next drive, and success is reported just after it.
    if (!custody.empty() && str(custody, "currentCustodyAuthority") != "installed_session")
      return transfer(road, custody, "installed_session");
    return end("success", "");
  }
  if (stage == "finalization_compensated") return end("failed", "SAVE_AS_FINALIZATION_COMPENSATED");
  // Stages without a step, such as reconciliation_blocked or d2_reconciliation_contained, stop
  // here, since they need more than this road can send.
  std::string code = str(op, "blockingCode");
  return end("blocked", code.empty() ? "SAVE_AS_OPERATION_STALE" : code);
}

std::string drive_save_as(HeadlessSession& app, SaveAsRoad& road, Killer* killer, int strike_at) {
  if (road.process_generation.empty())
    road.process_generation = str(app.call("observe_save_as_process_generation")["ok"], "processGeneration");
  SaveAsRows rows = read_save_as_rows(app, road.id);
  // A bound against rows that keep changing without reaching an end; the full road needs 15
  // passes.
  for (int i = 0; i < 40; ++i) {
    // Just for a resumed road, and no more once an outcome is set; with the outcome present, the
    // step below turns it into the end.
    if (road.d1.is_null() && road.d1_outcome.empty() && str(rows.op, "stage") == "d1_commit_unknown") {
      reconcile_d1(app, road, rows.op);
      rows = read_save_as_rows(app, road.id);
      continue;
    }
    SaveAsStep step = next_save_as_step(road, rows);
    if (!step.end.empty()) return step.end + ":" + step.code;
    // Passes count from 0: on an accepted road 0 strikes the first write, 5 the entry into the
    // presentation stage and 14 the hand-over to the installed session. A road that ends sooner
    // returns its end without a strike.
    if (killer && i == strike_at) {
      killer->strike(app, step.command, step.payload);
      return "killed:";
    }
    json answer = app.call(step.command, step.payload);
    SaveAsRows after = read_save_as_rows(app, road.id);
    // Checked before the fingerprint, because containment is the goal here and not a step towards
    // success.
    if (step.command == "contain_pre_presentation_missing_binding_save_as")
      return "contained:" + str(after.op, "blockingCode");
    // Progress is judged by the rows, not by the reply: an error whose rows moved goes on, while
    // an accepted command that moved nothing stops, since the same rows would give the same
    // command again.
    if (after.fingerprint() == rows.fingerprint()) {
      // An error may be plain text or an object; an object without a code is reported whole.
      std::string code = answer.contains("err") ? (answer["err"].is_string() ? answer["err"].get<std::string>()
                                                                             : answer["err"].value("code", answer["err"].dump()))
                                                : "SAVE_AS_OPERATION_STALE";
      return std::string(str(after.op, "stage") == "p4_presentation_pending" && after.fin.empty()
                             ? "presentation-recovery-required:"
                             : "recovery-required:") +
             code;
    }
    rows = std::move(after);
  }
  return "recovery-required:SAVE_AS_OPERATION_STALE";
}

std::set<std::string> list_unresolved_save_as(HeadlessSession& app, const std::string& owner_type,
                                              const std::string& owner_id, const std::string& channel) {
  // An operation may stand in both lists; the set keeps it once, so that it is driven once.
  std::set<std::string> ids;
  for (const char* command : {"list_reconcilable_save_as_operations", "list_pending_save_as_finalizations"})
    for (const auto& r : listed(app, command, 100))
      if (str(r, "ownerType") == owner_type && str(r, "ownerId") == owner_id && str(r, "channel") == channel)
        ids.insert(str(r, "operationId"));
  return ids;
}

std::set<std::string> run_save_as_startup_scans(HeadlessSession& app, Faults& faults) {
  // The second-phase scan: an operation in doubt, read back twice alike, is contained.
  for (const auto& row : listed(app, "list_reconcilable_save_as_operations", 250)) {
    if (str(row, "stage") != "d2_commit_unknown") continue;
    const std::string id = str(row, "operationId");
    json first = read_save_as_rows(app, id).op, second = read_save_as_rows(app, id).op;
    // The whole rows are compared, so any change between the two reads leaves the operation alone
    // in this scan.
    if (first != second || str(second, "stage") != "d2_commit_unknown") continue;
    // The action id is built from the two revisions, so a repeated request for the same state
    // carries the same id, such as "contain:op-4:6:2". The reply is not examined; the lists read
    // at the end tell what was contained.
    app.call("contain_unknown_save_as_d2",
             {{"input", {{"operationId", id}, {"expected", expectation_of(second)},
                         {"actionId", "contain:" + id + ":" + second["revision"].dump() + ":" +
                                          second["commitFenceRevision"].dump()}}}});
  }
  // Presented copies of an earlier process whose finalization never began.
  const std::string generation = str(app.call("observe_save_as_process_generation")["ok"], "processGeneration");
  for (const auto& fin : listed(app, "list_pending_save_as_finalizations", 100)) {
    if (str(fin, "finalizationState") != "presentation_completed") continue;
    SaveAsRows rows = read_save_as_rows(app, str(fin, "operationId"));
    // An operation of the current generation belongs to this process, which may still be
    // presenting it, so it is not treated as interrupted.
    if (rows.op.empty() || rows.custody.empty() || str(rows.op, "stage") != "p4_presentation_pending" ||
        str(rows.op, "producerProcessGeneration") == generation)
      continue;
    auto contained = app.call("contain_interrupted_save_as_finalization",
                              {{"input", {{"operationId", fin["operationId"]},
                                          {"expectedOperationRevision", rows.op["revision"]},
                                          {"expectedFinalizationRevision", fin["revision"]},
                                          {"expectedCustodyRevision", rows.custody["revision"]},
                                          {"receiptId", fin["receiptId"]}}}});
    if (!contained.contains("ok"))
      faults.add("save as", "manuscript_save_as_finalizations " + str(fin, "operationId"),
                 "the interrupted presentation was not contained: " + contained.dump().substr(0, 300));
  }
  // Gathered after both scans, so that what they have just contained is included along with what
  // earlier starts left.
  std::set<std::string> shown;
  for (const char* command : {"list_visible_save_as_d2_containment", "list_reconciled_terminal_save_as_d2_operations",
                              "list_interrupted_save_as_finalizations"})
    for (const auto& r : listed(app, command, 100)) {
      // Some entries wrap the operation in an object and others are the row itself; both are read
      // alike.
      const json& row = r.contains("operation") && r["operation"].is_object() ? r["operation"] : r;
      if (row.contains("operationId")) shown.insert(str(row, "operationId"));
    }
  return shown;
}

}  // namespace crash

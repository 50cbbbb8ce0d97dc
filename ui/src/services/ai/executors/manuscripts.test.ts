import { describe, expect, it } from "vitest";
import { SaveAsDriver } from "../../saveAs/driver";
import { FakeRuntime, FakeSaveAsBackend } from "../../saveAs/fakeSaveAsBackend";
import type { ThreadStandardResult } from "../conversationSnapshot";
import { confirmStandardResult, payloadFingerprint, type StandardResultPorts } from "../standardResults";
import { withManuscriptEffects } from "./manuscriptEffects";
import { newManuscriptExecutor, type NewManuscriptPorts, type OwnerManuscriptState } from "./manuscripts";
import { quickCandidateExecutor } from "./quickCandidates";

type Row = Record<string, unknown>;
const BODY = "# Plan\n\nTry the second buffer.\n";
const SOURCE = "/d/plan.md";
const AUTH = "ai-standard-result-authorization-1";
const OPERATION = `a11-exp-man:sr-9:${AUTH}`;

const suggestion = (target: Row = {}, payload: unknown = { body: BODY }): ThreadStandardResult => ({
  id: "sr-9", ordinal: 1, category: "MANUSCRIPT_RESULT", action: "NEW_MANUSCRIPT", state: "PENDING", parseCallAttemptId: "parse-1",
  target: { module: "experiment", entityType: "experiment", projectId: "p1", entityId: "exp-1", primaryProjectId: "p1", manuscriptChannel: "primary", ...target },
  visiblePayload: payload, visiblePayloadFingerprint: "vx13-a6-00000001",
});

function world() {
  const backend = new FakeSaveAsBackend();
  backend.files.set(SOURCE, "the current manuscript");
  const driver = new SaveAsDriver(backend, new FakeRuntime());
  const state: OwnerManuscriptState = { currentFileRefId: "ref-current", defaultManuscriptFileRefId: "ref-default", currentPath: SOURCE, currentPathIdentityKey: `path:${SOURCE}`, currentRevision: "r1", currentLocationMode: "managed",
    bindingId: "binding-1", bindingUpdatedAt: "2026-12-01T00:00:00.000Z", defaultFolderFileRefId: "ref-folder", currentText: "the current manuscript", defaultPath: SOURCE, defaultText: "the current manuscript", parentId: "exp-1", primaryProjectId: "p1" };
  const manuscripts: NewManuscriptPorts = {
    driver,
    readOperation: async (id) => (backend.ops.get(id) as Row | undefined) ?? null,
    ownerState: async (owner) =>
      owner.channel === "literature_outline" ? { ...state, currentFileRefId: "ref-outline", defaultManuscriptFileRefId: "ref-outline-default", bindingId: "binding-outline", currentText: "outline" } : { ...state },
    // Each channel has its current manuscript and the copies saved to it.
    manuscriptCount: async (owner) => 1 + [...backend.ops.values()].filter((op) => op.channel === owner.channel && op.stage === "completed").length,
    physicalText: async (fileRefId) => backend.files.get(String([...backend.ops.values()].find((op) => op.targetFileRefId === fileRefId)?.targetDisplayPath)),
  };
  const executors = {
    "experiment/NEW_MANUSCRIPT": newManuscriptExecutor("experiment", manuscripts), "experimentRun/NEW_MANUSCRIPT": newManuscriptExecutor("experimentRun", manuscripts),
    "literature/NEW_MANUSCRIPT": newManuscriptExecutor("literature", manuscripts), "review/NEW_MANUSCRIPT": newManuscriptExecutor("review", manuscripts),
  };
  const calls: { cmd: string; input: Row }[] = [];
  const ports: StandardResultPorts = {
    call: async <T,>(cmd: string, payload: Row) => (calls.push({ cmd, input: payload.input as Row }), { conversation: { id: "c1" } } as T),
    now: () => "2026-12-15T08:00:00.000Z", newAuthorizationId: () => AUTH, executors,
  };
  return { backend, ports, calls, executors, state, manuscripts };
}

const copies = (backend: FakeSaveAsBackend) => [...backend.files.keys()].filter((path) => path !== SOURCE);

describe("a suggested new experiment manuscript", () => {
  it("saves the text beside the current manuscript and settles with the readback the store checks", async () => {
    const { backend, ports, calls } = world();
    const outcome = await confirmStandardResult("c1", suggestion(), ports);
    expect(outcome.kind).toBe("ok");
    expect(calls.map((call) => call.cmd)).toEqual(["db_begin_ai_standard_result_confirmation", "db_settle_ai_standard_result_effect"]);
    const [copy] = copies(backend);
    expect(copy).toMatch(/^\/d\/plan\.ai-[0-9a-f]{8}\.md$/);
    expect(backend.files.get(copy!)).toBe(BODY);
    expect(backend.files.get(SOURCE)).toBe("the current manuscript");
    const receipt = calls[1]!.input.effectReceipt as Row;
    const fileRefId = `ref:${OPERATION}`;
    expect(receipt).toMatchObject({ module: "experiment", entityType: "fileRef", entityId: fileRefId, operation: "NEW_MANUSCRIPT", service: "experimentManuscriptSaveAsAdapter.saveAs" });
    expect(receipt.canonicalReadback).toMatchObject({
      experimentId: "exp-1", manuscriptChannel: "primary", resultId: "sr-9", authorizationId: AUTH, operationId: OPERATION, operationGeneration: 1,
      candidateRequestId: `${OPERATION}:1`, fileRefId, sourceFileRefId: "ref-current", sourcePathIdentityKey: `path:${SOURCE}`,
      candidatePathIdentityKey: `path:${copy}`, sourceDirectoryPathIdentityKey: "path:/d", candidateDirectoryPathIdentityKey: "path:/d",
      resourceKind: "file", fileRole: "manuscript", targetLocationMode: "managed", operationStage: "completed", d1CommitState: "confirmed", d2CommitState: "confirmed",
      confirmedPayloadFingerprint: payloadFingerprint({ body: BODY }), confirmedBodyFingerprint: payloadFingerprint(BODY), physicalBodyFingerprint: payloadFingerprint(BODY),
      physicalEncoding: "utf-8", documentLineEnding: "LF", bindingPreserved: true, currentChanged: false, defaultChanged: false, formalSwitchInvoked: false,
      readbackState: "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED",
    });
  });

  it("saves a run's manuscript under the run's operation key with the run's binding read back", async () => {
    const { backend, ports, calls } = world();
    const run = { ...suggestion({ module: "experimentRun", entityType: "experimentRun", entityId: "run-1", parentExperimentId: "exp-1" }) };
    expect((await confirmStandardResult("c1", run, ports)).kind).toBe("ok");
    const operation = `a14-run-man:sr-9:${AUTH}`;
    const receipt = calls[1]!.input.effectReceipt as Row;
    expect(receipt).toMatchObject({ module: "experimentRun", entityType: "fileRef", entityId: `ref:${operation}`, service: "experimentRunManuscriptSaveAsAdapter.saveAs" });
    expect(receipt.canonicalReadback).toMatchObject({
      runId: "run-1", parentExperimentId: "exp-1", operationId: operation, candidateRequestId: `${operation}:1`, operationStage: "completed",
      authorizationFingerprint: expect.stringMatching(/^vx13-a6-[0-9a-f]{8}$/), targetIdentityDigest: expect.stringMatching(/^vx13-a6-[0-9a-f]{8}$/),
      artifactAssociation: "INDEPENDENT_MANAGED_MANUSCRIPT", latestVisibleSourceBodyFingerprint: payloadFingerprint(BODY), physicalBodyFingerprint: payloadFingerprint(BODY),
      physicalSizeBytes: BODY.length, preservationOperationSourceFileRefId: "ref-current", previousCurrentFileRefId: "ref-current",
      bindingReadback: { id: "binding-1", ownerType: "experimentRun", ownerId: "run-1", manuscriptChannel: "primary", currentFileRefId: "ref-current", defaultManuscriptFileRefId: "ref-default" },
      previousCurrentBodyFingerprint: payloadFingerprint("the current manuscript"), bindingPreserved: true,
      readbackState: "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED",
    });
    expect(copies(backend)).toHaveLength(1);
  });

  it("saves a literature note under the channel's key with both channels read back unchanged", async () => {
    const { ports, calls } = world();
    const notes = suggestion({ module: "literature", entityType: "literature", entityId: "lit-1", manuscriptChannel: "dedicated_notes" });
    expect((await confirmStandardResult("c1", notes, ports)).kind).toBe("ok");
    const operation = `a18-lit-notes-man:sr-9:${AUTH}`;
    const receipt = calls[1]!.input.effectReceipt as Row;
    expect(receipt).toMatchObject({ module: "literature", entityId: `ref:${operation}`, service: "literatureManuscriptSaveAsAdapter.saveAs" });
    expect(receipt.canonicalReadback).toMatchObject({
      literatureId: "lit-1", primaryProjectId: "p1", manuscriptChannel: "dedicated_notes", operationId: operation, candidateRequestId: `${operation}:1`,
      preservationOperationSourceFileRefId: "ref-current", previousDedicatedNotesCurrentFileRefId: "ref-current", previousOutlineCurrentFileRefId: "ref-outline",
      dedicatedNotesBindingReadback: { ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "dedicated_notes", currentFileRefId: "ref-current" },
      outlineBindingReadback: { ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "literature_outline", currentFileRefId: "ref-outline", defaultManuscriptFileRefId: "ref-outline-default" },
      dedicatedNotesManuscriptCount: 2, outlineManuscriptCount: 1, outlineBindingPreserved: true, dedicatedNotesPreserved: true,
      previousOutlineCurrentBodyFingerprint: payloadFingerprint("outline"),
      readbackState: "AUTHORITATIVE_LITERATURE_DEDICATED_NOTES_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED",
    });
    expect(receipt.canonicalReadback).not.toHaveProperty("body");
    expect(receipt.canonicalReadback).not.toHaveProperty("targetPath");
  });

  it("writes a CRLF text with LF line ends and one final LF, and reads back the bytes it wrote", async () => {
    const { backend, ports, calls } = world();
    await confirmStandardResult("c1", suggestion({}, { body: "a\r\nb\r\n\r\n" }), ports);
    expect(backend.files.get(copies(backend)[0]!)).toBe("a\nb\n");
    expect((calls[1]!.input.effectReceipt as Row).canonicalReadback).toMatchObject({ confirmedBodyFingerprint: payloadFingerprint("a\nb\n"), physicalBodyFingerprint: payloadFingerprint("a\nb\n") });
  });

  it("fails the claim with the save-as code when nothing was written", async () => {
    const { backend, ports, calls } = world();
    backend.fault = { command: "save_as_create_new_with_readback", when: "before" };
    const outcome = await confirmStandardResult("c1", suggestion(), ports);
    expect(outcome).toMatchObject({ kind: "error" });
    expect(copies(backend)).toEqual([]);
    expect(calls.map((call) => call.cmd)).toEqual(["db_begin_ai_standard_result_confirmation", "db_fail_ai_standard_result"]);
    expect(calls[1]!.input).toMatchObject({ authorizationId: AUTH, failureCode: expect.stringMatching(/^SAVE_AS_/) });
  });

  it.each(["atomic_commit_save_as_d2", "plan_save_as_candidate_custody", "issue_save_as_finalization_request"])("keeps the claim when %s stops the road after the copy exists, and a repeat finishes the same operation", async (command) => {
    const { backend, ports, calls, executors } = world();
    backend.fault = { command, when: "before" };
    const first = await confirmStandardResult("c1", suggestion(), ports);
    expect(first.kind).toBe("error");
    expect(calls.map((call) => call.cmd)).toEqual(["db_begin_ai_standard_result_confirmation"]);
    expect(copies(backend)).toHaveLength(1);

    const executor = executors["experiment/NEW_MANUSCRIPT"]!;
    const claim = { authorizationId: AUTH, fingerprint: payloadFingerprint({ body: BODY }) };
    const again = await executor(suggestion(), { body: BODY }, claim);
    const replay = await executor(suggestion(), { body: BODY }, claim);
    expect(replay).toEqual(again);
    expect(again.canonicalReadback).toMatchObject({ operationId: OPERATION, operationStage: "completed" });
    expect(copies(backend)).toHaveLength(1);
    expect(backend.ops.size).toBe(1);
  });

  it.each([
    ["another channel", suggestion({ manuscriptChannel: "dedicated_notes" })],
    ["literature without a channel it carries", suggestion({ module: "literature", entityType: "literature", entityId: "lit-1", manuscriptChannel: "primary" })],
    ["no record", suggestion({ entityId: undefined })],
    ["no text", suggestion({}, { body: "  " })],
    ["literature of another project", suggestion({ module: "literature", entityType: "literature", entityId: "lit-1", manuscriptChannel: "literature_outline", primaryProjectId: "p2" })],
    ["a run under another experiment", suggestion({ module: "experimentRun", entityType: "experimentRun", entityId: "run-1", parentExperimentId: "exp-2" })],
  ])("refuses %s before anything is written", async (_label, result) => {
    const { backend, ports, calls } = world();
    await confirmStandardResult("c1", result, ports);
    expect(calls.at(-1)).toMatchObject({ cmd: "db_fail_ai_standard_result", input: { failureCode: expect.stringMatching(/^(EXPERIMENT|EXPERIMENT_RUN|LITERATURE)_NEW_MANUSCRIPT_FAILED$/) } });
    expect(backend.ops.size).toBe(0);
  });

  it("refuses a record whose current manuscript lies outside its managed folder before anything is written", async () => {
    const { backend, ports, calls, state } = world();
    state.currentLocationMode = "external";
    await confirmStandardResult("c1", suggestion(), ports);
    expect(calls.at(-1)).toMatchObject({ cmd: "db_fail_ai_standard_result", input: { failureCode: "EXPERIMENT_NEW_MANUSCRIPT_FAILED" } });
    expect(backend.ops.size).toBe(0);
  });

  it("leaves owners without a save-as road unsupported", async () => {
    const { ports, calls } = world();
    await confirmStandardResult("c1", suggestion({ module: "finding", entityType: "finding" }), ports);
    expect(calls).toEqual([expect.objectContaining({ cmd: "db_fail_ai_standard_result", input: expect.objectContaining({ failureCode: "STANDARD_RESULT_EFFECT_UNSUPPORTED" }) })]);
  });
});

describe("a suggested review manuscript", () => {
  it("is saved under the suggestion's own id as the review candidate service reports it", async () => {
    const { backend, ports, calls } = world();
    expect((await confirmStandardResult("c1", suggestion({ module: "review", entityType: "review", entityId: "rev-1" }), ports)).kind).toBe("ok");
    expect(calls[1]!.input.effectReceipt).toMatchObject({
      module: "review", entityId: "ref:sr-9", service: "reviewCandidateService.saveCandidate",
      canonicalReadback: { reviewId: "rev-1", manuscriptChannel: "primary", operationId: "sr-9", candidateRequestId: "sr-9", fileRefId: "ref:sr-9" },
    });
    expect(copies(backend)).toHaveLength(1);
  });
});

describe("manuscripts asked for together with a record change", () => {
  const parent = (action: string, target: Row, payload: Row): ThreadStandardResult => ({
    ...suggestion(), category: "DATA_OPERATION", action, target: { module: "literature", entityType: "literature", projectId: "p1", ...target }, visiblePayload: payload,
  });
  const recordReceipt = { module: "literature", entityType: "literature", entityId: "lit-9", operation: "CREATE", service: "literatureService.createLiteratureWithOperation", canonicalReadback: { id: "lit-9" } };

  function effectsWorld(unwritable?: string) {
    const w = world();
    const recordCalls: Row[] = [];
    const ownerState = w.manuscripts.ownerState;
    w.manuscripts.ownerState = async (owner) => (owner.channel === unwritable ? undefined : ownerState(owner));
    const executor = withManuscriptEffects(async (_result, payload) => (recordCalls.push(payload as Row), recordReceipt), w.manuscripts);
    w.ports.executors = { "literature/CREATE": executor, "literature/UPDATE": executor };
    return { ...w, recordCalls };
  }

  it("creates the record, writes each manuscript for it and settles one receipt that proves both", async () => {
    const { backend, ports, calls, recordCalls } = effectsWorld();
    const effects = [{ channel: "dedicated_notes", body: "notes\n" }, { channel: "literature_outline", body: "outline" }];
    expect((await confirmStandardResult("c1", parent("CREATE", { primaryProjectId: null }, { title: "L", manuscriptEffects: effects }), ports)).kind).toBe("ok");
    expect(recordCalls).toEqual([{ title: "L" }]);
    // Each text is written exactly as confirmed: the store fingerprints the confirmed text.
    expect(copies(backend).map((path) => backend.files.get(path)).sort()).toEqual(["notes\n", "outline"]);
    const receipt = calls[1]!.input.effectReceipt as Row;
    const settlement = receipt.standardResultParentSettlement as Row;
    expect(settlement).toMatchObject({
      parentResultId: "sr-9", productAction: "CREATE", settledTarget: { module: "literature", entityType: "literature", projectId: "p1", primaryProjectId: null, entityId: "lit-9" },
      outcomeClass: "FULL_SUCCESS", requestedBusinessEffect: true, businessOutcome: "PROVEN_SUCCESS", requestedManuscriptEffects: ["dedicated_notes", "literature_outline"],
      settledEffectCount: 3, businessReceipt: recordReceipt,
    });
    expect(Object.keys(settlement)).toHaveLength(11);
    const [notes] = settlement.manuscriptReceipts as { channel: string; receipt: Row }[];
    expect(Object.keys(notes!.receipt)).toHaveLength(6);
    const readback = notes!.receipt.canonicalReadback as Row;
    expect(Object.keys(readback)).toHaveLength(39);
    expect(readback).toMatchObject({
      ownerId: "lit-9", ownerType: "literature", manuscriptChannel: "dedicated_notes", effectResultId: "sr-9:manuscript:dedicated_notes", candidateRequestId: "sr-9:manuscript:dedicated_notes",
      parseCallAttemptId: "parse-1", authorizationId: AUTH, authorizationSource: "DERIVED_FROM_STANDARD_OPERATION_CONFIRMATION", candidateDirectoryPathIdentityKey: "path:/d",
      bindingBefore: readback.bindingAfter, currentExactBytesPreserved: true, defaultExactBytesPreserved: true, bindingPreserved: true, candidateDistinctFromCurrentAndDefault: true,
      confirmedBodyFingerprint: payloadFingerprint("notes\n"), physicalBodyFingerprint: payloadFingerprint("notes\n"), physicalSizeBytes: 6,
    });
  });

  it("settles the record and the manuscripts written before the first one that could not be, and reports the rest", async () => {
    const { backend, ports, calls } = effectsWorld("dedicated_notes");
    const effects = [{ channel: "literature_outline", body: "outline" }, { channel: "dedicated_notes", body: "notes" }];
    const update = parent("UPDATE", { entityId: "lit-9", primaryProjectId: "p1", expectedUpdatedAt: "t0" }, { title: "L2", manuscriptEffects: effects });
    expect((await confirmStandardResult("c1", update, ports)).kind).toBe("ok");
    expect(copies(backend)).toHaveLength(1);
    const settlement = (calls[1]!.input.effectReceipt as Row).standardResultParentSettlement as Row;
    expect(settlement).toMatchObject({ outcomeClass: "PROVEN_PARTIAL", settledEffectCount: 2 });
    expect((settlement.manuscriptOutcomes as Row[]).map((outcome) => [outcome.outcome, outcome.failureCode])).toEqual([
      ["PROVEN_SUCCESS", null], ["PROVEN_NO_EFFECT_FAILURE", "LITERATURE_NEW_MANUSCRIPT_FAILED"],
    ]);
  });

  it("settles manuscripts alone as the record's aggregate receipt, and fails the suggestion when none could be written", async () => {
    const alone = parent("UPDATE", { entityId: "lit-9", primaryProjectId: "p1", expectedUpdatedAt: "t0" }, { manuscriptEffects: [{ channel: "literature_outline", body: "outline" }] });
    const written = effectsWorld();
    expect((await confirmStandardResult("c1", alone, written.ports)).kind).toBe("ok");
    expect(written.recordCalls).toEqual([]);
    expect(written.calls[1]!.input.effectReceipt).toMatchObject({
      module: "literature", entityType: "literature", entityId: "lit-9", operation: "UPDATE", service: "aiStandardResultAdapterService.aggregateParentReceipt",
      canonicalReadback: { projectId: "p1", parentResultId: "sr-9", parentAction: "UPDATE", parentTarget: alone.target, requestedBusinessEffect: false },
      standardResultParentSettlement: { outcomeClass: "FULL_SUCCESS", businessReceipt: null, businessOutcome: "NOT_REQUESTED", settledEffectCount: 1, settledTarget: alone.target },
    });

    const unwritten = effectsWorld("literature_outline");
    expect((await confirmStandardResult("c1", alone, unwritten.ports)).kind).toBe("error");
    expect(unwritten.calls.at(-1)).toMatchObject({ cmd: "db_fail_ai_standard_result", input: { failureCode: "LITERATURE_NEW_MANUSCRIPT_FAILED" } });
    expect(copies(unwritten.backend)).toEqual([]);
  });
});

describe("a quick analysis's suggested manuscript of an output record", () => {
  const QUICK = { ownerType: "finding", ownerId: "fd-1", channel: "primary", projectOrScopeId: "p1", sourceFileRefId: "ref-current", sourceDirectoryFileRefId: "ref-folder", whitelistFingerprint: "vx13-a6-0000000a" };
  const run = (runId: string, quick: Row = QUICK) => ({
    field: "quickAnalysisRunAuthorization", quickAnalysisRunId: runId, quickAnalysisOwnerType: quick.ownerType, quickAnalysisOwnerId: quick.ownerId, quickAnalysisChannel: quick.channel,
    quickAnalysisProjectId: quick.projectOrScopeId, quickAnalysisSourceFileRefId: quick.sourceFileRefId, quickAnalysisSourceDirectoryFileRefId: quick.sourceDirectoryFileRefId,
    quickAnalysisWhitelistFingerprint: quick.whitelistFingerprint,
  });
  const finding = (): ThreadStandardResult => ({ ...suggestion({ module: "finding", entityType: "finding", entityId: "fd-1", primaryProjectId: undefined }), source: { quickAnalysisTarget: QUICK } });

  /** A world whose conversation's attempts carry `refs`. */
  function quickWorld(refs: Row[][]) {
    const w = world();
    w.ports.executors = { "finding/NEW_MANUSCRIPT": quickCandidateExecutor("finding", w.manuscripts) };
    const call = w.ports.call;
    w.ports.call = async <T,>(cmd: string, payload: Row) =>
      cmd === "db_read_ai_conversation" ? ({ conversation: { id: "c1" }, callAttempts: refs.map((contextSourceRefs, i) => ({ id: `a${i}`, contextSourceRefs })) } as T) : call<T>(cmd, payload);
    return w;
  }

  it("claims under the analysis run's authorization, saves the candidate beside the analysed manuscript and settles the candidate receipt", async () => {
    const { backend, ports, calls } = quickWorld([[run("run-7"), run("run-8", { ...QUICK, sourceFileRefId: "ref-older" })], [{ field: "relevantEffectiveDiscussion" }]]);
    expect((await confirmStandardResult("c1", finding(), ports)).kind).toBe("ok");
    const authorizationId = "quick-analysis-run-authorization:run-7";
    expect(calls.map((call) => [call.cmd, call.input.authorizationId])).toEqual([["db_begin_ai_standard_result_confirmation", authorizationId], ["db_settle_ai_standard_result_effect", authorizationId]]);
    const [copy] = copies(backend);
    expect(backend.files.get(copy!)).toBe(BODY);
    expect(backend.files.get(SOURCE)).toBe("the current manuscript");
    const operation = `qa-candidate:sr-9:${authorizationId}`;
    const receipt = calls[1]!.input.effectReceipt as Row;
    expect(receipt).toMatchObject({ module: "finding", entityType: "fileRef", entityId: `ref:${operation}`, operation: "NEW_MANUSCRIPT", service: "candidateManuscriptService.saveCandidate" });
    const binding = { id: "binding-1", ownerType: "finding", ownerId: "fd-1", manuscriptChannel: "primary", defaultFolderFileRefId: "ref-folder", defaultManuscriptFileRefId: "ref-default", currentFileRefId: "ref-current", updatedAt: "2026-12-01T00:00:00.000Z" };
    // The store takes exactly these keys.
    expect(receipt.canonicalReadback).toEqual({
      ownerId: "fd-1", ownerType: "finding", projectId: "p1", manuscriptChannel: "primary", resultId: "sr-9", authorizationId, quickAnalysisRunId: "run-7",
      authorizationSource: "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION", operationId: operation, candidateRequestId: "sr-9", fileRefId: `ref:${operation}`,
      resourceKind: "file", fileRole: "manuscript", locationMode: "managed", sourceFileRefId: "ref-current", sourceDirectoryFileRefId: "ref-folder",
      sourceDirectoryPathIdentityKey: "path:/d", candidateDirectoryPathIdentityKey: "path:/d", candidateTerminalCommitState: "POST_PUBLISH_READBACK_CONFIRMED",
      candidateDirectoryAgreement: true, sourceFreshnessTokenBefore: "r1", sourceFreshnessTokenAfter: "r1", sourceFreshnessPreserved: true,
      bindingBefore: binding, bindingAfter: binding, literatureSiblingChannel: null, literatureSiblingBindingBefore: null, literatureSiblingBindingAfter: null,
      bindingPreserved: true, literatureSiblingBindingPreserved: true, currentChanged: false, defaultChanged: false, formalSwitchInvoked: false,
      confirmedPayloadFingerprint: payloadFingerprint({ body: BODY }), confirmedBodyFingerprint: payloadFingerprint(BODY), physicalBodyFingerprint: payloadFingerprint(BODY),
      physicalEncoding: "utf-8", physicalSizeBytes: BODY.length, readbackState: "CANDIDATE_FILE_REF_PHYSICAL_BODY_SOURCE_AND_BINDING_PRESERVED",
    });
  });

  it.each([
    ["no run of the conversation analysed it", [[run("run-8", { ...QUICK, ownerId: "fd-2" })]], undefined, "FINDING_NEW_MANUSCRIPT_FAILED"],
    ["two runs analysed it", [[run("run-7")], [run("run-9")]], undefined, "FINDING_NEW_MANUSCRIPT_FAILED"],
    ["the record's manuscript changed after the analysis", [[run("run-7")]], "quick-analysis-run-authorization:run-7", "QUICK_ANALYSIS_SOURCE_STALE"],
  ])("fails it without writing when %s", async (label, refs, authorizationId, failureCode) => {
    const { backend, ports, calls, state } = quickWorld(refs);
    if (label.includes("changed")) state.currentFileRefId = "ref-switched";
    expect((await confirmStandardResult("c1", finding(), ports)).kind).toBe("error");
    expect(calls.at(-1)).toMatchObject({ cmd: "db_fail_ai_standard_result", input: { authorizationId: authorizationId ?? null, failureCode } });
    expect(backend.ops.size).toBe(0);
  });
});

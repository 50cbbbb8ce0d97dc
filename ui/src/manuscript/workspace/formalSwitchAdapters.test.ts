import { describe, expect, it, vi } from "vitest";
import { experimentFormalSwitchAdapter, fnv1aDigest, runFormalSwitchAdapter, type SwitchSnapshot } from "./formalSwitchAdapters";
import type { CurrentResolution } from "../experimentCurrentManuscript";
import { ARCHIVE_END_LINE, withoutContextHeader } from "./archiveOutline";
import { CURRENT, TARGET, ready, refRow, world } from "./formalSwitchWorld.testkit";

describe("formal switch owner adapters", () => {
  it("archives the present values: on top for an experiment, at the end for a literature channel without project", async () => {
    const w = world();
    w.state.owner.purposeAndQuestion = "为什么";
    const snapshot = await ready(w);
    const experimentText = w.adapter.writeBackText(snapshot);
    expect(experimentText).toMatch(/^## 实验上下文摘要\n\n- 课题：Proj\n- 实验：未填写\n/);
    expect(experimentText).toContain("### 实验目的与问题\n\n为什么\n");
    expect(withoutContextHeader(experimentText)).toBe("old current");

    const lit = world("literature", "literature_outline");
    lit.state.project = undefined;
    lit.state.owner.abstract = "摘要文本";
    const literature = await ready(lit);
    expect(literature.replacements.map((r) => r.stableKey)).toEqual(["summary", "research_problem", "application_object", "method_overview", "main_conclusion", "limitations", "other"]);
    const text = lit.adapter.writeBackText(literature);
    expect(text.startsWith("old current\n\n<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | ")).toBe(true);
    expect(text).toContain("### 摘要\n\n摘要文本\n");
    expect(text.endsWith(`${ARCHIVE_END_LINE}\n`)).toBe(true);
    lit.state.refs.get("ref-tgt")!.manuscriptChannel = "dedicated_notes";
    expect(await lit.adapter.resolveSnapshot("e1", await lit.openTarget())).toMatchObject({ error: { code: "LITERATURE_FORMAL_SWITCH_STALE", causeCode: "LITERATURE_FORMAL_SWITCH_FILE_REF_INVALID" } });
  });

  // One row per owner: its codes, the event its success announces and the log of an early failure.
  const OWNERS = [
    {
      ownerType: "literature", channel: "literature_outline", prefix: "LITERATURE_FORMAL_SWITCH", operationPrefix: "literature-literature_outline-formal-switch-", refreshKey: "literature.changed",
      module: "literature", eventId: "literature-formal-switch-op", entities: [{ type: "literature", id: "e1", relation: "updated" }, { type: "fileRef", id: "ref-tgt", relation: "selected" }],
      scope: { module: "literature", reason: "Literature literature_outline formal manuscript switched." }, reason: "Literature structured state and current binding committed atomically.",
      outcomes: { recoveryChannelMismatch: "LITERATURE_FORMAL_SWITCH_RECOVERY_CHANNEL_MISMATCH", recoveryIdentityMismatch: undefined, failed: undefined }, projection: true,
    },
    {
      ownerType: "review", channel: "primary", prefix: "REVIEW_MANUSCRIPT_FORMAL_SWITCH", operationPrefix: "review-formal-switch-", refreshKey: "reviewContext.changed",
      module: "review", eventId: undefined, entities: undefined, scope: undefined, reason: undefined,
      outcomes: { failed: "REVIEW_MANUSCRIPT_FORMAL_SWITCH_FAILED", recoveryIdentityMismatch: undefined }, projection: false,
    },
    {
      ownerType: "finding", channel: "primary", prefix: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH", operationPrefix: "outputs-formal-switch-", refreshKey: "output.finding.changed",
      module: "output", eventId: "output-manuscript-formal-switch-op", entities: [{ type: "finding", id: "e1", relation: "updated" }, { type: "fileRef", id: "ref-tgt", relation: "selected" }],
      scope: { module: "output", projectId: "p1", reason: "Outputs formal manuscript switched." }, reason: "Outputs structured state and current Binding committed canonically.",
      outcomes: { recoveryIdentityMismatch: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_RECOVERY_IDENTITY_MISMATCH", reasonInvalid: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_REASON_INVALID", failed: undefined }, projection: true,
    },
  ] as const;

  it.each(OWNERS)("a $ownerType reports its own codes, operation ids, event and early-failure log", async (row) => {
    const { ownerType, channel, prefix } = row;
    const w = world(ownerType, channel);
    Object.assign(w.state.owner, { descriptorIdentity: "review/primary/stage/v1", lifecycleStatus: "active", structuredRevision: 3, lifecycleEvidence: "ev" });
    w.state.refs.delete("ref-tgt");
    expect(await w.adapter.resolveSnapshot("e1", await w.openTarget())).toMatchObject({ error: { code: `${prefix}_STALE`, causeCode: `${prefix}_FILE_REF_MISSING` } });
    w.state.refs.set("ref-tgt", refRow("ref-tgt", TARGET, ownerType, channel));
    const snapshot = await ready(w);
    expect(w.adapter.newOperationId("x")).toBe(`${row.operationPrefix}x`);
    for (const [outcome, code] of Object.entries({ inProgress: `${prefix}_IN_PROGRESS`, recoveryRequired: `${prefix}_RECOVERY_REQUIRED`, transactionFailed: `${prefix}_TRANSACTION_FAILED`,
      postVerifyFailed: `${prefix}_POST_VERIFY_FAILED`, activationFailed: `${prefix}_ACTIVATION_FAILED`, ...row.outcomes })) {
      expect([outcome, w.adapter.outcomeCode(outcome as never)]).toEqual([outcome, code]);
    }
    w.state.binding.updatedAt = "b2";
    expect(await w.adapter.revalidate(snapshot)).toMatchObject({ status: "error", code: `${prefix}_BINDING_CHANGED` });
    w.state.binding.updatedAt = "b1";
    // An edit of the entry between preview and confirmation, not only its deletion, refuses the switch.
    w.state.owner.note = "edited";
    expect((await w.adapter.revalidate(snapshot)).code).toBe(row.projection ? `${prefix}_OWNER_CHANGED` : undefined);
    delete w.state.owner.note;
    w.state.owner.updatedAt = "later";
    expect(await w.adapter.revalidate(snapshot)).toMatchObject({ status: "valid" });
    w.state.outline = { ok: true, values: { other: "changed" } };
    expect(await w.adapter.revalidate(snapshot)).toMatchObject({ status: "error", code: `${prefix}_REPLACEMENT_CHANGED` });
    await w.backend.put(TARGET, "changed on disk");
    expect(await w.adapter.revalidate(snapshot)).toMatchObject({ status: "error", code: `${prefix}_PHYSICAL_REVISION_CHANGED` });
    w.adapter.success({ operationId: "op", sessionKey: "k", ownerId: "e1", targetFileRefId: "ref-tgt", snapshot });
    const announced = { id: row.eventId, affectedEntities: row.entities, scope: row.scope, reason: row.reason };
    expect(w.published[0]).toMatchObject({ refreshKeys: expect.arrayContaining([row.refreshKey]), ...Object.fromEntries(Object.entries(announced).filter(([, v]) => v !== undefined)) });
    await w.adapter.logFailure({ stage: "begin", causeCode: "X", userMessage: "", operationId: "op" });
    expect(w.logged[0]).toMatchObject({
      errorLines: ["stage=begin", "cause=X", expect.stringMatching(/^frontend=\w+_formal_switch_canonical_provider_v1$/), "engine=canonical_formal_switch_engine_v1", "schema=schema-v53"],
      module: row.module, id: "op", status: "error", recoverable: false,
    });
  });

  it.each(OWNERS)("a $ownerType refuses a target that already is current with its own code", async ({ ownerType, channel, prefix }) => {
    const w = world(ownerType, channel);
    Object.assign(w.state.owner, { descriptorIdentity: "review/primary/stage/v1", lifecycleStatus: "active", structuredRevision: 3, lifecycleEvidence: "ev" });
    w.state.binding.currentFileRefId = "ref-tgt";
    expect(await w.adapter.resolveSnapshot("e1", await w.openTarget())).toMatchObject({ error: { code: `${prefix}_STALE`, causeCode: `${prefix}_TARGET_ALREADY_CURRENT` } });
  });

  it("an output settles its current draft before the snapshot: a refusal keeps its text, a settled draft is what gets archived", async () => {
    const w = world("finding");
    w.ports.settleCurrent = async () => ({ ok: false, message: "Current manuscript standard blocks could not be settled safely." });
    expect(await w.adapter.resolveSnapshot("e1", await w.openTarget())).toMatchObject({
      status: "error", error: { code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_STALE", detail: "Current manuscript standard blocks could not be settled safely." },
    });
    expect(w.backend.files.get(CURRENT)?.content).toBe("old current");
    const settledWorld = world("finding");
    settledWorld.ports.settleCurrent = async (_id, handle, expected) => {
      expect(expected).toBe("ref-cur");
      settledWorld.sessions.updateDraft(handle, "settled header\nold current");
      await settledWorld.sessions.save(handle);
      return { ok: true };
    };
    const snapshot = await ready(settledWorld);
    expect(snapshot.current.rawText).toBe("settled header\nold current");
    expect(settledWorld.adapter.writeBackText(snapshot).startsWith("settled header\nold current\n")).toBe(true);
  });

  it("refuses a review whose structured state is missing or not active", async () => {
    const w = world("review");
    expect(await w.adapter.resolveSnapshot("e1", await w.openTarget())).toMatchObject({ error: { code: "REVIEW_MANUSCRIPT_FORMAL_SWITCH_STALE", causeCode: "REVIEW_MANUSCRIPT_FORMAL_SWITCH_STRUCTURED_STATE_INVALID" } });
    Object.assign(w.state.owner, { descriptorIdentity: "review/primary/stage/v1", lifecycleStatus: "transition_pending" });
    const w2 = world("review");
    Object.assign(w2.state.owner, w.state.owner);
    expect(await w2.adapter.resolveSnapshot("e1", await w2.openTarget())).toMatchObject({ error: { code: "REVIEW_MANUSCRIPT_FORMAL_SWITCH_STALE" } });
  });

  it("reads eligibility from the lifecycle decision", async () => {
    const w = world();
    expect(await w.adapter.eligibility("e1")).toEqual({ canSwitch: true, reasonCode: "ALLOWED" });
    w.ports.lifecycle = async () => ({ canSwitch: false, reasonCode: "OWNER_DELETED" });
    expect(await experimentFormalSwitchAdapter(w.ports).eligibility("e1")).toEqual({ canSwitch: false, reasonCode: "OWNER_DELETED" });
    w.ports.lifecycle = async () => { throw new Error("down"); };
    expect(await experimentFormalSwitchAdapter(w.ports).eligibility("e1")).toEqual({ canSwitch: false, reasonCode: "UNAVAILABLE" });
  });

  it("snapshots both sessions with the outline to apply", async () => {
    const w = world();
    const snapshot = await ready(w);
    expect(snapshot.current).toMatchObject({ fileRefId: "ref-cur", rawText: "old current", pathIdentity: CURRENT });
    expect(snapshot.target).toMatchObject({ fileRefId: "ref-tgt", rawText: "new target" });
    expect(snapshot.replacements.find((r) => r.stableKey === "methodSummary")).toEqual({ stableKey: "methodSummary", op: "set", value: "method" });
    expect(snapshot.replacements.find((r) => r.stableKey === "other")).toEqual({ stableKey: "other", op: "clear" });
    expect(snapshot.replacements.map((r) => r.stableKey)).toEqual(["purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary", "conclusionAndNextSteps", "other"]);
    expect(snapshot.applicationDigest).toMatch(/^fnv1a64:[0-9a-f]{16}$/);
  });

  it.each<[string, (w: ReturnType<typeof world>, target: { handle: string }) => void, string, string | undefined]>([
    ["a deleted owner", (w) => { w.state.owner.deletedAt = "now"; }, "EXPERIMENT_FORMAL_SWITCH_OWNER_UNAVAILABLE", undefined],
    ["a missing project", (w) => { w.state.project = undefined; }, "EXPERIMENT_FORMAL_SWITCH_OWNER_UNAVAILABLE", "PROJECT_UNAVAILABLE"],
    ["a binding without default", (w) => { w.state.binding.defaultManuscriptFileRefId = ""; }, "EXPERIMENT_FORMAL_SWITCH_BINDING_INVALID", undefined],
    ["a target of another owner", (w) => { w.state.refs.get("ref-tgt")!.ownerId = "e2"; }, "EXPERIMENT_FORMAL_SWITCH_TARGET_INVALID", undefined],
    ["a dirty target", (w, t) => { w.sessions.updateDraft(t.handle, "edited"); }, "EXPERIMENT_FORMAL_SWITCH_TARGET_DIRTY", undefined],
    ["an unparsable outline", (w) => { w.state.outline = { ok: false, stage: "PARSE", code: "DUPLICATE_KEY" }; }, "EXPERIMENT_FORMAL_SWITCH_TARGET_INVALID", "OUTLINE_PARSE_DUPLICATE_KEY"],
  ])("refuses %s at preflight with the retry message", async (_name, spoil, code, causeCode) => {
    const w = world();
    const target = await w.openTarget();
    spoil(w, target);
    const answer = await w.adapter.resolveSnapshot("e1", target);
    expect(answer).toMatchObject({ status: "error", error: { code, message: "无法准备文稿切换，请检查当前稿和目标稿后重试。", stage: "confirm-revalidate", recoverability: "retry", operationId: "formal-switch-preflight" } });
    expect((answer as { error: { causeCode?: string } }).error.causeCode).toBe(causeCode);
  });

  it("answers no-op for a target that already is the current file, and refuses a dirty current", async () => {
    const w = world();
    const owner = { ownerType: "experiment", ownerId: "e1", channel: "primary" };
    const opened = await w.sessions.open({ owner, target: (await w.ports.resolveCurrent("e1") as CurrentResolution).target, accessMode: "writable", windowRole: "current", consumerId: "editor" });
    expect(await w.adapter.resolveSnapshot("e1", { handle: opened.data!.handle, sessionKey: opened.data!.session.sessionKey })).toEqual({ status: "no-op" });
    w.sessions.updateDraft(opened.data!.handle, "unsaved");
    expect(await w.adapter.resolveSnapshot("e1", await w.openTarget())).toMatchObject({ error: { code: "EXPERIMENT_FORMAL_SWITCH_CURRENT_DIRTY" } });
  });

  it("revalidates owner, binding, file references and both sessions before writing", async () => {
    const clean = world();
    const snapshot = await ready(clean);
    const valid = await clean.adapter.revalidate(snapshot);
    expect(valid.status).toBe("valid");
    expect(valid.diagnostics.map((d) => [d.version, d.role, d.directTerminal])).toEqual([
      ["experiment-revalidation-diagnostic-v1", "current", "CLEAN_SAME_REVISION"], ["experiment-revalidation-diagnostic-v1", "target", "CLEAN_SAME_REVISION"],
    ]);

    const cases: [(w: ReturnType<typeof world>, s: SwitchSnapshot) => void, string, string?][] = [
      [(w) => { w.state.project = { id: "p2" }; }, "EXPERIMENT_FORMAL_SWITCH_PROJECT_CHANGED"],
      [(w) => { w.state.binding.updatedAt = "b2"; }, "EXPERIMENT_FORMAL_SWITCH_CURRENT_CHANGED"],
      [(w) => { w.state.binding.defaultManuscriptFileRefId = "ref-other"; }, "EXPERIMENT_FORMAL_SWITCH_DEFAULT_CHANGED"],
      [(w) => { w.state.refs.get("ref-tgt")!.updatedAt = "t2"; }, "EXPERIMENT_FORMAL_SWITCH_FILE_IDENTITY_CHANGED"],
      [(w) => { w.backend.put(TARGET, "changed by another program", true); }, "EXPERIMENT_FORMAL_SWITCH_TARGET_PHYSICAL_REVISION_CHANGED", "PHYSICAL_REVISION_CHANGED"],
      [(w, s) => { w.sessions.updateDraft(s.current.runtimeHandle, "typing"); }, "EXPERIMENT_FORMAL_SWITCH_CURRENT_DIRTY", "CURRENT_DIRTY"],
      [(w) => { w.backend.files.delete(CURRENT); }, "EXPERIMENT_FORMAL_SWITCH_CURRENT_RELOAD_FAILED", "RELOAD_FAILED"],
      [(w, s) => { void w.sessions.close(s.target.runtimeHandle); }, "EXPERIMENT_FORMAL_SWITCH_TARGET_RUNTIME_SESSION_UNAVAILABLE"],
    ];
    for (const [spoil, code, terminal] of cases) {
      const w = world();
      const s = await ready(w);
      spoil(w, s);
      await new Promise((r) => setTimeout(r, 0));
      const answer = await w.adapter.revalidate(s);
      expect(answer.code).toBe(code);
      if (terminal) expect(answer.diagnostics.at(-1)?.directTerminal).toBe(terminal);
    }
  });

  it("builds the prepared evidence, writes the old current back and activates the target as current", async () => {
    const w = world();
    const snapshot = await ready(w);
    const evidence = w.adapter.preparedEvidence(snapshot, "old current\n\narchived");
    expect(evidence).toMatchObject({
      provenance: { transaction: "experiment_owner_switch_transaction_v1", schema: "schema-v52" }, writebackVersion: 1, ownerTitle: "未命名实验", projectTitle: "Proj",
      oldCurrentBefore: { digest: fnv1aDigest("old current"), byteLength: 11 }, oldCurrentAfter: { byteLength: 21 }, target: { digest: fnv1aDigest("new target") },
      currentFileRef: { fileRefId: "ref-cur", updatedAt: "t1", pathIdentity: CURRENT, locationMode: "managed" },
    });
    expect(JSON.parse(evidence.replacementsJson)).toEqual(snapshot.replacements);

    expect(await w.adapter.writeBackOldCurrent(snapshot, "old current\n\narchived")).toMatchObject({ status: "success" });
    expect(w.backend.files.get(CURRENT)!.content).toBe("old current\n\narchived");
    // Closing the page's target handle is the page's part; the binding now names the target.
    await w.sessions.close(snapshot.target.runtimeHandle);
    w.state.binding.currentFileRefId = "ref-tgt";
    const activated = await w.adapter.activate("e1", "ref-tgt");
    expect(activated).toMatchObject({ status: "success", release: { authoritativeRawByteLength: 10 } });
    expect(w.sessions.listSessions().map((s) => [s.windowRole, s.logicalIdentity.fileRefId])).toEqual([["current", "ref-tgt"]]);
  });

  it("refuses to activate while a concerned session is dirty", async () => {
    const w = world();
    const snapshot = await ready(w);
    w.sessions.updateDraft(snapshot.target.runtimeHandle, "typed");
    expect(await w.adapter.activate("e1", "ref-tgt")).toEqual({ status: "error", code: "EXPERIMENT_FORMAL_SWITCH_SESSION_ACTIVATION_FAILED", causeCode: "FORMAL_SWITCH_RUNTIME_DIRTY_OR_BUSY_CONFLICT" });
  });

  it("publishes success and logs an early failure; the run adapter differs only in owner and provenance", async () => {
    const w = world("experimentRun");
    expect(w.adapter.provenance).toEqual({ transaction: "experiment_run_switch_transaction_v1", schema: "schema-v39" });
    expect(w.adapter.descriptor.fields.map((f) => f.persistenceProjectorIdentity.split(".")[0])).toEqual(Array(6).fill("experimentRun"));
    const snapshot = await ready(w);
    expect(snapshot).toMatchObject({ ownerType: "experimentRun", parentId: "x1" });
    expect(w.adapter.success({ operationId: "op-1", sessionKey: "k", ownerId: "e1", targetFileRefId: "ref-tgt" })).toEqual({ status: "success", operationId: "op-1", sessionKey: "k", warnings: [] });
    expect(w.published).toEqual([{ operation: "experimentRun.manuscript.formalSwitch", refreshKeys: ["experiment.changed", "fileRef.changed", "operationLog.changed"], operationId: "op-1", warnings: [] }]);
    expect(["inProgress", "recoveryRequired", "recoveryListFailed", "transactionFailed", "postVerifyFailed", "activationFailed", "recoveryIdentityMismatch"].map((o) => w.adapter.outcomeCode(o as never))).toEqual([
      "EXPERIMENT_FORMAL_SWITCH_IN_PROGRESS", "EXPERIMENT_FORMAL_SWITCH_IN_PROGRESS", "EXPERIMENT_FORMAL_SWITCH_RECOVERY_LOG_FAILED", "EXPERIMENT_FORMAL_SWITCH_TRANSACTION_FAILED",
      "EXPERIMENT_FORMAL_SWITCH_POST_VERIFY_FAILED", "EXPERIMENT_FORMAL_SWITCH_SESSION_ACTIVATION_FAILED", undefined,
    ]);
    const failing = vi.fn(async () => { throw new Error("log down"); });
    await runFormalSwitchAdapter({ ...w.ports, logFailure: failing }).logFailure({ stage: "preflight", causeCode: "X", userMessage: "m" });
    await w.adapter.logFailure({ stage: "preflight", causeCode: "X", userMessage: "m" });
    expect(w.logged).toEqual([{
      operation: "experimentRun.manuscript.formalSwitch", summary: "Experiment run formal manuscript switch failed before recovery preparation", module: "experiment",
      errorLines: ["stage: preflight", "cause: X", "provenance: experiment_run_switch_transaction_v1 schema-v39"], feedback: "m", status: "failed", recoverable: true,
    }]);
  });

  it("keeps error records with the owner's marks and side effects for literature and outputs, none for experiments", async () => {
    const literature = world("literature", "literature_outline").adapter;
    expect(literature.errorRecord?.({ code: "LITERATURE_FORMAL_SWITCH_STALE", causeCode: "LITERATURE_FORMAL_SWITCH_OWNER_CHANGED", stage: "preflight", recoveryRequired: false })).toEqual({
      code: "LITERATURE_FORMAL_SWITCH_STALE", errorCode: "LITERATURE_FORMAL_SWITCH_STALE", message: "LITERATURE_FORMAL_SWITCH_STALE", stage: "preflight",
      causeCode: "LITERATURE_FORMAL_SWITCH_OWNER_CHANGED", recoverability: "retry", recoveryRequired: false,
      operationId: expect.stringMatching(/^literature-formal-switch-[0-9a-f-]{36}$/),
      provenance: { frontendProvenance: "literature_formal_switch_canonical_provider_v1", engine: "canonical_formal_switch_engine_v1", schemaProvenance: "schema-v53" },
      sideEffectSummary: { oldCurrentWritten: false, targetWritten: false, databaseCommitted: false, sessionActivated: false },
    });
    const output = world("finding").adapter.errorRecord?.({ code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_TRANSACTION_FAILED", stage: "begin", recoveryRequired: true, operationId: "outputs-formal-switch-1" });
    expect(output).toMatchObject({
      recoverability: "recovery-required", recoveryRequired: true, operationId: "outputs-formal-switch-1",
      provenance: { frontendProvenance: "outputs_formal_switch_canonical_provider_v1" }, sideEffectSummary: { oldCurrentWritten: true, databaseCommitted: false },
    });
    expect(world("finding").adapter.errorRecord?.({ code: "X", stage: "s", recoveryRequired: false })?.operationId).toMatch(/^outputs-formal-switch-/);
    expect(world().adapter.errorRecord).toBeUndefined();
  });
});

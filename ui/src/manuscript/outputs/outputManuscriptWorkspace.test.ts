import { describe, expect, it } from "vitest";
import type { RequestOptions, RequestResult } from "../../shell/leaveCoordinator";
import { fakeSessions } from "../fakeBackend";
import { recoveredNotOpenedText, saveAsContainmentText } from "../workspace/saveAsEntry";
import type { OutputDocumentSnapshot } from "./outputDocumentSnapshot";
import { OutputManuscriptSessions, resolveOutputSessionTarget, type OutputSessionPorts } from "./outputManuscriptSessions";
import { OutputManuscriptWorkspace, type ProvisioningAnswer } from "./outputManuscriptWorkspace";
import type { InvokeAnswer, RecoverAnswer } from "../../services/saveAs/driver";
import type { PresentedCopy } from "../../services/saveAs/finalize";
import type { OwnerKey } from "../../services/saveAs/lifecycle";
import type { OwnLifecycle, PresentCopy, RecoverOptions, SaveAsPort, SessionSaveAsRequest } from "../workspace/saveAsPort";

type Row = Record<string, unknown>;
const ROOT = "/data/root";
const FOLDER = `${ROOT}/projects/p1/outputs/f1`;
const CURRENT = `${FOLDER}/finding.md`;
const OTHER = `${ROOT}/projects/p1/outputs/f2/finding.md`;
const OUTSIDE = "/home/ana/notes.md";

const ref = (id: string, ownerId: string, path: string, over: Row = {}): Row => ({
  id, ownerType: "finding", ownerId, manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "managed", path, pathIdentityKey: path, ...over,
});

/** Two findings with provisioned manuscripts, the window's sessions over a fake backend, and a coordinator that asks about dirty sessions. */
/** What the fake save-as port does: an answer, or a copy it presents (after `meanwhile`), with the receipt the driver would hand over. */
interface CopyPlan { answer?: InvokeAnswer; meanwhile?: () => void | Promise<void>; receiptFileRefId?: string }

function fakeSaveAs(openCopy: () => Promise<{ handle: string; sessionKey: string; fileRefId: string }>) {
  // A recovery planned "present" hands its copy to the page's install, as the driver does with a finalized copy.
  const plan: { next: CopyPlan; recoveries: (RecoverAnswer | "present")[] } = { next: {}, recoveries: [] };
  const requests: SessionSaveAsRequest[] = [];
  const recovered: RecoverOptions[] = [];
  const present = async (lifecycle: OwnLifecycle, owner: OwnerKey, show: PresentCopy, operationId: string): Promise<InvokeAnswer> => {
    await plan.next.meanwhile?.();
    const copy = await openCopy();
    const receipt = {
      candidateToken: lifecycle.candidate.token, ownerInstanceToken: lifecycle.registry.lease(owner)?.ownerInstanceToken ?? "", owner, producer: lifecycle.candidate.producer,
      receiptId: "receipt-1", fileRefId: plan.next.receiptFileRefId ?? copy.fileRefId, handle: copy.handle, operationId, consumerId: "consumer-1",
    };
    const presented: PresentedCopy = { operationId, owner, receipt, fileRefId: copy.fileRefId, sessionHandle: copy.handle, sessionKey: copy.sessionKey, fileName: "copy.md" };
    const outcome = await show(copy.handle, "copy.md", "release", presented);
    const installed = typeof outcome === "boolean" ? outcome : outcome.installed;
    return { status: "success", operationId, targetFileName: "copy.md", operation: null, installed, ...(typeof outcome === "object" && !outcome.installed ? { notInstalled: outcome.reason } : {}) };
  };
  const port: SaveAsPort = {
    saveSession: async (request) => {
      requests.push(request);
      return plan.next.answer ?? present(request.lifecycle!, request.owner, request.present, "op-1");
    },
    listUnresolved: async () => plan.recoveries.map((_, i) => ({ operationId: `op-r${i}`, phase: "p4_presentation_pending", targetFileRefId: "rx" })),
    recover: async (owner, operationId, show, options = {}) => {
      recovered.push(options);
      const planned = plan.recoveries[Number(operationId.slice(4))]!;
      return planned === "present" ? (await present(options.lifecycle!, owner, show, operationId)) as RecoverAnswer : planned;
    },
    unmount: () => undefined,
  };
  return { plan, port, requests, recovered };
}

function world() {
  const state = {
    owners: new Map<string, Row>([["f1", { id: "f1", title: "夜间排放" }], ["f2", { id: "f2", title: "白天吸收" }]]),
    deleted: new Set<string>(),
    bindings: new Map<string, Row>([
      ["f1", { id: "b1", ownerType: "finding", ownerId: "f1", manuscriptChannel: "primary", currentFileRefId: "r1", defaultFolderFileRefId: "d1", updatedAt: "u1" }],
      ["f2", { id: "b2", ownerType: "finding", ownerId: "f2", manuscriptChannel: "primary", currentFileRefId: "r2", updatedAt: "u1" }],
    ]),
    refs: [ref("r1", "f1", CURRENT), ref("r2", "f2", OTHER), ref("rx", "f1", OUTSIDE, { locationMode: "external" })] as Row[],
    root: ROOT as string | null,
    provisioning: new Map<string, ProvisioningAnswer>(),
    provisioned: [] as string[],
    pending: undefined as (() => void) | undefined,
  };
  const fake = fakeSessions("# 发现\n", CURRENT);
  fake.backend.put(OTHER, "# 其他\n");
  fake.backend.put(OUTSIDE, "# 外部\n");
  const ports: OutputSessionPorts = {
    readOwner: async (_type, id) => (state.owners.has(id) ? { record: state.owners.get(id)!, deleted: state.deleted.has(id) } : undefined),
    readBinding: async (_type, id) => state.bindings.get(id) ?? null,
    getFileRef: async (id) => state.refs.find((r) => r.id === id && !r.deletedAt),
    getDeletedFileRef: async (id) => state.refs.find((r) => r.id === id && r.deletedAt),
    configuredRoot: async () => state.root,
  };
  const sessions = new OutputManuscriptSessions(fake.sessions, ports);
  // The copy a save-as presents: the owner's external file opened as an independent session.
  const copies = fakeSaveAs(async () => {
    const opened = await sessions.openIndependent("finding", "f1", "rx", "save-as:copy");
    if (opened.status !== "success") throw new Error("copy not opened");
    return { handle: opened.handle, sessionKey: opened.session.sessionKey, fileRefId: opened.fileRefId };
  });
  const dirty = () => fake.sessions.listSessions().some((s) => s.dirty);
  const ask = (options: RequestOptions): RequestResult => {
    if (!dirty()) {
      options.continuation();
      return { status: "continued" };
    }
    state.pending = () => options.continuation("discard");
    return { status: "decision-required" } as RequestResult;
  };
  const workspace = new OutputManuscriptWorkspace({
    sessions,
    subscribeSessions: (listener) => fake.sessions.subscribe(listener),
    coordinator: { requestSequence: ask, requestParticipant: ask },
    readOwner: async ({ ownerId }) => (state.owners.has(ownerId) && !state.deleted.has(ownerId) ? state.owners.get(ownerId) : undefined),
    ensureProvisioned: async ({ ownerId }) => {
      state.provisioned.push(ownerId);
      return state.provisioning.get(ownerId) ?? { completionState: "complete", retryable: false, errors: [] };
    },
    readSnapshot: async ({ ownerType, ownerId }) => ({ ownerType, ownerId, displayTitle: String(state.owners.get(ownerId)?.title) }) as unknown as OutputDocumentSnapshot,
    readWorkspaceFolder: async ({ ownerId }) => (ownerId === "f1" ? { path: FOLDER, pathIdentity: FOLDER, summary: FOLDER } : undefined),
    confirmExternalWrite: async () => false,
    saveAs: copies.port,
    readRuntimeSession: (handle) => fake.sessions.getSession(handle),
  });
  return { state, ports, fake, sessions, workspace, copies };
}

/** Opens f1's manuscript with the owner's external file as its independent editor. */
async function openWithIndependent(workspace: OutputManuscriptWorkspace, sessions: OutputManuscriptSessions) {
  await workspace.openOutputManuscript("finding", "f1");
  const opened = await sessions.openIndependent("finding", "f1", "rx", "finding:f1:independent-editor");
  if (opened.status !== "success") throw new Error("not opened");
  workspace.presentIndependent({ handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, fileRefId: opened.fileRefId, locationMode: opened.locationMode });
  return opened;
}

describe("output manuscript session targets", () => {
  it.each([
    ["a layer that is not an output", (s: ReturnType<typeof world>["state"]) => void s, "experiment", "OUTPUT_MANUSCRIPT_OWNER_UNSUPPORTED", "Unsupported Outputs manuscript owner: experiment."],
    ["a missing owner", (s: ReturnType<typeof world>["state"]) => void s.owners.delete("f1"), "finding", "OUTPUT_MANUSCRIPT_OWNER_MISSING", "Outputs manuscript owner does not exist."],
    ["a deleted owner", (s: ReturnType<typeof world>["state"]) => void s.deleted.add("f1"), "finding", "OUTPUT_MANUSCRIPT_OWNER_DELETED", "Outputs manuscript owner is deleted."],
    ["no binding", (s: ReturnType<typeof world>["state"]) => void s.bindings.delete("f1"), "finding", "OUTPUT_MANUSCRIPT_BINDING_MISSING", "Outputs manuscript binding does not exist."],
    ["a binding of another owner", (s: ReturnType<typeof world>["state"]) => void (s.bindings.get("f1")!.ownerId = "f2"), "finding", "OUTPUT_MANUSCRIPT_BINDING_INVALID", "Outputs manuscript binding is invalid."],
    ["no current file", (s: ReturnType<typeof world>["state"]) => void (s.bindings.get("f1")!.currentFileRefId = ""), "finding", "OUTPUT_MANUSCRIPT_CURRENT_MISSING", "Outputs current manuscript is not set."],
    ["a deleted current file reference", (s: ReturnType<typeof world>["state"]) => void (s.refs[0]!.deletedAt = "x"), "finding", "OUTPUT_MANUSCRIPT_FILE_REF_INACTIVE", "Outputs manuscript FileRef is unavailable."],
    ["a file of another owner", (s: ReturnType<typeof world>["state"]) => void (s.bindings.get("f1")!.currentFileRefId = "r2"), "finding", "OUTPUT_MANUSCRIPT_FILE_REF_INVALID", "Outputs manuscript FileRef is invalid."],
    ["a file that is not Markdown", (s: ReturnType<typeof world>["state"]) => void (s.refs[0]!.path = `${FOLDER}/data.csv`), "finding", "OUTPUT_MANUSCRIPT_FILE_REF_INVALID", "Outputs manuscript FileRef is invalid."],
    ["a managed file without a root", (s: ReturnType<typeof world>["state"]) => void (s.root = null), "finding", "OUTPUT_MANUSCRIPT_MANAGED_ROOT_UNAVAILABLE", "Managed root is unavailable."],
  ])("refuses the current target for %s", async (_name, change, ownerType, code, message) => {
    const { state, ports } = world();
    change(state);
    expect(await resolveOutputSessionTarget(ports, { ownerType, ownerId: "f1" }, "current")).toEqual({ status: "error", error: { code, message, retryable: false, recoveryRequired: false } });
  });

  it("refuses any channel but primary", async () => {
    const { ports } = world();
    expect(await resolveOutputSessionTarget(ports, { ownerType: "finding", ownerId: "f1" }, "current", undefined, "dedicatedNotes"))
      .toMatchObject({ error: { code: "OUTPUT_MANUSCRIPT_CHANNEL_INVALID", message: "Outputs ordinary manuscript editing requires primary." } });
  });
});

describe("output manuscript workspace", () => {
  it("opens the owner's current manuscript, skips a second open and saves the draft to disk", async () => {
    const { workspace, fake, state } = world();
    expect(await workspace.openOutputManuscript("finding", "f1")).toEqual({ status: "success" });
    const opened = workspace.getState();
    expect(opened).toMatchObject({ status: "open-clean", owner: { ownerType: "finding", ownerId: "f1" }, session: { fileName: "finding.md", fileRefId: "r1" }, workspaceFolder: { path: FOLDER } });
    expect(workspace.readCurrentSession()?.draftRawText).toBe("# 发现\n");
    expect(await workspace.openOutputManuscript("finding", "f1")).toEqual({ status: "skipped" });
    expect(state.provisioned).toEqual(["f1"]);

    workspace.updateDraft("# 发现\n\n夜间升高。\n");
    expect(workspace.getState().status).toBe("open-dirty");
    expect((await workspace.save()).status).toBe("success");
    expect(workspace.getState().status).toBe("open-clean");
    expect(fake.backend.files.get(CURRENT)?.content).toBe("# 发现\n\n夜间升高。\n");
  });

  it("opens nothing while provisioning is incomplete and opens after a successful retry", async () => {
    const { workspace, state } = world();
    state.provisioning.set("f1", { completionState: "failed", step: "placement", retryable: true, errors: [{ code: "PROVISIONING_ROOT_MISSING", message: "The managed manuscript root is not ready." }] });
    expect(await workspace.openOutputManuscript("finding", "f1")).toEqual({ status: "error", error: "The managed manuscript root is not ready." });
    expect(workspace.getState()).toMatchObject({
      status: "closed", error: "The managed manuscript root is not ready.",
      provisioning: { owner: { ownerId: "f1" }, step: "placement", retryable: true, errors: [{ code: "PROVISIONING_ROOT_MISSING" }] },
    });
    expect(workspace.getState().session).toBeUndefined();

    state.provisioning.set("f1", { completionState: "partial", retryable: true, errors: [] });
    expect(await workspace.openOutputManuscript("finding", "f1")).toEqual({ status: "error", error: "Outputs manuscript provisioning is incomplete." });

    state.provisioning.delete("f1");
    expect((await workspace.openOutputManuscript("finding", "f1")).status).toBe("success");
    expect(workspace.getState().provisioning).toBeUndefined();
    expect(workspace.getState().error).toBeUndefined();
  });

  it.each([
    ["a missing owner", (s: ReturnType<typeof world>["state"]) => void s.owners.delete("f1"), "The selected Outputs owner is unavailable."],
    ["a deleted owner", (s: ReturnType<typeof world>["state"]) => void s.deleted.add("f1"), "The selected Outputs owner is unavailable."],
    ["a binding without a current file", (s: ReturnType<typeof world>["state"]) => void (s.bindings.get("f1")!.currentFileRefId = ""), "Outputs current manuscript is not set."],
    ["a current file reference that is gone", (s: ReturnType<typeof world>["state"]) => void (s.refs = s.refs.slice(1)), "Outputs manuscript FileRef is unavailable."],
  ])("maps the failure of %s to the workspace error", async (_name, change, message) => {
    const { workspace, state, fake } = world();
    change(state);
    expect(await workspace.openOutputManuscript("finding", "f1")).toEqual({ status: "error", error: message });
    expect(workspace.getState()).toMatchObject({ status: "closed", error: message });
    expect(fake.sessions.listSessions()).toEqual([]);
  });

  it("keeps the error status when an open fails while a manuscript was shown", async () => {
    const { workspace, state } = world();
    await workspace.openOutputManuscript("finding", "f1");
    state.bindings.delete("f2");
    expect(await workspace.openOutputManuscript("finding", "f2")).toEqual({ status: "error", error: "Outputs manuscript binding does not exist." });
    expect(workspace.getState().status).toBe("error");
  });

  it("asks about unsaved edits before another owner opens, and opens nothing until the user decided", async () => {
    const { workspace, state, fake } = world();
    await workspace.openOutputManuscript("finding", "f1");
    workspace.updateDraft("# 未保存\n");
    expect(await workspace.openOutputManuscript("finding", "f2")).toEqual({ status: "decision-required" });
    expect(workspace.getState().owner?.ownerId).toBe("f1");
    expect(state.provisioned).toEqual(["f1"]);

    state.pending!();
    await expect.poll(() => workspace.getState().owner?.ownerId).toBe("f2");
    expect(workspace.getState().status).toBe("open-clean");
    expect(fake.backend.files.get(CURRENT)?.content).toBe("# 发现\n");
    expect(fake.sessions.listSessions().map((s) => s.owner.ownerId)).toEqual(["f2"]);
  });

  it("discards the session of an open that a newer open superseded", async () => {
    const { workspace, fake } = world();
    const first = workspace.openOutputManuscript("finding", "f1");
    const second = workspace.openOutputManuscript("finding", "f2");
    expect(await first).toEqual({ status: "skipped" });
    expect(await second).toEqual({ status: "success" });
    expect(workspace.getState().owner?.ownerId).toBe("f2");
    expect(fake.sessions.listSessions().map((s) => s.owner.ownerId)).toEqual(["f2"]);
  });

  it("runs the selection change after closing the editor and clears the workspace", async () => {
    const { workspace, fake } = world();
    await workspace.openOutputManuscript("finding", "f1");
    let selected = false;
    expect(await workspace.requestSelectionChange({ ownerType: "finding", ownerId: "f2" }, () => void (selected = true))).toEqual({ status: "success" });
    expect(selected).toBe(true);
    expect(workspace.getState()).toMatchObject({ status: "closed" });
    expect(workspace.getState().owner).toBeUndefined();
    expect(fake.sessions.listSessions()).toEqual([]);
  });

  it("refuses a save once the owner was deleted elsewhere: the session turns read-only and the file stays", async () => {
    const { workspace, state, fake } = world();
    await workspace.openOutputManuscript("finding", "f1");
    workspace.updateDraft("# 删除后\n");
    state.deleted.add("f1");
    expect((await workspace.save()).status).not.toBe("success");
    expect(workspace.readCurrentSession()?.accessMode).toBe("read-only");
    expect(await workspace.save()).toEqual({ status: "error", error: { code: "MANUSCRIPT_SESSION_READ_ONLY" } });
    expect(fake.backend.files.get(CURRENT)?.content).toBe("# 发现\n");
  });

  it("deletes the open owner inside the owner-change step and closes the workspace when its session went", async () => {
    const { workspace, fake } = world();
    await workspace.openOutputManuscript("finding", "f1");
    const handle = workspace.getState().session!.handle;
    const deletion = async () => {
      await fake.sessions.close(handle, "discard");
      return true;
    };
    expect(await workspace.requestDeleteOwner("finding", "f1", deletion)).toEqual({ status: "success" });
    expect(workspace.getState().status).toBe("closed");
    expect(await workspace.requestDeleteOwner("finding", "f2", async () => false)).toEqual({ status: "skipped" });
  });

  it("asks before writing an external independent file; no leaves the file as it was", async () => {
    const { workspace, sessions, fake } = world();
    const opened = await openWithIndependent(workspace, sessions);
    workspace.updateIndependentDraft("# 外部改动\n");
    expect(await workspace.saveIndependent()).toEqual({ status: "skipped" });
    expect(await sessions.save(opened.handle)).toMatchObject({ error: { code: "OUTPUT_MANUSCRIPT_EXTERNAL_WRITE_CONFIRMATION_REQUIRED" } });
    expect(fake.backend.files.get(OUTSIDE)?.content).toBe("# 外部\n");
    expect((await sessions.save(opened.handle, { confirmedExternalWrite: true })).status).toBe("success");
    expect(fake.backend.files.get(OUTSIDE)?.content).toBe("# 外部改动\n");
  });

  it("disposes only without unsaved edits", async () => {
    const { workspace, fake } = world();
    await workspace.openOutputManuscript("finding", "f1");
    workspace.updateDraft("# 未保存\n");
    expect(workspace.canDispose()).toBe(false);
    await workspace.dispose();
    expect(workspace.getState().status).toBe("open-dirty");
    await workspace.discardCurrent();
    expect(workspace.canDispose()).toBe(true);
    await workspace.dispose();
    expect(workspace.getState().status).toBe("closed");
    expect(fake.sessions.listSessions()).toEqual([]);
  });
});

describe("output manuscript save-as", () => {
  const failedWith = (code: string): InvokeAnswer => ({ status: "failed", failure: { code, writeApplied: true } });

  it("finalizes under the workspace's own lifecycle: the copy's receipt is verified for a current candidate, then it opens as the independent editor", async () => {
    const { workspace, copies } = world();
    await workspace.openOutputManuscript("finding", "f1");
    expect(await workspace.saveAs("current")).toEqual({ status: "success" });
    const [request] = copies.requests;
    expect(request!.lifecycle!.registry).toBe(workspace.saveAsLifecycle);
    expect(request!.lifecycle!.candidate).toMatchObject({ producer: "save-as", owner: { ownerType: "finding", ownerId: "f1", channel: "primary" } });
    expect(workspace.saveAsLifecycle.verifiedReceipt(request!.lifecycle!.candidate)).toMatchObject({ fileRefId: "rx", operationId: "op-1" });
    expect(workspace.getState()).toMatchObject({ status: "open-clean", independentSession: { fileRefId: "rx" } });
    expect(workspace.getState().error).toBeUndefined();
  });

  it.each<[string, (w: ReturnType<typeof world>) => CopyPlan]>([
    ["the owner was deleted while the save-as ran", ({ workspace }) => ({ meanwhile: async () => void (await workspace.requestDeleteOwner("finding", "f1", async () => true)) })],
    ["a later save-as of the owner superseded the candidate", ({ workspace }) => ({ meanwhile: () => void workspace.saveAsLifecycle.beginCandidate({ ownerType: "finding", ownerId: "f1", channel: "primary" }, "save-as") })],
    ["the custody receipt names another file reference", () => ({ receiptFileRefId: "r2" })],
  ])("installs nothing when %s and says the result is stale", async (_name, plan) => {
    const w = world();
    await w.workspace.openOutputManuscript("finding", "f1");
    w.copies.plan.next = plan(w);
    expect(await w.workspace.saveAs("current")).toEqual({ status: "error", error: "Outputs Save As result is stale." });
    expect(w.workspace.getState().independentSession).toBeUndefined();
  });

  it.each([
    [failedWith("SAVE_AS_CLEANUP_BLOCKED"), "Outputs Save As cleanup is blocked."],
    [failedWith("SAVE_AS_FINALIZATION_STALE"), "Outputs Save As result is stale."],
    [failedWith("SAVE_AS_CANDIDATE_INSTALL_FAILED"), "Outputs Save As result is stale."],
    [failedWith("SAVE_AS_SOURCE_SNAPSHOT_INVALID"), "Outputs Save As source is unavailable."],
    [{ status: "blocked", operationId: "op-1", errorCode: "SAVE_AS_CLEANUP_BLOCKED" } as InvokeAnswer, "Outputs Save As cleanup is blocked."],
    [failedWith("SAVE_AS_TARGET_ALREADY_EXISTS"), "Outputs Save As failed: SAVE_AS_TARGET_ALREADY_EXISTS."],
  ])("answers %j with its text, kept as the workspace error", async (answer, text) => {
    const { workspace, copies } = world();
    await workspace.openOutputManuscript("finding", "f1");
    copies.plan.next = { answer };
    expect(await workspace.saveAs("current")).toEqual({ status: "error", error: text });
    expect(workspace.getState().error).toBe(text);
  });

  it("needs a mounted owner: none after the deletion, and no independent editor to copy", async () => {
    const { workspace, copies } = world();
    await workspace.openOutputManuscript("finding", "f1");
    expect(await workspace.saveAs("independent")).toEqual({ status: "error", error: "No independent Outputs manuscript is open." });
    await workspace.requestDeleteOwner("finding", "f1", async () => true);
    expect(await workspace.saveAs("current")).toEqual({ status: "error", error: "No Outputs manuscript is open." });
    expect(copies.requests).toEqual([]);
  });

  it("recovers under a recovery candidate of its own lifecycle; a contained one shows its text and a blocked cleanup stops the sweep", async () => {
    const { workspace, copies } = world();
    copies.plan.recoveries = [
      { status: "contained", containmentKind: "window_p_fail_closed", policyId: "window_p_fail_closed_v1", operationId: "op-r0", operation: null, custody: null, blockingCode: "SAVE_AS_WINDOW_P_MISSING_BINDING", sourceProofComplete: true },
      { status: "blocked", operationId: "op-r1", errorCode: "SAVE_AS_CLEANUP_BLOCKED" },
      { status: "success", operationId: "op-r2", targetFileName: "copy.md" },
    ];
    await workspace.openOutputManuscript("finding", "f1");
    await expect.poll(() => copies.recovered.length).toBe(2);
    expect(copies.recovered.map((o) => [o.lifecycle?.registry === workspace.saveAsLifecycle, o.lifecycle?.candidate.producer])).toEqual([[true, "recovery"], [true, "recovery"]]);
    expect(workspace.getState().error).toBe(saveAsContainmentText("SAVE_AS_WINDOW_P_MISSING_BINDING"));
    copies.plan.recoveries = [{ status: "blocked", operationId: "op-r0", errorCode: "SAVE_AS_CLEANUP_BLOCKED" }];
    expect(await workspace.recoverSaveAs()).toEqual({ status: "error", error: "Outputs Save As recovery cleanup is blocked." });
  });

  it("says a recovered copy an independent editor with unsaved text did not take was recovered and registered", async () => {
    const { workspace, sessions, copies } = world();
    const opened = await openWithIndependent(workspace, sessions);
    workspace.updateIndependentDraft("# 未保存\n");
    copies.plan.recoveries = ["present"];
    const text = recoveredNotOpenedText("occupied");
    expect(await workspace.recoverSaveAs()).toEqual({ status: "error", error: text });
    expect(workspace.getState()).toMatchObject({ error: text, independentSession: { handle: opened.handle } });
    expect(workspace.readIndependentSession()?.draftRawText).toBe("# 未保存\n");
  });

  it("holds a save-as that reaches a running sweep until the sweep ended, and flags the sweep for the page", async () => {
    const { workspace, copies } = world();
    await workspace.openOutputManuscript("finding", "f1");
    await expect.poll(() => workspace.getState().saveAsRecovering).toBe(false);
    let answer!: () => void;
    const listed = new Promise<void>((resolve) => (answer = resolve));
    const listUnresolved = copies.port.listUnresolved;
    copies.port.listUnresolved = async (owner) => (await listed, listUnresolved(owner));
    copies.plan.recoveries = ["present"];
    const sweep = workspace.recoverSaveAs();
    expect(workspace.getState().saveAsRecovering).toBe(true);
    const saving = workspace.saveAs("current");
    await Promise.resolve();
    expect(copies.requests).toEqual([]);
    answer();
    await sweep;
    expect(await saving).toEqual({ status: "success" });
    expect(copies.requests).toHaveLength(1);
    expect(workspace.getState().saveAsRecovering).toBe(false);
  });

  it("never runs two sweeps of the owner at once: a switch during the open-time sweep sweeps after it, and a save-as waits for both", async () => {
    const { workspace, copies, sessions } = world();
    const contained = saveAsContainmentText("SAVE_AS_WINDOW_P_MISSING_BINDING");
    copies.plan.recoveries = [{ status: "contained", containmentKind: "window_p_fail_closed", policyId: "window_p_fail_closed_v1", operationId: "op-r0", operation: null, custody: null, blockingCode: "SAVE_AS_WINDOW_P_MISSING_BINDING", sourceProofComplete: true }];
    // Every listing and recovery counts as work of a sweep; each recovery waits for the test.
    let active = 0;
    let most = 0;
    const gates: (() => void)[] = [];
    const busy = async <T>(work: () => Promise<T>): Promise<T> => {
      most = Math.max(most, ++active);
      try {
        return await work();
      } finally {
        active -= 1;
      }
    };
    const { listUnresolved, recover } = copies.port;
    copies.port.listUnresolved = (owner) => busy(() => listUnresolved(owner));
    copies.port.recover = (...args) => busy(async () => (await new Promise<void>((resolve) => gates.push(resolve)), recover(...args)));
    await workspace.openOutputManuscript("finding", "f1");
    await expect.poll(() => gates.length).toBe(1);
    const opened = await sessions.openIndependent("finding", "f1", "rx", "switch-activation");
    if (opened.status !== "success") throw new Error("target not opened");
    await workspace.adoptSwitchedCurrent({ handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, fileRefId: "rx", locationMode: "external" }, "rx");
    const saving = workspace.saveAs("current");
    gates[0]!();
    await expect.poll(() => gates.length).toBe(2);
    expect(workspace.getState()).toMatchObject({ saveAsRecovering: true, error: contained });
    expect(copies.requests).toEqual([]);
    gates[1]!();
    expect(await saving).toEqual({ status: "success" });
    expect(copies.recovered).toHaveLength(2);
    expect(most).toBe(1);
    expect(workspace.getState()).toMatchObject({ saveAsRecovering: false, error: contained });
  });

  it("keeps what a sweep left unresolved in the header when another notice is cleared, until a later sweep settles it", async () => {
    const { workspace, copies } = world();
    const contained = saveAsContainmentText("SAVE_AS_WINDOW_P_MISSING_BINDING");
    copies.plan.recoveries = [{ status: "contained", containmentKind: "window_p_fail_closed", policyId: "window_p_fail_closed_v1", operationId: "op-r0", operation: null, custody: null, blockingCode: "SAVE_AS_WINDOW_P_MISSING_BINDING", sourceProofComplete: true }];
    await workspace.openOutputManuscript("finding", "f1");
    await expect.poll(() => workspace.getState().error).toBe(contained);
    workspace.setError("Target manuscript read failed.");
    workspace.clearError();
    expect(workspace.getState().error).toBe(contained);
    copies.plan.recoveries = [];
    expect(await workspace.recoverSaveAs()).toEqual({ status: "success" });
    expect(workspace.getState().error).toBeUndefined();
    workspace.setError("Target manuscript read failed.");
    workspace.clearError();
    expect(workspace.getState().error).toBeUndefined();
  });

  it("after a switch protects the new current handle instead of the old one and recovers the owner's save-as again", async () => {
    const { workspace, copies, sessions } = world();
    await workspace.openOutputManuscript("finding", "f1");
    const old = workspace.getState().session!.handle;
    workspace.setError("Target manuscript read failed.");
    const opened = await sessions.openIndependent("finding", "f1", "rx", "switch-activation");
    if (opened.status !== "success") throw new Error("target not opened");
    copies.plan.recoveries = [{ status: "success", operationId: "op-r0", targetFileName: "copy.md" }];
    const held = { handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, fileRefId: "rx", locationMode: "external" as const };
    expect(await workspace.adoptSwitchedCurrent(held, "rx")).toBe(true);
    expect([workspace.saveAsLifecycle.isProtected(old), workspace.saveAsLifecycle.isProtected(opened.handle)]).toEqual([false, true]);
    expect(workspace.getState()).toMatchObject({ status: "open-clean", session: { handle: opened.handle } });
    expect(workspace.getState().error).toBeUndefined();
    await expect.poll(() => copies.recovered.length).toBe(1);
  });
});

import { describe, expect, it } from "vitest";
import {
  IndependentOpenCoordinator, type ActivationAnswer, type Continuation, type IndependentOpenPreview, type IndependentOpenRequest, type OpenConsumer, type PreviewAnswer, type TerminalResult,
} from "./independentOpenCoordinator";

type Row = Record<string, unknown>;
const OWNER = { ownerType: "experiment", ownerId: "e1", channel: "primary" };
const preview = (path: string, extra: Partial<IndependentOpenPreview> = {}): IndependentOpenPreview => ({
  absolutePath: path, pathIdentityKey: path, physicalIdentity: `ino:${path}`, physicalRevision: "r1", fileName: path.split("/").pop()!, locationMode: "external",
  byteLength: 10, encoding: "utf-8", newline: "LF", ...extra,
});
const ref = (id: string, path: string, extra: Row = {}): Row => ({
  id, ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", resourceKind: "file", fileRole: "manuscript", locationMode: "external", path, pathIdentityKey: path, deletedAt: null, ...extra,
});

/** A page with fake callbacks; every call is logged. */
function harness(options: {
  refs?: Row[]; binding?: Row | null; picks?: PreviewAnswer[]; revalidated?: PreviewAnswer; current?: OpenConsumer; independents?: OpenConsumer[];
  activations?: ActivationAnswer[]; closeAnswers?: boolean[]; present?: boolean; dirtyDecision?: "save" | "discard" | "cancel"; confirm?: boolean; retry?: boolean; registerFails?: boolean;
} = {}) {
  const log: string[] = [];
  const refs = [...(options.refs ?? [])];
  const picks = [...(options.picks ?? [])];
  const activations = [...(options.activations ?? [])];
  const closeAnswers = [...(options.closeAnswers ?? [])];
  let independents = [...(options.independents ?? [])];
  const coordinator = new IndependentOpenCoordinator({
    lookup: async () => ({ fileRefs: refs, binding: options.binding === undefined ? { currentFileRefId: "cur" } : options.binding }),
    register: async (_owner, p) => {
      log.push(`register:${p.fileName}`);
      if (options.registerFails) throw new Error("FILE_REF_WRITE_FAILED: disk");
      const stored = ref(`new-${p.fileName}`, p.pathIdentityKey);
      refs.push(stored);
      return stored;
    },
  });
  const request: IndependentOpenRequest = {
    owner: OWNER, presentationScope: "experiment-page", consumerId: "c1",
    selectAndPreview: async () => picks.shift() ?? { status: "cancelled" },
    revalidatePreview: async (p) => options.revalidated ?? { status: "selected", preview: p },
    listIndependentConsumers: () => independents,
    getCurrentConsumer: () => options.current,
    activateCurrent: async () => { log.push("activate-current"); return true; },
    activateIndependent: async (id) => {
      log.push(`activate:${id}`);
      const answer = activations.shift() ?? { status: "success", sessionHandle: `h-${id}` };
      if (answer.status === "success") independents = [...independents, { sessionHandle: answer.sessionHandle, fileRefId: id, dirty: false }];
      return answer;
    },
    closeConsumer: async (consumer, decision) => {
      log.push(`close:${consumer.sessionHandle}:${decision}`);
      const ok = closeAnswers.shift() ?? true;
      if (ok) independents = independents.filter((c) => c.sessionHandle !== consumer.sessionHandle);
      return ok;
    },
    presentCurrent: () => log.push("present-current"),
    presentIndependent: (handle) => { log.push(`present:${handle}`); return options.present ?? true; },
    focusCurrent: () => log.push("focus-current"),
    focusIndependent: (c) => log.push(`focus:${c.sessionHandle}`),
    decideDirty: async (c) => { log.push(`decide:${c.sessionHandle}`); return options.dirtyDecision ?? "cancel"; },
    confirmRegistration: async (p) => { log.push(`confirm:${p.fileName}`); return options.confirm ?? false; },
    confirmActivationRetry: async () => { log.push("ask-retry"); return options.retry ?? false; },
  };
  return { coordinator, request, log, pick: (p: PreviewAnswer) => picks.push(p) };
}

const selected = (path: string, extra?: Partial<IndependentOpenPreview>): PreviewAnswer => ({ status: "selected", preview: preview(path, extra) });

describe("independent open: classification", () => {
  it.each([
    ["the binding's current file, editor open", { refs: [ref("cur", "/m/a.md")], current: { sessionHandle: "hc", fileRefId: "cur", dirty: false } }, "current-session-reused", ["focus-current"]],
    ["the binding's current file, editor closed", { refs: [ref("cur", "/m/a.md")] }, "current-session-activated", ["activate-current", "present-current"]],
    ["a file the independent editor holds", { refs: [ref("x", "/m/a.md")], independents: [{ sessionHandle: "hx", fileRefId: "x", dirty: true }] }, "independent-session-reused", ["focus:hx"]],
    ["a registered file", { refs: [ref("x", "/m/a.md")] }, "activation-succeeded", ["activate:x", "present:h-x"]],
    ["a file in the owner's folder registered as external", { refs: [ref("x", "/m/a.md")], mode: "managed" as const }, "activation-succeeded", ["activate:x", "present:h-x"]],
  ])("%s", async (_name, setup, status, log) => {
    const h = harness({ ...setup, picks: [selected("/m/a.md", "mode" in setup ? { locationMode: setup.mode } : {})] });
    const result = await h.coordinator.begin(h.request);
    expect(result).toMatchObject({ kind: "terminal", status });
    expect(h.log).toEqual(log);
  });

  it.each([
    ["a deleted reference of the path", [ref("x", "/m/a.md", { deletedAt: "2026-01-01" })], "stale-target", "INDEPENDENT_OPEN_DELETED_IDENTITY"],
    ["a reference of another owner", [ref("x", "/m/a.md", { ownerId: "e2" })], "invalid-target", "INDEPENDENT_OPEN_FILE_REF_IDENTITY_MISMATCH"],
    ["a managed reference for an external pick", [ref("x", "/m/a.md", { locationMode: "managed" })], "invalid-target", "INDEPENDENT_OPEN_FILE_REF_IDENTITY_MISMATCH"],
    ["two references of one path", [ref("x", "/m/a.md"), ref("y", "/m/a.md")], "invalid-target", "INDEPENDENT_OPEN_FILE_REF_IDENTITY_MISMATCH"],
  ])("refuses %s and registers nothing", async (_name, refs, status, errorCode) => {
    const h = harness({ refs, picks: [selected("/m/a.md")], confirm: true });
    expect(await h.coordinator.execute(h.request)).toMatchObject({ status, errorCode });
    expect(h.log).toEqual([]);
  });

  it("passes the picker's answers on", async () => {
    const h = harness({ picks: [{ status: "cancelled" }, { status: "failed", terminal: "invalid-target", errorCode: "INDEPENDENT_OPEN_INVALID_MARKDOWN_TARGET" }] });
    expect(await h.coordinator.begin(h.request)).toMatchObject({ status: "picker-cancelled" });
    expect(await h.coordinator.begin(h.request)).toMatchObject({ status: "invalid-target", errorCode: "INDEPENDENT_OPEN_INVALID_MARKDOWN_TARGET" });
  });
});

describe("independent open: continuations", () => {
  it("an unregistered file asks first; declining registers nothing, confirming registers and opens", async () => {
    const declined = harness({ picks: [selected("/ext/b.md")] });
    expect(await declined.coordinator.execute(declined.request)).toMatchObject({ status: "registration-declined" });
    expect(declined.log).toEqual(["confirm:b.md"]);

    const confirmed = harness({ picks: [selected("/ext/b.md")], confirm: true });
    expect(await confirmed.coordinator.execute(confirmed.request)).toMatchObject({ status: "activation-succeeded", fileRefId: "new-b.md", registrationState: "created", registrationCommitted: true });
    expect(confirmed.log).toEqual(["confirm:b.md", "register:b.md", "activate:new-b.md", "present:h-new-b.md"]);
  });

  it("a file changed between preview and confirmation is stale and not registered", async () => {
    const h = harness({ picks: [selected("/ext/b.md")], revalidated: selected("/ext/b.md", { physicalRevision: "r2" }), confirm: true });
    expect(await h.coordinator.execute(h.request)).toMatchObject({ status: "stale-target", errorCode: "INDEPENDENT_OPEN_PREVIEW_CHANGED" });
    expect(h.log).not.toContain("register:b.md");
  });

  it("a failed registration answers its leading code", async () => {
    const h = harness({ picks: [selected("/ext/b.md")], confirm: true, registerFails: true });
    expect(await h.coordinator.execute(h.request)).toMatchObject({ status: "unexpected-failure", errorCode: "FILE_REF_WRITE_FAILED", registrationCommitted: false });
  });

  it.each([
    ["cancel keeps the dirty editor", "cancel", "operation-cancelled", ["decide:hold"]],
    ["discard closes it and opens the new file", "discard", "activation-succeeded", ["decide:hold", "close:hold:discard", "activate:x", "present:h-x"]],
    ["save closes it saved", "save", "activation-succeeded", ["decide:hold", "close:hold:save", "activate:x", "present:h-x"]],
  ] as const)("a dirty independent editor: %s", async (_name, decision, status, log) => {
    const h = harness({ refs: [ref("x", "/m/a.md")], picks: [selected("/m/a.md")], independents: [{ sessionHandle: "hold", fileRefId: "old", dirty: true }], dirtyDecision: decision });
    expect(await h.coordinator.execute(h.request)).toMatchObject({ status });
    expect(h.log).toEqual(log);
  });

  it("a clean independent editor is closed without asking", async () => {
    const h = harness({ refs: [ref("x", "/m/a.md")], picks: [selected("/m/a.md")], independents: [{ sessionHandle: "hold", fileRefId: "old", dirty: false }] });
    expect(await h.coordinator.execute(h.request)).toMatchObject({ status: "activation-succeeded" });
    expect(h.log[0]).toBe("close:hold:clean");
  });

  it("a continuation of an older generation is stale and changes nothing", async () => {
    const h = harness({ picks: [selected("/ext/b.md"), selected("/ext/c.md")] });
    const first = (await h.coordinator.begin(h.request)) as Continuation;
    expect(first.status).toBe("registration-confirmation-required");
    await h.coordinator.begin(h.request);
    expect(await h.coordinator.continue(h.request, first, "confirm")).toMatchObject({ status: "stale-target" });
    expect(h.log).toEqual([]);
    expect(h.coordinator.hasPendingOwner(OWNER)).toBe(true);
    h.coordinator.cancelOwner(OWNER);
    expect(h.coordinator.hasPendingOwner(OWNER)).toBe(false);
  });
});

describe("independent open: activation and clean-up", () => {
  it("a failed activation is retried once confirmed; a conflict is not", async () => {
    const retried = harness({ refs: [ref("x", "/m/a.md")], picks: [selected("/m/a.md")], activations: [{ status: "failed", errorCode: "ADMISSION_IO" }], retry: true });
    expect(await retried.coordinator.execute(retried.request)).toMatchObject({ status: "activation-succeeded" });
    expect(retried.log).toEqual(["activate:x", "ask-retry", "activate:x", "present:h-x"]);

    const conflict = harness({ refs: [ref("x", "/m/a.md")], picks: [selected("/m/a.md")], activations: [{ status: "conflict" }], retry: true });
    expect(await conflict.coordinator.execute(conflict.request)).toMatchObject({ status: "admission-conflict" });
  });

  it("a session the page cannot present is closed again; a failed close blocks the scope until retryCleanup", async () => {
    const h = harness({ refs: [ref("x", "/m/a.md")], picks: [selected("/m/a.md"), selected("/m/a.md")], present: false, closeAnswers: [false, false, true] });
    const blocked = await h.coordinator.begin(h.request);
    expect(blocked).toMatchObject({ status: "cleanup-failed-blocking", errorCode: "INDEPENDENT_OPEN_CLEANUP_FAILED" });
    expect(await h.coordinator.begin(h.request)).toMatchObject({ status: "cleanup-failed-blocking", errorCode: "INDEPENDENT_OPEN_CLEANUP_REQUIRED" });
    const context = (blocked as TerminalResult).cleanupContext!;
    expect(await h.coordinator.retryCleanup(h.request, { ...context, token: "forged" })).toMatchObject({ errorCode: "INDEPENDENT_OPEN_CLEANUP_CONTEXT_STALE" });
    expect(await h.coordinator.retryCleanup(h.request, context)).toMatchObject({ status: "cleanup-failed-blocking", errorCode: "INDEPENDENT_OPEN_CLEANUP_FAILED" });
    expect(h.coordinator.inspect().pendingCleanups).toBe(1);
    expect(await h.coordinator.retryCleanup(h.request, context)).toMatchObject({ status: "operation-cancelled" });
    expect(h.coordinator.inspect().pendingCleanups).toBe(0);
    expect(await h.coordinator.begin(h.request)).toMatchObject({ status: "presentation-failed-retryable" });
  });

  it("a generation that moved while activating closes the new session: stale", async () => {
    const h = harness({ refs: [ref("x", "/m/a.md")], picks: [selected("/m/a.md")] });
    const original = h.request.activateIndependent;
    h.request.activateIndependent = async (id) => {
      const answer = await original(id);
      h.coordinator.cancel(h.request);
      return answer;
    };
    expect(await h.coordinator.begin(h.request)).toMatchObject({ status: "stale-target" });
    expect(h.log).toEqual(["activate:x", "close:h-x:discard"]);
  });
});

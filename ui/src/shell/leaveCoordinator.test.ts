import { describe, expect, it } from "vitest";
import { EditorLifecycleCoordinator, sessionIdentityKey, type Participant, type SessionIdentity } from "./leaveCoordinator";

const identityOf = (id: string): SessionIdentity => ({ ownerType: "experiment", ownerId: id, channel: "primary", windowRole: "current", fileRefId: `f-${id}`, sessionKey: id, sessionGeneration: 1 });

function editor(id: string, dirty = true): Participant & { state: { dirty: boolean } } {
  const state = { dirty };
  const identity = identityOf(id);
  return {
    state,
    participantId: id,
    presentationEpoch: 1,
    readSession: () => ({ identity, dirty: state.dirty }),
    save: async () => { state.dirty = false; },
    discard: async () => { state.dirty = false; },
  };
}

describe("leave coordinator", () => {
  it("continues at once without dirty manuscripts", () => {
    const coordinator = new EditorLifecycleCoordinator();
    coordinator.register(editor("a", false));
    let ran = 0;
    expect(coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => ran++ }).status).toBe("continued");
    expect(ran).toBe(1);
  });

  it("asks editor by editor and continues after the last answer", async () => {
    const coordinator = new EditorLifecycleCoordinator();
    const editors = ["c", "a", "b"].map((id) => editor(id));
    editors.forEach((e) => coordinator.register(e));
    let ran = 0;
    const first = coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => ran++ });
    expect(first).toMatchObject({ status: "decision-required", request: { participantId: "a", queuePosition: 1, queueLength: 3 } });
    expect(coordinator.requestSequence({ trigger: "x", continuationIntent: "X", continuation: () => ran++ }).status).toBe("busy");
    const second = await coordinator.resolve(coordinator.getSnapshot().request!.requestToken, "save");
    expect(second).toMatchObject({ status: "decision-required", request: { participantId: "b", queuePosition: 2 } });
    editors[0]!.state.dirty = false; // "c" became clean meanwhile and is skipped
    expect(await coordinator.resolve(coordinator.getSnapshot().request!.requestToken, "discard")).toEqual({ status: "continued" });
    expect(ran).toBe(1);
  });

  it("cancelling ends the sequence without continuing", async () => {
    const coordinator = new EditorLifecycleCoordinator();
    coordinator.register(editor("a"));
    let ran = 0;
    coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => ran++ });
    expect(await coordinator.resolve(coordinator.getSnapshot().request!.requestToken, "cancel")).toEqual({ status: "continued" });
    expect([ran, coordinator.getSnapshot().request, coordinator.getSnapshot().exitSequenceActive]).toEqual([0, undefined, false]);
  });

  it("keeps the request open when a save does not clear the session", async () => {
    const coordinator = new EditorLifecycleCoordinator();
    const stubborn = { ...editor("a"), save: async () => {} };
    coordinator.register(stubborn);
    coordinator.requestSequence({ trigger: "native-window-close", continuationIntent: "APP_EXIT", continuation: () => {} });
    const token = coordinator.getSnapshot().request!.requestToken;
    expect(await coordinator.resolve(token, "save")).toEqual({ status: "failed", error: "MANUSCRIPT_SAVE_DID_NOT_CLEAR_DIRTY" });
    expect(coordinator.getSnapshot().request).toMatchObject({ phase: "FAILED", requestToken: token });
  });

  it("blocks while an editor runs an uninterruptible operation", () => {
    const coordinator = new EditorLifecycleCoordinator();
    coordinator.register({ ...editor("a"), operationBlocked: () => true });
    expect(coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => {} })).toEqual({
      status: "operation-blocked", error: "MANUSCRIPT_EDITOR_OPERATION_ACTIVE",
    });
  });

  it("arms a one-shot final close permit", () => {
    const coordinator = new EditorLifecycleCoordinator();
    coordinator.armFinalClosePermit();
    expect([coordinator.consumeFinalClosePermit(), coordinator.consumeFinalClosePermit()]).toEqual([true, false]);
  });

  it("asks the active editor first, then the others by identity key", () => {
    const coordinator = new EditorLifecycleCoordinator();
    ["a", "b", "c"].forEach((id) => coordinator.register(editor(id)));
    coordinator.markActive("c");
    const first = coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => {} });
    expect(first).toMatchObject({ status: "decision-required", request: { participantId: "c", queuePosition: 1, queueLength: 3, surface: "application" } });
    expect(coordinator.markActive("unknown")).toBe(false);
  });

  it("asks about one editor and hands the decision to the continuation", async () => {
    const coordinator = new EditorLifecycleCoordinator();
    coordinator.register(editor("a"));
    const decisions: unknown[] = [];
    const asked = coordinator.requestParticipant({ participantId: "a", trigger: "reload", continuationIntent: "RELOAD", continuation: (d) => decisions.push(d) });
    expect(asked).toMatchObject({ status: "decision-required", request: { surface: "editor", queuePosition: 1, queueLength: 1, phase: "AWAITING_DECISION" } });
    expect(await coordinator.resolve(coordinator.getSnapshot().request!.requestToken, "discard")).toEqual({ status: "continued" });
    expect(await coordinator.resolve("old-token", "save")).toEqual({ status: "stale" });
    expect(decisions).toEqual(["discard"]);
    expect(coordinator.requestParticipant({ participantId: "gone", trigger: "reload", continuationIntent: "RELOAD", continuation: () => {} })).toEqual({ status: "unavailable" });
  });

  it("keeps a failed save open with its message and lets the user answer again", async () => {
    const coordinator = new EditorLifecycleCoordinator();
    let attempts = 0;
    const flaky = editor("a");
    flaky.save = async () => {
      attempts += 1;
      if (attempts === 1) throw new Error("MANUSCRIPT_SAVE_CONFLICT");
      flaky.state.dirty = false;
    };
    coordinator.register(flaky);
    let ran = 0;
    coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => ran++ });
    const token = coordinator.getSnapshot().request!.requestToken;
    expect(await coordinator.resolve(token, "save")).toEqual({ status: "failed", error: "MANUSCRIPT_SAVE_CONFLICT" });
    expect(coordinator.getSnapshot().request).toMatchObject({ phase: "FAILED", error: "MANUSCRIPT_SAVE_CONFLICT" });
    expect(await coordinator.resolve(token, "save")).toEqual({ status: "continued" });
    expect([ran, coordinator.getSnapshot().request]).toEqual([1, undefined]);
  });

  it("ends a request silently when the editor changed what it shows during the answer", async () => {
    const coordinator = new EditorLifecycleCoordinator();
    const first = editor("a");
    coordinator.register(first);
    let ran = 0;
    first.save = async () => {
      first.state.dirty = false;
      coordinator.register({ ...first, presentationEpoch: 2 }); // the editor re-presented meanwhile
    };
    coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => ran++ });
    expect(await coordinator.resolve(coordinator.getSnapshot().request!.requestToken, "save")).toEqual({ status: "stale" });
    expect([ran, coordinator.getSnapshot().request, coordinator.getSnapshot().exitSequenceActive]).toEqual([0, undefined, false]);
  });

  it("refuses a dirty session that no editor presents, and forgets requests of an editor that leaves", () => {
    const orphan = { identity: identityOf("z"), dirty: true };
    const coordinator = new EditorLifecycleCoordinator(() => [orphan]);
    let ran = 0;
    expect(coordinator.hasDirtySessions()).toBe(true);
    expect(coordinator.requestSequence({ trigger: "native-window-close", continuationIntent: "APP_EXIT", continuation: () => ran++ })).toEqual({
      status: "unavailable", error: "DIRTY_SESSION_PRESENTATION_UNAVAILABLE", session: orphan,
    });
    orphan.dirty = false;
    const unregister = coordinator.register(editor("a"));
    coordinator.requestSequence({ trigger: "route-change", continuationIntent: "ROUTE_CHANGE", continuation: () => ran++ });
    unregister();
    expect([ran, coordinator.getSnapshot().request, coordinator.getSnapshot().exitSequenceActive]).toEqual([0, undefined, false]);
    expect(() => coordinator.register({ ...editor("b"), readSession: () => undefined })).toThrow("MANUSCRIPT_LIFECYCLE_SESSION_UNAVAILABLE");
  });

  it("keys an identity by its seven percent-encoded fields", () => {
    expect(sessionIdentityKey({ ...identityOf("a"), ownerId: "a:b/c", sessionGeneration: 12 })).toBe("experiment:a%3Ab%2Fc:primary:current:f-a:a:12");
  });
});

import { describe, expect, it } from "vitest";
import { EditorLifecycleCoordinator, type Participant, type SessionIdentity } from "./leaveCoordinator";

function editor(id: string, dirty = true): Participant & { state: { dirty: boolean } } {
  const state = { dirty };
  const identity: SessionIdentity = { ownerType: "experiment", ownerId: id, channel: "primary", windowRole: "current", fileRefId: `f-${id}`, sessionKey: id, sessionGeneration: 1 };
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
});

import { describe, expect, it } from "vitest";
import type { SessionState } from "../sessionRuntime";
import { releaseForFormalSwitch, type FormalSwitchReleaseInput } from "./formalSwitchRelease";

const session = (key: string, fileRefId: string, extra: Partial<SessionState> = {}): SessionState => ({
  sessionKey: key, key, owner: { ownerType: "experiment", ownerId: "e1", channel: "primary" }, windowRole: "independent", logicalIdentity: { fileRefId },
  accessMode: "writable", dirty: false, recoveryRequired: false, saveStatus: "idle", loadStatus: "ready", baseline: { rawText: "正文", revision: "rev-2" }, ...extra,
} as unknown as SessionState);

/** A runtime holding `sessions`; closing removes the matching clean ones, opening adds `opens`. */
function runtime(sessions: SessionState[], opens: SessionState | undefined, closeWorks = true) {
  let live = [...sessions];
  const closed: string[] = [];
  return {
    closed,
    runtime: {
      listSessions: () => live,
      closeCleanSessions: async (predicate: (s: SessionState) => boolean) => {
        if (!closeWorks) return false;
        closed.push(...live.filter(predicate).map((s) => s.sessionKey));
        live = live.filter((s) => !predicate(s));
        return true;
      },
      getSession: (handle: string) => live.find((s) => `h-${s.sessionKey}` === handle),
    },
    input: (): FormalSwitchReleaseInput => ({
      ownerType: "experiment", ownerId: "e1", channel: "primary", targetFileRefId: "target", consumerId: "c1",
      openCurrent: async () => {
        if (!opens) return { status: "error" };
        live = [...live, opens];
        return { status: "success", handle: `h-${opens.sessionKey}` };
      },
    }),
  };
}

const newCurrent = session("k-new", "target", { windowRole: "current" });

describe("formal switch runtime release", () => {
  it("closes the old current and the target's editor, opens the target as the only writable current", async () => {
    const r = runtime([session("k-old", "old", { windowRole: "current" }), session("k-target", "target"), session("k-other", "other")], newCurrent);
    const released = await releaseForFormalSwitch(r.runtime, r.input());
    expect(r.closed).toEqual(["k-old", "k-target"]);
    expect(released).toMatchObject({ sessionKey: "k-new", authoritativePhysicalRevision: "rev-2", authoritativeRawByteLength: 6 });
  });

  it.each([
    ["a dirty target editor", [session("k-target", "target", { dirty: true })], newCurrent, true, "FORMAL_SWITCH_RUNTIME_DIRTY_OR_BUSY_CONFLICT"],
    ["a saving current", [session("k-old", "old", { windowRole: "current", saveStatus: "saving" })], newCurrent, true, "FORMAL_SWITCH_RUNTIME_DIRTY_OR_BUSY_CONFLICT"],
    ["a release that fails", [session("k-old", "old", { windowRole: "current" })], newCurrent, false, "FORMAL_SWITCH_RUNTIME_EXACT_SESSION_RELEASE_FAILED"],
    ["an open that fails", [], undefined, true, "FORMAL_SWITCH_RUNTIME_CANONICAL_CURRENT_OPEN_FAILED"],
    ["a current of another file", [], session("k-new", "old", { windowRole: "current" }), true, "FORMAL_SWITCH_RUNTIME_CANONICAL_CURRENT_OPEN_FAILED"],
    ["a read-only current", [], session("k-new", "target", { windowRole: "current", accessMode: "read-only" }), true, "FORMAL_SWITCH_RUNTIME_CANONICAL_CURRENT_OPEN_FAILED"],
  ] as const)("refuses %s", async (_name, sessions, opens, closeWorks, code) => {
    const r = runtime([...sessions], opens, closeWorks);
    await expect(releaseForFormalSwitch(r.runtime, r.input())).rejects.toThrow(code);
  });

  it("refuses a second writable session of the target that survived the release", async () => {
    const r = runtime([], newCurrent);
    const input = r.input();
    const open = input.openCurrent;
    input.openCurrent = async (consumer) => {
      const answer = await open(consumer);
      r.runtime.listSessions().push(session("k-stray", "target", { owner: { ownerType: "experiment", ownerId: "e1", channel: "primary" } } as never));
      return answer;
    };
    await expect(releaseForFormalSwitch(r.runtime, input)).rejects.toThrow("FORMAL_SWITCH_RUNTIME_DUPLICATE_WRITABLE_TARGET_SESSION");
  });
});

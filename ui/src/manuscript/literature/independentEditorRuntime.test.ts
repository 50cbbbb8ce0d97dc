import { describe, expect, it, vi } from "vitest";
import type { RawDraftProjectionRuntime } from "../rawDraftProjection";
import { independentEditorRuntime } from "./independentEditorRuntime";

// A projection runtime that refuses every edit and records saves.
function fakeBase(accepted: boolean) {
  const saves: string[] = [];
  const base = {
    applyNextText: () => (accepted ? { accepted: true, draft: "x", dirty: true, projectionState: {} } : { accepted: false, reason: "RAW_DRAFT_NOT_WRITABLE" }),
    save: async (input: { runtimeHandle: string }) => (saves.push(input.runtimeHandle), { status: "saved" }),
    readState: () => "state",
  } as unknown as RawDraftProjectionRuntime;
  return { base, saves };
}
const sessions = (needsConfirmation: boolean) => ({
  getSession: () => ({ sessionGeneration: 4 }) as never,
  requiresExternalWriteConfirmation: () => needsConfirmation,
  confirmExternalWrite: vi.fn(),
});
const edit = { runtimeHandle: "h", expectedProjectionGeneration: 1, targetId: "raw", nextText: "y" };

describe("the independent editor's runtime", () => {
  it("reports a refused edit and stays quiet on an accepted one", () => {
    for (const accepted of [false, true]) {
      const report = { declined: vi.fn(), editRefused: vi.fn() };
      const runtime = independentEditorRuntime(fakeBase(accepted).base, false, report, sessions(false), () => true);
      expect(runtime.applyNextText(edit).accepted).toBe(accepted);
      expect(report.editRefused).toHaveBeenCalledTimes(accepted ? 0 : 1);
    }
  });

  it.each([
    ["an outside file, confirmed", true, true, 1, 0],
    ["an outside file, declined", true, false, 0, 1],
    ["a managed file", false, true, 0, 0],
  ])("asks before writing %s", async (_label, external, answer, confirmations, declines) => {
    const { base, saves } = fakeBase(true);
    const report = { declined: vi.fn(), editRefused: vi.fn() };
    const ports = sessions(true);
    const confirm = vi.fn(() => answer);
    await independentEditorRuntime(base, external, report, ports, confirm).save({ runtimeHandle: "h", expectedProjectionGeneration: 1 });
    expect(confirm).toHaveBeenCalledTimes(external ? 1 : 0);
    expect(ports.confirmExternalWrite).toHaveBeenCalledTimes(confirmations);
    expect(report.declined).toHaveBeenCalledTimes(declines);
    expect(saves).toEqual(["h"]);
  });
});

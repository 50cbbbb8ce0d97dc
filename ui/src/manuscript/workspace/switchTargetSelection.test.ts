// How an independent open that chose a switch's target ends: each failure names the stage whose text the page shows.
import { describe, expect, it } from "vitest";
import type { TerminalResult } from "./independentOpenCoordinator";
import { switchSelectionOf } from "./switchTargetSelection";

const opened = { handle: "h", sessionKey: "k", fileName: "b.md", fileRefId: "ref-b" };
const result = (status: TerminalResult["status"], errorCode?: string, registrationCommitted?: boolean) =>
  ({ status, ...(errorCode ? { errorCode } : {}), ...(registrationCommitted === undefined ? {} : { registrationCommitted }) });

describe("switch target selection", () => {
  it.each([
    [result("activation-succeeded"), { status: "selected", target: opened }],
    [result("independent-session-reused"), { status: "selected", target: opened }],
    [result("current-session-reused"), { status: "current" }],
    [result("picker-cancelled"), { status: "canceled" }],
    [result("registration-declined"), { status: "declined" }],
    [result("invalid-target", "INDEPENDENT_OPEN_PICKER_FAILED"), { status: "failed", stage: "selection", code: "INDEPENDENT_OPEN_PICKER_FAILED" }],
    [result("invalid-target", "INDEPENDENT_OPEN_INVALID_MARKDOWN_TARGET"), { status: "failed", stage: "selection", code: "INDEPENDENT_OPEN_INVALID_MARKDOWN_TARGET" }],
    [result("owner-or-channel-invalid", "INDEPENDENT_OPEN_WORKSPACE_INVALID"), { status: "failed", stage: "workspace", code: "INDEPENDENT_OPEN_WORKSPACE_INVALID" }],
    [result("invalid-target", "MANUSCRIPT_ENCODING_INVALID"), { status: "failed", stage: "read", code: "MANUSCRIPT_ENCODING_INVALID" }],
    [result("unexpected-failure", "INDEPENDENT_OPEN_LOOKUP_FAILED"), { status: "failed", stage: "lookup", code: "INDEPENDENT_OPEN_LOOKUP_FAILED" }],
    [result("unexpected-failure", "FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT", false), { status: "failed", stage: "registration", code: "FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT" }],
    [result("invalid-target", "INDEPENDENT_OPEN_IDENTITY_INVALID"), { status: "failed", stage: "durable-identity", code: "INDEPENDENT_OPEN_IDENTITY_INVALID" }],
    [result("unexpected-failure", "INDEPENDENT_OPEN_OLD_SESSION_CLOSE_FAILED"), { status: "failed", stage: "rekey", code: "INDEPENDENT_OPEN_OLD_SESSION_CLOSE_FAILED" }],
    [result("activation-failed-retryable", "SESSION_OPEN_FAILED"), { status: "failed", stage: "activation", code: "SESSION_OPEN_FAILED" }],
    [result("stale-target", "INDEPENDENT_OPEN_DELETED_IDENTITY"), { status: "failed", code: "INDEPENDENT_OPEN_DELETED_IDENTITY" }],
  ] as const)("%j ends as %j", (ended, expected) => {
    expect(switchSelectionOf(ended, opened)).toEqual(expected);
  });

  it("an open that showed no editor selected nothing", () => {
    expect(switchSelectionOf(result("activation-succeeded"), undefined)).toEqual({ status: "failed", code: "activation-succeeded" });
  });
});

// Choosing the manuscript a switch makes current, as the independent open ended: the session it
// opened or reused, the user's cancel or declined registration, the current file itself, or the
// stage at which it failed (each stage has its own text on the page).
import type { TerminalResult } from "./independentOpenCoordinator";

/** What the confirmation shows when the target alone was checked (the owner's preflight waits for the yes). */
export interface SwitchPreview { importedKeys: string[]; notices: string[] }

export interface SwitchTarget { handle: string; sessionKey: string; fileName: string; fileRefId: string; preview?: SwitchPreview }

export type SelectionStage = "selection" | "workspace" | "read" | "lookup" | "registration" | "durable-identity" | "rekey" | "activation" | "preflight";

export type TargetSelection =
  | { status: "selected"; target: SwitchTarget }
  | { status: "canceled" | "declined" | "current" }
  /** The current file chosen where the owner says nothing about it. */
  | { status: "ignored" }
  /** `operation`: the owner's name for where it failed, where the owner reports one. */
  | { status: "failed"; stage?: SelectionStage; code?: string; text?: string; operation?: string };

const SELECTION_CODES = /^INDEPENDENT_OPEN_(PICKER_|INVALID_MARKDOWN_TARGET$|INVALID_PATH$)/;
const REKEY_CODES = new Set([
  "INDEPENDENT_OPEN_OLD_SESSION_CLOSE_FAILED", "INDEPENDENT_OPEN_DIRTY_RESOLUTION_FAILED", "INDEPENDENT_OPEN_INVALID_DIRTY_DECISION",
  "INDEPENDENT_OPEN_MULTIPLE_PRESENTATIONS", "INDEPENDENT_OPEN_DUPLICATE_LOGICAL_SESSION",
]);
const ACTIVATION_STATUSES = new Set(["admission-conflict", "activation-failed-retryable", "activation-aborted-after-commit", "presentation-failed-retryable"]);

/** The stage a failed independent open stopped at, when it names one. */
export function selectionStage(result: Pick<TerminalResult, "status" | "errorCode" | "registrationCommitted">): SelectionStage | undefined {
  const code = result.errorCode ?? "";
  if (result.status === "owner-or-channel-invalid") return "workspace";
  if (ACTIVATION_STATUSES.has(result.status)) return "activation";
  if (result.status === "cleanup-failed-blocking" || REKEY_CODES.has(code)) return "rekey";
  if (SELECTION_CODES.test(code)) return "selection";
  if (code === "INDEPENDENT_OPEN_LOOKUP_FAILED") return "lookup";
  if (code === "INDEPENDENT_OPEN_IDENTITY_INVALID" || code === "INDEPENDENT_OPEN_FILE_REF_IDENTITY_MISMATCH") return "durable-identity";
  if (result.registrationCommitted === false) return "registration";
  if (result.status === "stale-target") return undefined;
  // Anything else the preview refused came from reading the file (the gateway's or the validator's code).
  if (result.status === "invalid-target" || code === "INDEPENDENT_OPEN_PREVIEW_READ_FAILED") return "read";
  return undefined;
}

const CANCELLED = new Set(["picker-cancelled", "operation-cancelled"]);
const CURRENT = new Set(["current-session-reused", "current-session-activated"]);
const OPENED = new Set(["activation-succeeded", "independent-session-reused"]);

/**
 * How a switch's target selection ended; `opened` is the independent editor the open showed or
 * reused (none when it showed nothing).
 */
export function switchSelectionOf(result: Pick<TerminalResult, "status" | "errorCode" | "registrationCommitted">, opened: SwitchTarget | undefined): TargetSelection {
  if (CANCELLED.has(result.status)) return { status: "canceled" };
  if (result.status === "registration-declined") return { status: "declined" };
  if (CURRENT.has(result.status)) return { status: "current" };
  if (OPENED.has(result.status) && opened) return { status: "selected", target: opened };
  const stage = selectionStage(result);
  return { status: "failed", ...(stage ? { stage } : {}), code: result.errorCode ?? result.status };
}

// Every ordinary manuscript save ends in one of four terminal classes and one message key; the
// editor window and the pages show saves through this one classification.

export type SaveTerminalClass = "SUCCESS_CHANGED" | "SUCCESS_NO_OP" | "FAILURE_EXPECTED" | "FAILURE_UNEXPECTED";
export type SaveNextAction = "none" | "reload" | "reopen" | "wait" | "retry";
export type SaveMessageKey =
  | "ordinary.save.changed" | "ordinary.save.noOp" | "ordinary.save.stale" | "ordinary.save.readOnly"
  | "ordinary.save.unavailable" | "ordinary.save.activeOperation" | "ordinary.save.failed";

export interface SaveResultLike {
  status: string;
  operationId?: string;
  error?: { code?: string; causeCode?: string; retryable?: boolean; recoveryRequired?: boolean; writeApplied?: boolean | "unknown" };
}

export interface SaveTerminal {
  operationType: "save";
  terminalClass: SaveTerminalClass;
  rawStatus: string;
  failureCode?: string;
  technicalDetails: { operationId?: string; causeCode?: string; retryable?: boolean; recoveryRequired?: boolean; writeApplied?: boolean | "unknown" };
}

export interface SavePresentation {
  terminal: SaveTerminal;
  handled: true;
  primaryFeedbackOwner: "none" | "shared-editor-operation-controller";
  userMessageKey: SaveMessageKey;
  ownerContext: Record<string, unknown>;
  nextAction: SaveNextAction;
}

const UNEXPECTED_CODES = new Set(["MANUSCRIPT_UNEXPECTED_FAILURE", "MANUSCRIPT_INTERNAL_FAILURE"]);

export function classifySaveTerminal(result: SaveResultLike): SaveTerminal {
  const code = result.error?.code;
  let terminalClass: SaveTerminalClass = "FAILURE_EXPECTED";
  if (result.status === "success") terminalClass = "SUCCESS_CHANGED";
  else if (result.status === "no-op") terminalClass = "SUCCESS_NO_OP";
  else if (result.status === "unexpected-error" || (code !== undefined && UNEXPECTED_CODES.has(code))) terminalClass = "FAILURE_UNEXPECTED";
  const details: SaveTerminal["technicalDetails"] = {};
  if (result.operationId !== undefined) details.operationId = result.operationId;
  for (const key of ["causeCode", "retryable", "recoveryRequired", "writeApplied"] as const) {
    if (result.error?.[key] !== undefined) (details as Record<string, unknown>)[key] = result.error[key];
  }
  return {
    operationType: "save", terminalClass, rawStatus: result.status,
    ...(terminalClass.startsWith("SUCCESS") || code === undefined ? {} : { failureCode: code }), technicalDetails: details,
  };
}

const BY_CODE: Record<string, [SaveMessageKey, SaveNextAction]> = {
  MANUSCRIPT_REVISION_CONFLICT: ["ordinary.save.stale", "reload"],
  MANUSCRIPT_CURRENT_CHANGED: ["ordinary.save.stale", "reload"],
  MANUSCRIPT_TARGET_CHANGED: ["ordinary.save.stale", "reload"],
  MANUSCRIPT_REQUEST_STALE: ["ordinary.save.stale", "reload"],
  MANUSCRIPT_SESSION_READ_ONLY: ["ordinary.save.readOnly", "none"],
  RUN_RAW_SAVE_PERMISSION_DENIED: ["ordinary.save.readOnly", "none"],
  MANUSCRIPT_SESSION_NOT_FOUND: ["ordinary.save.unavailable", "reopen"],
  MANUSCRIPT_STALE_SESSION_HANDLE: ["ordinary.save.unavailable", "reopen"],
  MANUSCRIPT_SESSION_IDENTITY_MISMATCH: ["ordinary.save.unavailable", "reopen"],
  MANUSCRIPT_OPERATION_IN_PROGRESS: ["ordinary.save.activeOperation", "wait"],
};
const BY_STATUS: Record<string, [SaveMessageKey, SaveNextAction]> = {
  conflict: ["ordinary.save.stale", "reload"],
  stale: ["ordinary.save.stale", "reload"],
  "permission-denied": ["ordinary.save.readOnly", "none"],
  "missing-session": ["ordinary.save.unavailable", "reopen"],
};

export function presentSaveOutcome(result: SaveResultLike, ownerContext: Record<string, unknown> = {}): SavePresentation {
  const terminal = classifySaveTerminal(result);
  let presentation: [SaveMessageKey, SaveNextAction];
  if (terminal.terminalClass === "SUCCESS_CHANGED") presentation = ["ordinary.save.changed", "none"];
  else if (terminal.terminalClass === "SUCCESS_NO_OP") presentation = ["ordinary.save.noOp", "none"];
  else presentation = (terminal.failureCode && BY_CODE[terminal.failureCode]) || BY_STATUS[result.status] || ["ordinary.save.failed", "retry"];
  const success = terminal.terminalClass.startsWith("SUCCESS");
  return {
    terminal, handled: true, primaryFeedbackOwner: success ? "none" : "shared-editor-operation-controller",
    userMessageKey: presentation[0], ownerContext: { ...ownerContext }, nextAction: presentation[1],
  };
}

// The last step of a save-as: the presented copy is checked, the lifecycle decision recorded, and
// only a finalized copy is installed in the page's independent editor. The source's disposition
// says what happens to the editor the copy was made from: "retain" keeps its session and draft
// (it changed after the freeze), "release" lets the copy take its place.
import type { CandidateReceipt, CandidateRequest, OwnerKey, SaveAsLifecycleRegistry } from "./lifecycle";
import type { RoadEnd } from "./road";

export type SourceDisposition = "retain" | "release";

/** The copy as the road presented it: its operation, receipt, file reference and activated session. */
export interface PresentedCopy {
  operationId: string;
  owner: OwnerKey;
  receipt: CandidateReceipt;
  fileRefId: string;
  sessionHandle: string;
  sessionKey: string;
  fileName: string;
}

/** What the page answers when asked to show the finalized copy. */
export type InstallOutcome =
  | { installed: true; displacedSessionKey?: string }
  | { installed: false; reason: "occupied" | "retained" | "gone" };

export interface FinalizeChecks {
  /** The source session is still the one frozen for the save-as; absent for a recovery (no source). */
  sourceStillFrozen?: () => boolean | Promise<boolean>;
  /** The copy's session can be read (it is shown from that snapshot). */
  copyReadable: (copy: PresentedCopy) => boolean;
  /** Does the owner's lease and the copy's handle allow the install (the registry's lifecycle decision). */
  leaseAllows: (copy: PresentedCopy) => boolean;
}

export interface FinalizeInput {
  trigger: "IMMEDIATE_RECEIPT";
  presented: PresentedCopy;
  registry: SaveAsLifecycleRegistry;
  disposition: SourceDisposition;
  candidate: CandidateRequest;
  checks: FinalizeChecks;
  /** False when an earlier attempt already recorded the decision: only the install is left. */
  decisionPending: boolean;
  /** Records the decision and runs the backend's finalization (or compensation) to its end. */
  settle: (decision: "prepared" | "rejected") => Promise<RoadEnd>;
  install: (copy: PresentedCopy, disposition: SourceDisposition) => InstallOutcome | Promise<InstallOutcome>;
  /** Closes the copy's session when no editor shows it; its file and registration stay. */
  closeCopy: (copy: PresentedCopy) => Promise<void>;
}

export type FinalizeAnswer =
  | { status: "finalized"; installedSessionKey: string | null; displacedSessionKey: string | null; notInstalled?: "occupied" | "retained" | "gone"; end: RoadEnd }
  | { status: "blocked"; code: string; end: RoadEnd }
  | { status: "stale"; rejection: "stale" | "install_failed"; code: string; end: RoadEnd }
  | { status: "unfinished"; end: RoadEnd };

export const FINALIZATION_STALE = "SAVE_AS_FINALIZATION_STALE";
export const CANDIDATE_INSTALL_FAILED = "SAVE_AS_CANDIDATE_INSTALL_FAILED";
export const CANDIDATE_CLEANUP_BLOCKED = "SAVE_AS_CLEANUP_BLOCKED";

/** Why a presented copy may not be installed: null when every check holds. */
async function rejectionOf(input: FinalizeInput): Promise<"stale" | "install_failed" | null> {
  const { presented: copy, registry, candidate, checks } = input;
  if (input.trigger !== "IMMEDIATE_RECEIPT") return "stale";
  const sameCopy = copy.receipt.fileRefId === copy.fileRefId && copy.receipt.handle === copy.sessionHandle && copy.receipt.operationId === copy.operationId;
  if (!sameCopy || !registry.verifyReceipt(candidate, copy.receipt) || !checks.leaseAllows(copy)) return "stale";
  if (checks.sourceStillFrozen && !(await Promise.resolve(checks.sourceStillFrozen()).catch(() => false))) return "stale";
  return checks.copyReadable(copy) ? null : "install_failed";
}

const rows = (end: RoadEnd) => end.rows;

export async function finalize(input: FinalizeInput): Promise<FinalizeAnswer> {
  const { presented: copy, registry, candidate } = input;
  let rejection: "stale" | "install_failed" | null = null;
  let end: RoadEnd;
  if (input.decisionPending) {
    rejection = await rejectionOf(input);
    end = await input.settle(rejection ? "rejected" : "prepared");
  } else {
    end = await input.settle("prepared");
  }
  if (rejection) {
    registry.completeCandidate(candidate, "rejected");
    const custody = rows(end).custody;
    if (end.status === "blocked" || custody?.custodyState === "cleanup_blocked" || rows(end).fin?.finalizationState === "reconciliation_blocked") {
      return { status: "blocked", code: CANDIDATE_CLEANUP_BLOCKED, end };
    }
    if (end.status === "failed") return { status: "stale", rejection, code: rejection === "stale" ? FINALIZATION_STALE : CANDIDATE_INSTALL_FAILED, end };
    return { status: "unfinished", end };
  }
  if (end.status !== "success") {
    if (end.status === "failed" || end.status === "blocked") registry.completeCandidate(candidate, "rejected");
    return { status: "unfinished", end };
  }
  // Finalized: the copy is this owner's registered manuscript now, whether or not an editor shows it.
  const outcome = await Promise.resolve(input.install(copy, input.disposition)).catch((): InstallOutcome => ({ installed: false, reason: "gone" }));
  if (outcome.installed) {
    registry.completeCandidate(candidate, "installed");
    return { status: "finalized", installedSessionKey: copy.sessionKey, displacedSessionKey: outcome.displacedSessionKey ?? null, end };
  }
  registry.completeCandidate(candidate, "already_absent");
  await input.closeCopy(copy).catch(() => undefined);
  return { status: "finalized", installedSessionKey: null, displacedSessionKey: null, notInstalled: outcome.reason, end };
}

// What the owner pages call for "另存为" and the recovery of unfinished ones: a port, so the session
// modules name it without reaching the window's driver.
import type { InvokeAnswer, RecoverAnswer as DriverRecoverAnswer, UnresolvedOperation } from "../../services/saveAs/driver";
import type { CandidateRequest, OwnerKey, SaveAsLifecycleRegistry } from "../../services/saveAs/lifecycle";
import type { InstallOutcome, PresentedCopy, SourceDisposition } from "../../services/saveAs/finalize";

export type { InstallOutcome, PresentedCopy, SourceDisposition };

/**
 * Shows a finalized copy in the owner's independent editor. `disposition` says whether the save-as
 * source may give way to it ("release") or keeps its session and draft ("retain"). True and false
 * are "installed" and "occupied" (an editor with unsaved text that is not the source).
 */
export type PresentCopy = (handle: string, fileName: string, disposition: SourceDisposition, copy: PresentedCopy) => boolean | InstallOutcome | Promise<InstallOutcome>;

/** The SHA-256 (hex) and UTF-8 length of a text, as the editor's draft snapshot took them. */
export interface DraftDigest {
  sha256: string;
  byteLength: number;
}

export interface SessionSaveAsRequest {
  owner: OwnerKey;
  role: "current" | "independent";
  handle: string;
  /** The editor's frozen draft; the session's own text when absent. */
  draft?: string;
  /** The editor snapshot's digest of `draft`. */
  draftDigest?: DraftDigest;
  pickerTitle: string;
  /** The file name proposed when the source has none. */
  fallbackFileName: string;
  ownerWritable: () => boolean;
  present: PresentCopy;
  /** Refuses a picked target before anything is written (e.g. outside the owner's folder); a code or null. */
  refuseTarget?: (path: string) => string | null;
  /** The owner's own classification of a picked target: refused, or where it lies. */
  classifyTarget?: (path: string) => Promise<{ ok: true; locationMode?: "managed" | "external" } | { ok: false; errorCode: string }>;
  /** The presentation consumer's id from the frozen snapshot's id, when the owner names its own. */
  consumerId?: (snapshotId: string) => string;
  /** An owner that keeps its own lifecycle registry: the registry and the candidate it began for this copy. */
  lifecycle?: OwnLifecycle;
}

/** A workspace's own lifecycle registry (its leases and candidates) and the candidate begun in it. */
export interface OwnLifecycle { registry: SaveAsLifecycleRegistry; candidate: CandidateRequest }

/** How an owner recovers: the window-P policy that contains a copy stranded before its presentation. */
export interface RecoverOptions { windowPPolicyId?: string; lifecycle?: OwnLifecycle }

/** What the owner pages call; tests give their own. */
export interface SaveAsPort {
  saveSession(request: SessionSaveAsRequest): Promise<InvokeAnswer>;
  listUnresolved(owner: OwnerKey): Promise<UnresolvedOperation[]>;
  recover(owner: OwnerKey, operationId: string, present: PresentCopy, options?: RecoverOptions): Promise<DriverRecoverAnswer>;
  /** Closes an operation that has written nothing yet (a run's recovery); "canceled" only then. */
  safeCancelRecovery?(operationId: string): Promise<{ status: "canceled" } | { status: "error"; errorCode: string }>;
  /** The owner is gone (deleted) or no longer shown: nothing begun for it installs any more. */
  unmount(owner: OwnerKey): void;
}

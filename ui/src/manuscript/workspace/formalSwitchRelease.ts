// After a formal switch committed, the window's sessions must follow: the old current and any
// session of the target file are let go (only when nothing could be lost), and the target is
// opened again as the one writable current session whose baseline the switch can trust.
import { utf8Bytes } from "../../data/hashes";
import type { ManuscriptSessionRuntime, SessionState } from "../sessionRuntime";

export const FORMAL_SWITCH_RELEASE_CODES = {
  dirtyOrBusy: "FORMAL_SWITCH_RUNTIME_DIRTY_OR_BUSY_CONFLICT",
  releaseFailed: "FORMAL_SWITCH_RUNTIME_EXACT_SESSION_RELEASE_FAILED",
  openFailed: "FORMAL_SWITCH_RUNTIME_CANONICAL_CURRENT_OPEN_FAILED",
  duplicate: "FORMAL_SWITCH_RUNTIME_DUPLICATE_WRITABLE_TARGET_SESSION",
} as const;
const C = FORMAL_SWITCH_RELEASE_CODES;

export class FormalSwitchReleaseError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "FormalSwitchReleaseError";
  }
}

export interface FormalSwitchReleaseInput {
  ownerType: string;
  ownerId: string;
  channel: string;
  targetFileRefId: string;
  consumerId: string;
  /** Opens the owner's current manuscript (now the target) for the consumer. */
  openCurrent(consumerId: string): Promise<{ status: string; handle?: string; sessionKey?: string; session?: SessionState }>;
}

export interface FormalSwitchRelease { sessionKey: string; handle: string; session: SessionState; authoritativePhysicalRevision: string; authoritativeRawByteLength: number }

type Runtime = Pick<ManuscriptSessionRuntime, "listSessions" | "closeCleanSessions" | "getSession">;

export async function releaseForFormalSwitch(runtime: Runtime, input: FormalSwitchReleaseInput): Promise<FormalSwitchRelease> {
  const ofOwner = (session: SessionState) => session.owner.ownerType === input.ownerType && session.owner.ownerId === input.ownerId && session.owner.channel === input.channel;
  const concerned = (session: SessionState) => ofOwner(session) && (session.windowRole === "current" || session.logicalIdentity.fileRefId === input.targetFileRefId);
  const busy = (session: SessionState) => session.dirty || session.recoveryRequired || !!session.activeOperation || session.saveStatus === "saving";
  if (runtime.listSessions().filter(concerned).some(busy)) throw new FormalSwitchReleaseError(C.dirtyOrBusy);
  if (!(await runtime.closeCleanSessions(concerned))) throw new FormalSwitchReleaseError(C.releaseFailed);
  const opened = await input.openCurrent(input.consumerId).catch(() => undefined);
  const session = opened?.status === "success" && opened.handle ? runtime.getSession(opened.handle) : undefined;
  if (!session || session.windowRole !== "current" || session.logicalIdentity.fileRefId !== input.targetFileRefId || session.loadStatus !== "ready" || session.dirty
    || session.accessMode !== "writable" || session.recoveryRequired || !session.baseline) {
    throw new FormalSwitchReleaseError(C.openFailed);
  }
  const writable = runtime.listSessions().filter((s) => ofOwner(s) && s.logicalIdentity.fileRefId === input.targetFileRefId && s.accessMode === "writable");
  if (writable.length !== 1 || writable[0]!.sessionKey !== session.sessionKey) throw new FormalSwitchReleaseError(C.duplicate);
  return {
    sessionKey: session.sessionKey, handle: opened!.handle!, session, authoritativePhysicalRevision: session.baseline.revision, authoritativeRawByteLength: utf8Bytes(session.baseline.rawText).length,
  };
}

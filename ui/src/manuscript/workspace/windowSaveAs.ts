// The window's one save-as driver over the backend bridge and the window's session runtime, and
// the port the owner pages call: "另存为" of an editor's session and the owner's recovery.
import { bridgeSaveAsBackend, inspectWrittenD1Target, verifyWrittenTarget, type CandidateRuntime } from "../../services/saveAs/road";
import { SaveAsDriver, type FrozenSource, type InvokeAnswer, type RecoverAnswer as DriverRecoverAnswer } from "../../services/saveAs/driver";
import type { OwnerKey } from "../../services/saveAs/lifecycle";
import { selectTarget } from "../../services/saveAs/selectTarget";
import { markdownFileClient, type SaveDialogResult, type SavePathRequest } from "../../services/markdownFileClient";
import { sha256Hex, utf8Bytes } from "../../data/hashes";
import { ExplicitFileGateway } from "../explicitGateway";
import type { ManuscriptSessionRuntime } from "../sessionRuntime";
import { windowSessionRuntime } from "../windowManuscripts";
import { registeredManuscriptFile } from "./windowIndependentOpen";

const utf8Length = (text: string): number => utf8Bytes(text).length;

/** The session runtime as the road needs it: the written copy becomes an independent session. */
export function sessionCandidateRuntime(
  sessions: ManuscriptSessionRuntime,
  ports: { fileOf: typeof registeredManuscriptFile; gateway: Pick<ExplicitFileGateway, "read"> },
): CandidateRuntime {
  return {
    async activate(input) {
      const file = await ports.fileOf(input.fileRefId).catch(() => undefined);
      if (!file) return { ok: false, code: "SAVE_AS_TARGET_FILE_REF_MISSING" };
      // The copy is read once through the same gateway a later save uses, so its revision is one the save accepts.
      const read = await ports.gateway.read({ file });
      if (read.status !== "success" || !read.data) return { ok: false, code: read.error?.code ?? "SAVE_AS_TARGET_READ_FAILED" };
      const activated = await sessions.activateSaveAsTarget({
        operationId: input.operationId, processGeneration: input.processGeneration, receiptId: input.receiptId, operationGeneration: input.operationGeneration,
        sourceRuntimeGeneration: 0, expectedSourceRuntimeGeneration: 0, consumerId: input.consumerId, owner: input.owner, target: { file },
        acceptedSnapshot: read.data.snapshot,
      });
      if (activated.status !== "success" || !activated.data) return { ok: false, code: activated.error?.code ?? "SAVE_AS_ACTIVATION_FAILED" };
      return { ok: true, handle: activated.data.handle, sessionKey: activated.data.session.sessionKey, runtimeGeneration: activated.data.session.sessionGeneration };
    },
    hasBinding: (receiptId) => !!sessions.readSaveAsCandidateBinding(receiptId),
    async close(receiptId) {
      const closed = await sessions.closeSaveAsCandidate({ receiptId });
      return closed.status === "closed" || closed.status === "already-absent" ? "closed" : "blocked";
    },
  };
}

/** Freezes an editor session's text and identity for a save-as; undefined when it cannot be copied. */
export async function freezeSession(sessions: ManuscriptSessionRuntime, handle: string, draft?: string): Promise<FrozenSource | undefined> {
  const snap = sessions.readSaveAsSourceSnapshot(handle);
  const session = sessions.getSession(handle);
  if (!snap || !session || snap.fileKind !== "durable" || snap.stale || snap.recoveryRequired) return undefined;
  const rawText = draft ?? snap.rawText;
  return {
    snapshotId: `${snap.sourceSessionKey}:${snap.sourceSessionGeneration}:${snap.frozenDraftRevision}`, rawText,
    snapshotSha256: await sha256Hex(rawText), snapshotByteLength: utf8Length(rawText), encodingContractVersion: snap.encoding, newlineContractVersion: snap.newline,
    sourcePath: session.file.absolutePath,
    identity: { sourceFileRefId: snap.sourceFileRefId, sourcePathIdentityKey: snap.sourcePathIdentityKey, sourceRevision: snap.sourceRevision ?? "", sourceRuntimeGeneration: snap.sourceSessionGeneration },
  };
}

export interface SessionSaveAsRequest {
  owner: OwnerKey;
  role: "current" | "independent";
  handle: string;
  /** The editor's frozen draft; the session's own text when absent. */
  draft?: string;
  pickerTitle: string;
  /** The file name proposed when the source has none. */
  fallbackFileName: string;
  ownerWritable: () => boolean;
  /** Shows the copy in the owner's independent editor; false when it could not. */
  present: (handle: string, fileName: string) => boolean;
  /** Refuses a picked target before anything is written (e.g. outside the owner's folder); a code or null. */
  refuseTarget?: (path: string) => string | null;
}

/** What the owner pages call; tests give their own. */
export interface SaveAsPort {
  saveSession(request: SessionSaveAsRequest): Promise<InvokeAnswer>;
  listUnresolved(owner: OwnerKey): Promise<{ operationId: string; phase: string }[]>;
  recover(owner: OwnerKey, operationId: string, present: (handle: string, fileName: string) => boolean): Promise<DriverRecoverAnswer>;
}

export function createSaveAsPort(
  driver: SaveAsDriver,
  sessions: ManuscriptSessionRuntime,
  pick: (request: SavePathRequest) => Promise<SaveDialogResult>,
): SaveAsPort {
  const presenter = (present: (handle: string, fileName: string) => boolean) => ({ result }: { result: { sessionHandle: string } }) => {
    const session = sessions.getSession(result.sessionHandle);
    return !!session && present(result.sessionHandle, session.file.fileName ?? "");
  };
  return {
    saveSession(request) {
      driver.registry.mount(request.owner);
      // The source's session is never displaced by the copy's install.
      driver.registry.protect(request.handle);
      return driver.invoke({
        owner: request.owner, sourceWindowRole: request.role, sourceRuntimeHandle: request.handle,
        freeze: async () => {
          const frozen = await freezeSession(sessions, request.handle, request.draft);
          if (!frozen) throw "SAVE_AS_SOURCE_SNAPSHOT_INVALID";
          return frozen;
        },
        currentSourceIdentity: () => {
          const snap = sessions.readSaveAsSourceSnapshot(request.handle);
          return snap && { sourceFileRefId: snap.sourceFileRefId, sourcePathIdentityKey: snap.sourcePathIdentityKey, sourceRevision: snap.sourceRevision ?? "", sourceRuntimeGeneration: snap.sourceSessionGeneration };
        },
        ownerWritable: request.ownerWritable,
        selectTarget: (frozen, generation) => selectTarget(pick, { frozenSource: frozen, dialogRequestGeneration: generation, pickerTitle: request.pickerTitle, ownerFallbackFilename: request.fallbackFileName }),
        classifyTarget: async (path) => {
          const refused = request.refuseTarget?.(path);
          if (refused) return { ok: false, errorCode: refused };
          const source = sessions.getSession(request.handle);
          return source && source.file.absolutePath === path ? { ok: false, errorCode: "SAVE_AS_SOURCE_TARGET_SAME" } : { ok: true };
        },
        createConsumerId: (snapshotId) => `save-as:${request.owner.ownerType}:${request.owner.ownerId}:${snapshotId}`,
        present: presenter(request.present),
      });
    },
    listUnresolved: (owner) => driver.listUnresolved(owner),
    recover: (owner, operationId, present) => {
      driver.registry.mount(owner);
      return driver.recover({ operationId, expectedOwner: owner, ownerWritable: true, present: presenter(present) });
    },
  };
}

export const windowSaveAsDriver = new SaveAsDriver(
  bridgeSaveAsBackend,
  sessionCandidateRuntime(windowSessionRuntime, { fileOf: registeredManuscriptFile, gateway: new ExplicitFileGateway() }),
  verifyWrittenTarget,
  inspectWrittenD1Target,
);

export const windowSaveAs: SaveAsPort = createSaveAsPort(windowSaveAsDriver, windowSessionRuntime, markdownFileClient.selectMarkdownSavePath);

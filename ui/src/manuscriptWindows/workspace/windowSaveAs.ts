// The window's one save-as driver over the backend bridge and the window's session runtime, and
// the port the owner pages call: "另存为" of an editor's session and the owner's recovery.
import { bridgeSaveAsBackend, inspectWrittenD1Target, verifyWrittenTarget, type CandidateRuntime } from "../../services/saveAs/road";
import { SaveAsDriver, type FrozenSource } from "../../services/saveAs/driver";
import { selectTarget } from "../../services/saveAs/selectTarget";
import { markdownFileClient, type SaveDialogResult, type SavePathRequest } from "../../services/markdownFileClient";
import { sha256Hex, utf8Bytes } from "../../data/hashes";
import { ExplicitFileGateway } from "../../manuscript/explicitGateway";
import type { ManuscriptSessionRuntime } from "../../manuscript/sessionRuntime";
import { windowSessionRuntime } from "../windowManuscripts";
import { registeredManuscriptFile } from "./windowIndependentOpen";
import type { DraftDigest, SaveAsPort } from "../../manuscript/workspace/saveAsPort";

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

/**
 * Freezes an editor session's text and identity for a save-as; undefined when it cannot be copied.
 * The editor's draft comes with the digest its snapshot already took of that very text, so a large
 * draft is not encoded and hashed a second time.
 */
export async function freezeSession(sessions: ManuscriptSessionRuntime, handle: string, draft?: string, draftDigest?: DraftDigest): Promise<FrozenSource | undefined> {
  const snap = sessions.readSaveAsSourceSnapshot(handle);
  const session = sessions.getSession(handle);
  if (!snap || !session || snap.fileKind !== "durable" || snap.stale || snap.recoveryRequired) return undefined;
  const rawText = draft ?? snap.rawText;
  const digest = draft !== undefined && draftDigest ? draftDigest : { sha256: await sha256Hex(rawText), byteLength: utf8Length(rawText) };
  return {
    snapshotId: `${snap.sourceSessionKey}:${snap.sourceSessionGeneration}:${snap.frozenDraftRevision}`, rawText,
    snapshotSha256: digest.sha256, snapshotByteLength: digest.byteLength, encodingContractVersion: snap.encoding, newlineContractVersion: snap.newline,
    sourcePath: session.file.absolutePath,
    identity: { sourceFileRefId: snap.sourceFileRefId, sourcePathIdentityKey: snap.sourcePathIdentityKey, sourceRevision: snap.sourceRevision ?? "", sourceRuntimeGeneration: snap.sourceSessionGeneration },
  };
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
          const frozen = await freezeSession(sessions, request.handle, request.draft, request.draftDigest);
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

// The window's one save-as driver over the backend bridge and the window's session runtime, and
// the port the owner pages call: "另存为" of an editor's session and the owner's recovery.
import { bridgeSaveAsBackend, inspectWrittenD1Target, verifyWrittenTarget, type CandidateRuntime } from "../../services/saveAs/road";
import { SaveAsDriver, type FrozenSource } from "../../services/saveAs/driver";
import { selectTarget } from "../../services/saveAs/selectTarget";
import { markdownFileClient, type SaveDialogResult, type SavePathRequest } from "../../services/markdownFileClient";
import { sha256Hex, utf8Bytes } from "../../data/hashes";
import { ExplicitFileGateway } from "../../manuscript/explicitGateway";
import type { ManuscriptSessionRuntime, SaveAsSourceSnapshot } from "../../manuscript/sessionRuntime";
import { windowSessionRuntime } from "../windowManuscripts";
import { ownerWorkspaceFolder, registeredManuscriptFile } from "./windowIndependentOpen";
import { locationInOwnerFolder } from "../../manuscript/workspace/previewHelper";
import type { DraftDigest, OwnLifecycle, PresentCopy, SaveAsPort } from "../../manuscript/workspace/saveAsPort";
import type { DriverFinalizer } from "../../services/saveAs/driver";
import type { InstallOutcome } from "../../services/saveAs/finalize";
import type { OwnerKey } from "../../services/saveAs/lifecycle";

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
      return closed.status === "closed" ? "closed" : closed.status === "already-absent" ? "already_absent" : "blocked";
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

const outcomeOf = (answer: boolean | InstallOutcome): InstallOutcome => (typeof answer === "boolean" ? (answer ? { installed: true } : { installed: false, reason: "occupied" }) : answer);

/** The facts of a source session that must still hold when its copy is finalized. */
const sameSession = (a: SaveAsSourceSnapshot, b: SaveAsSourceSnapshot): boolean =>
  a.sourceSessionKey === b.sourceSessionKey && a.sourceSessionGeneration === b.sourceSessionGeneration && a.windowRole === b.windowRole
  && a.owner.ownerType === b.owner.ownerType && a.owner.ownerId === b.owner.ownerId && a.owner.channel === b.owner.channel
  && a.sourceFileRefId === b.sourceFileRefId && a.sourcePathIdentityKey === b.sourcePathIdentityKey;

/**
 * The page side of one copy's finalization. The source is checked against the snapshot frozen for
 * the save-as; an independent source that changed since (typed, saved, reloaded) is retained, so
 * its draft is never closed under the person's hands.
 */
function sessionFinalizer(
  registry: SaveAsDriver["registry"], sessions: ManuscriptSessionRuntime, owner: OwnerKey, present: PresentCopy,
  source?: { handle: string; role: "current" | "independent"; frozen: () => SaveAsSourceSnapshot | undefined; fileRefLive: (id: string) => Promise<boolean> },
  own?: OwnLifecycle,
): DriverFinalizer {
  const changed = (frozen: SaveAsSourceSnapshot, now: SaveAsSourceSnapshot) =>
    now.frozenDraftRevision !== frozen.frozenDraftRevision || now.frozenDirty !== frozen.frozenDirty || now.sourceRevision !== frozen.sourceRevision;
  return {
    ...(own ? { registry: own.registry } : {}),
    candidate: own?.candidate ?? registry.beginCandidate(owner, source ? "save-as" : "recovery"),
    ...(source ? {
      sourceStillFrozen: async () => {
        const frozen = source.frozen();
        const now = sessions.readSaveAsSourceSnapshot(source.handle);
        if (!frozen || !now || now.stale || sessions.getSession(source.handle)?.closing !== false || !sameSession(frozen, now)) return false;
        return !frozen.sourceFileRefId || (await source.fileRefLive(frozen.sourceFileRefId));
      },
    } : {}),
    disposition: () => {
      const frozen = source?.frozen();
      const now = source && sessions.readSaveAsSourceSnapshot(source.handle);
      return source?.role === "independent" && frozen && now && changed(frozen, now) ? "retain" : "release";
    },
    copyReadable: (handle) => {
      const copy = sessions.readSaveAsSourceSnapshot(handle);
      return !!copy && !copy.stale && typeof copy.rawText === "string";
    },
    install: async (copy, disposition) => outcomeOf(await present(copy.sessionHandle, copy.fileName, disposition, copy)),
  };
}

export function createSaveAsPort(
  driver: SaveAsDriver,
  sessions: ManuscriptSessionRuntime,
  pick: (request: SavePathRequest) => Promise<SaveDialogResult>,
  fileRefLive: (id: string) => Promise<boolean> = async (id) => !!(await registeredManuscriptFile(id).catch(() => undefined)),
  /** The owner's workspace folder; a copy strictly inside it is one of the owner's managed manuscripts. */
  ownerFolder: (owner: OwnerKey) => Promise<string | undefined> = ownerWorkspaceFolder,
): SaveAsPort {
  // The copy is taken over by the road; the page shows it only once it is finalized.
  const takeOver = ({ result }: { result: { sessionHandle: string } }) => !!sessions.getSession(result.sessionHandle);
  return {
    saveSession(request) {
      // An owner with its own registry mounted itself; its lease is the one the copy is checked against.
      const registry = request.lifecycle?.registry ?? driver.registry;
      if (!request.lifecycle) registry.mount(request.owner);
      // The source's session is never displaced by the copy's lifecycle decision.
      const sourceProtected = registry.isProtected(request.handle);
      registry.protect(request.handle);
      let frozenSnapshot: SaveAsSourceSnapshot | undefined;
      const finalizer = sessionFinalizer(driver.registry, sessions, request.owner, request.present, {
        handle: request.handle, role: request.role, frozen: () => frozenSnapshot, fileRefLive,
      }, request.lifecycle);
      return driver.invoke({
        owner: request.owner, sourceWindowRole: request.role, sourceRuntimeHandle: request.handle,
        freeze: async () => {
          frozenSnapshot = sessions.readSaveAsSourceSnapshot(request.handle);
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
          if (source && source.file.absolutePath === path) return { ok: false, errorCode: "SAVE_AS_SOURCE_TARGET_SAME" };
          if (request.classifyTarget) return request.classifyTarget(path);
          // A folder that cannot be read refuses: guessing "external" would make the owner's own copy ask before each first save.
          const folder = await ownerFolder(request.owner).then((found) => ({ found }), () => undefined);
          return folder ? { ok: true, locationMode: locationInOwnerFolder(folder.found, path) } : { ok: false, errorCode: "SAVE_AS_TARGET_CANDIDATE_INVALID" };
        },
        createConsumerId: request.consumerId ?? ((snapshotId) => `save-as:${request.owner.ownerType}:${request.owner.ownerId}:${snapshotId}`),
        present: takeOver, finalizer,
      }).finally(() => { if (!sourceProtected) registry.unprotect(request.handle); });
    },
    listUnresolved: (owner) => driver.listUnresolved(owner),
    recover: (owner, operationId, present, options = {}) => {
      if (!options.lifecycle) driver.registry.mount(owner);
      return driver.recover({
        operationId, expectedOwner: owner, ownerWritable: true, present: takeOver, finalizer: sessionFinalizer(driver.registry, sessions, owner, present, undefined, options.lifecycle),
        ...(options.windowPPolicyId ? { windowPMissingBindingContainment: { policyId: options.windowPPolicyId } } : {}),
      });
    },
    safeCancelRecovery: (operationId) => driver.safeCancelRecovery(operationId),
    unmount: (owner) => driver.registry.unmount(owner),
  };
}

export const windowSaveAsDriver = new SaveAsDriver(
  bridgeSaveAsBackend,
  sessionCandidateRuntime(windowSessionRuntime, { fileOf: registeredManuscriptFile, gateway: new ExplicitFileGateway() }),
  verifyWrittenTarget,
  inspectWrittenD1Target,
);

export const windowSaveAs: SaveAsPort = createSaveAsPort(windowSaveAsDriver, windowSessionRuntime, markdownFileClient.selectMarkdownSavePath);

// Opening another Markdown file of the open output object as the independent editor, through the
// shared independent-open coordinator: pick in the owner's workspace folder, ask before a new
// registration, settle the previous independent editor, and present only a parseable text.
import type { OpenResult } from "../../services/markdownFileClient";
import type { RequestOptions, RequestResult } from "../../shell/leaveCoordinator";
import { parseManuscriptBlocks } from "../blockCodec";
import type { BaselineSnapshot } from "../explicitGateway";
import type { OperationResult } from "../manuscriptCodes";
import type { resolveEphemeralFile } from "../manuscriptIdentity";
import type { IndependentOpenCoordinator, IndependentOpenRequest, OpenConsumer, TerminalStatus } from "../workspace/independentOpenCoordinator";
import { createPreviewHelper } from "../workspace/previewHelper";
import type { OutputManuscriptWorkspace, WorkspaceAnswer } from "./outputManuscriptWorkspace";
import type { OutputManuscriptSessions } from "./outputManuscriptSessions";

export interface IndependentOpenPorts {
  coordinator: Pick<IndependentOpenCoordinator, "execute">;
  sessions: Pick<OutputManuscriptSessions, "openIndependent" | "getSession" | "requiresExternalWriteConfirmation">;
  pick(title: string, defaultPath?: string): Promise<OpenResult>;
  read(file: ReturnType<typeof resolveEphemeralFile>): Promise<OperationResult<{ snapshot: BaselineSnapshot }>>;
  managedRoot(): Promise<string | null>;
  confirm(question: string): Promise<boolean>;
  requestParticipant(options: RequestOptions & { participantId: string }): RequestResult;
  /** The leave coordinator's changes; a request that goes without continuing was cancelled. */
  subscribeLeave(listener: (snapshot: { request?: unknown }) => void): () => void;
}

const SUCCESS: readonly TerminalStatus[] = ["current-session-reused", "current-session-activated", "independent-session-reused", "activation-succeeded"];
const SKIPPED: readonly TerminalStatus[] = ["picker-cancelled", "registration-declined"];

/** Whether a raw text's standard blocks can be edited safely. */
export const structureValid = (raw: string): boolean => {
  const parsed = parseManuscriptBlocks(raw);
  return parsed.status !== "invalid" && parsed.status !== "ambiguous";
};

export async function openOutputIndependentManuscript(workspace: OutputManuscriptWorkspace, ports: IndependentOpenPorts): Promise<WorkspaceAnswer> {
  const state = workspace.getState();
  const current = state.session;
  const owner = state.owner;
  if (!owner || !current) return { status: "error", error: "No Outputs manuscript is open." };
  const configuredRoot = await ports.managedRoot();
  if (!configuredRoot) return { status: "error", error: "Managed manuscript root is unavailable." };
  const scope = `${owner.ownerType}:${owner.ownerId}:independent-editor`;
  const helper = createPreviewHelper({
    title: "Open Markdown manuscript",
    resolveWorkspace: async () => ({ ...(state.workspaceFolder ? { initialDirectory: state.workspaceFolder.path } : {}), configuredRoot }),
    pick: (title, defaultPath) => ports.pick(title, defaultPath),
    read: async (file) => {
      const read = await ports.read(file);
      const raw = read.data?.snapshot.rawText;
      if (read.status === "success" && raw !== undefined && !structureValid(raw)) {
        return { status: "error", error: { code: "OUTPUT_MANUSCRIPT_STRUCTURE_INVALID", causeCode: "OUTPUT_MANUSCRIPT_STRUCTURE_INVALID" } } as unknown as typeof read;
      }
      return read;
    },
  });
  const consumerOf = (handle: string): OpenConsumer => {
    const session = ports.sessions.getSession(handle);
    return { sessionHandle: handle, fileRefId: session?.logicalIdentity.fileRefId ?? null, pathIdentityKey: session?.file.pathIdentity ?? null, dirty: session?.dirty ?? false };
  };
  const closePrevious = async (decision: "save" | "discard" | "clean"): Promise<boolean> => {
    const held = workspace.getState().independentSession;
    if (!held) return true;
    if (decision === "save") {
      if (ports.sessions.requiresExternalWriteConfirmation(held.handle)) {
        if (!(await ports.confirm("Save the previous external manuscript before opening the new target?"))) throw new Error("EXTERNAL_WRITE_DECLINED");
      }
      const saved = await workspace.saveIndependent();
      if (saved.status !== "success") throw new Error(saved.error?.code ?? "OUTPUT_SAVE_FAILED");
    }
    if ((await workspace.closeIndependent("discard")).status !== "success") throw new Error("OUTPUT_CLOSE_FAILED");
    return true;
  };
  const request: IndependentOpenRequest = {
    owner: { ...owner, channel: "primary" }, presentationScope: scope, consumerId: scope,
    selectAndPreview: helper.selectAndPreview,
    revalidatePreview: helper.revalidatePreview,
    listIndependentConsumers: () => {
      const held = workspace.getState().independentSession;
      return held ? [consumerOf(held.handle)] : [];
    },
    getCurrentConsumer: () => (workspace.getState().session ? consumerOf(workspace.getState().session!.handle) : undefined),
    activateCurrent: async () => false,
    activateIndependent: async (fileRefId) => {
      const opened = await ports.sessions.openIndependent(owner.ownerType, owner.ownerId, fileRefId, scope);
      return opened.status === "success" ? { status: "success", sessionHandle: opened.handle } : { status: "failed", errorCode: opened.error.code };
    },
    closeConsumer: async (consumer, decision) => {
      if (workspace.getState().independentSession?.handle === consumer.sessionHandle) return closePrevious(decision);
      return workspace.closeSession(consumer.sessionHandle, decision === "clean" ? undefined : decision);
    },
    presentIndependent: (handle) => {
      const session = ports.sessions.getSession(handle);
      if (!session || !structureValid(session.draftRawText)) return false;
      return workspace.presentIndependent({
        handle, sessionKey: session.sessionKey, fileName: session.file.fileName, fileRefId: session.logicalIdentity.fileRefId,
        locationMode: session.file.locationMode === "managed" ? "managed" : "external",
      });
    },
    focusCurrent: () => undefined,
    focusIndependent: () => undefined,
    // The leave dialog saves or discards the old editor itself; then it is clean and closes like a discarded one.
    decideDirty: (consumer) => new Promise((resolve) => {
      let settled = false;
      const settle = (decision: "discard" | "cancel") => {
        if (settled) return;
        settled = true;
        unsubscribe();
        resolve(decision);
      };
      const unsubscribe = ports.subscribeLeave((snapshot) => {
        if (!snapshot.request) queueMicrotask(() => settle("cancel"));
      });
      const answer = ports.requestParticipant({
        participantId: `outputs-independent:${consumer.sessionHandle || "closed"}`, trigger: "open-independent", continuationIntent: "OPEN_INDEPENDENT", surface: "application",
        continuation: () => settle("discard"),
      });
      if (answer.status === "continued") settle("discard");
      else if (answer.status !== "decision-required") settle("cancel");
    }),
    confirmRegistration: (preview) => ports.confirm(`Register and open "${preview.fileName}"? This creates FileRef metadata only and does not change the current manuscript or file bytes.`),
    confirmActivationRetry: (fileName) => ports.confirm(`"${fileName}" was registered but could not be activated. Retry now?`),
  };
  const result = await ports.coordinator.execute(request);
  if (SUCCESS.includes(result.status)) return { status: "success" };
  if (SKIPPED.includes(result.status)) return { status: "skipped" };
  const error = result.errorCode ?? `Independent Open failed: ${result.status}.`;
  workspace.setError(error);
  return { status: "error", error };
}

// The experiment's independent manuscript: "打开文稿" in the current editor picks any Markdown
// file, registers it after the user agrees, and opens it in a second editor beside the current
// one. Saving an external file asks first.
import { useCallback, useEffect, useRef, useState } from "react";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { manuscriptBindingClient } from "../../services/fileRefRepository";
import { markdownFileClient } from "../../services/markdownFileClient";
import { fileRefService } from "../../services/windowFileRefService";
import { ExplicitFileGateway } from "../explicitGateway";
import { resolveDurableFile } from "../manuscriptIdentity";
import type { RawDraftProjectionRuntime } from "../rawDraftProjection";
import type { ManuscriptSessionRuntime } from "../sessionRuntime";
import { configuredManagedRoot } from "../windowManuscripts";
import { IndependentOpenCoordinator, type IndependentOpenRequest, type OpenConsumer } from "./independentOpenCoordinator";
import { createPreviewHelper } from "./previewHelper";

type Row = Record<string, unknown>;
const str = (value: unknown): string => (typeof value === "string" ? value : "");

const bindingOf = async (experimentId: string, ownerType = "experiment"): Promise<Row | null> =>
  ((await manuscriptBindingClient.readIdentityRecords(ownerType, experimentId, "primary")) as { binding?: Row | null } | null)?.binding ?? null;

/** The window's one coordinator, over the owner's file references and their registration. */
export const independentOpenCoordinator = new IndependentOpenCoordinator({
  lookup: async (owner) => ({
    fileRefs: await fileRefService.getFileRefsByOwnerIncludingDeleted(owner.ownerType, owner.ownerId),
    binding: await bindingOf(owner.ownerId, owner.ownerType),
  }),
  register: async (owner, preview) => (await fileRefService.registerAndReadbackFileRef({
    ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: owner.channel, resourceKind: "file", fileRole: "manuscript",
    locationMode: preview.locationMode, fileType: "markdown", path: preview.absolutePath, title: preview.fileName, source: "user",
  })).fileRef,
});

export interface IndependentState { handle: string; sessionKey: string; fileName: string; epoch: number; external: boolean }

export interface IndependentMessage { severity: "success" | "info" | "error"; message: string }

const CONFIRM_EXTERNAL = "文稿已只读预览。是否登记其原始位置并打开？不会复制、移动、改名或写入文件。";
const CONFIRM_MANAGED = "文稿已只读预览。是否登记为工作区文稿并打开？不会修改当前稿或默认稿。";

export function useExperimentIndependentManuscript(input: {
  experimentId: string;
  sessions: ManuscriptSessionRuntime;
  projections: RawDraftProjectionRuntime;
  current: () => { handle: string } | undefined;
  tr: (zh: string) => string;
  confirm?: (text: string) => boolean;
}) {
  const { experimentId, sessions, projections, tr } = input;
  const [independent, setIndependent] = useState<IndependentState>();
  const [front, setFront] = useState<"current" | "independent">("current");
  const [message, setMessage] = useState<IndependentMessage>();
  const [busy, setBusy] = useState(false);
  const ref = useRef(independent);
  ref.current = independent;
  const inputRef = useRef(input);
  inputRef.current = input;
  const owner = { ownerType: "experiment", ownerId: experimentId, channel: "primary" };

  // Another experiment: pending opens are dropped and the independent editor goes without saving.
  useEffect(() => () => {
    independentOpenCoordinator.cancelOwner({ ownerType: "experiment", ownerId: experimentId, channel: "primary" });
    const held = ref.current;
    if (held) void sessions.close(held.handle, "discard");
    setIndependent(undefined);
  }, [experimentId, sessions]);

  const consumerOf = (held: IndependentState): OpenConsumer => {
    const session = sessions.getSession(held.handle);
    return { sessionHandle: held.handle, fileRefId: session?.logicalIdentity.fileRefId ?? null, pathIdentityKey: session?.file.pathIdentity ?? null, dirty: projections.read(held.handle)?.dirty ?? session?.dirty ?? false };
  };

  const closeIndependent = useCallback(async (decision: "save" | "discard" | "clean" = "clean"): Promise<boolean> => {
    const held = ref.current;
    if (!held) return true;
    const closed = await sessions.close(held.handle, decision === "clean" ? undefined : decision);
    if (closed.status !== "success" && sessions.getSession(held.handle)) return false;
    projections.detach(held.handle);
    setIndependent((now) => (now?.handle === held.handle ? undefined : now));
    setFront("current");
    return true;
  }, [projections, sessions]);

  const decideDirty = (consumer: OpenConsumer) => new Promise<"save" | "discard" | "cancel">((resolve) => {
    const held = ref.current;
    if (!held || held.handle !== consumer.sessionHandle) return resolve("discard");
    setFront("independent");
    let settled = false;
    const settle = (decision: "discard" | "cancel") => {
      if (settled) return;
      settled = true;
      unsubscribe();
      resolve(decision);
    };
    // The leave dialog saves or discards; then the editor is clean and closes like a discarded one.
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `experiment-independent:${held.sessionKey}`, trigger: "open-independent", continuationIntent: "OPEN_INDEPENDENT", surface: "editor", continuation: () => settle("discard"),
    });
    const unsubscribe = editorLifecycleCoordinator.subscribe((snapshot) => {
      if (!snapshot.request) queueMicrotask(() => settle("cancel"));
    });
    if (answer.status === "continued") settle("discard");
    else if (answer.status !== "decision-required") settle("cancel");
  });

  const openDocument = useCallback(async () => {
    if (busy) return;
    setBusy(true);
    setMessage(undefined);
    const confirmBox = inputRef.current.confirm ?? ((text: string) => window.confirm(text));
    const gateway = new ExplicitFileGateway();
    const helper = createPreviewHelper({
      title: tr("打开实验 Markdown 文稿"),
      resolveWorkspace: async () => {
        const binding = await bindingOf(experimentId);
        const folderId = str(binding?.defaultFolderFileRefId);
        const folder = folderId ? await fileRefService.getById(folderId) : undefined;
        return { ...(folder ? { initialDirectory: str(folder.path) } : {}), configuredRoot: await configuredManagedRoot() };
      },
      pick: (title, defaultPath) => markdownFileClient.selectMarkdownFile(title, defaultPath),
      read: (file) => gateway.read({ file }),
    });
    const request: IndependentOpenRequest = {
      owner, presentationScope: "experiments-page", consumerId: `experiment-independent-editor:${experimentId}`,
      selectAndPreview: helper.selectAndPreview,
      revalidatePreview: helper.revalidatePreview,
      listIndependentConsumers: () => (ref.current ? [consumerOf(ref.current)] : []),
      getCurrentConsumer: () => {
        const held = inputRef.current.current();
        const session = held && sessions.getSession(held.handle);
        return held && session ? { sessionHandle: held.handle, fileRefId: session.logicalIdentity.fileRefId, pathIdentityKey: session.file.pathIdentity, dirty: session.dirty } : undefined;
      },
      activateCurrent: async () => false,
      activateIndependent: async (fileRefId) => {
        const stored = await fileRefService.getById(fileRefId);
        if (!stored) return { status: "failed", errorCode: "INDEPENDENT_OPEN_LOOKUP_FAILED" };
        const mode = str(stored.locationMode) === "managed" ? "managed" : "external";
        const file = resolveDurableFile({
          fileRefId, absolutePath: stored.path, pathIdentity: stored.pathIdentityKey, fileName: str(stored.title) || undefined, locationMode: mode, resourceKind: "file", fileRole: "manuscript",
          configuredRoot: mode === "managed" ? await configuredManagedRoot() : null,
        });
        const opened = await sessions.open({ owner, target: { file, readOnly: false }, accessMode: "writable", windowRole: "independent", consumerId: `experiment-independent-editor:${experimentId}` });
        if (opened.status === "success" && opened.data) return { status: "success", sessionHandle: opened.data.handle };
        return opened.status === "conflict" ? { status: "conflict", errorCode: opened.error?.code ?? "" } : { status: "failed", errorCode: opened.error?.code ?? "" };
      },
      closeConsumer: async (consumer, decision) => (ref.current?.handle === consumer.sessionHandle ? closeIndependent(decision) : (await sessions.close(consumer.sessionHandle, decision === "clean" ? undefined : decision)).status === "success"),
      presentIndependent: (handle, fileName) => {
        const session = sessions.getSession(handle);
        if (!session) return false;
        setIndependent((previous) => ({ handle, sessionKey: session.sessionKey, fileName, epoch: (previous?.epoch ?? 0) + 1, external: session.file.locationMode === "external" }));
        setFront("independent");
        return true;
      },
      focusCurrent: () => setFront("current"),
      focusIndependent: () => setFront("independent"),
      decideDirty,
      confirmRegistration: async (preview) => confirmBox(tr(preview.locationMode === "external" ? CONFIRM_EXTERNAL : CONFIRM_MANAGED)),
      confirmActivationRetry: async (fileName) => confirmBox(`“${fileName}”${tr("的登记已保留。是否重试打开？")}`),
    };
    try {
      const result = await independentOpenCoordinator.execute(request);
      if (result.status === "activation-succeeded") setMessage({ severity: "success", message: tr("实验文稿已打开。") });
      else if (["picker-cancelled", "registration-declined", "operation-cancelled"].includes(result.status)) setMessage({ severity: "info", message: tr("已取消打开，未产生新的持久化副作用。") });
      else if (!["current-session-reused", "independent-session-reused", "current-session-activated"].includes(result.status)) {
        setMessage({ severity: "error", message: `${tr("实验文稿打开未完成：")}${result.errorCode ?? result.status}` });
      }
    } finally {
      setBusy(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [busy, experimentId, sessions, projections, tr, closeIndependent]);

  return { independent, front, setFront, message, dismissMessage: () => setMessage(undefined), busy, openDocument, closeIndependent };
}

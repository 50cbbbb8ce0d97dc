// An owner's independent manuscript (an experiment's or a run's): "打开文稿" in the current editor
// picks any Markdown file, registers it after the user agrees, and opens it in a second editor
// beside the current one. Saving an external file asks first; reloading asks the leave
// coordinator first when the editor has unsaved text.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { askConfirmation } from "../../shell/confirmQuestion";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import type { RawDraftProjectionRuntime } from "../../manuscript/rawDraftProjection";
import type { ManuscriptSessionRuntime, Revalidate } from "../../manuscript/sessionRuntime";
import type { InstallOutcome, SourceDisposition } from "../../manuscript/workspace/saveAsPort";
import type { IndependentOpenPreview, IndependentOpenRequest, OpenConsumer, TerminalResult } from "../../manuscript/workspace/independentOpenCoordinator";
import { independentOpenMessage, type IndependentMessage, type IndependentRoleKind } from "../../manuscript/workspace/independentRoles";
import { decideDirtyThroughLeaveCoordinator, independentOpenCoordinator, registeredManuscriptFile, windowPreviewHelper } from "./windowIndependentOpen";

export interface IndependentState { handle: string; sessionKey: string; fileName: string; fileRefId: string; epoch: number; external: boolean }

export type { IndependentMessage };

/** What an owner adds to its independent sessions: their lifecycle revision and the check before a save or reload. */
export interface IndependentOwnerChecks {
  lifecycleRevision?(ownerId: string): Promise<string | undefined>;
  revalidator?(ownerId: string, fileRefId: string): Revalidate;
}

export function useIndependentManuscript(input: {
  ownerId: string;
  kind: IndependentRoleKind;
  checks?: IndependentOwnerChecks;
  sessions: ManuscriptSessionRuntime;
  projections: RawDraftProjectionRuntime;
  current: () => { handle: string } | undefined;
  tr: (zh: string) => string;
  confirm?: (text: string) => Promise<boolean>;
}) {
  const { ownerId, kind, sessions, projections, tr } = input;
  const [independent, setIndependent] = useState<IndependentState>();
  const [front, setFront] = useState<"current" | "independent">("current");
  const [message, setMessage] = useState<IndependentMessage>();
  const [busy, setBusy] = useState(false);
  const ref = useRef(independent);
  ref.current = independent;
  const inputRef = useRef(input);
  inputRef.current = input;
  const owner = { ownerType: kind.ownerType, ownerId, channel: "primary" };

  // Another owner: pending opens are dropped and the independent editor goes without saving.
  useEffect(() => () => {
    independentOpenCoordinator.cancelOwner({ ownerType: kind.ownerType, ownerId, channel: "primary" });
    const held = ref.current;
    if (held) void sessions.close(held.handle, "discard");
    setIndependent(undefined);
  }, [kind, ownerId, sessions]);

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

  const decideDirty = async (consumer: OpenConsumer): Promise<"save" | "discard" | "cancel"> => {
    const held = ref.current;
    if (!held || held.handle !== consumer.sessionHandle) return "discard";
    setFront("independent");
    return decideDirtyThroughLeaveCoordinator(`${kind.participantPrefix}:${held.sessionKey}`);
  };

  /**
   * Answers how the open ended and the editor it presented or reused, if any (its state reaches
   * the page on the next render). A switch asks its own registration question and tells the
   * outcome itself (`quiet`).
   */
  const openDocument = useCallback(async (options: { confirmRegistration?: (preview: IndependentOpenPreview) => Promise<boolean>; quiet?: boolean } = {}): Promise<{ result?: TerminalResult; presented?: IndependentState }> => {
    if (busy) return {};
    let presented: IndependentState | undefined;
    setBusy(true);
    setMessage(undefined);
    const confirmBox = inputRef.current.confirm ?? askConfirmation;
    const helper = windowPreviewHelper(owner, tr(kind.pickerTitle));
    const request: IndependentOpenRequest = {
      owner, presentationScope: kind.presentationScope, consumerId: `${kind.consumerPrefix}:${ownerId}`,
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
        const file = await registeredManuscriptFile(fileRefId);
        if (!file) return { status: "failed", errorCode: "INDEPENDENT_OPEN_LOOKUP_FAILED" };
        const lifecycleRevision = await inputRef.current.checks?.lifecycleRevision?.(ownerId);
        const opened = await sessions.open({
          owner, target: { file, readOnly: false, ...(lifecycleRevision ? { lifecycleRevision } : {}) }, accessMode: "writable", windowRole: "independent", consumerId: `${kind.consumerPrefix}:${ownerId}`,
        });
        if (opened.status === "success" && opened.data) return { status: "success", sessionHandle: opened.data.handle };
        return opened.status === "conflict" ? { status: "conflict", errorCode: opened.error?.code ?? "" } : { status: "failed", errorCode: opened.error?.code ?? "" };
      },
      closeConsumer: async (consumer, decision) => (ref.current?.handle === consumer.sessionHandle ? closeIndependent(decision) : (await sessions.close(consumer.sessionHandle, decision === "clean" ? undefined : decision)).status === "success"),
      presentIndependent: (handle, fileName) => {
        const session = sessions.getSession(handle);
        if (!session) return false;
        presented = { handle, sessionKey: session.sessionKey, fileName, fileRefId: session.logicalIdentity.fileRefId, epoch: 0, external: session.file.locationMode === "external" };
        setIndependent((previous) => ({ ...presented!, epoch: (previous?.epoch ?? 0) + 1 }));
        setFront("independent");
        return true;
      },
      focusCurrent: () => setFront("current"),
      focusIndependent: () => {
        presented = ref.current;
        setFront("independent");
      },
      decideDirty,
      confirmRegistration: options.confirmRegistration ?? (async (preview) => confirmBox(kind.registrationQuestion(preview, tr))),
      confirmActivationRetry: async (fileName) => confirmBox(`“${fileName}”${tr("的登记已保留。是否重试打开？")}`),
    };
    try {
      const result = await independentOpenCoordinator.execute(request);
      const answer = options.quiet ? undefined : independentOpenMessage(kind, result, tr);
      if (answer) setMessage(answer);
      return { result, ...(presented ? { presented } : {}) };
    } finally {
      setBusy(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [busy, kind, ownerId, sessions, projections, tr, closeIndependent]);

  const revalidate = useMemo(
    () => (independent && input.checks?.revalidator ? input.checks.revalidator(ownerId, independent.fileRefId) : undefined),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [independent?.handle, independent?.fileRefId, ownerId, input.checks],
  );

  // Reloading drops the editor's text: the leave coordinator asks first when there is unsaved text.
  const reloadIndependent = useCallback(() => {
    const held = ref.current;
    if (!held || busy) return;
    const run = async () => {
      setBusy(true);
      const result = await projections.reload({ runtimeHandle: held.handle, decision: "discard", ...(revalidate ? { revalidate } : {}) });
      setBusy(false);
      if (ref.current?.handle !== held.handle) return;
      setMessage(result.status === "success" ? { severity: "success", message: tr(kind.reloaded) } : { severity: "error", message: tr(kind.reloadFailed) });
    };
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `${kind.participantPrefix}:${held.sessionKey}`, trigger: "reload", continuationIntent: "RELOAD", surface: "application", continuation: () => void run(),
    });
    if (answer.status === "unavailable") void run();
  }, [busy, kind, projections, revalidate, tr]);

  /**
   * Shows a finalized save-as copy as the independent editor. An independent editor with unsaved
   * text is never replaced: not when it is another file ("occupied"), and not when it is the
   * save-as source whose draft changed after the freeze ("retained"). A released source gives way
   * (its text is in the copy); a clean editor is closed first.
   */
  const presentCopy = useCallback((handle: string, fileName: string, source?: string, disposition: SourceDisposition = "release"): InstallOutcome => {
    const session = sessions.getSession(handle);
    const held = ref.current;
    if (!session) return { installed: false, reason: "gone" };
    const isSource = !!held && held.handle === source;
    if (held && held.handle !== handle) {
      if (isSource && disposition === "retain") return { installed: false, reason: "retained" };
      if (!isSource && (projections.read(held.handle)?.dirty ?? sessions.getSession(held.handle)?.dirty)) return { installed: false, reason: "occupied" };
      void sessions.close(held.handle, isSource ? "discard" : undefined);
    }
    const next = {
      handle, sessionKey: session.sessionKey, fileName, fileRefId: session.logicalIdentity.fileRefId, epoch: (held?.epoch ?? 0) + 1, external: session.file.locationMode === "external",
    };
    ref.current = next;
    setIndependent(next);
    setFront("independent");
    return { installed: true, ...(held && held.handle !== handle ? { displacedSessionKey: held.sessionKey } : {}) };
  }, [projections, sessions]);

  return { independent, front, setFront, message, dismissMessage: () => setMessage(undefined), busy, openDocument, closeIndependent, reloadIndependent, revalidate, presentCopy };
}

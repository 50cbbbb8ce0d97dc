// The "打开编辑器" entry of one literature manuscript channel and the segmented editor window of
// its current manuscript. The page mounts one per channel card for the selected entry; both
// channels of an entry share one handle registry.
import { lazy, useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { collectionRepository } from "../../data/collections/repository";
import { useI18n } from "../../i18n/I18nProvider";
import { fileRefRepository, manuscriptBindingClient } from "../../services/fileRefRepository";
import { managedRootClient } from "../../services/managedRoot";
import { literatureManuscriptService } from "../../services/windowLiteratureManuscripts";
import { askConfirmation } from "../../shell/confirmQuestion";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { SegmentEditorLoader } from "../ExperimentManuscriptEditorEntry";
import { EditorWindowsLayer } from "../EditorWindowsLayer";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import type { ReadonlyContextItem } from "../editor/EditorSidePanels";
import { loadSegmentEditorWindow } from "../segmentEditorWindow";
import { windowProjectionRuntime, windowSessionRuntime } from "../windowManuscripts";
import { decideDirtyThroughLeaveCoordinator, independentOpenCoordinator, windowPreviewHelper } from "../workspace/windowIndependentOpen";
import { externalSaveQuestion, independentEditorRuntime } from "../../manuscript/literature/independentEditorRuntime";
import { saveAsDialogTitle } from "../../manuscript/editor/editorTexts";
import { windowSaveAs } from "../workspace/windowSaveAs";
import { LiteratureChannelWorkspace, saveFailedLabel, type LiteratureWorkspacePorts, type WorkspaceFeedback } from "../../manuscript/literature/literatureChannelWorkspace";
import type { LiteratureChannel } from "../../manuscript/literature/literatureCodec";
import type { LiteratureHandleRegistry } from "../../manuscript/literature/literatureHandleRegistry";

import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { quickAnalysisCoordinator } from "../../services/ai/windowQuickAnalysis";
import { referenceOwnerSwitch, reportedCode, useFormalSwitch } from "../workspace/useFormalSwitch";
import { SwitchMessageResult, settleEditorForSwitch } from "../workspace/useOwnerSwitch";
import { literatureSwitchDriver } from "../workspace/windowFormalSwitch";
import { QuickAnalysisButton } from "../../shell/aiThread/QuickAnalysisButton";

const LazyEditorWindow = lazy(loadSegmentEditorWindow);

const windowPorts: LiteratureWorkspacePorts = {
  readBinding: async (literatureId, channel) => {
    const records = (await manuscriptBindingClient.readIdentityRecords("literature", literatureId, channel)) as { binding?: Record<string, unknown> | null } | null;
    return records?.binding ?? null;
  },
  getLiterature: (id) => collectionRepository("literatures").getById(id),
  getFileRef: (id) => fileRefRepository.getById(id),
  configuredRoot: async () => {
    const status = await managedRootClient.getStatus();
    return status.status === "configured" ? status.configuredRoot : null;
  },
  ensureProvisioned: (literatureId) => literatureManuscriptService.ensureProvisioned(literatureId),
  requestLeave: (participantId, trigger, run) =>
    editorLifecycleCoordinator.requestParticipant({ participantId, trigger, continuationIntent: "RELOAD", surface: "application", continuation: run }).status !== "unavailable",
  independentOpen: independentOpenCoordinator,
  previewHelper: (owner, title, validate) => windowPreviewHelper(owner, title, validate),
  decideDirty: decideDirtyThroughLeaveCoordinator,
  confirm: askConfirmation,
  saveAs: windowSaveAs,
  switchTargets: literatureManuscriptService,
};

export function LiteratureManuscriptEntry({ literatureId, channel, projectId, registry, enabled, archived = false, active = true, onOpen, entityTitle, contextMarkdown, readonlyContextItems, onFeedback, onReloadDetail }: {
  literatureId: string;
  channel: LiteratureChannel;
  /** The project the page shows the entry in. */
  projectId?: string;
  registry: LiteratureHandleRegistry<string>;
  enabled: boolean;
  /** Disables the quick analysis (the outline of an archived entry). */
  archived?: boolean;
  /** Only the page's active channel shows its editors; another channel's editor is closed. */
  active?: boolean;
  /** The page opens the editor, making this channel active first (after its leave sequence). */
  onOpen?: (open: () => void) => void;
  entityTitle?: string;
  /** The channel card's fields, shown beside the current manuscript. */
  readonlyContextItems?: readonly ReadonlyContextItem[];
  /** The context structure the current editor inserts; undefined when there is none. */
  contextMarkdown?: string;
  onFeedback: (feedback: WorkspaceFeedback) => void;
  /** Reads the detail again; false when that failed. */
  onReloadDetail: (literatureId: string) => void | Promise<boolean | undefined>;
}) {
  const { language } = useI18n();
  // The workspace lives as long as its registry; it reads the page's latest callbacks when it calls them.
  const callbacks = useRef({ onFeedback, onReloadDetail });
  callbacks.current = { onFeedback, onReloadDetail };
  const workspace = useMemo(
    () => new LiteratureChannelWorkspace(windowPorts, windowSessionRuntime, registry, (feedback) => callbacks.current.onFeedback(feedback), (id) => callbacks.current.onReloadDetail(id)),
    [registry],
  );
  const snapshot = useSyncExternalStore(workspace.subscribe, workspace.getSnapshot);
  useEffect(() => {
    workspace.mount(literatureId, channel);
    return () => workspace.unmount();
  }, [workspace, literatureId, channel]);

  const revalidate = useMemo(() => workspace.revalidator(), [workspace, snapshot.handle]);
  const handle = snapshot.handle;
  const switching = useLiteratureSwitch(workspace, literatureId, channel, (feedback) => callbacks.current.onFeedback(feedback));
  // From the click on "切换文稿" until the switch ended, the editors' other actions wait too.
  const held = snapshot.busy || switching.busy;
  // A channel that is no longer active lets its current editor go (its edits were settled by the
  // leave sequence), and its last switch message with it.
  const dismissSwitchMessage = useRef(switching.dismissMessage);
  dismissSwitchMessage.current = switching.dismissMessage;
  useEffect(() => {
    if (!active && snapshot.open) void workspace.closeEditor();
  }, [active, snapshot.open, workspace]);
  useEffect(() => {
    if (!active) dismissSwitchMessage.current();
  }, [active]);
  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: held, onClick: () => void workspace.openTargetManuscript() },
    { key: "switch", label: "切换文稿", disabled: held || !!switching.recovery, onClick: () => void switching.switchDocument() },
    { key: "reload", label: "重新加载", disabled: held, onClick: () => workspace.reloadCurrent() },
    { key: "save-as-current", label: "另存为", intent: "save-as", disabled: held || !!snapshot.saveAsRecovering, onClick: (draft) => workspace.saveAs("current", draft, saveAsDialogTitle(language)) },
  ];
  const targetFooter: FooterAction[] = [
    { key: "reload", label: "重新加载", disabled: held, onClick: () => workspace.reloadTarget() },
    { key: "save-as-independent", label: "另存为", intent: "save-as", disabled: held || !!snapshot.saveAsRecovering, onClick: (draft) => workspace.saveAs("independent", draft, saveAsDialogTitle(language)) },
  ];
  const targetAdapter = useMemo(() => independentEditorRuntime(windowProjectionRuntime, () => workspace.targetUpdateFailed()), [workspace]);
  const target = snapshot.targetHandle;
  const beforeTargetSave = useMemo(() => target && externalSaveQuestion(target, windowSessionRuntime, askConfirmation,
    () => callbacks.current.onFeedback({ severity: "info", message: "已取消保存外部文稿。", operation: "literature.manuscript.targetSave" })), [target]);

  return (
    <>
      <button type="button" className="secondary-button" data-testid={`literature-open-editor-${channel}`} disabled={!enabled || snapshot.busy || snapshot.open} onClick={() => (onOpen ? onOpen(() => void workspace.openCurrent()) : void workspace.openCurrent())}>
        打开编辑器
      </button>
      <QuickAnalysisButton coordinator={quickAnalysisCoordinator} owner={{ ownerType: "literature", ownerId: literatureId, channel, ...(projectId ? { projectId } : {}) }} disabled={!enabled || archived} />
      <EditorWindowsLayer
        front="independent"
        results={<SwitchMessageResult switching={switching} closeLabel={language === "en-US" ? "Close" : "关闭"} />}
        current={active && snapshot.open && handle && (
          <SegmentEditorLoader resetKey={`${snapshot.sessionKey}:${snapshot.presentationEpoch}`}>
            <LazyEditorWindow
              isOpen
              lifecycle={{ handle, presentationEpoch: snapshot.presentationEpoch, participantId: `literature-current:${snapshot.sessionKey}`, readSession: () => windowSessionRuntime.getSession(handle) }}
              sessionAdapter={windowProjectionRuntime}
              descriptorLookupIdentity={{ ownerType: "literature", channel }}
              entryKind="current"
              {...(entityTitle ? { entityTitle } : {})}
              contentIdentity={`${snapshot.sessionKey}:${snapshot.presentationEpoch}`}
              footerLeadingActions={footer}
              {...(readonlyContextItems ? { readonlyContextItems } : {})}
              contextInsertion={{ isAvailable: contextMarkdown !== undefined && !held, resolveMarkdown: async () => contextMarkdown ?? "", unavailableReason: "当前文献尚无可插入的上下文结构。" }}
              saveFailedLabel={saveFailedLabel(channel, language)}
              {...(snapshot.fileName ? { currentFileName: snapshot.fileName } : {})}
              revalidate={revalidate}
              {...(switching.recovery ? { recoveryRailContent: <>{switching.readOnlyNotice && <p className="manuscript-editor-message">{switching.readOnlyNotice}</p>}{switching.notice}</> } : {})}
              {...(switching.readOnly ? { draftReadOnly: true, saveDisabled: true } : {})}
              onClose={() => workspace.closeEditor()}
            />
          </SegmentEditorLoader>
        )}
        independent={active && target && (
          <SegmentEditorLoader resetKey={`${snapshot.targetSessionKey}:${snapshot.presentationEpoch}`}>
            <LazyEditorWindow
              isOpen
              lifecycle={{ handle: target, presentationEpoch: snapshot.presentationEpoch, participantId: `literature-independent:${snapshot.targetSessionKey}`, readSession: () => windowSessionRuntime.getSession(target) }}
              sessionAdapter={targetAdapter}
              descriptorLookupIdentity={{ ownerType: "literature", channel }}
              entryKind="independent"
              {...(entityTitle ? { entityTitle } : {})}
              contentIdentity={`${snapshot.targetSessionKey}:${snapshot.presentationEpoch}`}
              contextInsertion={{ isAvailable: false, resolveMarkdown: async () => "" }}
              footerLeadingActions={targetFooter}
              {...(beforeTargetSave ? { beforeSave: beforeTargetSave } : {})}
              onSaved={() => workspace.targetSaved()}
              saveFailedLabel="独立文稿保存失败。"
              {...(snapshot.targetFileName ? { currentFileName: snapshot.targetFileName } : {})}
              onClose={() => workspace.closeTargetEditor()}
            />
          </SegmentEditorLoader>
        )}
      />
      {!snapshot.open && switching.notice}
      {switching.dialog}
    </>
  );
}

const CHANNEL_OWNER_LABEL = { literature_outline: "formalSwitchOwnerLiteratureOutline", dedicated_notes: "formalSwitchOwnerDedicatedNotes" } as const;

/**
 * The channel's "切换文稿": the current editor is settled first, then the picked file (an outside one
 * through a managed copy) becomes current; the session opened for it closes afterwards.
 */
function useLiteratureSwitch(workspace: LiteratureChannelWorkspace, literatureId: string, channel: LiteratureChannel, onFeedback: (feedback: WorkspaceFeedback) => void) {
  const consumerId = `literature-current-editor:${literatureId}:${channel}`;
  const driver = useMemo(() => literatureSwitchDriver(literatureId, channel, consumerId, windowPorts), [channel, consumerId, literatureId]);
  const kind = useMemo(() => ({ ...referenceOwnerSwitch(CHANNEL_OWNER_LABEL[channel]), alreadyCurrent: "formalSwitchAlreadyCurrentLiterature" as const }), [channel]);
  const descriptor = useMemo(() => findOutlineDescriptor({ ownerType: "literature", channel }), [channel]);
  const switching = useFormalSwitch({
    ownerId: literatureId, kind, descriptor, driver,
    beforeSwitch: () => {
      const { sessionKey } = workspace.getSnapshot();
      return sessionKey ? settleEditorForSwitch(`literature-current:${sessionKey}`) : Promise.resolve(true);
    },
    selectTarget: () => workspace.selectSwitchTarget(),
    releaseTarget: (target) => workspace.releaseSwitchTarget(target),
    currentFileRefId: () => {
      const current = workspace.getSnapshot().handle;
      return current ? windowSessionRuntime.getSession(current)?.logicalIdentity.fileRefId : undefined;
    },
    adopt: ({ sessionHandle, sessionKey, targetFileRefId }) => workspace.adoptSwitchedCurrent(sessionHandle, sessionKey, targetFileRefId),
    // Reported to the page under the step's name; the message stays where the editor shows it.
    report: (_step, message) => {
      onFeedback({ severity: "error", message: message.text, operation: message.operation ?? `literature.manuscript.switch.${reportedCode(message)}` });
      return false;
    },
    // The page's message line takes the success too, so an earlier refusal does not stay there;
    // the feedback area leaves it to the editor's own message.
    onSwitched: (told) => onFeedback({ severity: "success", message: told, operation: "literature.manuscript.switch" }),
  });
  return { ...switching, editorNotice: undefined };
}

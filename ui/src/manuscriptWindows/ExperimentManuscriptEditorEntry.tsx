// The experiment's current manuscript on the Experiments page: the current file's name, the
// "打开编辑器" button, and the full-window editor while it is open. The page mounts
// <ExperimentManuscriptEditorEntry experimentId=… /> and nothing else.
import { Component, lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { editorLifecycleCoordinator } from "../shell/leaveCoordinator";
import { ModalLayer, useDialogFocus } from "../shell/ModalLayer";
import { useLatestLoad } from "../shell/useLatestLoad";
import { RATING_LABELS } from "../services/experimentRatingLabels";
import { waitForNoActiveExecutions } from "../services/aiCallAttemptLifecycle";
import { experimentContextQueries } from "../services/windowExperimentServices";
import { translateEditorText } from "../manuscript/editor/editorTexts";
import { experimentContextSummary } from "../manuscript/workspace/contextSummary";
import { EXPERIMENT_INDEPENDENT } from "../manuscript/workspace/independentRoles";
import { useIndependentManuscript, type IndependentState } from "./workspace/useIndependentManuscript";
import type { ReadonlyContextItem } from "./editor/EditorSidePanels";
import type { FooterAction } from "./ManuscriptSegmentEditorWindow";
import { loadSegmentEditorWindow } from "./segmentEditorWindow";
import type { ManuscriptSessionRuntime, Revalidate } from "../manuscript/sessionRuntime";
import type { ActionResult, CurrentManuscriptService, ExperimentCurrentManuscriptRole, WindowManuscripts } from "./workspace/currentManuscriptRole";
import { experimentCurrentManuscripts, windowProjectionRuntime, windowSessionRuntime } from "./windowManuscripts";
import { quickAnalysisCoordinator } from "../services/ai/windowQuickAnalysis";
import { experimentSwitchDriver } from "./workspace/windowFormalSwitch";
import { EXPERIMENT_SWITCH } from "./workspace/useFormalSwitch";
import { switchFooterAction, useOwnerSwitch } from "./workspace/useOwnerSwitch";
import { ManuscriptEntryOverlays } from "./workspace/ManuscriptEntryOverlays";
import { QuickAnalysisButton } from "../shell/aiThread/QuickAnalysisButton";
import { EXPERIMENT_SAVE_AS_TEXTS } from "../manuscript/workspace/saveAsEntry";
import { useSessionSaveAs } from "./workspace/useSessionSaveAs";
import { SaveAsUnlistedNotice } from "./workspace/SaveAsPendingNotice";
import { windowSaveAs } from "./workspace/windowSaveAs";
import type { SaveAsPort } from "../manuscript/workspace/saveAsPort";

const WINDOW_MANUSCRIPTS: WindowManuscripts = {
  service: experimentCurrentManuscripts, sessions: windowSessionRuntime, projections: windowProjectionRuntime,
  contextSummary: async (experimentId) => experimentContextSummary(await experimentContextQueries.getExperimentDetailContext(experimentId), (rating) => RATING_LABELS[rating]?.[0]),
  switchDriver: experimentSwitchDriver as WindowManuscripts["switchDriver"],
  saveAs: windowSaveAs,
};

/** What differs between an experiment's and a run's current manuscript role. */
export interface CurrentRoleKind {
  consumerPrefix: string;
  participantPrefix: string;
  openFailed: (code: string | undefined) => string;
  reloaded: string;
  reloadFailed: string;
}

export const EXPERIMENT_ROLE: CurrentRoleKind = {
  consumerPrefix: "experiment-current-editor", participantPrefix: "experiment-current", openFailed: () => "实验文稿无法打开。",
  reloaded: "实验文稿已重新加载。", reloadFailed: "实验文稿重新加载失败。",
};

/** The state and actions of an owner's current manuscript role on a page. */
export function useExperimentCurrentManuscript(experimentId: string, manuscripts: WindowManuscripts = WINDOW_MANUSCRIPTS, kind: CurrentRoleKind = EXPERIMENT_ROLE): ExperimentCurrentManuscriptRole {
  const { service, sessions, projections } = manuscripts;
  const [currentFileName, setCurrentFileName] = useState<string>();
  const [descriptorError, setDescriptorError] = useState<string>();
  const [open, setOpen] = useState<{ handle: string; sessionKey: string; epoch: number } | undefined>();
  const [busy, setBusy] = useState(false);
  const [actionResult, setActionResult] = useState<ActionResult>();
  // Reads of the file name: the latest wins. Opens: one at a time; both are dropped with the experiment.
  const descriptorLoads = useLatestLoad();
  const opens = useLatestLoad();
  const openRef = useRef(open);
  openRef.current = open;

  const refreshDescriptor = useCallback(async () => {
    const isLatest = descriptorLoads.begin();
    const descriptor = await service.resolveCurrentDescriptor(experimentId).catch(() => undefined);
    if (!isLatest()) return true;
    if (descriptor?.status === "success") {
      setCurrentFileName(descriptor.fileName);
      setDescriptorError(undefined);
      return true;
    }
    setCurrentFileName(undefined);
    setDescriptorError("当前实验文稿信息无法读取。");
    return false;
  }, [descriptorLoads, experimentId, service]);

  // A new experiment starts from nothing; the old one's session is let go when clean.
  useEffect(() => {
    setOpen(undefined);
    setActionResult(undefined);
    setBusy(false);
    void refreshDescriptor();
    return () => {
      descriptorLoads.drop();
      opens.drop();
      const held = openRef.current;
      if (held) {
        sessions.cancel(held.handle);
        void sessions.close(held.handle);
      }
    };
  }, [descriptorLoads, experimentId, opens, refreshDescriptor, sessions]);

  const openCurrent = useCallback(async () => {
    if (busy || openRef.current) return;
    const isLatest = opens.begin();
    setBusy(true);
    setActionResult(undefined);
    const opened = await service.openCurrent(experimentId, `${kind.consumerPrefix}:${experimentId}`).catch(() => undefined);
    if (!isLatest()) {
      if (opened?.status === "success") void sessions.close(opened.handle);
      return;
    }
    setBusy(false);
    if (opened?.status !== "success") {
      setActionResult({ severity: "error", action: "open", message: kind.openFailed(opened?.error?.code) });
      return;
    }
    setCurrentFileName(opened.fileName);
    setOpen((previous) => ({ handle: opened.handle, sessionKey: opened.sessionKey, epoch: (previous?.epoch ?? 0) + 1 }));
    void refreshDescriptor();
  }, [busy, experimentId, kind, opens, refreshDescriptor, service, sessions]);

  const reloadCurrent = useCallback(() => {
    const held = openRef.current;
    if (!held) return;
    const run = async () => {
      setBusy(true);
      const result = await projections.reload({ runtimeHandle: held.handle, decision: "discard", revalidate: service.revalidator(experimentId) });
      setBusy(false);
      setActionResult(result.status === "success"
        ? { severity: "success", action: "reload", message: kind.reloaded }
        : { severity: "error", action: "reload", message: kind.reloadFailed });
    };
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `${kind.participantPrefix}:${held.sessionKey}`, trigger: "reload", continuationIntent: "RELOAD", surface: "application", continuation: () => void run(),
    });
    if (answer.status === "unavailable") void run();
  }, [experimentId, kind, projections, service]);

  const closeCurrent = useCallback(async () => {
    const held = openRef.current;
    if (!held) return true;
    const closed = await sessions.close(held.handle);
    if (closed.status !== "success" && sessions.getSession(held.handle)) return false;
    setOpen(undefined);
    return true;
  }, [sessions]);

  return {
    ...(currentFileName ? { currentFileName } : {}), ...(descriptorError ? { descriptorError } : {}), mainOpen: !!open,
    ...(open ? { handle: open.handle, sessionKey: open.sessionKey } : {}), presentationEpoch: open?.epoch ?? 0, busy,
    ...(actionResult ? { actionResult } : {}), openCurrent, reloadCurrent, closeCurrent, dismissActionResult: () => setActionResult(undefined), refreshDescriptor,
    adoptCurrent: (handle, sessionKey) => {
      setOpen((previous) => ({ handle, sessionKey, epoch: (previous?.epoch ?? 0) + 1 }));
      void refreshDescriptor();
    },
  };
}

const LazyEditorWindow = lazy(loadSegmentEditorWindow);

/** A port for pages whose manuscripts come without save-as: nothing to recover, nothing saved. */
export const UNAVAILABLE_SAVE_AS: SaveAsPort = {
  saveSession: async () => ({ status: "failed", failure: { code: "SAVE_AS_UNAVAILABLE", writeApplied: false } }),
  listUnresolved: async () => [],
  recover: async (_owner, operationId) => ({ status: "error", operationId, errorCode: "SAVE_AS_UNAVAILABLE" }),
  unmount: () => undefined,
};

class LoadBoundary extends Component<{ children: ReactNode; fallback: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

/** The reload of the interface waits for running AI calls, so no answer is cut off and no attempt is left "started". */
export function EditorLoadFailure({ tr, reload = () => window.location.reload() }: { tr: (zh: string) => string; reload?: () => void }) {
  const [waiting, setWaiting] = useState(false);
  const retry = async () => {
    setWaiting(true);
    await waitForNoActiveExecutions();
    reload();
    // A person who answers the leave question by staying can ask again.
    setWaiting(false);
  };
  return (
    <div className="manuscript-editor-backdrop" role="alert">
      <div className="manuscript-editor-loader">
        <p>{tr("分段文稿编辑器加载失败，请重试。")}</p>
        {waiting && <p role="status">{tr("正在等待进行中的 AI 调用结束，随后重新加载…")}</p>}
        <button type="button" className="primary-button" disabled={waiting} onClick={() => void retry()}>{tr("重试")}</button>
      </div>
    </div>
  );
}

/** The editor's code arrives on first use; a failed load offers to reload the interface. */
export function SegmentEditorLoader({ resetKey, children }: { resetKey: string; children: ReactNode }) {
  const { language } = useI18n();
  const tr = (zh: string) => translateEditorText(language, zh);
  return (
    <LoadBoundary key={resetKey} fallback={<EditorLoadFailure tr={tr} />}>
      <Suspense fallback={<div className="manuscript-editor-backdrop" role="status"><div className="manuscript-editor-loader">{tr("正在加载分段文稿编辑器…")}</div></div>}>
        {children}
      </Suspense>
    </LoadBoundary>
  );
}

/** The current role's editor window: descriptor, participant, footer and checks of its owner. */
export function CurrentEditorWindow({ role, manuscripts, participantPrefix, ownerType, revalidate, saveFailedLabel, footer, entityTitle, contextInsertion, notice, readOnly, readonlyContextItems }: {
  role: ExperimentCurrentManuscriptRole;
  manuscripts: WindowManuscripts;
  participantPrefix: string;
  ownerType: "experiment" | "experimentRun";
  revalidate: ReturnType<CurrentManuscriptService["revalidator"]>;
  saveFailedLabel: string;
  footer: FooterAction[];
  entityTitle?: string;
  contextInsertion?: { isAvailable: boolean; resolveMarkdown: () => Promise<string> };
  /** Shown above the text, e.g. why the manuscript became read-only. */
  notice?: ReactNode;
  /** The draft cannot be edited or saved, e.g. while a switch of this manuscript is being recovered. */
  readOnly?: boolean;
  /** The owner's summary fields, shown beside the text. */
  readonlyContextItems?: readonly ReadonlyContextItem[];
}) {
  const handle = role.handle!;
  return (
    <SegmentEditorLoader key="current" resetKey={`${role.sessionKey}:${role.presentationEpoch}`}>
      <LazyEditorWindow
        isOpen
        lifecycle={{ handle, presentationEpoch: role.presentationEpoch, participantId: role.sessionKey ? `${participantPrefix}:${role.sessionKey}` : "closed", readSession: () => manuscripts.sessions.getSession(handle) }}
        sessionAdapter={manuscripts.projections}
        descriptorLookupIdentity={{ ownerType, channel: "primary" }}
        entryKind="current"
        {...(entityTitle ? { entityTitle } : {})}
        contentIdentity={`${role.sessionKey}:${role.presentationEpoch}`}
        footerLeadingActions={footer}
        {...(contextInsertion ? { contextInsertion } : {})}
        {...(readonlyContextItems ? { readonlyContextItems } : {})}
        saveFailedLabel={saveFailedLabel}
        {...(role.currentFileName ? { currentFileName: role.currentFileName } : {})}
        revalidate={revalidate}
        {...(notice ? { recoveryRailContent: notice } : {})}
        {...(readOnly ? { draftReadOnly: true, saveDisabled: true } : {})}
        onClose={() => role.closeCurrent()}
      />
    </SegmentEditorLoader>
  );
}

/** The choice before the first save of an external file: the existing file is written in place. */
function ExternalSaveDialog({ tr, onAnswer }: { tr: (zh: string) => string; onAnswer: (confirmed: boolean) => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useDialogFocus(cancel);
  return (
    <ModalLayer>
      <div className="markdown-editor-confirm-backdrop">
        <div className="markdown-editor-confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby="external-save-title" aria-describedby="external-save-message" data-testid="external-save">
          <h2 id="external-save-title">{tr("确认保存外部文稿")}</h2>
          <p id="external-save-message">{tr("该操作将直接更新原位置的外部 Markdown 文件，不创建副本，也不会改变当前稿或默认稿。是否继续？")}</p>
          <div className="button-row">
            <button ref={cancel} type="button" className="secondary-button" data-testid="external-save-cancel" onClick={() => onAnswer(false)}>{tr("取消")}</button>
            <button type="button" className="primary-button" data-testid="external-save-confirm" onClick={() => onAnswer(true)}>{tr("确认保存")}</button>
          </div>
        </div>
      </div>
    </ModalLayer>
  );
}

/**
 * The question before the first save of an external independent file in a session generation:
 * `beforeSave` for the independent editor and the dialog to render while it asks.
 */
export function useExternalSaveQuestion(independent: IndependentState | undefined, sessions: ManuscriptSessionRuntime, tr: (zh: string) => string) {
  const [answer, setAnswer] = useState<(confirmed: boolean) => void>();
  const beforeSave = useCallback(async (): Promise<boolean> => {
    const held = independent;
    if (!held || !sessions.requiresExternalWriteConfirmation(held.handle)) return true;
    const confirmed = await new Promise<boolean>((resolve) => setAnswer(() => resolve));
    setAnswer(undefined);
    const session = sessions.getSession(held.handle);
    return confirmed && !!session && sessions.confirmExternalWrite(held.handle, session.sessionGeneration);
  }, [independent, sessions]);
  return { beforeSave, dialog: answer ? <ExternalSaveDialog tr={tr} onAnswer={answer} /> : null };
}

/** The independent role's editor window: its own participant, reload in the footer, no template or context insertion. */
export function IndependentEditorWindow({ independent, manuscripts, participantPrefix, ownerType, saveFailedLabel, busy, onReload, onClose, beforeSave, revalidate, notice, saveAs }: {
  independent: IndependentState;
  manuscripts: WindowManuscripts;
  participantPrefix: string;
  ownerType: "experiment" | "experimentRun";
  saveFailedLabel: string;
  busy: boolean;
  onReload: () => void;
  onClose: () => Promise<boolean>;
  beforeSave: () => Promise<boolean>;
  revalidate?: Revalidate;
  notice?: ReactNode;
  saveAs?: FooterAction;
}) {
  return (
    <SegmentEditorLoader key="independent" resetKey={`${independent.sessionKey}:${independent.epoch}`}>
      <LazyEditorWindow
        isOpen
        lifecycle={{ handle: independent.handle, presentationEpoch: independent.epoch, participantId: `${participantPrefix}:${independent.sessionKey}`, readSession: () => manuscripts.sessions.getSession(independent.handle) }}
        sessionAdapter={manuscripts.projections}
        descriptorLookupIdentity={{ ownerType, channel: "primary" }}
        entryKind="independent"
        entityTitle={independent.fileName}
        contentIdentity={`${independent.sessionKey}:${independent.epoch}`}
        footerLeadingActions={[{ key: "reload", label: "重新加载", disabled: busy, onClick: onReload }, ...(saveAs ? [saveAs] : [])]}
        saveFailedLabel={saveFailedLabel}
        beforeSave={beforeSave}
        {...(revalidate ? { revalidate } : {})}
        {...(notice ? { recoveryRailContent: notice } : {})}
        onClose={onClose}
      />
    </SegmentEditorLoader>
  );
}

/** What the Experiments page mounts for the selected experiment. */
/** Where a page puts an owner's manuscript entry: the current file's row and its actions apart. */
export type ManuscriptEntryLayout = (parts: { file: ReactNode; actions: ReactNode }) => ReactNode;

export function ExperimentManuscriptEditorEntry({ experimentId, experimentTitle, projectId, blocked = false, manuscripts = WINDOW_MANUSCRIPTS, readonlyContextItems, layout }: {
  experimentId: string;
  /** Places the file row and the actions; together in one row by default. */
  layout?: ManuscriptEntryLayout;
  experimentTitle?: string;
  /** The experiment's summary fields, shown beside its current manuscript. */
  readonlyContextItems?: readonly ReadonlyContextItem[];
  /** The experiment's project: quick analysis runs within it. */
  projectId?: string;
  /** The experiment's workspace is incomplete or being prepared: its editor cannot be opened yet. */
  blocked?: boolean;
  manuscripts?: WindowManuscripts;
}) {
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const role = useExperimentCurrentManuscript(experimentId, manuscripts);
  const revalidate = useMemo(() => manuscripts.service.revalidator(experimentId), [experimentId, manuscripts]);
  const roleRef = useRef(role);
  roleRef.current = role;
  const other = useIndependentManuscript({
    ownerId: experimentId, kind: EXPERIMENT_INDEPENDENT, sessions: manuscripts.sessions, projections: manuscripts.projections, tr,
    current: () => (roleRef.current.handle ? { handle: roleRef.current.handle } : undefined),
  });
  const externalSave = useExternalSaveQuestion(other.independent, manuscripts.sessions, tr);
  const switching = useOwnerSwitch({
    ownerId: experimentId, ownerType: "experiment", kind: EXPERIMENT_SWITCH, consumerPrefix: EXPERIMENT_ROLE.consumerPrefix, participantPrefix: EXPERIMENT_ROLE.participantPrefix,
    manuscripts, role, other, independentKind: EXPERIMENT_INDEPENDENT, tr,
  });
  const copies = useSessionSaveAs({
    owner: { ownerType: "experiment", ownerId: experimentId, channel: "primary" }, texts: EXPERIMENT_SAVE_AS_TEXTS, port: manuscripts.saveAs ?? UNAVAILABLE_SAVE_AS,
    sessions: manuscripts.sessions, fallbackFileName: "experiment.md", ownerWritable: () => !blocked, present: other.presentCopy, holdWhenUnlisted: true,
  });
  // From the click on "切换文稿" until the switch ended, both editors' other actions wait.
  const switchHeld = switching.busy;
  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: role.busy || other.busy || switchHeld, onClick: () => void other.openDocument() },
    ...switchFooterAction(switching, role.busy || other.busy || copies.heldUnlisted),
    { key: "reload", label: "重新加载", disabled: role.busy || switchHeld, onClick: role.reloadCurrent },
    ...(manuscripts.saveAs ? [copies.footerAction("current", role.handle, role.busy || other.busy || switchHeld)] : []),
  ];
  const handle = role.handle;
  const independent = other.independent;
  // While the failed listing holds save-as and switch, the open editor says why beside its text.
  const unlistedNotice = copies.heldUnlisted && <SaveAsUnlistedNotice message={EXPERIMENT_SAVE_AS_TEXTS.listFailed} retry={copies.retryPending} />;

  // Keyed, so bringing the other window to the front reorders the two instead of remounting one.
  const currentWindow = role.mainOpen && handle && (
    <CurrentEditorWindow
      key="current" role={role} manuscripts={manuscripts} participantPrefix={EXPERIMENT_ROLE.participantPrefix} ownerType="experiment" revalidate={revalidate}
      saveFailedLabel="实验文稿保存失败。" footer={footer} {...(experimentTitle ? { entityTitle: experimentTitle } : {})}
      readOnly={switching.readOnly} notice={unlistedNotice ? <>{switching.editorNotice}{unlistedNotice}</> : switching.editorNotice} {...(readonlyContextItems ? { readonlyContextItems } : {})}
      contextInsertion={manuscripts.contextSummary
        ? { isAvailable: !role.busy && !switchHeld, resolveMarkdown: () => manuscripts.contextSummary!(experimentId) }
        : { isAvailable: false, resolveMarkdown: async () => "" }}
    />
  );
  const independentWindow = independent && (
    <IndependentEditorWindow key="independent"
      independent={independent} manuscripts={manuscripts} participantPrefix={EXPERIMENT_INDEPENDENT.participantPrefix} ownerType="experiment"
      saveFailedLabel="实验文稿保存失败。" busy={other.busy || switchHeld} onReload={other.reloadIndependent} onClose={() => other.closeIndependent()} beforeSave={externalSave.beforeSave}
      {...(manuscripts.saveAs ? { saveAs: copies.footerAction("independent", independent.handle, other.busy || switchHeld) } : {})}
    />
  );

  const file = (
    <>
      <span className="experiment-manuscript-entry__file" data-testid="experiment-manuscript-file">
        {/* The page's "当前文稿" and "未建立" read the same in both languages. */}
        当前文稿：{role.currentFileName ?? (role.descriptorError ? tr(role.descriptorError) : "未建立")}
      </span>
      {role.descriptorError && <p className="experiment-manuscript-entry__error" role="alert">{tr(role.descriptorError)}</p>}
    </>
  );
  const actions = (
    <>
      <QuickAnalysisButton coordinator={quickAnalysisCoordinator} owner={{ ownerType: "experiment", ownerId: experimentId, channel: "primary", ...(projectId ? { projectId } : {}) }} disabled={blocked || !role.currentFileName} />
      <button type="button" className="secondary-button" data-testid="experiment-manuscript-open" disabled={blocked || role.busy || role.mainOpen || !!role.descriptorError} onClick={() => void role.openCurrent()}>
        {tr("打开编辑器")}
      </button>
      <ManuscriptEntryOverlays
        idPrefix="experiment-manuscript" role={role} other={other} copies={copies} currentWindow={currentWindow} independentWindow={independentWindow}
        externalSaveDialog={externalSave.dialog} switching={switching} tr={tr}
      />
    </>
  );
  return layout ? layout({ file, actions }) : <div className="experiment-manuscript-entry">{file}{actions}</div>;
}

// The run's manuscripts on the run detail: the current file's name, "打开编辑器", the full-window
// editor of the current manuscript and, from its "打开文稿", an independent editor of any other
// Markdown file of the run. A run without a prepared manuscript is prepared first.
import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import { collectionRepository } from "../../data/collections/repository";
import { useI18n } from "../../i18n/I18nProvider";
import { fileRefRepository, manuscriptBindingClient } from "../../services/fileRefRepository";
import { planningService } from "../../services/planningFacade";
import { experimentRunService } from "../../services/windowExperimentServices";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import {
  CurrentEditorWindow, IndependentEditorWindow, UNAVAILABLE_SAVE_AS, useExperimentCurrentManuscript, useExternalSaveQuestion, type CurrentRoleKind, type ManuscriptEntryLayout,
} from "../ExperimentManuscriptEditorEntry";
import type { WindowManuscripts } from "./currentManuscriptRole";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import type { ReadonlyContextItem } from "../editor/EditorSidePanels";
import type { ManuscriptSessionRuntime } from "../../manuscript/sessionRuntime";
import { configuredManagedRoot, windowProjectionRuntime, windowSessionRuntime } from "../windowManuscripts";
import { CROSS_OWNER_MANAGED_CODE, RUN_CROSS_OWNER_MANAGED, RUN_INDEPENDENT, runReadOnlyNotice } from "../../manuscript/workspace/independentRoles";
import { resolveRunCurrent, RUN_CURRENT_RAW_CODES, RunCurrentManuscriptService, type RunCurrentPorts } from "../../manuscript/workspace/runCurrentManuscript";
import { RUN_SWITCH } from "./useFormalSwitch";
import { switchFooterAction, switchHoldsEditor, useOwnerSwitch } from "./useOwnerSwitch";
import { ManuscriptEntryOverlays } from "./ManuscriptEntryOverlays";
import { runSwitchDriver } from "./windowFormalSwitch";
import { useIndependentManuscript, type IndependentOwnerChecks } from "./useIndependentManuscript";
import { RUN_SAVE_AS_TEXTS } from "../../manuscript/workspace/saveAsEntry";
import { useSessionSaveAs } from "./useSessionSaveAs";
import { SaveAsPendingNotice } from "./SaveAsPendingNotice";
import { windowSaveAs } from "./windowSaveAs";
import { QuickAnalysisButton } from "../../shell/aiThread/QuickAnalysisButton";
import { quickAnalysisCoordinator } from "../../services/ai/windowQuickAnalysis";
import type { Row } from "../../data/row";

export const RUN_ROLE: CurrentRoleKind = {
  consumerPrefix: "experiment-run-current-editor", participantPrefix: "experiment-run-current",
  openFailed: (code) => (code === RUN_CURRENT_RAW_CODES.provisioningIncomplete ? "Run 文稿身份准备失败，未打开编辑器。"
    : code === CROSS_OWNER_MANAGED_CODE ? RUN_CROSS_OWNER_MANAGED : "Run 文稿打开失败。"),
  reloaded: "Run 文稿已重新加载。", reloadFailed: "Run 文稿重新加载失败。",
};

const runPorts: RunCurrentPorts = {
  getRun: (id) => collectionRepository("experimentRuns").getById(id),
  getDeletedRun: (id) => collectionRepository("experimentRuns").getDeletedById(id),
  getExperiment: (id) => collectionRepository("experiments").getById(id),
  getProject: async (id) => (await planningService.getProjectById(id)) as Row | undefined,
  readPrimaryBinding: async (id) => ((await manuscriptBindingClient.readIdentityRecords("experimentRun", id, "primary")) as { binding?: Row | null } | null)?.binding ?? null,
  getFileRef: (id) => fileRefRepository.getById(id),
  getDeletedFileRef: (id) => fileRefRepository.getDeletedById(id),
  configuredRoot: configuredManagedRoot,
  ensureRun: async (id) => experimentRunService.prepareExperimentRunManuscriptOpen(id),
};
const runCurrentManuscripts = new RunCurrentManuscriptService(windowSessionRuntime, runPorts);

export type RunWindowManuscripts = WindowManuscripts & { independentChecks?: IndependentOwnerChecks };

const RUN_MANUSCRIPTS: RunWindowManuscripts = {
  service: runCurrentManuscripts, sessions: windowSessionRuntime, projections: windowProjectionRuntime, saveAs: windowSaveAs,
  independentChecks: {
    lifecycleRevision: (runId) => runCurrentManuscripts.lifecycleRevision(runId),
    revalidator: (runId, fileRefId) => runCurrentManuscripts.independentRevalidator(runId, fileRefId),
  },
  switchDriver: ((runId: string, consumerId: string) => runSwitchDriver(runId, consumerId, (id) => resolveRunCurrent(runPorts, id))) as WindowManuscripts["switchDriver"],
};

/** Re-renders on every change of a session, so a turn to read-only shows at once. */
function useSessionChanges(sessions: ManuscriptSessionRuntime): void {
  const [, bump] = useReducer((count: number) => count + 1, 0);
  useEffect(() => sessions.subscribe(bump), [sessions]);
}

function Notice({ text }: { text: string | undefined }) {
  return text ? <p className="manuscript-editor-message manuscript-editor-message--warning" role="status" data-testid="run-manuscript-read-only">{text}</p> : null;
}

/** The run's switch preflight is tried this often while its manuscripts keep changing. */
const RUN_PREFLIGHT_TRIES = 3;

export function RunManuscriptEditorEntry({ runId, runTitle, projectId, manuscripts = RUN_MANUSCRIPTS, onSwitched, readonlyContextItems, layout }: {
  runId: string; runTitle?: string; projectId?: string; manuscripts?: RunWindowManuscripts;
  /** Places the file row and the actions; together in one row by default. */
  layout?: ManuscriptEntryLayout;
  /** The run's summary fields, shown beside its current manuscript. */
  readonlyContextItems?: readonly ReadonlyContextItem[];
  /** The page reads the run again after a switch its editor shows. */
  onSwitched?: () => void;
}) {
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const role = useExperimentCurrentManuscript(runId, manuscripts, RUN_ROLE);
  const revalidate = useMemo(() => manuscripts.service.revalidator(runId), [runId, manuscripts]);
  const roleRef = useRef(role);
  roleRef.current = role;
  const other = useIndependentManuscript({
    ownerId: runId, kind: RUN_INDEPENDENT, ...(manuscripts.independentChecks ? { checks: manuscripts.independentChecks } : {}),
    sessions: manuscripts.sessions, projections: manuscripts.projections, tr,
    current: () => (roleRef.current.handle ? { handle: roleRef.current.handle } : undefined),
  });
  const externalSave = useExternalSaveQuestion(other.independent, manuscripts.sessions, tr);
  useSessionChanges(manuscripts.sessions);
  const switching = useOwnerSwitch({
    ownerId: runId, ownerType: "experimentRun", kind: RUN_SWITCH, consumerPrefix: RUN_ROLE.consumerPrefix, participantPrefix: RUN_ROLE.participantPrefix,
    manuscripts, role, other, independentKind: RUN_INDEPENDENT, tr, preflightTries: RUN_PREFLIGHT_TRIES, ...(onSwitched ? { onSwitched } : {}),
  });
  const held = switchHoldsEditor(switching);
  const independent = other.independent;
  const currentNotice = runReadOnlyNotice(role.handle ? manuscripts.sessions.getSession(role.handle) : undefined, "current");
  const independentNotice = runReadOnlyNotice(independent ? manuscripts.sessions.getSession(independent.handle) : undefined, "independent");
  // A run turned read-only (deleted, or its experiment) saves no copy.
  const copies = useSessionSaveAs({
    owner: { ownerType: "experimentRun", ownerId: runId, channel: "primary" }, texts: RUN_SAVE_AS_TEXTS, port: manuscripts.saveAs ?? UNAVAILABLE_SAVE_AS,
    sessions: manuscripts.sessions, fallbackFileName: "run.md", ownerWritable: () => !currentNotice, present: other.presentCopy,
  });
  // While a save-as of the run is still pending its editors are read-only: save, switch and save as wait.
  const saveAsPending = copies.holdsEditor;
  const pendingNotice = saveAsPending && <SaveAsPendingNotice pending={copies.pending} retryPending={copies.retryPending} cancelPending={copies.cancelPending} />;
  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: role.busy || other.busy || switching.busy, onClick: () => void other.openDocument() },
    ...switchFooterAction(switching, role.busy || other.busy || saveAsPending),
    { key: "reload", label: "重新加载", disabled: role.busy || held, onClick: role.reloadCurrent },
    ...(manuscripts.saveAs ? [copies.footerAction("current", role.handle, role.busy || other.busy || !!currentNotice || held || saveAsPending)] : []),
  ];

  // Keyed, so bringing one editor to the front moves it instead of mounting both again.
  const currentWindow = role.mainOpen && role.handle && (
    <CurrentEditorWindow key="current"
      role={role} manuscripts={manuscripts} participantPrefix={RUN_ROLE.participantPrefix} ownerType="experimentRun" revalidate={revalidate}
      saveFailedLabel="Run 文稿保存失败。" {...(runTitle ? { entityTitle: runTitle } : {})} footer={footer}
      {...(currentNotice || switching.editorNotice || pendingNotice ? { notice: <>{currentNotice && <Notice text={tr(currentNotice)} />}{switching.editorNotice}{pendingNotice}</> } : {})}
      readOnly={switching.readOnly || saveAsPending} {...(readonlyContextItems ? { readonlyContextItems } : {})}
    />
  );
  const independentWindow = independent && (
    <IndependentEditorWindow key="independent"
      independent={independent} manuscripts={manuscripts} participantPrefix={RUN_INDEPENDENT.participantPrefix} ownerType="experimentRun"
      saveFailedLabel="Run 文稿保存失败。" busy={other.busy || switching.busy} onReload={other.reloadIndependent} onClose={() => other.closeIndependent()} beforeSave={externalSave.beforeSave}
      {...(other.revalidate ? { revalidate: other.revalidate } : {})}
      {...(independentNotice || pendingNotice ? { notice: <>{independentNotice && <Notice text={tr(independentNotice)} />}{pendingNotice}</> } : {})}
      {...(manuscripts.saveAs ? { saveAs: copies.footerAction("independent", independent.handle, other.busy || switching.busy || !!independentNotice || saveAsPending) } : {})}
    />
  );
  const file = <span className="experiment-manuscript-entry__file" data-testid="run-manuscript-file">{tr("当前文稿")}：{role.currentFileName ?? tr("未选择")}</span>;
  const actions = (
    <>
      {/* A missing manuscript is prepared on open, so only a busy role keeps the button off. */}
      <QuickAnalysisButton coordinator={quickAnalysisCoordinator} owner={{ ownerType: "experimentRun", ownerId: runId, channel: "primary", ...(projectId ? { projectId } : {}) }} disabled={role.busy || !role.currentFileName || !!currentNotice} />
      <button type="button" className="secondary-button" data-testid="run-manuscript-open" disabled={role.busy || role.mainOpen} onClick={() => void role.openCurrent()}>
        {tr("打开编辑器")}
      </button>
      <ManuscriptEntryOverlays
        idPrefix="run-manuscript" role={role} other={other} copies={copies} currentWindow={currentWindow} independentWindow={independentWindow}
        externalSaveDialog={externalSave.dialog} switching={switching} tr={tr}
      />
    </>
  );
  return layout ? layout({ file, actions }) : <div className="experiment-manuscript-entry" data-testid="run-manuscript-entry">{file}{actions}</div>;
}

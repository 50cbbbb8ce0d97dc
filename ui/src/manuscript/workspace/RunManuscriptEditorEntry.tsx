// The run's current manuscript on the run detail: the current file's name, "打开编辑器" and the
// full-window editor while it is open. A run without a prepared manuscript is prepared first.
import { useCallback, useMemo } from "react";
import { collectionRepository } from "../../data/collections/repository";
import { useI18n } from "../../i18n/I18nProvider";
import { fileRefRepository, manuscriptBindingClient } from "../../services/fileRefRepository";
import { planningService } from "../../services/planningFacade";
import { experimentRunService } from "../../services/windowExperimentServices";
import { translateEditorText } from "../editor/editorTexts";
import { CurrentEditorWindow, useExperimentCurrentManuscript, type CurrentRoleKind, type WindowManuscripts } from "../ExperimentManuscriptEditorEntry";
import { configuredManagedRoot, windowProjectionRuntime, windowSessionRuntime } from "../windowManuscripts";
import { RUN_CURRENT_RAW_CODES, RunCurrentManuscriptService } from "./runCurrentManuscript";

type Row = Record<string, unknown>;

export const RUN_ROLE: CurrentRoleKind = {
  consumerPrefix: "experiment-run-current-editor", participantPrefix: "experiment-run-current",
  openFailed: (code) => (code === RUN_CURRENT_RAW_CODES.provisioningIncomplete ? "Run 文稿身份准备失败，未打开编辑器。" : "Run 文稿打开失败。"),
  reloaded: "Run 文稿已重新加载。", reloadFailed: "Run 文稿重新加载失败。",
};

const runCurrentManuscripts = new RunCurrentManuscriptService(windowSessionRuntime, {
  getRun: (id) => collectionRepository("experimentRuns").getById(id),
  getDeletedRun: (id) => collectionRepository("experimentRuns").getDeletedById(id),
  getExperiment: (id) => collectionRepository("experiments").getById(id),
  getProject: async (id) => (await planningService.getProjectById(id)) as Row | undefined,
  readPrimaryBinding: async (id) => ((await manuscriptBindingClient.readIdentityRecords("experimentRun", id, "primary")) as { binding?: Row | null } | null)?.binding ?? null,
  getFileRef: (id) => fileRefRepository.getById(id),
  getDeletedFileRef: (id) => fileRefRepository.getDeletedById(id),
  configuredRoot: configuredManagedRoot,
  ensureRun: async (id) => experimentRunService.prepareExperimentRunManuscriptOpen(id),
});

const RUN_MANUSCRIPTS: WindowManuscripts = { service: runCurrentManuscripts, sessions: windowSessionRuntime, projections: windowProjectionRuntime };

export function RunManuscriptEditorEntry({ runId, runTitle, manuscripts = RUN_MANUSCRIPTS }: { runId: string; runTitle?: string; manuscripts?: WindowManuscripts }) {
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const role = useExperimentCurrentManuscript(runId, manuscripts, RUN_ROLE);
  const revalidate = useMemo(() => manuscripts.service.revalidator(runId), [runId, manuscripts]);
  return (
    <div className="experiment-manuscript-entry" data-testid="run-manuscript-entry">
      <span className="experiment-manuscript-entry__file" data-testid="run-manuscript-file">{tr("当前文稿")}：{role.currentFileName ?? tr("未选择")}</span>
      {/* A missing manuscript is prepared on open, so only a busy role keeps the button off. */}
      <button type="button" className="secondary-button" data-testid="run-manuscript-open" disabled={role.busy || role.mainOpen} onClick={() => void role.openCurrent()}>
        {tr("打开编辑器")}
      </button>
      {role.actionResult && (
        <p data-testid="run-manuscript-result" className={`experiment-manuscript-entry__result experiment-manuscript-entry__result--${role.actionResult.severity}`} role={role.actionResult.severity === "error" ? "alert" : "status"}>
          {tr(role.actionResult.message)}
          <button type="button" aria-label={tr("关闭")} onClick={role.dismissActionResult}>×</button>
        </p>
      )}
      {role.mainOpen && role.handle && (
        <CurrentEditorWindow
          role={role} manuscripts={manuscripts} participantPrefix={RUN_ROLE.participantPrefix} ownerType="experimentRun" revalidate={revalidate}
          saveFailedLabel="Run 文稿保存失败。" {...(runTitle ? { entityTitle: runTitle } : {})}
          footer={[{ key: "reload", label: "重新加载", disabled: role.busy, onClick: role.reloadCurrent }]}
        />
      )}
    </div>
  );
}

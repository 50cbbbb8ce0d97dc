// The task editor's state and writes: a new or opened task, its save (with the research-trace
// choice) and its confirmed delete.
import { useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { changingOwn, closingOwn, type Turn } from "../../shell/currentRecord";
import type { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { planningService } from "../../services/planningFacade";
import type { PlanningWriteResult } from "../../services/planningService";
import type { TaskDisplay } from "../../services/planningSummaries";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { cancelledFeedback, planningSaveFailureText, reportFailure, reportWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { effectiveTraceDisplay } from "../projects/researchTraceModel";
import { taskEditOf, taskFormOf, taskRecordOf } from "./taskForm";
import { taskSaveOperation } from "./tasksModel";
import { PAGE, STATUS_LABEL, type TaskForm } from "./taskLabels";
import type { TasksData } from "./useTasksData";

export type TaskEditor = ReturnType<typeof useTaskEditor>;

export function useTaskEditor(data: TasksData, requestConfirmation: ReturnType<typeof useOperationConfirmation>["requestConfirmation"]) {
  const { t } = useI18n();
  const { model, projectId, effectiveRoute, projectRoutes, load, ownWrite, focusTask, setFocusId, dialogs } = data;
  // `opened`: the form as the task opened; `traceTouched`: the box was clicked; `traceUnread`: the stored choice could not be read;
  // `error`: why the last save failed; `turn`: the opening's own.
  const [editor, setEditor] = useState<{ id?: string; storedStatus?: string; form: TaskForm; opened?: TaskForm; traceTouched?: boolean; traceUnread?: boolean; error?: string; turn: Turn }>();
  const [saving, setSaving] = useState(false);

  const newTask = () => {
    const form: TaskForm = {
      title: "", description: "", projectId: projectId ?? model?.projects[0]?.id ?? "", routeNodeId: effectiveRoute === "all" ? "" : effectiveRoute, timeLabel: "",
      startDate: "", endDate: "", status: "todo", priority: "medium", acceptanceCriteria: "", resultNote: "", researchTraceDisplayChecked: false, taskType: "analysis",
    };
    setEditor({ form, turn: dialogs.begin() });
  };

  const openTask = async (task: TaskDisplay) => {
    const form = taskFormOf(task);
    const turn = dialogs.begin();
    setEditor({ id: task.id, storedStatus: task.planningStatus, form, opened: form, turn });
    try {
      const preference = await getTracePreference(task.projectId, "task", task.id);
      // A box the person already clicked keeps their choice.
      setEditor((e) => (e?.turn === turn && !e.traceTouched ? { ...e, form: { ...e.form, researchTraceDisplayChecked: effectiveTraceDisplay(preference?.visibility, false) } } : e));
    } catch (failure) {
      setEditor(changingOwn(turn, (e) => ({ ...e, traceUnread: true })));
      reportFailure(failure, "researchTrace.preference.load", PAGE, task.projectId);
    }
  };

  const setForm = (patch: Partial<TaskForm>) =>
    setEditor((e) => e && { ...e, form: { ...e.form, ...patch }, traceTouched: e.traceTouched || "researchTraceDisplayChecked" in patch });

  const save = async () => {
    if (!editor || saving || !editor.form.title.trim()) return;
    const f = editor.form;
    const patch = editor.id && editor.opened ? taskEditOf(f, editor.opened) : taskRecordOf(f);
    const operation = taskSaveOperation(editor.id ? editor.storedStatus : undefined, f.status);
    const own = editor.turn;
    setSaving(true);
    setEditor((e) => e && { ...e, error: undefined });
    try {
      if (editor.id && !model?.tasks.some((x) => x.id === editor.id)) throw new Error(`Task was not found: ${editor.id}.`);
      const id = editor.id as string;
      const result: PlanningWriteResult = await ownWrite(operation, () => {
        if (operation === "planning.completeTask") return planningService.completeTask(id, { patch });
        if (operation === "planning.reopenTask") return planningService.reopenTask(id, { status: f.status, patch });
        if (operation === "planning.postponeTask") return planningService.postponeTask(id, { patch });
        if (operation === "planning.updateTask") return planningService.updateTask(id, patch);
        return planningService.createTask(patch);
      });
      if (!result.data) throw new Error(`Task write did not return a saved task: ${operation}.`);
      reportWrite(result.feedback, PAGE, f.projectId);
      const saved = result.data;
      if (!editor.traceUnread || editor.traceTouched) {
        try {
          await saveTraceCheckbox(f.projectId, "task", saved.id, false, f.researchTraceDisplayChecked);
        } catch (failure) {
          reportFailure(failure, "researchTrace.preference.save", PAGE, f.projectId);
        }
      }
      setEditor(closingOwn(own));
      const next = await load();
      const display = next?.tasks.find((x) => x.id === saved.id);
      // Shown and marked only while the person opened nothing and changed no filter since.
      if (display && own()) focusTask(display, true);
    } catch (failure) {
      // The dialog stays open; nothing typed is lost, and it says why. Closed meanwhile, the
      // failure is said by the feedback alone.
      reportFailure(failure, operation, PAGE, f.projectId);
      setEditor(changingOwn(own, (open) => ({ ...open, error: planningSaveFailureText(failure, t) })));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!editor?.id) return;
    const f = editor.form;
    const projectName = model?.projects.find((p) => p.id === f.projectId)?.title ?? "";
    const routeTitle = projectRoutes.find((r) => r.id === f.routeNodeId)?.title;
    const statusText = t(STATUS_LABEL[editor.storedStatus ?? "todo"] ?? "planned");
    const impacts = [
      { title: `${t("taskDeleteImpactProject")}: ${projectName}`, severity: "info" },
      ...(routeTitle ? [{ title: `${t("taskDeleteImpactRoute")}: ${routeTitle}`, severity: "info" }] : []),
      { title: `${t("taskDeleteImpactStatus")}: ${statusText}`, severity: "warning" },
    ];
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: f.title }, summary: t("confirmDeleteTask"), affectedEntityCount: impacts.length,
      affectedItems: impacts.map((impact, index) => ({ entityType: "impact", entityId: String(index), ...impact })),
      warnings: [t("taskDeleteNotRestorable"), t("taskDeleteRelatedRecordsWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteTask", t("taskDeleteCancelled")), PAGE, f.projectId);
      return;
    }
    const { id, turn } = editor;
    setEditor(changingOwn(turn, (open) => ({ ...open, error: undefined })));
    try {
      const result = await ownWrite("planning.deleteTask", () => planningService.deleteTask(id));
      let feedback = withOutcomeTexts(result.feedback, { success: t("taskDeleted"), skipped: t("taskDeleteSkipped") });
      if (result.data) {
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "task", entityId: id, title: f.title, summary: t("deleteTask"), description: f.description, riskLevel: "high",
          impactSummary: impacts.map((i) => i.title), notRestorableText: t("taskDeleteNotRestorable"), auditWarningText: t("taskDeleteAuditTrailWarning"),
        });
        setEditor(closingOwn(turn));
        setFocusId((focused) => (focused === id ? undefined : focused));
      }
      reportWrite(feedback, PAGE, f.projectId);
      await load();
    } catch (failure) {
      // Refused: the editor it was asked from stays open and says why.
      reportFailure(failure, "planning.deleteTask", PAGE, f.projectId);
      setEditor(changingOwn(turn, (open) => ({ ...open, error: planningSaveFailureText(failure, t) })));
    }
  };

  return { editor, setEditor, saving, newTask, openTask, setForm, save, remove };
}

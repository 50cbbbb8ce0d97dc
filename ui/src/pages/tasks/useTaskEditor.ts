// The task editor's state and writes: a new or opened task, its save (with the research-trace
// choice) and its confirmed delete.
import { useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { changingOwn, closingOwn, type Turn } from "../../shell/currentRecord";
import type { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { planningService } from "../../services/planningFacade";
import type { PlanningWriteResult } from "../../services/planningService";
import type { TaskDisplay } from "../../services/planningSummaries";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { closingOwnUnlessDraft, namedUnlessOpen, reportTraceChoiceRefused } from "../planning-kit/dialogAnswers";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { cancelledFeedback, reportFailure, reportRefusal, reportWrite, withOutcomeTexts } from "../planning-kit/writeReport";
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
  // `error`: why the last save failed; `turn`: the opening's own; `draft`: its checkpoint form holds typed text;
  // `kept`: its save went through while that form held text, so it stayed open; `deleting`: its confirmed delete is running.
  const [editor, setEditor] = useState<{
    id?: string; storedStatus?: string; form: TaskForm; opened?: TaskForm; traceTouched?: boolean; traceUnread?: boolean; error?: string; turn: Turn; draft?: boolean; kept?: boolean; deleting?: boolean;
  }>();
  const [saving, setSaving] = useState(false);
  // The dialog as drawn, for an answer that asks whether the dialog it came from is still open.
  const shown = useRef(editor);
  shown.current = editor;
  const stillOpen = (own: Turn) => shown.current?.turn === own;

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
    const title = editor.opened?.title || f.title;
    // The task is gone when the page no longer lists it or its update finds nothing to change.
    let gone = false;
    setSaving(true);
    setEditor((e) => e && { ...e, error: undefined, kept: undefined });
    try {
      gone = !!editor.id && !model?.tasks.some((x) => x.id === editor.id);
      if (gone) throw new Error(`Task was not found: ${editor.id}.`);
      const id = editor.id as string;
      const result: PlanningWriteResult = await ownWrite(operation, () => {
        if (operation === "planning.completeTask") return planningService.completeTask(id, { patch });
        if (operation === "planning.reopenTask") return planningService.reopenTask(id, { status: f.status, patch });
        if (operation === "planning.postponeTask") return planningService.postponeTask(id, { patch });
        if (operation === "planning.updateTask") return planningService.updateTask(id, patch);
        return planningService.createTask(patch);
      });
      gone = !result.data && !!editor.id;
      if (!result.data) throw new Error(`Task write did not return a saved task: ${operation}.`);
      reportWrite(result.feedback, PAGE, f.projectId);
      const saved = result.data;
      if (!editor.traceUnread || editor.traceTouched) {
        try {
          await saveTraceCheckbox(f.projectId, "task", saved.id, false, f.researchTraceDisplayChecked);
        } catch (failure) {
          reportTraceChoiceRefused(failure, PAGE, f.projectId, t, namedUnlessOpen(t, false, f.title));
        }
      }
      // A checkpoint form inside the dialog that holds typed text keeps the dialog open; its own
      // fields then stand for the task as stored.
      setEditor(closingOwnUnlessDraft(own, (open) => ({ ...open, id: saved.id, opened: f, storedStatus: f.status, kept: true })));
      const next = await load();
      const display = next?.tasks.find((x) => x.id === saved.id);
      // Shown and marked only while the person opened nothing and changed no filter since.
      if (display && own()) focusTask(display, true);
    } catch (failure) {
      // The dialog stays open; nothing typed is lost, and it says why. Closed meanwhile, the
      // failure is said by the feedback alone, naming the task.
      const text = reportRefusal(failure, operation, PAGE, f.projectId, t, { ...(gone ? { gone: t("taskSaveGone") } : { goneSaid: t("taskSaveGone") }), said: namedUnlessOpen(t, stillOpen(own), title) });
      setEditor(changingOwn(own, (open) => ({ ...open, error: text })));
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
    setEditor(changingOwn(turn, (open) => ({ ...open, error: undefined, deleting: true })));
    try {
      const result = await ownWrite("planning.deleteTask", () => planningService.deleteTask(id));
      let feedback = withOutcomeTexts(result.feedback, { success: t("taskDeleted"), skipped: t("taskDeleteSkipped") });
      if (result.data) {
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "task", entityId: id, title: f.title, summary: t("deleteTask"), description: f.description, riskLevel: "high",
          impactSummary: impacts.map((i) => i.title), notRestorableText: t("taskDeleteNotRestorable"), trailNotSaved: t("taskDeleteTrailNotSaved"),
        }, t);
        setEditor(closingOwn(turn));
        setFocusId((focused) => (focused === id ? undefined : focused));
      } else {
        setEditor(changingOwn(turn, (open) => ({ ...open, deleting: undefined })));
      }
      reportWrite(feedback, PAGE, f.projectId);
      await load();
    } catch (failure) {
      // Refused: the editor it was asked from stays open and says why; left, the feedback names the task.
      const text = reportRefusal(failure, "planning.deleteTask", PAGE, f.projectId, t, { act: "delete", said: namedUnlessOpen(t, stillOpen(turn), f.title) });
      setEditor(changingOwn(turn, (open) => ({ ...open, error: text, deleting: undefined })));
    }
  };

  return { editor, setEditor, saving, newTask, openTask, setForm, save, remove };
}

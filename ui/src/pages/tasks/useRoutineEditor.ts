// The research routines' check-ins and the routine editor's state and writes.
import { useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { planningService } from "../../services/planningFacade";
import type { RoutineCurrentPeriodSummary } from "../../services/planningSummaries";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { cancelledFeedback, reportFailure, reportWrite, runWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { isValidTargetCount } from "./tasksModel";
import { FREQ_LABEL, PAGE, type RoutineForm } from "./taskLabels";
import type { TasksData } from "./useTasksData";

export type RoutineEditor = ReturnType<typeof useRoutineEditor>;

export function useRoutineEditor(data: TasksData, requestConfirmation: ReturnType<typeof useOperationConfirmation>["requestConfirmation"]) {
  const { t } = useI18n();
  const { model, projectId, routines, load, ownWrite } = data;
  const [routine, setRoutine] = useState<RoutineForm>();
  const [checking, setChecking] = useState(false);
  const [savingRoutine, setSavingRoutine] = useState(false);
  // A second submit before the first write answers must not create a second routine.
  const inFlight = useRef(false);

  const checkIn = async (summary: RoutineCurrentPeriodSummary) => {
    setChecking(true);
    const operation = "planning.createRoutineCheckIn";
    const result = await runWrite(operation, PAGE, projectId, () => ownWrite(operation, () => planningService.createRoutineCheckIn({ routineId: summary.routineId, checkedAt: new Date().toISOString(), count: 1 })), {
      success: t("routineChecked"), skipped: t("routineSaveSkipped"),
    });
    setChecking(false);
    if (result?.data) await load();
  };

  const saveRoutine = async () => {
    if (!routine) return;
    const r = routine;
    if (!r.title.trim()) return setRoutine({ ...r, error: "routineTitleRequired" });
    if (r.targetType === "count" && !isValidTargetCount(r.targetCount)) return setRoutine({ ...r, error: "routineTargetCountRequired" });
    if (r.targetType === "description" && !r.targetDescription.trim()) return setRoutine({ ...r, error: "routineTargetDescriptionRequired" });
    const record: Record<string, unknown> = {
      title: r.title.trim(), description: r.description.trim() || undefined, frequency: r.frequency, targetType: r.targetType,
      targetCount: r.targetType === "count" ? Number(r.targetCount) : undefined, targetDescription: r.targetType === "description" ? r.targetDescription : undefined,
      projectId: r.projectId || undefined, isActive: r.isActive, startDate: r.startDate || undefined, endDate: r.endDate || undefined,
    };
    if (!r.id) record.orderIndex = routines.length;
    const operation = r.id ? "planning.updateResearchRoutine" : "planning.createResearchRoutine";
    if (inFlight.current) return;
    inFlight.current = true;
    setSavingRoutine(true);
    try {
      const result = await runWrite(operation, PAGE, projectId, () => ownWrite(operation, () => (r.id ? planningService.updateResearchRoutine(r.id, record) : planningService.createResearchRoutine(record))), {
        success: t(r.id ? "routineUpdated" : "routineCreated"), skipped: t("routineSaveSkipped"),
      });
      if (result?.data) {
        setRoutine(undefined);
        await load();
      }
    } finally {
      inFlight.current = false;
      setSavingRoutine(false);
    }
  };

  const removeRoutine = async () => {
    if (!routine?.id) return;
    const r = routine;
    const impacts = [
      { title: `${t("routineDeleteImpactProject")}: ${model?.projects.find((p) => p.id === r.projectId)?.title ?? t("routineGlobalProject")}`, severity: "info" },
      { title: `${t("routineDeleteImpactFrequency")}: ${t(FREQ_LABEL[r.frequency] ?? "routineDaily")}`, severity: "info" },
      { title: `${t("routineDeleteImpactTarget")}: ${r.targetType === "count" ? r.targetCount : r.targetDescription}`, severity: "warning" },
    ];
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: r.title }, summary: t("confirmDeleteRoutine"), affectedEntityCount: impacts.length,
      affectedItems: impacts.map((impact, index) => ({ entityType: "impact", entityId: String(index), ...impact })),
      warnings: [t("routineDeleteNotRestorable"), t("routineDeleteRelatedRecordsWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteResearchRoutine", t("routineDeleteCancelled")), PAGE, projectId);
      return;
    }
    try {
      const result = await ownWrite("planning.deleteResearchRoutine", () => planningService.deleteResearchRoutine(r.id as string));
      let feedback = withOutcomeTexts(result.feedback, { success: t("routineDeleted"), skipped: t("routineDeleteSkipped") });
      if (result.data) {
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "researchRoutine", entityId: r.id as string, title: r.title, summary: t("deleteRoutine"), description: r.description, riskLevel: "high",
          impactSummary: impacts.map((i) => i.title), notRestorableText: t("routineDeleteNotRestorable"), auditWarningText: t("taskDeleteAuditTrailWarning"),
        });
        setRoutine(undefined);
      }
      reportWrite(feedback, PAGE, projectId);
      await load();
    } catch (failure) {
      reportFailure(failure, "planning.deleteResearchRoutine", PAGE, projectId);
    }
  };

  const editRoutine = (s?: RoutineCurrentPeriodSummary) => {
    const r = s?.routine;
    setRoutine(r ? {
      id: r.id, title: String(r.title ?? ""), description: String(r.description ?? ""), frequency: String(r.frequency ?? "daily"), targetType: String(r.targetType ?? "count"),
      targetCount: String(r.targetCount ?? "1"), targetDescription: String(r.targetDescription ?? ""), projectId: String(r.projectId ?? ""), isActive: r.isActive !== false,
      startDate: String(r.startDate ?? ""), endDate: String(r.endDate ?? ""),
    } : { title: "", description: "", frequency: "daily", targetType: "count", targetCount: "1", targetDescription: "", projectId: projectId ?? "", isActive: true, startDate: "", endDate: "" });
  };

  return { routine, setRoutine, checking, savingRoutine, checkIn, saveRoutine, removeRoutine, editRoutine };
}

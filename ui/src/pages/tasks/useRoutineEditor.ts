// The research routines' check-ins and the routine editor's state and writes.
import { useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { changingOwn, closingOwn, type Turn } from "../../shell/currentRecord";
import type { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { planningService } from "../../services/planningFacade";
import type { RoutineCurrentPeriodSummary } from "../../services/planningSummaries";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { namedUnlessOpen } from "../planning-kit/dialogAnswers";
import { cancelledFeedback, reportRefusal, reportWrite, runWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { isValidTargetCount } from "./tasksModel";
import { emptyRoutineForm, routineEditOf, routineFormOf, routineRecordOf } from "./routineForm";
import { FREQ_LABEL, PAGE, type RoutineForm } from "./taskLabels";
import type { TasksData } from "./useTasksData";

export type RoutineEditor = ReturnType<typeof useRoutineEditor>;

export function useRoutineEditor(data: TasksData, requestConfirmation: ReturnType<typeof useOperationConfirmation>["requestConfirmation"]) {
  const { t } = useI18n();
  const { model, projectId, routines, load, ownWrite, dialogs } = data;
  const [routine, setRoutine] = useState<RoutineForm & { turn: Turn }>();
  const [checking, setChecking] = useState(false);
  const [savingRoutine, setSavingRoutine] = useState(false);
  // A second submit before the first write answers must not create a second routine.
  const inFlight = useRef(false);
  // The form as a stored routine opened, so a save stores only what the person changed.
  const opened = useRef<RoutineForm>(undefined);
  // The dialog as drawn, for an answer that asks whether the dialog it came from is still open.
  const shown = useRef(routine);
  shown.current = routine;

  // A refused check-in is said on its routine's row too: the page's feedback may be out of view.
  const [checkInRefused, setCheckInRefused] = useState<{ routineId: string; text: string }>();
  const checkIn = async (summary: RoutineCurrentPeriodSummary) => {
    setChecking(true);
    setCheckInRefused(undefined);
    const operation = "planning.createRoutineCheckIn";
    const result = await runWrite(operation, PAGE, projectId, () => ownWrite(operation, () => planningService.createRoutineCheckIn({ routineId: summary.routineId, checkedAt: new Date().toISOString(), count: 1 })), {
      success: t("routineChecked"), skipped: t("routineSaveSkipped"),
    }, { t, goneSaid: t("routineSaveGone"), onRefused: (text) => setCheckInRefused({ routineId: summary.routineId, text }) });
    setChecking(false);
    if (result?.data) await load();
  };

  const saveRoutine = async () => {
    if (!routine) return;
    const r = routine;
    if (!r.title.trim()) return setRoutine({ ...r, error: "routineTitleRequired" });
    if (r.targetType === "count" && !isValidTargetCount(r.targetCount)) return setRoutine({ ...r, error: "routineTargetCountRequired" });
    if (r.targetType === "description" && !r.targetDescription.trim()) return setRoutine({ ...r, error: "routineTargetDescriptionRequired" });
    const record = !r.id ? { ...routineRecordOf(r), orderIndex: routines.length } : opened.current ? routineEditOf(r, opened.current) : routineRecordOf(r);
    const operation = r.id ? "planning.updateResearchRoutine" : "planning.createResearchRoutine";
    if (inFlight.current) return;
    inFlight.current = true;
    setSavingRoutine(true);
    setRoutine((current) => current && { ...current, saveError: undefined });
    try {
      const result = await runWrite(operation, PAGE, projectId, () => ownWrite(operation, () => (r.id ? planningService.updateResearchRoutine(r.id, record) : planningService.createResearchRoutine(record))), {
        success: t(r.id ? "routineUpdated" : "routineCreated"), skipped: t("routineSaveSkipped"),
      }, { t, goneSaid: t("routineSaveGone"), onRefused: (text) => setRoutine(changingOwn(r.turn, (open) => ({ ...open, saveError: text }))) });
      if (result?.data) {
        setRoutine(closingOwn(r.turn));
        await load();
      } else if (result && r.id) {
        // Nothing to update: the routine was deleted meanwhile; the dialog keeps what was typed and says so.
        setRoutine(changingOwn(r.turn, (open) => ({ ...open, saveError: t("routineSaveGone") })));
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
    setRoutine(changingOwn(r.turn, (open) => ({ ...open, saveError: undefined })));
    try {
      const result = await ownWrite("planning.deleteResearchRoutine", () => planningService.deleteResearchRoutine(r.id as string));
      let feedback = withOutcomeTexts(result.feedback, { success: t("routineDeleted"), skipped: t("routineDeleteSkipped") });
      if (result.data) {
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "researchRoutine", entityId: r.id as string, title: r.title, summary: t("deleteRoutine"), description: r.description, riskLevel: "high",
          impactSummary: impacts.map((i) => i.title), notRestorableText: t("routineDeleteNotRestorable"), trailNotSaved: t("routineDeleteTrailNotSaved"),
        }, t);
        setRoutine(closingOwn(r.turn));
      }
      reportWrite(feedback, PAGE, projectId);
      await load();
    } catch (failure) {
      // Refused: the editor it was asked from stays open and says why; left, the feedback names the routine.
      const text = reportRefusal(failure, "planning.deleteResearchRoutine", PAGE, projectId, t, { act: "delete", said: namedUnlessOpen(t, shown.current?.turn === r.turn, r.title) });
      setRoutine(changingOwn(r.turn, (open) => ({ ...open, saveError: text })));
    }
  };

  const editRoutine = (s?: RoutineCurrentPeriodSummary) => {
    opened.current = s ? routineFormOf(s.routine) : undefined;
    setRoutine({ ...(opened.current ?? emptyRoutineForm(projectId)), turn: dialogs.begin() });
  };

  return { routine, setRoutine, checking, checkInRefused, savingRoutine, checkIn, saveRoutine, removeRoutine, editRoutine };
}

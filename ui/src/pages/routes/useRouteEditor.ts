// The route editor: opening it with the research-trace choice, its form, saving and the confirmed delete.
import type { PlanningRecord } from "../../data/planning/envelope";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { changingOwn, closingOwn, type Turn } from "../../shell/currentRecord";
import { planningService } from "../../services/planningFacade";
import type { RouteDisplay } from "../../services/planningSummaries";
import { writeDeleteAuditTrail } from "../planning-kit/deleteAuditTrail";
import { closingOwnUnlessDraft, namedUnlessOpen, reportTraceChoiceRefused } from "../planning-kit/dialogAnswers";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { cancelledFeedback, reportFailure, reportRefusal, reportWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { effectiveTraceDisplay, routeDisplayedByDefault } from "../projects/researchTraceModel";
import { nowIso } from "../../data/clock";
import { useRef } from "react";
import { routeDeleteImpacts, routeEditFromForm, routeFormOf, routeRecordFromForm, type RouteForm } from "./routesModel";
import { PAGE, STORED_OF_FORM, ROUTE_DELETE_EXTRA_KEYS, type RoutesPageState } from "./useRoutesPage";

export type RouteEditor = ReturnType<typeof useRouteEditor>;

export function useRouteEditor(page: RoutesPageState) {
  const { t, requestConfirmation, model, projectId, editor, setEditor, saving, setSaving, load, routes, today, dialogs, requested } = page;
  // The dialog as drawn, for an answer that asks whether the dialog it came from is still open.
  const shown = useRef(editor);
  shown.current = editor;
  const stillOpen = (own: Turn) => shown.current?.turn === own;

  const openEditor = async (route?: RouteDisplay) => {
    if (!route) {
      const form: RouteForm = { projectId: projectId ?? model?.projects[0]?.id ?? "", title: "", description: "", timeLabel: "", startDate: "", endDate: "", status: "planned", showInGantt: true, researchTraceDisplayChecked: false, captureState: "scheduled" };
      setEditor({ form, traceTouched: false, traceDefault: false, turn: dialogs.begin() });
      return;
    }
    const source = model?.sourceRoutes.find((r) => r.id === route.id);
    const traceDefault = source ? routeDisplayedByDefault(source, today) : false;
    const form = routeFormOf(route, traceDefault);
    const turn = dialogs.begin();
    setEditor({ id: route.id, form, opened: form, traceTouched: false, traceDefault, turn });
    try {
      const preference = await getTracePreference(route.projectId, "route", route.id);
      setEditor((e) => e?.turn === turn && !e.traceTouched ? { ...e, form: { ...e.form, researchTraceDisplayChecked: effectiveTraceDisplay(preference?.visibility, traceDefault) } } : e);
    } catch (failure) {
      // Unread, the stored choice must not be overwritten by the default the box shows.
      setEditor(changingOwn(turn, (e) => ({ ...e, traceUnread: true })));
      reportFailure(failure, "researchTrace.preference.load", PAGE, route.projectId);
    }
  };

  /** A new route's trace box follows the default rule until the user touches it. */
  const changeForm = (patch: Partial<RouteForm>) => setEditor((e) => {
    if (!e) return e;
    const form = { ...e.form, ...patch };
    if (!e.id && !e.traceTouched) {
      form.researchTraceDisplayChecked = routeDisplayedByDefault({ startDate: form.startDate, endDate: form.endDate, status: STORED_OF_FORM[form.status], captureState: form.captureState }, today);
    }
    return { ...e, form };
  });

  const save = async () => {
    if (!editor || saving || !editor.form.title.trim()) return;
    setSaving(true);
    setEditor((e) => e && { ...e, error: undefined, kept: undefined });
    const existing = editor.id ? model?.sourceRoutes.find((r) => r.id === editor.id) : undefined;
    const record = editor.id && editor.opened ? routeEditFromForm(editor.form, editor.opened, existing) : routeRecordFromForm(editor.form, existing, routes.length);
    const operation = editor.id ? "planning.updateRouteNode" : "planning.createRouteNode";
    const own = editor.turn;
    const title = editor.opened?.title || editor.form.title;
    try {
      const result = editor.id ? await planningService.updateRouteNode(editor.id, record) : await planningService.createRouteNode(record);
      // Nothing returned: skipped, and the dialog stays open with what was typed.
      reportWrite(withOutcomeTexts(result.feedback, { success: t(editor.id ? "routeUpdated" : "routeCreated"), skipped: t("routeSaveSkipped") }), PAGE, editor.form.projectId);
      if (result.data) {
        const saved = result.data as PlanningRecord;
        const byDefault = routeDisplayedByDefault(saved, today);
        if (!editor.traceUnread || editor.traceTouched) {
          try {
            await saveTraceCheckbox(String(saved.projectId), "route", saved.id, byDefault, editor.form.researchTraceDisplayChecked);
          } catch (failure) {
            reportTraceChoiceRefused(failure, PAGE, editor.form.projectId, t, namedUnlessOpen(t, false, String(saved.title ?? editor.form.title)));
          }
        }
        // A checkpoint form inside the dialog that holds typed text keeps the dialog open; its own
        // fields then stand for the route as stored.
        const form = editor.form;
        setEditor(closingOwnUnlessDraft(own, (open) => ({ ...open, id: saved.id, opened: form, kept: true })));
        // The saved route's project is shown only while the person opened nothing and chose no project since.
        await load(own() ? String(saved.projectId) : requested.current);
      } else if (editor.id) {
        // Nothing to update: the route was deleted meanwhile. The dialog keeps what was typed and says so.
        setEditor(changingOwn(own, (open) => ({ ...open, error: t("routeSaveGone") })));
      }
    } catch (failure) {
      // The dialog stays open with what was typed, and says why; closed meanwhile, the feedback alone says it, naming the route.
      const text = reportRefusal(failure, operation, PAGE, editor.form.projectId, t, { goneSaid: t("routeSaveGone"), said: namedUnlessOpen(t, stillOpen(own), title) });
      setEditor(changingOwn(own, (open) => ({ ...open, error: text })));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!editor?.id || !model) return;
    const { id, turn } = editor;
    let checkpoints: number;
    try {
      checkpoints = (await planningService.queryRouteCheckpointsByRouteNode(id)).length;
    } catch (failure) {
      reportFailure(failure, "planning.queryRouteCheckpoints", PAGE, projectId);
      return;
    }
    const impacts = routeDeleteImpacts({
      checkpoints, tasks: model.taskSummariesByRouteNodeId[id]?.total ?? 0, gaps: model.outputGapSummariesByRouteNodeId[id]?.length ?? 0,
    }).map(([key, count]) => `${t(key)}: ${count}`);
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: editor.form.title }, summary: t("confirmDeleteRoute"), affectedEntityCount: impacts.length,
      affectedItems: impacts.map((title, index) => ({ entityType: "impact", entityId: String(index), title, severity: "warning" })),
      warnings: [t("routeDeleteNotRestorable"), t("routeDeleteRelatedRecordsWarning")], canProceed: true,
    });
    if (!confirmed) {
      reportWrite(cancelledFeedback("planning.deleteRouteNode", t("routeDeleteCancelled")), PAGE, projectId);
      return;
    }
    setEditor(changingOwn(turn, (open) => ({ ...open, error: undefined, deleting: true })));
    try {
      const result = await planningService.deleteRouteNode(id);
      let feedback = withOutcomeTexts(
        { ...result.feedback, refreshKeys: [...new Set([...result.feedback.refreshKeys, ...ROUTE_DELETE_EXTRA_KEYS])] },
        { success: t("routeDeleted"), skipped: t("routeDeleteSkipped") },
      );
      if (result.data) {
        publishRefreshEvent({
          id: newRefreshEventId(), keys: ROUTE_DELETE_EXTRA_KEYS, affectedEntities: [], affectedScopes: [], source: "service.write", operation: feedback.operation,
          writeFeedbackStatus: feedback.status, warnings: [], errors: [], skipped: [], createdAt: nowIso(),
        });
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: "route", entityId: id, title: editor.form.title, summary: t("deleteRoute"), description: editor.form.description, riskLevel: "critical",
          impactSummary: impacts, notRestorableText: t("routeDeleteNotRestorable"), trailNotSaved: t("routeDeleteTrailNotSaved"),
        }, t);
        setEditor(closingOwn(turn));
      } else {
        setEditor(changingOwn(turn, (open) => ({ ...open, deleting: undefined })));
      }
      reportWrite(feedback, PAGE, projectId);
      await load(requested.current);
    } catch (failure) {
      // Refused: the editor it was asked from stays open and says why; left, the feedback names the route.
      const text = reportRefusal(failure, "planning.deleteRouteNode", PAGE, projectId, t, { act: "delete", said: namedUnlessOpen(t, stillOpen(turn), editor.form.title) });
      setEditor(changingOwn(turn, (open) => ({ ...open, error: text, deleting: undefined })));
    }
  };

  return { openEditor, changeForm, save, remove };
}

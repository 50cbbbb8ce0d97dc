// The object form of the Outputs page: creating and editing an object of a layer with its sources,
// and the confirmed metadata-only delete.
import { randomUuid } from "../../data/ids";
import { errorText, successFeedback } from "../../data/writeFeedback";
import { cancelledFeedback, storedItemFailureText } from "../planning-kit/writeReport";
import { pushPageFeedback } from "../../shell/feedbackStore";
import { collectionRepository } from "../../data/collections/repository";
import { createOutputRecord, updateOutputRecord } from "../../services/outputConversionService";
import { buildOutputDeleteConfirmation, buildOutputDeletePreview } from "../../services/outputDeletePreview";
import { cleanOutputText, directSummaryField, OUTPUT_LAYER_SPECS, type OutputLayer } from "../../services/outputLayers";
import { softDeleteOutputEntity } from "../../services/outputLifecycleCommit";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import type { SourceCandidate } from "./OutputsDialogs";
import { createForm, editForm, formProblem, formRecord, traceDefaultDisplayed } from "./outputsModel";
import { PAGE, type OutputsPageState } from "./useOutputsPage";

export type OutputObjectForm = ReturnType<typeof useOutputObjectForm>;

/** The first of the texts that says something, cleaned for a snapshot. */
const firstText = (...values: unknown[]): string => values.map(cleanOutputText).find((text) => text !== "") ?? "";

export function useOutputObjectForm(page: OutputsPageState) {
  const { t, ws, manuscripts, requestConfirmation, form, setForm, setSourceCandidates, formIdentity, report, reportError, success, answerOf, setLayerFilter } = page;

  // ---- Object form -----------------------------------------------------------------------------

  const openCreate = (layer: OutputLayer) => {
    if (!ws.projectId) return ws.setError(t("outputsSelectProjectFirst"));
    const candidates = ws.layers.outputCandidate;
    const identity = `${ws.projectId}:${layer}:new`;
    formIdentity.current = identity;
    setForm({ form: createForm(layer, ws.projectId, candidates.selectedId ?? candidates.rows[0]?.id ?? ""), saving: false, identity });
    return undefined;
  };

  const loadSourceCandidates = async (owner: OutputLayer) => {
    setSourceCandidates("loading");
    try {
      const projectId = ws.projectId;
      const sourceLayers = ["resultItem", "finding", "outputCandidate"] as const;
      const [experiments, runs, literature, reviews, layerRecords] = await Promise.all([
        collectionRepository("experiments").list(), collectionRepository("experimentRuns").list(), collectionRepository("literatures").list(),
        import("../../services/planningFacade").then(({ planningService }) => planningService.queryReviews({})).catch(() => []),
        Promise.all(sourceLayers.map((layer) => collectionRepository(OUTPUT_LAYER_SPECS[layer].collection).list())),
      ]);
      const projectExperiments = experiments.filter((e) => e.projectId === projectId);
      const experimentIds = new Set(projectExperiments.map((e) => e.id));
      const candidates: SourceCandidate[] = [
        ...projectExperiments.map((e) => ({ type: "experiment", id: e.id, title: cleanOutputText(e.title), summary: firstText(e.description, e.objective) })),
        ...runs.filter((r) => r.projectId === projectId || experimentIds.has(String(r.experimentId))).map((r) => ({
          type: "experimentRun", id: r.id, title: cleanOutputText(r.title) || cleanOutputText(r.runLabel) || t("outputSourceUntitled"), summary: firstText(r.resultSummary, r.conclusion),
        })),
        ...literature.filter((l) => l.projectId === projectId).map((l) => ({ type: "literature", id: l.id, title: cleanOutputText(l.title), summary: cleanOutputText(l.abstract) })),
        ...(reviews as Record<string, unknown>[]).filter((r) => r.projectId === projectId).map((r) => ({ type: "review", id: String(r.id), title: cleanOutputText(r.title), summary: firstText(r.summary, r.content) })),
        ...sourceLayers.flatMap((layer, index) => {
          const records = new Map((layerRecords[index] ?? []).map((record) => [record.id, record]));
          return ws.layers[layer].rows.map((row) => ({
            type: layer, id: row.id, title: cleanOutputText(row.title), summary: firstText(records.get(row.id)?.[directSummaryField(layer)], row.structuredSummaryPreview),
          }));
        }),
      ];
      setSourceCandidates(candidates.filter((c) => !(c.type === owner && c.id === form?.form.id)));
    } catch {
      setSourceCandidates("failed");
    }
  };

  const openEdit = async (layer: OutputLayer) => {
    const detail = ws.layers[layer].detail;
    if (!detail?.entity) return;
    const identity = `${ws.projectId}:${layer}:${detail.id}`;
    formIdentity.current = identity;
    const opened = editForm(layer, detail, traceDefaultDisplayed(layer));
    setForm({ form: opened, opened, saving: false, identity });
    void loadSourceCandidates(layer);
    try {
      const preference = await getTracePreference(ws.projectId, layer, detail.id);
      if (formIdentity.current !== identity) return;
      const checked = preference ? preference.visibility === "pinned" || (preference.visibility !== "hidden" && traceDefaultDisplayed(layer)) : traceDefaultDisplayed(layer);
      setForm((current) => (current && current.identity === identity ? { ...current, form: { ...current.form, traceChecked: checked } } : current));
    } catch (failure) {
      if (formIdentity.current !== identity) return;
      setForm((current) => (current && current.identity === identity ? { ...current, traceUnread: true } : current));
      reportError(failure, "researchTrace.preference.load");
    }
  };

  const closeForm = () => {
    formIdentity.current = "";
    setForm(undefined);
    setSourceCandidates(undefined);
  };

  const saveForm = async () => {
    if (!form) return;
    const current = form.form;
    const operation = `output.${current.layer}.${current.mode === "create" ? "create" : "edit"}`;
    const problem = formProblem(current);
    if (problem) {
      setForm({ ...form, error: t(problem) });
      reportError(new Error(t(problem)), operation);
      return;
    }
    setForm({ ...form, saving: true, error: undefined });
    // The saved object is selected afterwards only while the person is still where the save was asked.
    const picked = ws.pickedIn(current.layer);
    try {
      const record = formRecord(current, () => randomUuid() ?? `${Date.now()}`, form.opened);
      const saved = current.mode === "create" ? await createOutputRecord(current.layer, record) : await updateOutputRecord(current.layer, current.id ?? "", record);
      if (!saved) throw new Error(t("outputsObjectMissing"));
      // An unread choice is not overwritten by the default the box showed.
      if (!(form.traceUnread && current.traceChecked === traceDefaultDisplayed(current.layer))) {
        try {
          await saveTraceCheckbox(current.projectId, current.layer, saved.id, traceDefaultDisplayed(current.layer), current.traceChecked);
        } catch (failure) {
          reportError(failure, "researchTrace.preference.save");
        }
      }
      const reloaded = await ws.reload(ws.pickedIn(current.layer) === picked ? { select: { layer: current.layer, id: saved.id } } : {});
      const listed = (rows: readonly { id: string }[] | undefined) => !!rows?.some((row) => row.id === saved.id);
      const archived = listed(reloaded?.[current.layer].archivedRows);
      if (!listed(reloaded?.[current.layer].rows) && !archived) throw new Error(t("outputsObjectNotListed"));
      // An archived output leaves the list; the status filter shows it where it now is.
      if (archived) setLayerFilter(current.layer, { status: "archived" });
      success(operation, answerOf(current.layer, { recordId: saved.id, title: current.title }, t(current.mode === "create" ? "outputsObjectCreated" : "outputsObjectUpdated")));
      closeForm();
    } catch (failure) {
      const stored = storedItemFailureText(failure, t);
      if (stored?.kept) {
        // The item stays stored: the form's work is done, and saving again would make a second one.
        closeForm();
        pushPageFeedback({ severity: "warning", title: stored.text, summary: stored.text, operation }, PAGE, ws.projectId || undefined);
        await ws.reload();
        return;
      }
      setForm((f) => (f ? { ...f, saving: false, error: stored?.text ?? errorText(failure) } : f));
      reportError(stored ? new Error(stored.text) : failure, operation);
    }
  };

  const deleteFromForm = async () => {
    if (!form?.form.id) return;
    const { layer, id } = form.form;
    await manuscripts.requestDeleteOwner(layer, id, () => deleteObject(layer, id));
  };

  /** The confirmed soft delete; true when it was done. */
  const deleteObject = async (layer: OutputLayer, id: string): Promise<boolean> => {
    const operation = `output.${layer}.softDelete`;
    try {
      const preview = await buildOutputDeletePreview(layer, id);
      const confirmed = await requestConfirmation({
        operation: "delete", target: { title: preview.title }, summary: `${preview.mode} ${layer} metadata.`,
        affectedEntityCount: preview.affectedItems.length,
        affectedItems: preview.affectedItems.map((item) => ({ entityType: item.type, entityId: item.id, title: item.title ?? item.summary, description: item.relation ?? "", severity: "warning" })),
        // Said before the confirm: the bin lists the object but cannot bring it back.
        warnings: [...(preview.canDelete ? [t("outputSoftDeleteNoRestoreWarning")] : []), ...preview.warnings, ...preview.fileRefWarnings, preview.localFileSafetyNotice],
        blockingReasons: preview.canDelete ? [] : preview.warnings, canProceed: preview.canDelete,
      });
      if (!confirmed) {
        report(cancelledFeedback(operation, t("operationCancelled")));
        return false;
      }
      const result = await softDeleteOutputEntity(layer, id, buildOutputDeleteConfirmation(preview, new Date().toISOString()));
      report(successFeedback({ operation, warnings: result.warnings.slice(1), data: result }), t("outputDeleteSuccess"));
      await ws.reload({ clear: layer });
      closeForm();
      return true;
    } catch (failure) {
      setForm((f) => (f ? { ...f, error: errorText(failure) } : f));
      reportError(failure, operation);
      return false;
    }
  };

  return { openCreate, openEdit, closeForm, saveForm, deleteFromForm, deleteObject };
}

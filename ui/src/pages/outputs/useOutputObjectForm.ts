// The object form of the Outputs page: creating and editing an object of a layer with its sources,
// and the confirmed metadata-only delete.
import { randomUuid } from "../../data/ids";
import { errorText, successFeedback } from "../../data/writeFeedback";
import { cancelledFeedback, storedItemFailureText } from "../planning-kit/writeReport";
import { changingOwn, type Turn } from "../../shell/currentRecord";
import { pushPageFeedback } from "../../data/feedbackStore";
import { collectionRepository } from "../../data/collections/repository";
import { createOutputRecord, updateOutputRecord } from "../../services/outputConversionService";
import { buildOutputDeleteConfirmation, buildOutputDeletePreview } from "../../services/outputDeletePreview";
import { cleanOutputText, directSummaryField, OUTPUT_LAYER_SPECS, type OutputLayer } from "../../services/outputLayers";
import { softDeleteOutputEntity } from "../../services/outputLifecycleCommit";
import { reportTraceChoiceRefused } from "../planning-kit/dialogAnswers";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import type { SourceCandidate } from "./OutputsDialogs";
import { createForm, editForm, formProblem, formRecord, traceDefaultDisplayed } from "./outputsModel";
import { PAGE, type OutputsPageState } from "./useOutputsPage";

export type OutputObjectForm = ReturnType<typeof useOutputObjectForm>;

/** A failure the page words itself: said as it is, not as the store's reason. */
class PageWords extends Error {}

/** The first of the texts that says something, cleaned for a snapshot. */
const firstText = (...values: unknown[]): string => values.map(cleanOutputText).find((text) => text !== "") ?? "";

export function useOutputObjectForm(page: OutputsPageState) {
  const { t, ws, manuscripts, requestConfirmation, form, setForm, setSourceCandidates, formTurn, opening, report, reportError, reportRefused, success, answerOf, setLayerFilter } = page;

  // ---- Object form -----------------------------------------------------------------------------

  const openCreate = (layer: OutputLayer) => {
    if (!ws.projectId) return ws.setError(t("outputsSelectProjectFirst"));
    const candidates = ws.layers.outputCandidate;
    const turn = opening();
    formTurn.current = turn;
    setForm({ form: createForm(layer, ws.projectId, candidates.selectedId ?? candidates.rows[0]?.id ?? ""), saving: false, turn });
    return undefined;
  };

  /** Reads what the form opened with `turn` may link as sources; a late answer leaves a form opened since as it is. */
  const loadSourceCandidates = async (turn: Turn) => {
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
      // The source manager leaves the form's own object out of its choices.
      if (formTurn.current === turn) setSourceCandidates(candidates);
    } catch {
      if (formTurn.current === turn) setSourceCandidates("failed");
    }
  };

  const openEdit = async (layer: OutputLayer) => {
    const detail = ws.layers[layer].detail;
    if (!detail?.entity) return;
    const turn = opening();
    formTurn.current = turn;
    const opened = editForm(layer, detail, traceDefaultDisplayed(layer));
    setForm({ form: opened, opened, saving: false, turn });
    void loadSourceCandidates(turn);
    try {
      const preference = await getTracePreference(ws.projectId, layer, detail.id);
      if (formTurn.current !== turn) return;
      const checked = preference ? preference.visibility === "pinned" || (preference.visibility !== "hidden" && traceDefaultDisplayed(layer)) : traceDefaultDisplayed(layer);
      setForm(changingOwn(turn, (current) => ({ ...current, form: { ...current.form, traceChecked: checked } })));
    } catch (failure) {
      if (formTurn.current !== turn) return;
      setForm(changingOwn(turn, (current) => ({ ...current, traceUnread: true })));
      reportError(failure, "researchTrace.preference.load");
    }
  };

  const closeForm = () => {
    formTurn.current = undefined;
    setForm(undefined);
    setSourceCandidates(undefined);
  };

  /** Closes the form opened with `turn`, and leaves one opened since as it is. */
  const closeOwn = (turn: Turn) => {
    if (formTurn.current === turn) closeForm();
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
    const { turn } = form;
    setForm({ ...form, saving: true, error: undefined });
    // The saved object is selected afterwards only while the person is still where the save was asked.
    const picked = ws.pickedIn(current.layer);
    try {
      const record = formRecord(current, () => randomUuid() ?? `${Date.now()}`, form.opened);
      const saved = current.mode === "create" ? await createOutputRecord(current.layer, record) : await updateOutputRecord(current.layer, current.id ?? "", record);
      if (!saved) throw new PageWords(t("outputsObjectMissing"));
      // An unread choice is not overwritten by the default the box showed.
      if (!(form.traceUnread && current.traceChecked === traceDefaultDisplayed(current.layer))) {
        try {
          await saveTraceCheckbox(current.projectId, current.layer, saved.id, traceDefaultDisplayed(current.layer), current.traceChecked);
        } catch (failure) {
          // The save stands; beside it, the choice not stored, named once the person is on another object.
          reportTraceChoiceRefused(failure, PAGE, ws.projectId || undefined, t, (text) => answerOf(current.layer, { recordId: saved.id, title: current.title }, text));
        }
      }
      const reloaded = await ws.reload(ws.pickedIn(current.layer) === picked ? { select: { layer: current.layer, id: saved.id } } : {});
      const listed = (rows: readonly { id: string }[] | undefined) => !!rows?.some((row) => row.id === saved.id);
      const archived = listed(reloaded?.[current.layer].archivedRows);
      if (!listed(reloaded?.[current.layer].rows) && !archived) throw new PageWords(t("outputsObjectNotListed"));
      // An archived output leaves the list; the status filter shows it where it now is, while the person is on it.
      if (archived && ws.pickedIn(current.layer) === saved.id) setLayerFilter(current.layer, { status: "archived" });
      success(operation, answerOf(current.layer, { recordId: saved.id, title: current.title }, t(current.mode === "create" ? "outputsObjectCreated" : "outputsObjectUpdated")));
      closeOwn(turn);
    } catch (failure) {
      const stored = storedItemFailureText(failure, t);
      if (stored?.kept) {
        // The item stays stored: the form's work is done, and saving again would make a second one.
        closeOwn(turn);
        pushPageFeedback({ severity: "warning", title: stored.text, summary: stored.text, operation }, PAGE, ws.projectId || undefined);
        await ws.reload();
        return;
      }
      const text = stored
        ? reportRefused(new Error(stored.text), operation, { known: stored.text })
        : reportRefused(failure, operation, failure instanceof PageWords ? { known: failure.message } : {});
      setForm(changingOwn(turn, (f) => ({ ...f, saving: false, error: text })));
    }
  };

  const deleteFromForm = async () => {
    if (!form?.form.id) return;
    const { layer, id } = form.form;
    const { turn } = form;
    await manuscripts.requestDeleteOwner(layer, id, () => deleteObject(layer, id, turn));
  };

  /** The confirmed soft delete, asked from the form opened with `turn`; true when it was done. */
  const deleteObject = async (layer: OutputLayer, id: string, turn: Turn): Promise<boolean> => {
    const operation = `output.${layer}.softDelete`;
    let title: string | undefined;
    try {
      const preview = await buildOutputDeletePreview(layer, id);
      title = preview.title;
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
      report(successFeedback({ operation, warnings: result.warnings.slice(1), data: result }), answerOf(layer, { recordId: id, title: preview.title }, t("outputDeleteSuccess")));
      // The pick goes with the object only while the person is still on it.
      await ws.reload(ws.pickedIn(layer) === id ? { clear: layer } : {});
      closeOwn(turn);
      return true;
    } catch (failure) {
      // A refusal that lands once the person is on another object names this one.
      const text = reportRefused(failure, operation, {
        act: "delete", gone: errorText(failure).startsWith("OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE"), about: { layer, recordId: id, ...(title ? { title } : {}) },
      });
      setForm(changingOwn(turn, (f) => ({ ...f, error: text })));
      return false;
    }
  };

  return { openCreate, openEdit, closeForm, saveForm, deleteFromForm, deleteObject };
}

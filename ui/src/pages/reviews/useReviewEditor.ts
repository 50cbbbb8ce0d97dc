// The review editor: its options, opening it for a new or the selected review, saving with the
// research-trace choice, and the confirmed delete.
import { useCallback } from "react";
import type { PlanningRecord } from "../../data/planning/envelope";
import { errorText, normalizeWriteFeedback } from "../../data/writeFeedback";
import { refusalFeedback, refusalOf } from "../../shell/refusal";
import { collectionReviewTargetRecords, ReviewDurableConcernError } from "../../services/planningReviews";
import { planningService, reviewDeleteSafetyService } from "../../services/planningFacade";
import { pushPageFeedback } from "../../data/feedbackStore";
import { answerFor, changingOwn, closingOwn } from "../../shell/currentRecord";
import { reportTraceChoiceRefused } from "../planning-kit/dialogAnswers";
import { getTracePreference, saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { reportFailure, reportRefusal, reportWrite, withOutcomeTexts } from "../planning-kit/writeReport";
import { effectiveTraceDisplay } from "../projects/researchTraceModel";
import type { EditorOptions } from "./ReviewEditorDialog";
import { checkReviewForm, formFromReview, newReviewForm, reviewDeleteAnswer, reviewDisplayTitle, reviewInRange, reviewRecordOfForm, saveFailureText, sectionsOfProblem, pickerExperiments, pickerLiterature, pickerRuns, type ReviewForm } from "./reviewsModel";
import { type Row, textField } from "../../data/row";
import { PAGE, PROBLEM_TEXTS, FAILURE_TEXTS, afterLeave, type ReviewsPageState } from "./useReviewsPage";

export type ReviewEditor = ReturnType<typeof useReviewEditor>;

export function useReviewEditor(page: ReviewsPageState) {
  const {
    t, rt, label, requestConfirmation, model, projectId, setProjectId, typeFilter, setTypeFilter, timeRange, setTimeRange, setSelectedId, currentReview, detail, editor, setEditor,
    records, setRecords, selectedRef, choices, today, load, loadDetail,
  } = page;

  // ---- editor

  const loadOptions = useCallback(async () => {
    setRecords((r) => ({ ...r, loading: true, failed: false }));
    try {
      const [experiments, runs, literature] = await Promise.all([
        collectionReviewTargetRecords.experiments(), collectionReviewTargetRecords.experimentRuns(), collectionReviewTargetRecords.literatures(),
      ]);
      setRecords({ experiments, runs, literature, loading: false, failed: false });
    } catch {
      setRecords({ experiments: [], runs: [], literature: [], loading: false, failed: true });
    }
  }, []);

  const openCreate = () => {
    const project = projectId ?? model?.projects[0]?.id ?? "";
    setEditor({ mode: "create", form: newReviewForm(project), openSections: new Set(), saving: false, traceTouched: false, turn: currentReview.begin() });
    void loadOptions();
  };

  const openEdit = async () => {
    if (!detail?.review) return;
    const review = detail.review;
    const form = formFromReview(review, detail.targets);
    const { turn, title } = currentReview.bind(review.id, reviewDisplayTitle(review) ?? t("reviewUntitled"));
    setEditor({ mode: "edit", id: review.id, title, form, opened: form, openSections: new Set(), saving: false, traceTouched: false, turn });
    void loadOptions();
    try {
      const preference = await getTracePreference(form.projectId, "review", review.id);
      setEditor((e) => (e && e.turn === turn && !e.traceTouched
        ? { ...e, traceRead: true, form: { ...e.form, researchTraceDisplayChecked: effectiveTraceDisplay(preference?.visibility, e.form.reviewType === "stage") } } : e));
    } catch (failure) {
      reportFailure(failure, "researchTrace.preference.load", PAGE, form.projectId);
    }
  };

  // The routes and tasks come in just after the page's first screen; until then the options load.
  const optionsLoading = records.loading || !!model?.plansPending;
  const editorOptions: EditorOptions = {
    projects: model?.projects ?? [], routes: model?.routeNodes ?? [], tasks: model?.tasks ?? [],
    experiments: records.experiments, runs: records.runs, literature: records.literature, loading: optionsLoading, failed: records.failed,
  };

  const saveContext = (form: ReviewForm) => {
    const ids = (rows: readonly Row[]) => new Set(rows.map((row) => textField(row.id)));
    const routes = model?.routeNodes ?? [];
    const tasks = model?.tasks ?? [];
    const experiments = pickerExperiments(records.experiments, form.projectId);
    return {
      projectIds: new Set((model?.projects ?? []).map((p) => p.id)), optionsLoading, optionsFailed: records.failed,
      known: {
        routeNodeIds: ids(routes as unknown as Row[]), taskIds: ids(tasks as unknown as Row[]), experimentIds: ids(records.experiments),
        experimentRunIds: ids(records.runs), literatureIds: ids(records.literature),
      },
      valid: {
        routeNodeIds: new Set(routes.filter((r) => r.projectId === form.projectId).map((r) => r.id)),
        taskIds: new Set(tasks.filter((task) => task.projectId === form.projectId).map((task) => task.id)),
        experimentIds: ids(experiments), experimentRunIds: ids(pickerRuns(records.runs, experiments, form.projectId)),
        literatureIds: ids(pickerLiterature(records.literature, form.projectId)),
      },
    };
  };

  const save = async () => {
    if (!editor || editor.saving) return;
    const checked = checkReviewForm(editor.form, saveContext(editor.form));
    if ("problem" in checked) {
      const problem = checked.problem;
      setEditor({ ...editor, error: label(PROBLEM_TEXTS[problem]), openSections: new Set([...editor.openSections, ...sectionsOfProblem(problem)]) });
      return;
    }
    const form = checked.form;
    // A create whose review is stored already is finished on that review, as a create.
    const creating = editor.mode === "create" || !!editor.unfinished;
    const operation = creating ? "planning.createReviewWithTargets" : "planning.updateReview";
    setEditor({ ...editor, saving: true, error: undefined });
    const unchosen = choices.begin();
    // An edit answered with no review back: the review was deleted meanwhile, and nothing was written.
    let gone = false;
    try {
      const record = reviewRecordOfForm(form, creating ? "create" : "edit", editor.opened);
      const result = !editor.id
        ? await planningService.createReviewWithTargets(record as never)
        : editor.unfinished
          ? await planningService.finishReviewCreate(editor.id, record as never)
          : await planningService.updateReview(editor.id, record as never);
      const saved = result.data as PlanningRecord | undefined;
      if (!saved) {
        gone = editor.mode === "edit";
        throw new Error(rt("notSaved"));
      }
      const incomplete = creating && "provisioning" in result && (result.provisioning as { completionState?: string } | undefined)?.completionState !== "complete";
      // An answer that comes once the person closed the editor and went on elsewhere names its review
      // and leaves the person's choices as they are.
      const stayed = editor.turn();
      const said = t(creating ? "reviewCreated" : "reviewSaved");
      const successText = stayed ? said : answerFor(t, currentReview, { recordId: saved.id, title: reviewDisplayTitle(saved) ?? t("reviewUntitled") }, said);
      const savedProject = textField(saved.projectId) || form.projectId;
      // A preference that could not be read is left as stored unless the person set the box. Its
      // refusal leaves the review saved: the answer says both.
      const traceKnown = creating || editor.traceRead === true || editor.traceTouched;
      let traceRefused: unknown;
      try {
        if (traceKnown) await saveTraceCheckbox(savedProject, "review", saved.id, form.reviewType === "stage", form.researchTraceDisplayChecked);
      } catch (failure) {
        traceRefused = failure ?? new Error("research trace preference refused");
      }
      const feedback = incomplete
        ? normalizeWriteFeedback({ ...result.feedback, status: "partial", messages: [{ severity: "warning", message: rt("createdIncompleteNotice") }, ...result.feedback.messages] })
        : withOutcomeTexts(result.feedback, { success: successText });
      reportWrite(feedback, PAGE, form.projectId);
      // Beside the save's answer: it went through, the choice did not.
      if (traceRefused !== undefined) {
        reportTraceChoiceRefused(traceRefused, PAGE, savedProject, t, (text) => (stayed ? text : answerFor(t, currentReview, { recordId: saved.id, title: reviewDisplayTitle(saved) ?? t("reviewUntitled") }, text)));
      }
      if (stayed) {
        setSharedProjectSelection(savedProject);
        setProjectId(savedProject);
        if (typeFilter !== "all" && typeFilter !== form.reviewType) setTypeFilter("all");
        if (!reviewInRange(saved, timeRange, today)) setTimeRange("all");
      }
      setEditor(closingOwn(editor.turn));
      // The list is read again with the filters of the moment: the person may have closed the editor
      // and chosen elsewhere while the trace choice was written (the list settling on the saved
      // project by itself is no choice of theirs).
      if (!stayed || !unchosen()) return void (await load());
      selectedRef.current = saved.id;
      currentReview.pick(saved.id);
      setSelectedId(saved.id);
      await load(savedProject);
      await loadDetail(saved.id, "reviewTargets.reload");
    } catch (failure) {
      // A save whose review part was stored before the outline was refused says so; a retry sends the same again.
      const firstLayerStored = failure instanceof ReviewDurableConcernError && failure.firstLayerCommitted;
      // A new review is stored by then: the editor goes on as its edit, so that the retry finishes it there.
      const storedId = firstLayerStored && creating ? failure.reviewId : undefined;
      const stored = firstLayerStored ? { stored: t("reviewBasicsStoredContentNot") } : {};
      const refused = refusalOf(failure, t, gone ? { gone: t("reviewGoneNothingSaved") } : stored);
      // A review stored before the refusal is said as stored, whatever the reason.
      const message = refused.cause === "other" && !firstLayerStored ? label(FAILURE_TEXTS[saveFailureText(errorText(failure))]) : refused.text;
      const refusal = { ...refused, text: message, reason: message };
      // The dialog keeps what was typed. Said once the person is on another review, the answer names its own.
      setEditor(changingOwn(editor.turn, (e) => ({
        ...e, saving: false, error: message,
        ...(storedId ? { mode: "edit" as const, id: storedId, title: e.title ?? form.title, unfinished: true } : {}),
      })));
      const named = editor.id ? { recordId: editor.id, title: editor.title } : undefined;
      reportWrite(refusalFeedback(refusal, operation, named ? { said: (text) => answerFor(t, currentReview, named, text) } : {}), PAGE, form.projectId);
      // What was stored shows in the list and the detail, read with the filters and the review of the moment.
      if (firstLayerStored) {
        await load();
        if (selectedRef.current) await loadDetail(selectedRef.current, "reviewTargets.reload");
      }
    }
  };

  // The question names the review the editor edits, which is the one deleted.
  const remove = () => {
    const id = editor?.id;
    if (!id) return;
    const { title, turn } = editor;
    afterLeave(() => void (async () => {
      const preview = await reviewDeleteSafetyService.getReviewDeleteImpactPreview(id, "soft_delete").catch(() => undefined);
      const confirmed = await requestConfirmation({
        operation: "delete", target: { title: title ?? t("reviewUntitled") }, summary: preview?.headline,
        affectedItems: (preview?.items ?? []).map((item) => ({ entityType: item.entityType, entityId: item.entityId, title: item.title, description: item.note })),
        canProceed: true, confirmLabel: rt("delete"),
      });
      if (!confirmed) return;
      // A refusal is said in the editor it was asked from as well; one opened since is left alone.
      const failed = (error: string) => setEditor(changingOwn(turn, (e) => ({ ...e, error })));
      // Said once the person is on another review, the answer names the one deleted.
      const named = (text: string) => answerFor(t, currentReview, { recordId: id, title }, text);
      let feedback;
      try {
        feedback = await reviewDeleteSafetyService.softDeleteReview(id, { confirmedByUser: true });
      } catch (failure) {
        return failed(reportRefusal(failure, "review.softDelete", PAGE, projectId, t, { act: "delete", said: named }));
      }
      if (feedback.status === "success" || feedback.status === "partial") {
        reportWrite(withOutcomeTexts(feedback, { success: t("reviewSoftDeleteSuccess") }), PAGE, projectId);
        setEditor(closingOwn(turn));
        if (selectedRef.current === id) {
          selectedRef.current = undefined;
          currentReview.gone(id);
          setSelectedId(undefined);
        }
        await load();
        return;
      }
      // Refused after the planning change: the review is off the list, its delete unfinished; the
      // editor stays open on it, so that its delete, pressed again, finishes it.
      if (feedback.status === "error" && feedback.partial) await load();
      const answer = reviewDeleteAnswer(feedback, t);
      // A store's refusal: the one entry is the person's sentence; the code and the store's words go in its details.
      if (!answer.byClass && answer.refusal) {
        reportWrite(refusalFeedback(answer.refusal, "review.softDelete", { said: named }), PAGE, projectId);
        return failed(answer.text);
      }
      // The lifecycle's result is shown as it is, and beside it why in the person's words.
      reportWrite(feedback, PAGE, projectId);
      // Filed under the review, so that it stands beside the write result instead of replacing it.
      const scope = { classification: "owner" as const, page: PAGE, ...(projectId ? { projectId } : {}), ownerType: "review", ownerId: id, channel: "primary" };
      pushPageFeedback({
        severity: "error", title: named(t("reviewSoftDeleteFailed")), summary: answer.text, ...(answer.refusal ? { details: [answer.refusal.words] } : {}), operation: "review.softDelete", scope,
      }, PAGE, projectId);
      failed(answer.text);
    })());
  };

  return { openCreate, openEdit, editorOptions, save, remove };
}

// The Reviews page's state: the project's review catalogue with its latest-load rule, the filters,
// the selection that follows the list, the selected review's detail, and reloads.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { EntityRecord } from "../../data/collections/repository";
import type { PlanningRecord } from "../../data/planning/envelope";
import type { ReviewTargetView } from "../../data/review/reviewCore";
import type { PlanningReviewType } from "../../data/review/reviewTypes";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import type { ReviewCatalogEntry } from "../../services/planningReviews";
import { todayLocal } from "../../services/planningDates";
import { planningPageModels, planningService } from "../../services/planningFacade";
import { toProjectDisplay, type ProjectDisplay, type RouteDisplay, type TaskDisplay } from "../../services/planningSummaries";
import { reviewFileRefService } from "../../services/reviews/windowReviewServices";
import { pushPageFeedback, pushReloadErrorFeedback } from "../../data/feedbackStore";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { afterDrawn, useLatestLoad } from "../../shell/useLatestLoad";
import { ensureSharedProjectSelection, readSharedProjectSelection, setSharedProjectSelection } from "../planning-kit/sharedProjectSelection";
import { TYPE_KEYS } from "./ReviewEditorDialog";
import type { ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import { firstScreenReviews } from "./ReviewCards";
import { chooseSelectedReview, filterReviewList, reviewDisplayTitle, selectionAfterLoad, reviewListDate, type ReviewForm, type ReviewFormProblem, type ReviewTimeRange, type SaveFailureText, type SelectionField } from "./reviewsModel";
import { reviewText, type ReviewTextKey } from "./reviewTexts";
import type { Row } from "../../data/row";
import { useCurrentRecord, type Bound, type Turn } from "../../shell/currentRecord";

export const PAGE = "reviews";
export const WATCHED = [
  "review.changed", "reviewContext.changed", "fileRef.changed", "project.changed", "route.changed", "task.changed", "experiment.changed", "literature.changed",
  "output.*", "entityLink.changed", "literatureLink.changed", "aiContext.changed", "global.changed",
];
export const RANGE_KEYS: Record<ReviewTimeRange, { dict?: TextKey; own?: ReviewTextKey }> = {
  all: { dict: "allTime" }, this_week: { dict: "thisWeek" }, this_month: { dict: "thisMonth" }, last_30_days: { dict: "last30Days" }, this_quarter: { dict: "reviewThisQuarter" },
};
export const PROBLEM_TEXTS: Record<ReviewFormProblem, { dict?: TextKey; own?: ReviewTextKey }> = {
  projectRequired: { dict: "reviewProjectRequired" }, optionsLoading: { own: "optionsLoadingSave" }, optionsFailed: { own: "optionsFailed" },
  periodPair: { dict: "reviewPeriodPairRequired" }, periodOrder: { dict: "reviewPeriodOrderInvalid" }, periodicPeriod: { dict: "reviewPeriodicPeriodRequired" },
  experimentComparison: { own: "experimentComparison" }, literatureComparison: { own: "literatureComparison" }, invalidTargets: { own: "invalidTargets" },
};
export const FAILURE_TEXTS: Record<SaveFailureText, { dict?: TextKey; own?: ReviewTextKey }> = {
  experimentComparison: { own: "experimentComparison" }, literatureComparison: { own: "literatureComparison" }, invalidTargets: { own: "invalidTargets" },
  periodOrder: { dict: "reviewPeriodOrderInvalid" }, projectUnavailable: { own: "projectUnavailable" }, projectRequired: { dict: "reviewProjectRequired" },
  dataChanged: { own: "dataChanged" }, targetsNotSaved: { own: "targetsNotSaved" }, manuscriptIncomplete: { own: "manuscriptIncomplete" },
  creationUnavailable: { own: "creationUnavailable" }, invalidObjects: { dict: "reviewInvalidObjects" }, saveFailed: { own: "saveFailed" },
};
export const KIND_TITLES: [string, TextKey | ReviewTextKey][] = [
  ["routeNode", "reviewRelatedRoutes"], ["task", "reviewRelatedTasks"], ["experiment", "reviewRelatedExperiments"], ["experimentRun", "runSection"], ["literature", "reviewRelatedLiterature"],
];

/** `plansPending` while the routes and tasks are not read yet (the page's first screen). */
export interface Model { projects: ProjectDisplay[]; routeNodes: RouteDisplay[]; tasks: TaskDisplay[]; plansPending?: boolean }
export interface Detail { reviewId: string; review?: PlanningRecord; targets: ReviewTargetView[]; refs: EntityRecord[] }
/**
 * `opened`: an edited review's form as filled, so a save sends only what changed since. `title`: the
 * edited review's, as the editor names it. `turn`: the editor's, from its opening (see currentRecord).
 * `unfinished`: a new review whose record was stored and a later write refused; the editor goes on
 * as its edit, and saving finishes the create on it.
 */
export interface Editor { mode: "create" | "edit"; id?: string; title?: string; form: ReviewForm; opened?: ReviewForm; error?: string; openSections: Set<SelectionField>; saving: boolean; traceTouched: boolean; traceRead?: boolean; unfinished?: boolean; turn: Turn }

export const isLive = (record: Row): boolean => !record.deletedAt;

type DetailReads = [PlanningRecord | undefined, ReviewTargetView[], EntityRecord[]];
const readDetail = (reviewId: string): Promise<DetailReads> =>
  Promise.all([planningService.getReviewById(reviewId), planningService.queryReviewTargets(reviewId), reviewFileRefService.queryAllReviewFileRefs(reviewId)]);

/** Runs the application's leave sequencing for the current editors, then the action. */
export function afterLeave(action: () => void): void {
  editorLifecycleCoordinator.requestSequence({ trigger: "owner-change", continuationIntent: "OWNER_CHANGE", continuation: action });
}

export type ReviewsPageState = ReturnType<typeof useReviewsPage>;

export function useReviewsPage() {
  const { t, language } = useI18n();
  const rt = useCallback((key: ReviewTextKey) => reviewText(language, key), [language]);
  const label = (entry: { dict?: TextKey; own?: ReviewTextKey }) => (entry.dict ? t(entry.dict) : rt(entry.own as ReviewTextKey));
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [model, setModel] = useState<Model>();
  const [catalog, setCatalog] = useState<ReviewCatalogEntry[]>([]);
  const [loadError, setLoadError] = useState<string>();
  const [projectId, setProjectId] = useState<string>();
  const [typeFilter, setTypeFilter] = useState<"all" | PlanningReviewType>("all");
  const [timeRange, setTimeRange] = useState<ReviewTimeRange>("all");
  const [selectedId, setSelectedId] = useState<string>();
  const [detail, setDetail] = useState<Detail>();
  const [detailLoading, setDetailLoading] = useState(false);
  const [editor, setEditor] = useState<Editor>();
  const [records, setRecords] = useState<{ experiments: Row[]; runs: Row[]; literature: Row[]; loading: boolean; failed: boolean }>({ experiments: [], runs: [], literature: [], loading: false, failed: false });
  // The review a result item is being generated from, with the dialog's turn.
  const [resultFor, setResultFor] = useState<Bound>();
  const [manuscriptState, setManuscriptState] = useState<ReviewManuscriptPageState>();
  const loads = useLatestLoad();
  const detailLoads = useLatestLoad();
  // The person's own choices of a filter or a review, not the list settling by itself: a save
  // selects what it saved only while none was made since it began.
  const choices = useLatestLoad();
  const selectedRef = useRef<string | undefined>(undefined);
  selectedRef.current = selectedId;
  // The review the person is on. The editor and the dialogs are modal and keep naming their review,
  // so a move closes nothing; it only tells a late save that the person has gone elsewhere.
  const currentReview = useCurrentRecord(() => undefined);
  const today = todayLocal();
  const filtersRef = useRef({ projectId, typeFilter, timeRange, today });
  filtersRef.current = { projectId, typeFilter, timeRange, today };
  // The detail reads of the review a load is about to select, started beside its catalog read. Set
  // with the list when they answer; when they failed, only the selection's first detail load right
  // after the list is drawn takes them (and reports the failure); anything else drops them.
  const detailAhead = useRef<{ reviewId: string; reads: Promise<DetailReads> }>(undefined);
  // The review whose detail a load set together with the list: its selection reads nothing more.
  const detailPreset = useRef<string>(undefined);
  // Whether a catalog was shown: only the page's first screen reads part of the structured states.
  const catalogShown = useRef(false);
  const readDetailAhead = (reviewId: string | undefined) => {
    if (!reviewId) {
      detailAhead.current = undefined;
      return;
    }
    const reads = readDetail(reviewId);
    reads.catch(() => undefined);
    detailAhead.current = { reviewId, reads };
  };

  const load = useCallback(async (wantedProject?: string) => {
    const isLatest = loads.begin();
    // The project asked for gives way to one the person chooses while the load reads.
    const askedOn = filtersRef.current.projectId;
    try {
      const [reviews, projects] = await Promise.all([planningService.queryReviewFirstLayerIdentities(), planningService.queryProjects()]);
      if (!isLatest()) return;
      const exists = (id: string | undefined) => !!id && projects.some((p) => p.id === id);
      const { projectId: shownProject, typeFilter: shownType, timeRange: shownRange, today: shownToday } = filtersRef.current;
      const project = shownProject === askedOn && exists(wantedProject) ? wantedProject : exists(shownProject) ? shownProject : exists(readSharedProjectSelection()) ? readSharedProjectSelection() : ensureSharedProjectSelection(projects);
      const filter = { projectId: project, reviewType: shownType, timeRange: shownRange };
      const firstScreen = !catalogShown.current;
      const kept = selectedRef.current;
      // The structured states are the long read. The first screen reads those of the cards it draws
      // first (and of the kept selection), and every review's once it is drawn; a type filter needs
      // them all. The read goes out first, with the detail reads of the review the list most likely
      // selects (the kept one stays selected and needs none; else its first).
      const listed = filterReviewList(reviews, filter, shownToday);
      const firstIds = firstScreen && shownType === "all" ? firstScreenReviews(listed, kept) : undefined;
      const catalogRead = planningService.reviewCatalogOf(reviews, firstIds);
      catalogRead.catch(() => undefined);
      if (!listed.some((review) => review.id === kept)) readDetailAhead(listed[0]?.id);
      // The first screen needs only the projects (the filter); the routes and tasks of the editor's
      // options are worked out once it is drawn.
      const next: Model = firstScreen ? { projects: projects.map(toProjectDisplay), routeNodes: [], tasks: [], plansPending: true } : await planningPageModels.getPlanningReviewTargetsModel();
      const entries = await catalogRead;
      if (!isLatest()) return;
      const selection = selectionAfterLoad(entries, filter, shownToday, kept);
      if (selection !== detailAhead.current?.reviewId) readDetailAhead(selection);
      // A new selection's detail is drawn with the list, not a frame later; a failed read is left to
      // the selection's own detail load, which reports it.
      const ahead = detailAhead.current;
      const detailRead = ahead && (await ahead.reads.catch(() => undefined));
      if (!isLatest()) return;
      // A project the person chose while this read stays, and the list follows it by itself.
      const chosenSince = filtersRef.current.projectId !== shownProject;
      catalogShown.current = true;
      setModel(next);
      setCatalog(entries);
      setLoadError(undefined);
      if (!chosenSince) setProjectId(project);
      if (ahead && detailRead && selectedRef.current === kept && !chosenSince) {
        const [review, targets, refs] = detailRead;
        detailAhead.current = undefined;
        detailPreset.current = ahead.reviewId;
        currentReview.settle(ahead.reviewId);
        setSelectedId(ahead.reviewId);
        setDetail({ reviewId: ahead.reviewId, review, targets, refs });
        setManuscriptState(undefined);
      }
      if (!firstScreen) return;
      await afterDrawn();
      if (!isLatest()) return;
      const allRead = firstIds && planningService.reviewCatalogOf(reviews);
      allRead?.catch(() => undefined);
      const plans = await planningPageModels.getPlanningReviewTargetsModel();
      const all = await allRead;
      if (!isLatest()) return;
      setModel(plans);
      if (all) setCatalog(all);
    } catch (failure) {
      if (!isLatest()) return;
      setLoadError(rt("loadFailed"));
      console.warn("Failed to load Review page data.", failure);
      pushPageFeedback({ severity: "error", title: rt("loadFailed"), operation: "reviews.load" }, PAGE);
    }
  }, [rt]);

  // Answers false only when this read failed for the review still selected (a switch reports it).
  const loadDetail = useCallback(async (reviewId: string, operation: "reviewTargets.load" | "reviewTargets.reload"): Promise<boolean> => {
    const isLatest = detailLoads.begin();
    const ahead = detailAhead.current;
    detailAhead.current = undefined;
    setDetailLoading(true);
    try {
      const [review, targets, refs] = await (operation === "reviewTargets.load" && ahead?.reviewId === reviewId ? ahead.reads : readDetail(reviewId));
      // Answers apply only while that review is still the selected one.
      if (!isLatest() || selectedRef.current !== reviewId) return true;
      setDetail({ reviewId, review, targets, refs });
      return true;
    } catch (failure) {
      if (!isLatest() || selectedRef.current !== reviewId) return true;
      const title = rt(operation === "reviewTargets.load" ? "targetsLoadFailed" : "targetsRefreshFailed");
      console.warn(title, failure);
      pushPageFeedback({ severity: "warning", title, operation }, PAGE);
      return false;
    } finally {
      if (isLatest()) setDetailLoading(false);
    }
  }, [rt]);

  useEffect(() => {
    void load();
  }, [load]);

  const list = useMemo(() => filterReviewList(catalog, { projectId, reviewType: typeFilter, timeRange }, today), [catalog, projectId, typeFilter, timeRange, today]);

  // The selection follows the list: kept while listed, else the first review with a structured state.
  useEffect(() => {
    const next = chooseSelectedReview(list, selectedRef.current);
    if (next === selectedRef.current || detailAhead.current?.reviewId !== next) detailAhead.current = undefined;
    if (next !== selectedRef.current) {
      currentReview.settle(next);
      setSelectedId(next);
    }
  }, [list, currentReview]);

  useEffect(() => {
    const preset = detailPreset.current === selectedId;
    detailPreset.current = undefined;
    if (preset) return;
    setDetail(undefined);
    setManuscriptState(undefined);
    if (selectedId) void loadDetail(selectedId, "reviewTargets.load");
  }, [selectedId, loadDetail]);

  usePageReloadWatcher({
    page: PAGE, keys: WATCHED,
    reload: async () => {
      await load();
      if (selectedRef.current) await loadDetail(selectedRef.current, "reviewTargets.reload");
    },
    onReloadError: (error, event) => pushReloadErrorFeedback(error, event, PAGE, projectId),
  });

  // A filter the person sets is their next choice: a late answer then leaves the filters alone.
  const chooseProject = (id: string) => afterLeave(() => {
    choices.drop();
    currentReview.drop();
    setSharedProjectSelection(id);
    setProjectId(id);
  });
  const chooseType = (type: "all" | PlanningReviewType) => {
    choices.drop();
    currentReview.drop();
    setTypeFilter(type);
  };
  const chooseRange = (range: ReviewTimeRange) => {
    choices.drop();
    currentReview.drop();
    setTimeRange(range);
  };
  const chooseReview = (id: string) => {
    if (id !== selectedId) afterLeave(() => {
      choices.drop();
      currentReview.pick(id);
      setSelectedId(id);
    });
  };

  const selected = catalog.find((entry) => entry.id === selectedId);
  const review = detail?.reviewId === selectedId ? detail?.review : undefined;
  const deleted = !!selected?.deletedAt;
  // Only the selected review's own records: the detail left stays in state until the selection's effect clears it.
  const live = (detail && detail.reviewId === selectedId ? detail.refs : []).filter(isLive);
  const workspace = live.find((ref) => ref.fileRole === "defaultFolder");
  const attachments = live.filter((ref) => ref.fileRole === "attachment");
  const manuscriptCount = live.filter((ref) => ref.fileRole === "manuscript").length;
  // An entry whose state is not read yet shows its date alone until the whole catalog is in.
  const typeLabel = (entry: ReviewCatalogEntry) => (entry.structuredStateStatus === "available" && entry.reviewType ? t(TYPE_KEYS[entry.reviewType])
    : entry.structuredStateStatus === "unread" ? undefined : rt("noStructuredState"));
  const title = (row: Row) => reviewDisplayTitle(row) ?? t("reviewUntitled");
  const listEntries = useMemo(() => list.map((entry) => {
    const typeText = typeLabel(entry);
    return { id: entry.id, title: reviewDisplayTitle(entry) ?? t("reviewUntitled"), meta: typeText === undefined ? reviewListDate(entry) : `${typeText} · ${reviewListDate(entry)}` };
  }), [list, t, rt]);
  // The list's cards keep one handler for the page's life, so a new selection redraws two cards only.
  const chooseReviewRef = useRef(chooseReview);
  chooseReviewRef.current = chooseReview;
  const chooseListed = useCallback((id: string) => chooseReviewRef.current(id), []);

  return {
    t, language, rt, label, requestConfirmation, confirmDialog, model, setModel, catalog, setCatalog, loadError, setLoadError, projectId, setProjectId, typeFilter,
    setTypeFilter, chooseType, timeRange, setTimeRange, chooseRange, selectedId, setSelectedId, currentReview, detail, setDetail, detailLoading, setDetailLoading, editor, setEditor, records, setRecords,
    resultFor, setResultFor, manuscriptState, setManuscriptState, selectedRef, choices, today, load, loadDetail, list, chooseProject, chooseReview, selected, review, deleted,
    live, workspace, attachments, manuscriptCount, typeLabel, title, listEntries, chooseListed,
  };
}

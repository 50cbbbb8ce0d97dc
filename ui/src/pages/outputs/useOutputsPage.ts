// The Outputs page's state: the layers it loads (through useOutputsWorkspace), the output manuscript
// workspace, its forms and editors, the feedback it shows, reloads after other writers, and selection.
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { errorFeedback, errorFeedbackFromException, errorText, normalizeWriteFeedback, successFeedback, type WriteFeedback } from "../../data/writeFeedback";
import { pushReloadErrorFeedback, pushWriteFeedback } from "../../data/feedbackStore";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { usePageReloadWatcher } from "../../shell/usePageReloadWatcher";
import { answerFor, type Turn } from "../../shell/currentRecord";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { OUTPUT_LAYERS, type OutputLayer } from "../../services/outputLayers";
import type { CardEditorState, DepositionState, PathEditorState, SourceCandidate } from "./OutputsDialogs";
import { refusalText, type ListFilter, type ObjectForm } from "./outputsModel";
import { reportRefusal } from "../planning-kit/writeReport";
import type { RefusalOptions } from "../../shell/refusal";
import type { TextKey } from "../../i18n/types";
import { useOutputsWorkspace } from "./useOutputsWorkspace";
import { useOutputManuscriptWorkspace } from "../../manuscriptWindows/outputs/OutputManuscriptEditors";
import type { WorkspaceAnswer } from "../../manuscript/outputs/outputManuscriptWorkspace";

export const PAGE = "outputs";

/** An object a write was asked on, as drawn then. */
export interface Bound {
  layer: OutputLayer;
  recordId: string;
  title?: string;
}
const WATCHED = ["output.*", "outputConversion.*", "entityLink.changed", "fileRef.changed", "recycleBin.changed"];

export type OutputsPageState = ReturnType<typeof useOutputsPage>;

export function useOutputsPage() {
  const { t, language } = useI18n();
  const ws = useOutputsWorkspace();
  const { workspace: manuscripts, state: manuscript } = useOutputManuscriptWorkspace();
  const manuscriptRef = useRef(manuscript);
  manuscriptRef.current = manuscript;
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const [filters, setFilters] = useState<Record<OutputLayer, ListFilter>>(() => Object.fromEntries(OUTPUT_LAYERS.map((l) => [l, { status: "", keyword: "" }])) as Record<OutputLayer, ListFilter>);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  // `traceUnread`: the object's research-trace choice could not be read, so the box only shows the default.
  // `opened`: an edited object's form as filled, so a save sends only what changed since.
  // `turn`: the form's opening; a late answer closes the form, or says why inside it, only while it is this one.
  const [form, setForm] = useState<{ form: ObjectForm; opened?: ObjectForm; error?: string; saving: boolean; turn: Turn; traceUnread?: boolean }>();
  const [sourceCandidates, setSourceCandidates] = useState<SourceCandidate[] | "loading" | "failed">();
  const [deposition, setDeposition] = useState<DepositionState>();
  const [depositionDuplicates, setDepositionDuplicates] = useState<Set<string>>(new Set());
  const [pathEditor, setPathEditor] = useState<PathEditorState>();
  const [cardEditor, setCardEditor] = useState<CardEditorState>();
  const [pendingArchive, setPendingArchive] = useState<string>();
  const [showArchived, setShowArchived] = useState(false);
  // The opening of the object form shown, if any (set at once, so a late answer can ask before a draw).
  const formTurn = useRef<Turn | undefined>(undefined);
  // Every form, editor and dialog gets a turn of its own when it opens; only identity is compared.
  const openings = useLatestLoad();
  const opening = openings.begin;
  const project = ws.projects.find((p) => p.id === ws.projectId);

  const report = (feedback: WriteFeedback, message?: string) => {
    const shown = message && (feedback.status === "success" || feedback.status === "partial")
      ? normalizeWriteFeedback({ ...feedback, messages: [{ severity: "success", message }, ...feedback.messages] })
      : feedback;
    pushWriteFeedback(shown, PAGE, ws.projectId || undefined);
  };
  /** A failed write; `said` is what its dialog says of it, kept before the store's own words. */
  const reportError = (error: unknown, operation: string, said?: string) => {
    const words = errorText(error);
    const feedback = said && said !== words ? errorFeedback({ operation, errors: [said, words], messages: [{ severity: "error", message: said }] }) : errorFeedbackFromException(error, operation);
    pushWriteFeedback(feedback, PAGE, ws.projectId || undefined);
  };
  /**
   * A refused write, said in the page's words (`keyOf` words a refusal the page knows) and named when
   * the person is on another object than `about`; the entry keeps the code and the store's words.
   * Returns the sentence for the dialog's own line.
   */
  const reportRefused = (failure: unknown, operation: string, { keyOf, about, ...options }: RefusalOptions & { keyOf?: (message: string) => TextKey; about?: Bound } = {}) =>
    reportRefusal(failure, operation, PAGE, ws.projectId || undefined, t, {
      ...options, known: refusalText(failure, t, keyOf, options), ...(about ? { said: (text: string) => answerOf(about.layer, about, text) } : {}),
    });
  const success = (operation: string, message: string) => report(successFeedback({ operation }), message);
  /** A late answer's message for the object it was asked on: named when another one is picked in its layer now. */
  const answerOf = (layer: OutputLayer, bound: { recordId: string; title?: string }, message: string) => answerFor(t, ws.shownIn(layer), bound, message);
  /**
   * A write's answer about an object: filed under it while it is picked; once the person has picked
   * another, filed for the page they are on, naming the object, where it is seen.
   */
  const reportOf = (layer: OutputLayer, bound: { recordId: string; title?: string }, feedback: WriteFeedback, message: string) => {
    const left = !ws.shownIn(layer).is(bound.recordId);
    const filed = left ? { ...feedback, affectedEntities: feedback.affectedEntities.filter((entity) => !(entity.type === layer && entity.id === bound.recordId)) } : feedback;
    report(filed, answerOf(layer, bound, message));
  };
  const answered = (operation: string, answer: WorkspaceAnswer) => {
    if (answer.status === "error") reportError(new Error(answer.error ?? operation), operation);
    else if (answer.status === "success" && operation === "output.markdown.saveAs") success(operation, t("outputsManuscriptCopySaved"));
  };
  const openManuscript = (layer: OutputLayer, id: string) => void manuscripts.openOutputManuscript(layer, id).then((answer) => answered("output.markdown.load", answer));

  // The page reloads itself after its own writes (selecting what they wrote); events those writes
  // cause are passed over, so a watcher reload cannot overtake that reload.
  const ownWrites = useRef(0);
  const own = async (write: () => Promise<unknown>) => {
    ownWrites.current += 1;
    try {
      await write();
    } finally {
      ownWrites.current -= 1;
    }
  };
  usePageReloadWatcher({
    page: PAGE, keys: WATCHED,
    reload: async () => {
      if (ownWrites.current === 0) await ws.reload();
    },
    onReloadError: (e, event) => pushReloadErrorFeedback(e, event, PAGE),
  });

  // The pending-archive confirmation goes when its card is no longer active.
  useEffect(() => {
    if (pendingArchive && !ws.gapSummary?.activeCards.some((card) => card.id === pendingArchive)) setPendingArchive(undefined);
  }, [pendingArchive, ws.gapSummary]);

  const toggle = (key: string) => setExpanded((e) => ({ ...e, [key]: !e[key] }));

  const setLayerFilter = useCallback((layer: OutputLayer, patch: Partial<ListFilter>) => setFilters((f) => ({ ...f, [layer]: { ...f[layer], ...patch } })), []);
  const { select, pickedIn } = ws;
  const selectRow = useCallback((layer: OutputLayer, id: string) => {
    // The object already picked, picked again, is no move: what is open on it stays; its detail is read again.
    if (pickedIn(layer) === id) return void select(layer, id);
    const perform = () => {
      setPathEditor(undefined);
      setExpanded((e) => ({ ...e, [`${layer}:sources`]: false, [`${layer}:paths`]: false }));
      void select(layer, id);
    };
    const open = manuscriptRef.current.owner;
    if (!open || (open.ownerType === layer && open.ownerId === id)) return perform();
    void manuscripts.requestSelectionChange({ ownerType: layer, ownerId: id }, perform).then((answer) => {
      if (answer.status === "error") pushWriteFeedback(errorFeedbackFromException(new Error(answer.error), "output.markdown.selectionChange"), PAGE, undefined);
    });
    return undefined;
  }, [select, pickedIn, manuscripts]);

  return {
    t, language, ws, manuscripts, manuscript, requestConfirmation, confirmDialog, filters, expanded, setExpanded, form, setForm, sourceCandidates, setSourceCandidates,
    deposition, setDeposition, depositionDuplicates, setDepositionDuplicates, pathEditor, setPathEditor, cardEditor, setCardEditor, pendingArchive, setPendingArchive,
    showArchived, setShowArchived, formTurn, opening, project, report, reportError, reportRefused, success, answerOf, reportOf, answered, openManuscript, own, toggle, setLayerFilter, selectRow,
  };
}

// The state behind the hosted views of one panel: the selected conversation as last read, the
// answer streaming into it, and which action runs. Replies for a conversation that is no longer
// selected are dropped; one action runs at a time.
import { panelSelectionSourceRef } from "../aiPanel/frozenContext";
import { categoryLabel } from "../aiPanel/objectSelection";
import type { OfferObject } from "../../services/ai/contextRequestOffer";
import type { AiPanelSlotActions, AiPanelSlotState } from "../aiPanel/slotContract";
import { AiChatError, bridgeChatPorts, repeatLatestTurn, sendQuestion, type ChatPorts, type RepeatIntent, type StartedTurn } from "../../services/ai/chatService";
import { approveContextRequest, markStaleAfterFailedApproval, rejectContextRequest } from "../../services/ai/contextRequests";
import { readThreadSnapshot, type ThreadContextRequest, type ThreadSnapshot, type ThreadStandardResult } from "../../services/ai/conversationSnapshot";
import { generateAndParse } from "../../services/ai/actionDraft";
import { startParse, type ParseInput } from "../../services/ai/parseDraft";
import { readSafeAiError, type SafeAiError } from "../../services/ai/safeAiError";
import {
  bridgeStandardResultPorts, confirmStandardResult, dismissStandardResult, editStandardResult, type DecisionOutcome, type StandardResultPorts,
} from "../../services/ai/standardResults";
import type { RunningStream } from "../../services/ai/streamRunner";
import { isTerminal, type StreamState } from "../../services/ai/streamState";
import { latestLoad } from "../useLatestLoad";
import { readKeptAnswers, writeKeptAnswers, type KeptAnswer } from "./keptAnswers";

export type ThreadBusy = "sending" | "parsing" | "deciding_context_request" | "standard_result_action" | null;

export interface ThreadView {
  conversationId: string | null;
  snapshot: ThreadSnapshot | null;
  loadError?: SafeAiError;
  /** The answer of this conversation that is streaming, or the stopped or failed partial kept on screen. */
  live: StreamState | null;
  /** Why the completed answer in `live` is not stored; it can be saved again. */
  unsaved?: SafeAiError;
  /** The question asked last was not sent: the answer kept above still could not be saved first. */
  notSent?: boolean;
  /** The conversation no longer exists (deleted elsewhere): nothing more can be sent or saved to it. */
  gone?: boolean;
  busy: ThreadBusy;
  busyResultId?: string;
  /** The conversation the running action belongs to (it may no longer be the open one). */
  busyConversationId?: string;
  /** The running action's answer is still coming, so it can be stopped (not once it ended and is being saved). */
  streamOpen: boolean;
}

export interface ThreadServices {
  chat: ChatPorts;
  results: StandardResultPorts;
  /** The project's research objects the model may ask for; without it no call offers context requests. */
  projectObjects?: (projectId: string) => Promise<readonly OfferObject[]>;
}

// The store's answer for a row it does not have: a conversation or attempt deleted elsewhere.
const isMissingRow = (error: SafeAiError): boolean => error.code === "AI_DURABLE_READ_FAILED" && error.message === "Query returned no rows";

/** Reports a failure of one conversation to the panel's box. */
export type Reporter = (title: "callFailed" | "resultFailed", error: SafeAiError, conversationId: string) => void;

export class ThreadController {
  private view: ThreadView = { conversationId: null, snapshot: null, live: null, busy: null, streamOpen: false };
  private readonly listeners = new Set<() => void>();
  private running: RunningStream | null = null;
  /** The answer streaming now, kept while another conversation is open so going back shows it at once. */
  private streaming: StreamState | null = null;
  /**
   * Stopped or failed partials of answers that ended while another conversation was open, by
   * conversation: going back shows each once, as it would have stayed had its conversation been open.
   */
  private readonly endedAway = new Map<string, StreamState>();
  /**
   * Completed answers the store refused to write, by conversation: each stays on screen with its
   * conversation until it is saved, also after a reload of the page, and is saved before anything
   * else runs there.
   */
  private readonly unsavedAnswers: Map<string, KeptAnswer>;
  /** The conversation whose composer takes the focus once it shows, and the one the way there was taken from. */
  private composerFocus: { from: string | null; to: string } | null = null;
  // The latest read of the selected conversation wins; an answer the thread already holds drops the reads under way.
  private readonly loads = latestLoad();

  constructor(private readonly services: ThreadServices = { chat: bridgeChatPorts, results: bridgeStandardResultPorts({}) }) {
    this.unsavedAnswers = readKeptAnswers(services.chat);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getView = (): ThreadView => this.view;

  private set(patch: Partial<ThreadView>): void {
    this.view = { ...this.view, ...patch };
    this.listeners.forEach((listener) => listener());
  }

  /** Follows the panel's selection; a new selection reads its conversation and shows its answer still streaming, if any. */
  select(conversationId: string | null): void {
    if (conversationId === this.view.conversationId) return;
    const streaming = this.streaming;
    let live = streaming?.conversationId === conversationId && (streaming.phase === "waiting" || streaming.phase === "streaming") ? streaming : null;
    const kept = conversationId !== null && !live ? this.unsavedAnswers.get(conversationId) : undefined;
    if (conversationId !== null && !live) live = kept?.state ?? this.endedAway.get(conversationId) ?? null;
    if (conversationId !== null) this.endedAway.delete(conversationId);
    this.set({ conversationId, snapshot: null, loadError: undefined, live, unsaved: kept?.answer.error, notSent: undefined, gone: undefined });
    if (conversationId) void this.reload();
  }

  /**
   * The conversation shown was picked again: a read of it that failed is tried again. A conversation
   * whose read went through stays as it is.
   */
  reread(conversationId: string): void {
    if (conversationId !== this.view.conversationId || !this.view.loadError) return;
    this.set({ loadError: undefined });
    void this.reload();
  }

  async reload(): Promise<void> {
    const conversationId = this.view.conversationId;
    if (!conversationId) return;
    const isLatest = this.loads.begin();
    try {
      // A turn the last run of the program left open is read once the start-up settlement has ended it.
      await this.services.chat.admission().catch(() => undefined);
      const value = await this.services.chat.call("db_read_ai_conversation", { conversationId });
      if (isLatest() && conversationId === this.view.conversationId) this.set({ snapshot: readThreadSnapshot(value), loadError: undefined });
    } catch (rejection) {
      if (isLatest() && conversationId === this.view.conversationId) {
        this.set({ loadError: readSafeAiError(rejection) });
      }
    }
  }

  /** A snapshot a write answered with: the thread as stored, so an earlier failed read of it no longer holds. */
  private accept(conversationId: string, snapshot: ThreadSnapshot | undefined): void {
    if (snapshot && conversationId === this.view.conversationId) {
      this.loads.drop();
      this.set({ snapshot, loadError: undefined });
    }
  }

  private begin(busy: Exclude<ThreadBusy, null>, actions: AiPanelSlotActions, conversationId: string, resultId?: string): boolean {
    if (this.view.busy) return false;
    this.set({ busy, busyResultId: resultId, busyConversationId: conversationId });
    actions.reportBusy(busy, true);
    return true;
  }

  private end(busy: Exclude<ThreadBusy, null>, actions: AiPanelSlotActions): void {
    this.set({ busy: null, busyResultId: undefined, busyConversationId: undefined });
    actions.reportBusy(busy, false);
  }

  /**
   * Shows the stream of an attempt while it runs (unless it is no answer to show), then the settled
   * conversation. Returns the failure it reported, or null.
   */
  private async follow(
    conversationId: string, start: (onUpdate: (state: StreamState) => void) => Promise<StartedTurn>, actions: AiPanelSlotActions, report: Reporter, showLive = true,
  ): Promise<SafeAiError | null> {
    let ended = false;
    const onUpdate = (state: StreamState) => {
      if (isTerminal(state.phase)) {
        ended = true;
        if (this.view.streamOpen) this.set({ streamOpen: false });
      }
      if (!showLive) return;
      this.streaming = state;
      if (state.conversationId === this.view.conversationId) this.set({ live: state });
    };
    // Registered before the attempt is prepared, so a panel closed meanwhile stops the stream as soon as it opens.
    let closed = false;
    const unregister = actions.registerCancel(() => {
      closed = true;
      void this.running?.stop();
    });
    try {
      let turn: StartedTurn;
      try {
        turn = await start(onUpdate);
      } catch (error) {
        const failure = error instanceof AiChatError ? error.error : readSafeAiError(error);
        // A conversation deleted elsewhere is said in the thread, with the way back to the list.
        if (failure.code !== "AI_DURABLE_CONVERSATION_REQUIRED" || !(await this.foundGone(conversationId))) report("callFailed", failure, conversationId);
        return failure;
      }
      this.running = turn.stream;
      if (!ended) this.set({ streamOpen: true });
      if (closed) void turn.stream.stop();
      this.accept(conversationId, turn.readback);
      actions.conversationChanged();
      const outcome = await turn.stream.done;
      if (outcome.readback !== undefined) this.accept(conversationId, readThreadSnapshot(outcome.readback));
      else if (conversationId === this.view.conversationId) await this.reload();
      if (outcome.unsaved) {
        this.unsavedAnswers.set(conversationId, { state: outcome.state, answer: outcome.unsaved });
        writeKeptAnswers(this.unsavedAnswers);
        if (conversationId === this.view.conversationId) this.set({ live: outcome.state, unsaved: outcome.unsaved.error });
      } else if (showLive) {
        // A settled answer is now in the conversation; a stopped or failed partial stays on screen.
        const ended = outcome.state.phase === "completed" && !outcome.settlementError ? null : outcome.state;
        if (conversationId === this.view.conversationId) this.set({ live: ended });
        else if (ended) this.endedAway.set(conversationId, ended);
      }
      if (outcome.settlementError) report("callFailed", outcome.settlementError, conversationId);
      else if (outcome.state.phase === "failed" && outcome.state.error) report("callFailed", outcome.state.error, conversationId);
      else if (outcome.state.phase === "completed") actions.clearError(conversationId);
      actions.conversationChanged();
      return outcome.settlementError ?? (outcome.state.phase === "completed" ? null : outcome.state.error ?? null);
    } finally {
      this.running = null;
      this.streaming = null;
      if (this.view.streamOpen) this.set({ streamOpen: false });
      unregister();
    }
  }

  /**
   * Stores the answer of the conversation kept unsaved, if any, with the same settlement as before.
   * False while the store refuses it: the answer stays with the refusal in its note. When the attempt
   * was settled meanwhile (a terminal conflict), the thread shows what the store holds instead.
   */
  private async saveKeptAnswer(conversationId: string, actions: AiPanelSlotActions): Promise<boolean> {
    const kept = this.unsavedAnswers.get(conversationId);
    if (!kept) return true;
    const shown = () => conversationId === this.view.conversationId;
    try {
      const readback = await kept.answer.save();
      this.unsavedAnswers.delete(conversationId);
      writeKeptAnswers(this.unsavedAnswers);
      this.accept(conversationId, readThreadSnapshot(readback));
      if (shown()) this.set({ live: null, unsaved: undefined, notSent: undefined });
    } catch (rejection) {
      const error = readSafeAiError(rejection);
      // Its conversation deleted elsewhere: the answer can be saved nowhere; it stays on screen to be copied.
      if (isMissingRow(error) && (await this.foundGone(conversationId))) {
        this.unsavedAnswers.delete(conversationId);
        if (shown()) this.set({ unsaved: undefined, notSent: undefined });
        return false;
      }
      if (error.code !== "AI_DURABLE_TERMINAL_CONFLICT") {
        kept.answer = { ...kept.answer, error };
        writeKeptAnswers(this.unsavedAnswers);
        if (shown()) this.set({ unsaved: error });
        return false;
      }
      this.unsavedAnswers.delete(conversationId);
      writeKeptAnswers(this.unsavedAnswers);
      if (shown()) {
        this.set({ live: null, unsaved: undefined });
        await this.reload();
      }
    }
    actions.conversationChanged();
    return true;
  }

  /** Whether the conversation is no longer stored, read anew; the thread then says so. */
  private async foundGone(conversationId: string): Promise<boolean> {
    try {
      await this.services.chat.call("db_read_ai_conversation", { conversationId });
      return false;
    } catch (rejection) {
      if (!isMissingRow(readSafeAiError(rejection))) return false;
      if (conversationId === this.view.conversationId) this.set({ gone: true });
      return true;
    }
  }

  /** The thread as stored once an answer kept unsaved in it is saved; null while the store still refuses that answer. */
  private async storedThread(snapshot: ThreadSnapshot, actions: AiPanelSlotActions): Promise<ThreadSnapshot | null> {
    if (!(await this.saveKeptAnswer(snapshot.conversationId, actions))) return null;
    return (snapshot.conversationId === this.view.conversationId ? this.view.snapshot : null) ?? snapshot;
  }

  /** The person asks to save again the answer shown that the store did not take. */
  async saveAnswer(actions: AiPanelSlotActions): Promise<void> {
    const conversationId = this.view.conversationId;
    if (!conversationId || !this.unsavedAnswers.has(conversationId) || !this.begin("sending", actions, conversationId)) return;
    try {
      await this.saveKeptAnswer(conversationId, actions);
    } finally {
      this.end("sending", actions);
    }
  }

  /** The objects a question may offer for context requests; none when they cannot be read. */
  private async requestableObjects(projectId: string | null): Promise<readonly OfferObject[]> {
    return (projectId ? await this.projectObjects(projectId) : null) ?? [];
  }

  /** The project's research objects, by which suggestions name their records; null when they cannot be read. */
  async projectObjects(projectId: string): Promise<readonly OfferObject[] | null> {
    if (!this.services.projectObjects) return null;
    try {
      return await this.services.projectObjects(projectId);
    } catch {
      return null;
    }
  }

  /**
   * The research objects a request names must still be in their project: the backend cannot see
   * them, so a deleted one is caught here and the request then counts as stale. When the objects
   * cannot be read the approval goes on.
   */
  private async requireRequestedObjects(request: ThreadContextRequest): Promise<void> {
    const wanted = (Array.isArray(request.reviewedCandidates) ? (request.reviewedCandidates as Record<string, unknown>[]) : [])
      .filter((row) => row?.refKind === "AI_RESEARCH_OBJECT" && typeof row.refId === "string" && typeof row.projectId === "string");
    if (wanted.length === 0 || !this.services.projectObjects) return;
    const present = new Map<string, Set<string>>();
    for (const projectId of new Set(wanted.map((row) => String(row.projectId)))) {
      try {
        present.set(projectId, new Set((await this.services.projectObjects(projectId)).map((object) => object.id)));
      } catch {
        return;
      }
    }
    if (wanted.some((row) => !present.get(String(row.projectId))!.has(String(row.refId)))) {
      throw new AiChatError({ code: "AI_CONTEXT_REQUEST_CANDIDATE_UNAVAILABLE", message: "A requested research object no longer exists.", retryable: false });
    }
  }

  async send(state: AiPanelSlotState, actions: AiPanelSlotActions, report: Reporter): Promise<void> {
    const conversationId = state.conversationId;
    const question = state.question.trim();
    if (!conversationId || state.sendGate !== "ready" || question === "" || !this.begin("sending", actions, conversationId)) return;
    const sent = { conversationId, question: state.question, oneShotAttachment: state.oneShotAttachment };
    try {
      if (!(await this.saveKeptAnswer(conversationId, actions))) {
        // The press gets its own answer beside the composer; the question stays typed.
        if (conversationId === this.view.conversationId && !this.view.gone) this.set({ notSent: true });
        return;
      }
      this.set({ live: null, notSent: undefined });
      const projectObjects = await this.requestableObjects(state.projectId);
      await this.follow(conversationId, (onUpdate) => {
        const started = sendQuestion({
          conversationId, question, answerDetail: state.answerDetail, researchContext: state.builtContext?.markdown ?? "",
          selectedObjects: state.selectedObjects, authorizedFileRefIds: [...new Set([...state.managedAttachmentFileRefIds, ...(state.builtContext?.materialFileRefIds ?? [])])],
          attachment: state.oneShotAttachment, frozenSelection: panelSelectionSourceRef(state),
          contextRequests: { projectId: state.projectId, contextDetail: state.contextDetail, projectObjects, typeLabel: categoryLabel },
        }, onUpdate, this.services.chat);
        void started.then(() => actions.sendCompleted(sent), () => {});
        return started;
      }, actions, report);
    } finally {
      this.end("sending", actions);
    }
  }

  async repeat(intent: RepeatIntent, state: AiPanelSlotState, actions: AiPanelSlotActions, report: Reporter): Promise<void> {
    const snapshot = this.view.snapshot;
    if (!snapshot || !this.begin("sending", actions, snapshot.conversationId)) return;
    try {
      const stored = await this.storedThread(snapshot, actions);
      if (!stored) return;
      this.set({ live: null });
      await this.follow(snapshot.conversationId, (onUpdate) =>
        repeatLatestTurn({ snapshot: stored, intent, answerDetail: state.answerDetail, researchContext: state.builtContext?.markdown ?? "" }, onUpdate, this.services.chat), actions, report);
    } finally {
      this.end("sending", actions);
    }
  }

  /**
   * Parses the latest user message into proposals, after generating an action draft from the latest
   * answer when asked to; the panel's chip follows the call.
   */
  async parse(state: AiPanelSlotState, actions: AiPanelSlotActions, report: Reporter, generateDraft = false): Promise<void> {
    const snapshot = this.view.snapshot;
    const projectId = state.projectId;
    if (!snapshot || !projectId || !this.begin("parsing", actions, snapshot.conversationId)) return;
    actions.reportParseStatus?.("parsing");
    try {
      const stored = await this.storedThread(snapshot, actions);
      if (!stored) {
        actions.reportParseStatus?.("failed", this.view.unsaved?.message);
        return;
      }
      const input: ParseInput = {
        snapshot: stored, projectId, answerDetail: state.answerDetail, contextDetail: state.builtContext?.contextDetail ?? state.contextDetail,
        researchContext: state.builtContext?.markdown ?? "", selectedObjects: state.builtContext?.objects ?? state.selectedObjects,
      };
      const start = generateDraft ? generateAndParse : startParse;
      const failure = await this.follow(snapshot.conversationId, (onUpdate) => start(input, onUpdate, this.services.chat), actions, report, false);
      if (failure) actions.reportParseStatus?.("failed", failure.message);
      else actions.reportParseStatus?.("done");
    } finally {
      this.end("parsing", actions);
    }
  }

  async stop(): Promise<void> {
    await this.running?.stop();
  }

  /** The composer of `to` takes the focus once it shows, unless another conversation is shown first. */
  focusComposerOn(from: string | null, to: string): void {
    this.composerFocus = { from, to };
  }

  /** Whether the composer of the conversation shown, now drawn, is to take the focus (asked once). */
  takeComposerFocus(shown: string | null): boolean {
    const wish = this.composerFocus;
    if (!wish || shown === wish.from) return false;
    this.composerFocus = null;
    return shown === wish.to;
  }

  async approve(request: ThreadContextRequest, state: AiPanelSlotState, actions: AiPanelSlotActions, report: Reporter): Promise<void> {
    const snapshot = this.view.snapshot;
    if (!snapshot || !this.begin("deciding_context_request", actions, snapshot.conversationId)) return;
    try {
      const stored = await this.storedThread(snapshot, actions);
      if (!stored) return;
      this.set({ live: null });
      const failure = await this.follow(snapshot.conversationId, async (onUpdate) => {
        await this.requireRequestedObjects(request);
        return approveContextRequest(stored, request, { answerDetail: state.answerDetail, researchContext: state.builtContext?.markdown ?? "" }, onUpdate, this.services.chat);
      }, actions, report);
      if (failure) {
        const marked = await markStaleAfterFailedApproval(snapshot.conversationId, request, failure, this.services.chat);
        if (marked) this.accept(snapshot.conversationId, marked);
        else if (snapshot.conversationId === this.view.conversationId) await this.reload();
        actions.conversationChanged();
      }
    } finally {
      this.end("deciding_context_request", actions);
    }
  }

  async reject(request: ThreadContextRequest, actions: AiPanelSlotActions, report: Reporter): Promise<void> {
    const snapshot = this.view.snapshot;
    if (!snapshot || !this.begin("deciding_context_request", actions, snapshot.conversationId)) return;
    try {
      const outcome = await rejectContextRequest(snapshot.conversationId, request, this.services.chat);
      if (outcome.kind === "ok") {
        this.accept(snapshot.conversationId, outcome.snapshot);
        actions.clearError(snapshot.conversationId);
      } else report("callFailed", outcome.error, snapshot.conversationId);
      actions.conversationChanged();
    } finally {
      this.end("deciding_context_request", actions);
    }
  }

  private async decide(result: ThreadStandardResult, actions: AiPanelSlotActions, report: Reporter, run: (conversationId: string) => Promise<DecisionOutcome>): Promise<boolean> {
    const snapshot = this.view.snapshot;
    if (!snapshot || !this.begin("standard_result_action", actions, snapshot.conversationId, result.id)) return false;
    try {
      const outcome = await run(snapshot.conversationId);
      if (outcome.snapshot) this.accept(snapshot.conversationId, outcome.snapshot);
      else await this.reload();
      if (outcome.kind === "error") report("resultFailed", outcome.error, snapshot.conversationId);
      else actions.clearError(snapshot.conversationId);
      actions.conversationChanged();
      return outcome.kind === "ok";
    } finally {
      this.end("standard_result_action", actions);
    }
  }

  confirmResult(result: ThreadStandardResult, actions: AiPanelSlotActions, report: Reporter): Promise<boolean> {
    return this.decide(result, actions, report, (conversationId) => confirmStandardResult(conversationId, result, this.services.results));
  }

  dismissResult(result: ThreadStandardResult, actions: AiPanelSlotActions, report: Reporter): Promise<boolean> {
    return this.decide(result, actions, report, (conversationId) => dismissStandardResult(conversationId, result, this.services.results));
  }

  editResult(result: ThreadStandardResult, payload: unknown, actions: AiPanelSlotActions, report: Reporter): Promise<boolean> {
    return this.decide(result, actions, report, (conversationId) => editStandardResult(conversationId, result, payload, this.services.results));
  }
}

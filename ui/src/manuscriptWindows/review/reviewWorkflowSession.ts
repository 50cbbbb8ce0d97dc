// One selected review's manuscript work, kept outside React: its readiness, the editors held open,
// the one question asked at a time, and one method per action. The page makes a session per
// selected review and closes it when the selection moves on; answers that land after that are
// dropped and the editors it held are closed.
import { fillPlaceholders, translate } from "../../i18n/dictionary";
import type { TextKey } from "../../i18n/types";
import { parseManuscriptBlocks } from "../../manuscript/blockCodec";
import { saveAsDialogTitle, translateEditorText } from "../../manuscript/editor/editorTexts";
import {
  availableReviewManuscripts, currentConsumerId, independentOpenFeedback, repairReviewCurrentManuscript, reviewIndependentOpenRequest, SAVE_OLD_EXTERNAL_QUESTION,
  type AvailableManuscript, type WorkflowFeedback,
} from "../../manuscript/review/reviewIndependentOpen";
import { getReviewManuscriptPageState, type ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import { classifyReviewTarget, reviewSaveAsConsumerId, reviewSaveAsFeedback } from "../../manuscript/review/reviewSaveAs";
import { resolveReviewWorkspace } from "../../manuscript/review/reviewWorkspace";
import type { OpenConsumer } from "../../manuscript/workspace/independentOpenCoordinator";
import type { InstallOutcome, SourceDisposition } from "../../manuscript/workspace/saveAsPort";
import { recoveredNotOpenedText, saveAsContainmentText, WINDOW_P_FAIL_CLOSED_POLICY } from "../../manuscript/workspace/saveAsEntry";
import type { InvokeAnswer } from "../../services/saveAs/driver";
import { sweeping, sweepInTurn } from "../../services/saveAs/ownerSweeps";
import { pushPageFeedback } from "../../data/feedbackStore";
import { editorLifecycleCoordinator, type EditorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { latestLoad } from "../../shell/useLatestLoad";
import type { WindowReviewManuscripts } from "./windowReviewManuscripts";
import type { Row } from "../../data/row";

export interface Open { handle: string; sessionKey: string; fileName: string; epoch: number }
export type EditorRole = "current" | "independent";
/** The question on screen; `answer` settles it once (a later question answers it "no"). */
export interface Choice { title: string; message: string; confirmLabel: string; answer: (confirmed: boolean) => void }

export interface ReviewWorkflowSnapshot {
  readonly state: ReviewManuscriptPageState | undefined;
  readonly available: AvailableManuscript[];
  readonly busy: boolean;
  /** The review's save-as recovery sweep runs: "另存为" waits for it (its candidate would supersede the sweep's). */
  readonly saveAsRecovering: boolean;
  readonly open: Open | undefined;
  readonly independent: Open | undefined;
  readonly front: EditorRole;
  readonly contextReady: boolean;
  readonly choice: Choice | undefined;
}

/** What the page lends the session; read afresh at each use. */
export interface ReviewWorkflowHost {
  language: string;
  projectId: string | undefined;
  /** Reloads the page's detail of the review; false (or a rejection) when it could not. */
  onChanged: () => void | boolean | Promise<void | boolean>;
  onState?: ((state: ReviewManuscriptPageState | undefined) => void) | undefined;
  /** The review as the page read it for its detail (none when missing or deleted), once read. */
  knownReview?: { record: Row | undefined } | undefined;
}

const PAGE = "reviews";
const OWNER_CHANNEL = "primary";
const INITIAL: ReviewWorkflowSnapshot = Object.freeze({
  state: undefined, available: [], busy: false, saveAsRecovering: false, open: undefined, independent: undefined, front: "current", contextReady: false, choice: undefined,
});

const nextOpen = (previous: Open | undefined, handle: string, sessionKey: string, fileName: string): Open =>
  ({ handle, sessionKey, fileName, epoch: (previous?.epoch ?? 0) + 1 });

export class ReviewWorkflowSession {
  private snapshot = INITIAL;
  private readonly listeners = new Set<() => void>();
  private readonly refreshes = latestLoad();
  private closed = false;
  private switchHeld = false;
  // The first readiness read takes the review the page has just read for its detail.
  private firstRefresh = true;
  // Set while the leave dialog saves the old independent editor before another file opens.
  private savingBeforeOpen = false;

  constructor(
    readonly reviewId: string,
    readonly manuscripts: WindowReviewManuscripts,
    private readonly host: () => ReviewWorkflowHost,
    private readonly coordinator: EditorLifecycleCoordinator = editorLifecycleCoordinator,
  ) {}

  getSnapshot = (): ReviewWorkflowSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  /** The editors held open now (the switch reads them). */
  held = () => ({ current: this.snapshot.open, independent: this.snapshot.independent });

  private get owner() {
    return { ownerType: "review", ownerId: this.reviewId, channel: OWNER_CHANNEL };
  }

  private update(change: Partial<ReviewWorkflowSnapshot>): void {
    this.snapshot = Object.freeze({ ...this.snapshot, ...change });
    for (const listener of [...this.listeners]) listener();
  }

  private say(key: TextKey, values?: Record<string, string>): string {
    const text = translate(this.host().language, key);
    return values ? fillPlaceholders(text, values) : text;
  }

  /** A Chinese text handed over by the manuscript modules, shown in the page's language. */
  private tr(zh: string): string {
    return translateEditorText(this.host().language, zh);
  }

  private report(severity: WorkflowFeedback["severity"], message: string, operation: string, detail = ""): void {
    pushPageFeedback({ severity, title: `${message}${detail}`, operation }, PAGE, this.host().projectId);
  }

  /** A failed switch, reported like every other failure of the workflow, under its code. */
  reportSwitchFailure(message: string, code: string): void {
    this.report("error", message, `review.manuscript.switch.${code}`);
  }

  /** The switch is one of the workflow's actions: from its click until it ended, the others wait. */
  holdForSwitch(on: boolean): void {
    if (on === this.switchHeld) return;
    this.switchHeld = on;
    this.update({ busy: on });
  }

  /** Asks one question; a question still open is answered "no" first. */
  ask(title: string, message: string, confirmLabel: string): Promise<boolean> {
    return new Promise((resolve) => {
      this.snapshot.choice?.answer(false);
      const choice: Choice = {
        title, message, confirmLabel,
        answer: (confirmed) => {
          if (this.snapshot.choice !== choice) return;
          this.update({ choice: undefined });
          resolve(confirmed);
        },
      };
      this.update({ choice });
    });
  }

  /** Reads the readiness and the review's manuscripts again; the latest read wins. Answers what was read, none when the read failed. */
  async refresh(): Promise<ReviewManuscriptPageState | undefined> {
    const isLatest = this.refreshes.begin();
    const { ports } = this.manuscripts;
    const known = this.firstRefresh ? this.host().knownReview : undefined;
    this.firstRefresh = false;
    // The binding identity is read once for the readiness and its current manuscript.
    let identity: ReturnType<typeof ports.resolveIdentity> | undefined;
    const readOnce: typeof ports = {
      ...ports, resolveIdentity: (key) => (identity ??= ports.resolveIdentity(key)),
      ...(known ? { getReviewById: async () => known.record } : {}),
    };
    try {
      const [next, refs] = await Promise.all([getReviewManuscriptPageState(readOnce, this.reviewId), ports.listFileRefsIncludingDeleted(this.reviewId)]);
      if (!isLatest()) return next;
      this.update({ state: next, available: availableReviewManuscripts(refs, this.reviewId, next.currentFileRefId) });
      this.host().onState?.(next);
      return next;
    } catch (failure) {
      if (!isLatest()) return undefined;
      this.update({ state: undefined });
      this.host().onState?.(undefined);
      this.report("warning", this.tr(failure instanceof Error ? failure.message : String(failure)), "review.manuscript.refresh");
      return undefined;
    }
  }

  /** The selection moved on: late answers are dropped, the open question is declined and the editors close. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.refreshes.drop();
    const { independentOpen, runtime, sessions } = this.manuscripts;
    independentOpen.cancelOwner(this.owner);
    this.snapshot.choice?.answer(false);
    const held = this.snapshot.open;
    if (held) {
      runtime.cancel(held.handle);
      void sessions.close(held.handle, "discard");
    }
    const other = this.snapshot.independent;
    if (other) void this.release(other.handle, "discard");
  }

  // Closes an editor's session; a failed close is tried once more before it is reported.
  private async release(handle: string, decision?: "save" | "discard"): Promise<boolean> {
    return (await this.releaseReason(handle, decision)) === undefined;
  }

  // As release, answering why the session stayed open (the runtime's code, else its answer), undefined once closed.
  private async releaseReason(handle: string, decision?: "save" | "discard"): Promise<string | undefined> {
    const { sessions, runtime, projections } = this.manuscripts;
    let reason = "";
    for (let attempt = 0; attempt < 2; attempt++) {
      const closed = await sessions.close(handle, decision).catch((error: unknown) => ({ status: "error", error: { code: error instanceof Error ? error.message : String(error ?? "") } }));
      if (closed.status === "success" || !runtime.getSession(handle)) {
        projections.detach(handle);
        return undefined;
      }
      reason = closed.error?.code || closed.status;
    }
    return reason;
  }

  private reportCleanupBlocked(reason: string): void {
    this.report("error", this.say("editor_theReviewManuscriptHandleCouldNotBeReleased"), "review.manuscript.lifecycle.cleanupBlocked", reason);
  }

  async closeIndependent(decision?: "save" | "discard"): Promise<boolean> {
    const held = this.snapshot.independent;
    if (!held) return true;
    const reason = await this.releaseReason(held.handle, decision);
    if (reason !== undefined) {
      this.reportCleanupBlocked(reason);
      return false;
    }
    this.update({ front: "current", ...(this.snapshot.independent?.handle === held.handle ? { independent: undefined } : {}) });
    return true;
  }

  // Shows a finalized copy in the independent editor; one with unsaved text is never replaced, nor
  // the save-as source when its draft changed after the freeze (it is retained).
  private presentCopy(source?: string) {
    return (handle: string, fileName: string, disposition: SourceDisposition = "release"): InstallOutcome => {
      const session = this.manuscripts.runtime.getSession(handle);
      const other = this.snapshot.independent;
      if (!session || this.closed) return { installed: false, reason: "gone" };
      const isSource = !!other && other.handle === source;
      if (other && other.handle !== handle) {
        if (isSource && disposition === "retain") return { installed: false, reason: "retained" };
        if (!isSource && this.manuscripts.runtime.getSession(other.handle)?.dirty) return { installed: false, reason: "occupied" };
        // The displaced editor is let go; one that stays open is said, never dropped silently.
        void this.releaseReason(other.handle, "discard").then((reason) => {
          if (reason !== undefined && !this.closed) this.reportCleanupBlocked(reason);
        });
      }
      this.update({ independent: nextOpen(other, handle, session.sessionKey, fileName), front: "independent" });
      return { installed: true, ...(other && other.handle !== handle ? { displacedSessionKey: other.sessionKey } : {}) };
    };
  }

  /** Once per selected review: what an earlier request or process left unresolved is recovered. */
  async recover(): Promise<void> {
    const port = this.manuscripts.saveAs;
    if (!port) return;
    this.update({ saveAsRecovering: true });
    try {
      // A sweep of the review still running (an earlier selection of it) ends first.
      await sweepInTurn(port, this.owner, () => this.sweepSaveAs(port));
    } finally {
      this.update({ saveAsRecovering: sweeping(port, this.owner) });
    }
  }

  private async sweepSaveAs(port: NonNullable<WindowReviewManuscripts["saveAs"]>): Promise<void> {
    const operation = "review.manuscript.saveAsRecovery";
    if (this.closed) return;
    const unresolved = await port.listUnresolved(this.owner).catch(() => undefined);
    // Nothing is shown for an unreadable list: the next selection of the review reads it again.
    if (this.closed || !unresolved) return;
    let recovered = 0;
    let first: string | undefined;
    let notOpened: string | undefined;
    // One that stays listed (contained, failed) does not hold back the later ones; the first is shown.
    for (const { operationId } of unresolved) {
      const answer = await port.recover(this.owner, operationId, this.presentCopy(), { windowPPolicyId: WINDOW_P_FAIL_CLOSED_POLICY })
        .catch(() => ({ status: "error" as const, operationId, errorCode: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" }));
      if (this.closed) return;
      if (answer.status === "success") {
        if (answer.installed !== false) recovered += 1;
        // Registered, but an independent editor with unsaved text kept its place.
        else notOpened ??= this.tr(recoveredNotOpenedText(answer.notInstalled));
        continue;
      }
      first ??= answer.status === "contained"
        ? this.tr(saveAsContainmentText(answer.blockingCode))
        : this.say("editor_saveAsRecoveryNotFinishedCode", { code: answer.errorCode });
    }
    const warning = first ?? notOpened;
    if (warning) return this.report("warning", warning, operation);
    if (recovered > 0) this.report("success", this.say("editor_theUnfinishedSaveAsWasRecoveredTheCopyIs"), operation);
  }

  private async openCurrentSession(): Promise<boolean> {
    if (this.snapshot.open) return true;
    const { sessions, runtime } = this.manuscripts;
    const [opened, context] = await Promise.all([
      sessions.openCurrent(this.reviewId, currentConsumerId(this.reviewId)).catch(() => undefined),
      this.manuscripts.contextSummary(this.reviewId).then(() => true, () => false),
    ]);
    if (this.closed) {
      if (opened?.status === "success") void sessions.close(opened.handle, "discard");
      return false;
    }
    const operation = "review.manuscript.openCurrent";
    if (opened?.status !== "success") {
      this.report("error", opened ? this.tr(opened.error.message) : this.say("editor_theReviewManuscriptCouldNotBeOpened"), operation);
      return false;
    }
    const parsed = parseManuscriptBlocks(runtime.getSession(opened.handle)?.draftRawText ?? "");
    if (parsed.status === "invalid" || parsed.status === "ambiguous") {
      void sessions.close(opened.handle, "discard");
      this.report("error", this.say("editor_theReviewManuscriptSStandardBlocksAreInvalidIt"), operation);
      return false;
    }
    this.update({ contextReady: context, open: nextOpen(this.snapshot.open, opened.handle, opened.session.sessionKey, opened.fileName), front: "current" });
    this.report("success", this.say("editor_theReviewManuscriptIsOpen"), operation);
    return true;
  }

  async openCurrent(): Promise<void> {
    if (this.snapshot.busy || this.snapshot.open || !this.snapshot.state?.canOpenCurrent) return;
    this.update({ busy: true });
    await this.openCurrentSession();
    this.update({ busy: false });
  }

  async closeCurrent(): Promise<boolean> {
    const held = this.snapshot.open;
    if (!held) return true;
    const closed = await this.manuscripts.sessions.close(held.handle);
    if (closed.status !== "success" && this.manuscripts.runtime.getSession(held.handle)) return false;
    this.update({ open: undefined });
    void this.refresh();
    return true;
  }

  private consumerOf(held: Open): OpenConsumer {
    const session = this.manuscripts.runtime.getSession(held.handle);
    return {
      sessionHandle: held.handle, fileRefId: session?.logicalIdentity.fileRefId ?? null, pathIdentityKey: session?.file.pathIdentity ?? null,
      dirty: this.manuscripts.projections.read(held.handle)?.dirty ?? session?.dirty ?? false,
    };
  }

  // The leave dialog of the old independent editor saves or discards; then it closes like a clean one.
  private decideDirty(consumer: OpenConsumer): Promise<"save" | "discard" | "cancel"> {
    return new Promise((resolve) => {
      const held = this.snapshot.independent;
      if (!held || held.handle !== consumer.sessionHandle) return resolve("discard");
      this.update({ front: "independent" });
      let settled = false;
      const settle = (decision: "discard" | "cancel") => {
        if (settled) return;
        settled = true;
        this.savingBeforeOpen = false;
        unsubscribe();
        resolve(decision);
      };
      this.savingBeforeOpen = true;
      const answer = this.coordinator.requestParticipant({
        participantId: `review-independent:${held.sessionKey}`, trigger: "open-independent", continuationIntent: "OPEN_INDEPENDENT", surface: "application",
        continuation: () => settle("discard"),
      });
      const unsubscribe = this.coordinator.subscribe((snapshot) => {
        if (!snapshot.request) queueMicrotask(() => settle("cancel"));
      });
      if (answer.status === "continued" || answer.status === "unavailable") settle("discard");
      else if (answer.status !== "decision-required") settle("cancel");
    });
  }

  /** Opens another manuscript of the review beside the current one (picked, registered if asked). */
  async openTarget(): Promise<void> {
    if (this.snapshot.busy) return;
    const { manuscripts, reviewId } = this;
    this.update({ busy: true });
    try {
      const result = await manuscripts.independentOpen.execute(reviewIndependentOpenRequest({
        reviewId, sessions: manuscripts.sessions, pick: manuscripts.selectMarkdownFile, read: manuscripts.readPreview,
        workspace: async () => {
          const workspace = await resolveReviewWorkspace(manuscripts.ports, reviewId);
          if (workspace.status === "error") throw new Error(`${workspace.code}: ${workspace.message}`);
          return { initialDirectory: workspace.path, configuredRoot: workspace.managedRoot };
        },
        currentEditor: () => (this.snapshot.open ? this.consumerOf(this.snapshot.open) : undefined),
        independentEditor: () => (this.snapshot.independent ? this.consumerOf(this.snapshot.independent) : undefined),
        openCurrent: () => this.openCurrentSession(),
        closeEditor: async (consumer, decision) => {
          const settled = decision === "clean" ? "discard" : decision;
          return this.snapshot.independent?.handle === consumer.sessionHandle ? this.closeIndependent(settled) : this.release(consumer.sessionHandle, settled);
        },
        present: (handle, fileName) => {
          const session = manuscripts.runtime.getSession(handle);
          if (!session || this.closed) return false;
          this.update({ independent: nextOpen(this.snapshot.independent, handle, session.sessionKey, fileName), front: "independent" });
          return true;
        },
        focus: (front) => this.update({ front }),
        decideDirty: (consumer) => this.decideDirty(consumer),
        ask: (question, fileName) => this.ask(this.say("editor_openAMarkdownManuscript"), this.tr(question).replace("{file}", fileName), this.say("editor_confirm")),
      }));
      if (this.closed) return;
      const feedback = independentOpenFeedback(result);
      this.report(feedback.severity, this.tr(feedback.message), "review.manuscript.openIndependent", feedback.detail);
      await this.refresh();
    } finally {
      this.update({ busy: false });
    }
  }

  /** Before the independent editor saves: an external file is written only once the user agreed. */
  async confirmIndependentSave(): Promise<boolean> {
    const held = this.snapshot.independent;
    if (!held) return false;
    const { sessions } = this.manuscripts;
    if (!sessions.requiresExternalWriteConfirmation(this.reviewId, held.handle)) return true;
    const question = this.savingBeforeOpen ? this.tr(SAVE_OLD_EXTERNAL_QUESTION) : this.say("editor_thisUpdatesTheOriginalExternalMarkdownFileTheCurrent");
    if (!(await this.ask(this.say("editor_saveTheExternalManuscript"), question, this.say("editor_save")))) {
      this.report("info", this.say("editor_savingTheExternalManuscriptWasCanceled"), "review.manuscript.saveIndependent");
      return false;
    }
    return sessions.confirmExternalWrite(this.reviewId, held.handle);
  }

  independentSaved(): void {
    this.report("success", this.say("editor_theTargetManuscriptWasSavedTheCurrentManuscriptDid"), "review.manuscript.saveIndependent");
  }

  /** Runs the manuscript setup of the review again. */
  async retry(): Promise<void> {
    if (this.snapshot.busy || !this.snapshot.state?.canRetryProvisioning) return;
    const operation = "review.provisioning.retry";
    this.update({ busy: true });
    try {
      const result = await this.manuscripts.provisioning.ensureReviewManuscriptProvisioning(this.reviewId, { reviewRecordState: "reused" });
      if (this.closed) return;
      const first = result.errors[0];
      if (result.completionState === "complete") this.report("success", this.say("editor_theReviewManuscriptIsReadyAgainYouCanOpen"), operation);
      else if (first) this.report(result.retryable ? "warning" : "error", `${first.code}: ${first.message}`, operation);
      else this.report("warning", this.say("editor_theReviewManuscriptSetupIsNotCompleteYet"), operation);
      await this.refresh();
      this.host().onChanged();
    } finally {
      this.update({ busy: false });
    }
  }

  /** Reloads one editor after the leave sequencing settled its unsaved text. */
  reload(role: EditorRole): void {
    const held = role === "current" ? this.snapshot.open : this.snapshot.independent;
    if (!held) return;
    const [done, failed]: [TextKey, TextKey] = role === "current"
      ? ["editor_theReviewManuscriptWasReloaded", "editor_reloadFailed"]
      : ["editor_theTargetManuscriptWasReloaded", "editor_theTargetManuscriptCouldNotBeReloaded"];
    const run = async () => {
      this.update({ busy: true });
      const { projections, sessions } = this.manuscripts;
      const result = await projections.reload({ runtimeHandle: held.handle, decision: "discard", revalidate: sessions.revalidator(this.reviewId, role) });
      this.update({ busy: false });
      const reloaded = result.status === "success";
      this.report(reloaded ? "success" : "error", this.say(reloaded ? done : failed), "review.manuscript.reload");
    };
    const answer = this.coordinator.requestParticipant({
      participantId: `review-${role}:${held.sessionKey}`, trigger: "reload", continuationIntent: "RELOAD", surface: "application", continuation: () => void run(),
    });
    if (answer.status === "unavailable") void run();
  }

  /** The repair of a broken current manuscript is asked for and then refused as such. */
  async repair(target: AvailableManuscript): Promise<void> {
    if (this.snapshot.busy) return;
    const question = this.say("editor_theCurrentManuscriptSIdentityIsInvalidMakeThe", { file: target.displayName });
    if (!(await this.ask(this.say("editor_chooseTheCurrentManuscriptAgain"), question, this.say("editor_repair")))) return;
    const result = await repairReviewCurrentManuscript();
    this.report("error", `${result.error.code}: ${result.error.message}`, "review.manuscript.repair");
  }

  // The review may still save a copy: its session is live and its workspace and current manuscript read as ready.
  private ownerWritable(): boolean {
    const state = this.snapshot.state;
    return !this.closed && state?.workspaceStatus === "ready" && state.currentStatus === "ready";
  }

  /** Writes the editor's frozen draft to a new file and shows the copy in the independent editor. */
  async saveAsCopy(role: EditorRole, snapshot: unknown): Promise<void> {
    const held = role === "current" ? this.snapshot.open : this.snapshot.independent;
    const port = this.manuscripts.saveAs;
    if (!held || this.snapshot.busy || this.snapshot.saveAsRecovering || !port) return;
    const { manuscripts, reviewId } = this;
    const draft = (snapshot as { mergedRawText?: unknown } | undefined)?.mergedRawText;
    let presented = false;
    this.update({ busy: true });
    let answer: InvokeAnswer;
    try {
      const workspace = await resolveReviewWorkspace(manuscripts.ports, reviewId);
      answer = workspace.status === "error"
        ? { status: "failed", failure: { code: "SAVE_AS_SOURCE_SNAPSHOT_INVALID", writeApplied: false } }
        : await port.saveSession({
          owner: this.owner, role, handle: held.handle, pickerTitle: saveAsDialogTitle(this.host().language), fallbackFileName: "review.md",
          ownerWritable: () => this.ownerWritable(), ...(typeof draft === "string" ? { draft } : {}),
          classifyTarget: (path) => classifyReviewTarget(path, workspace.path, workspace.managedRoot, () => manuscripts.ports.listFileRefsIncludingDeleted(reviewId)),
          consumerId: reviewSaveAsConsumerId(reviewId),
          present: (handle, fileName, disposition) => {
            const outcome = this.presentCopy(held.handle)(handle, fileName, disposition);
            presented = outcome.installed;
            return outcome;
          },
        });
    } catch {
      answer = { status: "failed", failure: { code: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN", writeApplied: "unknown" } };
    } finally {
      this.update({ busy: false });
    }
    if (this.closed) return;
    const feedback = reviewSaveAsFeedback(answer, presented);
    this.report(feedback.severity, this.tr(feedback.message), feedback.operation, feedback.detail ?? "");
  }

  /**
   * After a formal switch: the editors follow the new current manuscript and the page reads again.
   * False when the switch is committed but the page could not show it afresh: no new session (or an
   * open editor left without it), a readiness read that failed or does not name the target as current,
   * or a detail reload that failed.
   */
  async adoptSwitched(handle: string | undefined, sessionKey: string | undefined, targetFileRefId: string | undefined): Promise<boolean> {
    const { runtime, sessions } = this.manuscripts;
    // The independent editor goes when it showed the target (the switch released its session).
    const independent = this.snapshot.independent ? runtime.getSession(this.snapshot.independent.handle) : undefined;
    if (!targetFileRefId || !independent || independent.logicalIdentity.fileRefId === targetFileRefId) await this.closeIndependent();
    const session = handle ? runtime.getSession(handle) : undefined;
    const open = this.snapshot.open;
    const shown = !!(handle && sessionKey && session && open);
    if (handle && sessionKey && session && open) {
      this.update({ open: nextOpen(open, handle, sessionKey, session.file.fileName) });
    } else if (handle) {
      await sessions.close(handle);
    }
    const state = await this.refresh();
    const read = !!state && (targetFileRefId ? state.currentFileRefId === targetFileRefId : state.currentStatus === "ready");
    const reloaded = await Promise.resolve().then(() => this.host().onChanged()).then((answer) => answer !== false, () => false);
    return !!session && read && reloaded && (shown || !open);
  }
}

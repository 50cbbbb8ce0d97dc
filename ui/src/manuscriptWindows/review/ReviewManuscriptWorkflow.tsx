// The selected review's manuscript on the Reviews page: its readiness, the Open editor button, the
// retry of the manuscript setup, the editor window of the current manuscript with its context
// insert, another manuscript of the review opened beside it, and the refused repair of a broken
// current manuscript. One action runs at a time; answers that arrive for a review no longer
// selected are dropped and their sessions closed.
import { lazy, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { ChoiceDialog } from "../../shell/ChoiceDialog";
import { pushPageFeedback } from "../../shell/feedbackStore";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { parseManuscriptBlocks } from "../../manuscript/blockCodec";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { SegmentEditorLoader } from "../ExperimentManuscriptEditorEntry";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import { loadSegmentEditorWindow } from "../segmentEditorWindow";
import type { OpenConsumer } from "../../manuscript/workspace/independentOpenCoordinator";
import {
  availableReviewManuscripts, currentConsumerId, independentOpenFeedback, repairReviewCurrentManuscript, reviewIndependentOpenRequest,
  REPAIR_CONFIRM, REPAIR_QUESTION, REPAIR_TITLE, SAVE_OLD_EXTERNAL_QUESTION, type AvailableManuscript, type WorkflowFeedback,
} from "../../manuscript/review/reviewIndependentOpen";
import { getReviewManuscriptPageState, type ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import { resolveReviewWorkspace } from "../../manuscript/review/reviewWorkspace";
import { windowReviewManuscripts, type WindowReviewManuscripts } from "./windowReviewManuscripts";
import { windowSaveAs } from "../../manuscript/workspace/windowSaveAs";
import { reviewSaveAsFeedback, reviewTargetRefusal } from "../../manuscript/review/reviewSaveAs";
import type { InvokeAnswer } from "../../services/saveAs/driver";

import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { quickAnalysisCoordinator } from "../../services/ai/windowQuickAnalysis";
import { referenceOwnerSwitch, useFormalSwitch } from "../workspace/useFormalSwitch";
import { selectReviewSwitchTarget } from "../../manuscript/review/reviewSwitchTarget";
import { SwitchMessageToast, leavePageForSwitch } from "../workspace/useOwnerSwitch";
import { reviewSwitchDriver } from "../workspace/windowFormalSwitch";
import { QuickAnalysisButton } from "../../shell/aiThread/QuickAnalysisButton";

const PAGE = "reviews";
const LazyEditorWindow = lazy(loadSegmentEditorWindow);
const EXTERNAL_SAVE_QUESTION = "该操作将更新原外部 Markdown 文件；不会改变当前稿。是否继续？";

export interface ReviewManuscriptWorkflowProps {
  reviewId: string;
  projectId?: string;
  reviewTitle?: string;
  reviewType?: string;
  /** Changes whenever the review's updatedAt, manuscript file count or managed-workspace flag change. */
  refreshKey: string;
  disabled: boolean;
  openEditorLabel: string;
  retryLabel: string;
  retryText: string;
  onChanged: () => void;
  /** What the page shows beside the buttons (warnings, the workspace folder). */
  onState?: (state: ReviewManuscriptPageState | undefined) => void;
  manuscripts?: WindowReviewManuscripts;
}

interface Open { handle: string; sessionKey: string; fileName: string; epoch: number }

const WINDOW_WITH_SAVE_AS: WindowReviewManuscripts = { ...windowReviewManuscripts, saveAs: windowSaveAs };
interface Choice { title: string; message: string; confirmLabel: string; resolve: (confirmed: boolean) => void }

export function ReviewManuscriptWorkflow(props: ReviewManuscriptWorkflowProps) {
  const { reviewId, projectId, onChanged, onState } = props;
  // The window's save-as unless the page gave its own manuscripts (which then bring their own, or none).
  const manuscripts: WindowReviewManuscripts = props.manuscripts ?? WINDOW_WITH_SAVE_AS;
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const [state, setState] = useState<ReviewManuscriptPageState>();
  const [available, setAvailable] = useState<AvailableManuscript[]>([]);
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<Open>();
  const [independent, setIndependent] = useState<Open>();
  const [front, setFront] = useState<"current" | "independent">("current");
  const [contextReady, setContextReady] = useState(false);
  const [choice, setChoice] = useState<Choice>();
  const generation = useRef(0);
  const openRef = useRef(open);
  openRef.current = open;
  const independentRef = useRef(independent);
  independentRef.current = independent;
  // Set while the leave dialog saves the old independent editor before another file opens.
  const savingBeforeOpen = useRef(false);

  const report = useCallback((severity: WorkflowFeedback["severity"], message: string, operation: string, detail = "") =>
    pushPageFeedback({ severity, title: `${tr(message)}${detail}`, operation }, PAGE, projectId), [projectId, tr]);

  const choiceRef = useRef<Choice>(undefined);
  const ask = useCallback((title: string, message: string, confirmLabel: string) => new Promise<boolean>((resolve) => {
    choiceRef.current?.resolve(false);
    const next: Choice = { title, message, confirmLabel, resolve: (confirmed) => {
      if (choiceRef.current !== next) return;
      choiceRef.current = undefined;
      setChoice(undefined);
      resolve(confirmed);
    } };
    choiceRef.current = next;
    setChoice(next);
  }), []);

  const refresh = useCallback(async () => {
    const request = generation.current;
    try {
      const [next, refs] = await Promise.all([
        getReviewManuscriptPageState(manuscripts.ports, reviewId), manuscripts.ports.listFileRefsIncludingDeleted(reviewId),
      ]);
      if (request !== generation.current) return;
      setState(next);
      setAvailable(availableReviewManuscripts(refs, reviewId, next.currentFileRefId));
      onState?.(next);
    } catch (failure) {
      if (request !== generation.current) return;
      setState(undefined);
      onState?.(undefined);
      report("warning", failure instanceof Error ? failure.message : String(failure), "review.manuscript.refresh");
    }
  }, [manuscripts, reviewId, onState, report]);

  // Closes an editor's session; a failed close is tried once more before it is reported.
  const release = useCallback(async (handle: string, decision?: "save" | "discard"): Promise<boolean> => {
    for (let attempt = 0; attempt < 2; attempt++) {
      const closed = await manuscripts.sessions.close(handle, decision);
      if (closed.status === "success" || !manuscripts.runtime.getSession(handle)) {
        manuscripts.projections.detach(handle);
        return true;
      }
    }
    return false;
  }, [manuscripts]);

  // Another review: late answers of the old one are dropped and its editors closed.
  useEffect(() => {
    generation.current += 1;
    setBusy(false);
    setOpen(undefined);
    setIndependent(undefined);
    setAvailable([]);
    setFront("current");
    setContextReady(false);
    return () => {
      generation.current += 1;
      manuscripts.independentOpen.cancelOwner({ ownerType: "review", ownerId: reviewId, channel: "primary" });
      choiceRef.current?.resolve(false);
      const held = openRef.current;
      if (held) {
        manuscripts.runtime.cancel(held.handle);
        void manuscripts.sessions.close(held.handle, "discard");
      }
      const other = independentRef.current;
      if (other) void release(other.handle, "discard");
    };
  }, [reviewId, manuscripts, release]);

  useEffect(() => {
    void refresh();
  }, [refresh, props.refreshKey]);

  // Once per selected review: what an earlier request or process left unresolved is recovered.
  useEffect(() => {
    const port = manuscripts.saveAs;
    if (!port) return;
    const request = generation.current;
    const owner = { ownerType: "review", ownerId: reviewId, channel: "primary" };
    const operation = "review.manuscript.saveAsRecovery";
    void (async () => {
      const unresolved = await port.listUnresolved(owner).catch(() => undefined);
      if (request !== generation.current) return;
      // Nothing is shown for an unreadable list: the next selection of the review reads it again.
      if (!unresolved) return;
      let recovered = 0;
      for (const { operationId } of unresolved) {
        const answer = await port.recover(owner, operationId, presentCopy(request)).catch(() => ({ status: "error" as const, operationId, errorCode: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" }));
        if (request !== generation.current) return;
        if (answer.status !== "success") return report("warning", "另存为恢复未完成：", operation, answer.status === "contained" ? answer.blockingCode : answer.errorCode);
        recovered += 1;
      }
      if (recovered > 0) report("success", "未完成的另存为操作已恢复，副本已在独立编辑器中打开。", operation);
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reviewId, manuscripts]);

  const openCurrentSession = async (): Promise<boolean> => {
    if (openRef.current) return true;
    const request = generation.current;
    const [opened, context] = await Promise.all([
      manuscripts.sessions.openCurrent(reviewId, currentConsumerId(reviewId)).catch(() => undefined),
      manuscripts.contextSummary(reviewId).then(() => true, () => false),
    ]);
    if (request !== generation.current) {
      if (opened?.status === "success") void manuscripts.sessions.close(opened.handle, "discard");
      return false;
    }
    if (opened?.status !== "success") {
      report("error", opened?.error.message ?? "复盘文稿无法打开。", "review.manuscript.openCurrent");
      return false;
    }
    const baseline = manuscripts.runtime.getSession(opened.handle)?.draftRawText ?? "";
    const parsed = parseManuscriptBlocks(baseline);
    if (parsed.status === "invalid" || parsed.status === "ambiguous") {
      void manuscripts.sessions.close(opened.handle, "discard");
      report("error", "复盘文稿标准区块无效，无法安全编辑。", "review.manuscript.openCurrent");
      return false;
    }
    setContextReady(context);
    setOpen((previous) => ({ handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, epoch: (previous?.epoch ?? 0) + 1 }));
    setFront("current");
    report("success", "复盘文稿已打开。", "review.manuscript.openCurrent");
    return true;
  };

  const openCurrent = async () => {
    if (busy || openRef.current || !state?.canOpenCurrent) return;
    const request = generation.current;
    setBusy(true);
    await openCurrentSession();
    if (request === generation.current) setBusy(false);
  };

  const retry = async () => {
    if (busy || !state?.canRetryProvisioning) return;
    const request = generation.current;
    setBusy(true);
    try {
      const result = await manuscripts.provisioning.ensureReviewManuscriptProvisioning(reviewId, { reviewRecordState: "reused" });
      if (request !== generation.current) return;
      const first = result.errors[0];
      if (result.completionState === "complete") report("success", "复盘文稿准备已恢复，可以打开编辑器。", "review.provisioning.retry");
      else if (first) report(result.retryable ? "warning" : "error", `${first.code}: ${first.message}`, "review.provisioning.retry");
      else report("warning", "复盘文稿准备尚未完成。", "review.provisioning.retry");
      await refresh();
      onChanged();
    } finally {
      if (request === generation.current) setBusy(false);
    }
  };

  /** Reloads one editor after the leave sequencing settled its unsaved text. */
  const reload = useCallback((role: "current" | "independent") => {
    const held = role === "current" ? openRef.current : independentRef.current;
    if (!held) return;
    const texts = role === "current" ? ["复盘文稿已重新加载。", "重新加载失败。"] : ["目标文稿已重新加载。", "目标文稿重新加载失败。"];
    const run = async () => {
      setBusy(true);
      const result = await manuscripts.projections.reload({ runtimeHandle: held.handle, decision: "discard", revalidate: manuscripts.sessions.revalidator(reviewId, role) });
      setBusy(false);
      report(result.status === "success" ? "success" : "error", result.status === "success" ? texts[0]! : texts[1]!, "review.manuscript.reload");
    };
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `review-${role}:${held.sessionKey}`, trigger: "reload", continuationIntent: "RELOAD", surface: "application", continuation: () => void run(),
    });
    if (answer.status === "unavailable") void run();
  }, [manuscripts, reviewId, report]);

  const closeCurrent = async () => {
    const held = openRef.current;
    if (!held) return true;
    const closed = await manuscripts.sessions.close(held.handle);
    if (closed.status !== "success" && manuscripts.runtime.getSession(held.handle)) return false;
    setOpen(undefined);
    void refresh();
    return true;
  };

  const closeIndependent = useCallback(async (decision?: "save" | "discard"): Promise<boolean> => {
    const held = independentRef.current;
    if (!held) return true;
    if (!(await release(held.handle, decision))) {
      report("error", "复盘文稿句柄清理未完成：", "review.manuscript.lifecycle.cleanupBlocked", held.fileName);
      return false;
    }
    setIndependent((now) => (now?.handle === held.handle ? undefined : now));
    setFront("current");
    return true;
  }, [release, report]);

  const consumerOf = (held: Open): OpenConsumer => {
    const session = manuscripts.runtime.getSession(held.handle);
    return {
      sessionHandle: held.handle, fileRefId: session?.logicalIdentity.fileRefId ?? null, pathIdentityKey: session?.file.pathIdentity ?? null,
      dirty: manuscripts.projections.read(held.handle)?.dirty ?? session?.dirty ?? false,
    };
  };

  // The leave dialog of the old independent editor saves or discards; then it closes like a clean one.
  const decideDirty = (consumer: OpenConsumer) => new Promise<"save" | "discard" | "cancel">((resolve) => {
    const held = independentRef.current;
    if (!held || held.handle !== consumer.sessionHandle) return resolve("discard");
    setFront("independent");
    let settled = false;
    const settle = (decision: "discard" | "cancel") => {
      if (settled) return;
      settled = true;
      savingBeforeOpen.current = false;
      unsubscribe();
      resolve(decision);
    };
    savingBeforeOpen.current = true;
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `review-independent:${held.sessionKey}`, trigger: "open-independent", continuationIntent: "OPEN_INDEPENDENT", surface: "application", continuation: () => settle("discard"),
    });
    const unsubscribe = editorLifecycleCoordinator.subscribe((snapshot) => {
      if (!snapshot.request) queueMicrotask(() => settle("cancel"));
    });
    if (answer.status === "continued" || answer.status === "unavailable") settle("discard");
    else if (answer.status !== "decision-required") settle("cancel");
  });

  const openTarget = async () => {
    if (busy) return;
    const request = generation.current;
    setBusy(true);
    try {
      const result = await manuscripts.independentOpen.execute(reviewIndependentOpenRequest({
        reviewId, sessions: manuscripts.sessions, pick: manuscripts.selectMarkdownFile, read: manuscripts.readPreview,
        workspace: async () => {
          const workspace = await resolveReviewWorkspace(manuscripts.ports, reviewId);
          if (workspace.status === "error") throw new Error(`${workspace.code}: ${workspace.message}`);
          return { initialDirectory: workspace.path, configuredRoot: workspace.managedRoot };
        },
        currentEditor: () => (openRef.current ? consumerOf(openRef.current) : undefined),
        independentEditor: () => (independentRef.current ? consumerOf(independentRef.current) : undefined),
        openCurrent: openCurrentSession,
        closeEditor: async (consumer, decision) => (independentRef.current?.handle === consumer.sessionHandle
          ? closeIndependent(decision === "clean" ? "discard" : decision)
          : release(consumer.sessionHandle, decision === "clean" ? "discard" : decision)),
        present: (handle, fileName) => {
          const session = manuscripts.runtime.getSession(handle);
          if (!session || request !== generation.current) return false;
          setIndependent((previous) => ({ handle, sessionKey: session.sessionKey, fileName, epoch: (previous?.epoch ?? 0) + 1 }));
          setFront("independent");
          return true;
        },
        focus: setFront,
        decideDirty,
        ask: (question, fileName) => ask("打开 Markdown 文稿", tr(question).replace("{file}", fileName), "确认"),
      }));
      if (request !== generation.current) return;
      const feedback = independentOpenFeedback(result);
      report(feedback.severity, feedback.message, "review.manuscript.openIndependent", feedback.detail);
      await refresh();
    } finally {
      if (request === generation.current) setBusy(false);
    }
  };

  const confirmIndependentSave = async (): Promise<boolean> => {
    const held = independentRef.current;
    if (!held) return false;
    if (!manuscripts.sessions.requiresExternalWriteConfirmation(reviewId, held.handle)) return true;
    const confirmed = await ask("确认保存外部文稿", tr(savingBeforeOpen.current ? SAVE_OLD_EXTERNAL_QUESTION : EXTERNAL_SAVE_QUESTION), "确认保存");
    if (!confirmed) {
      report("info", "已取消保存外部文稿。", "review.manuscript.saveIndependent");
      return false;
    }
    return manuscripts.sessions.confirmExternalWrite(reviewId, held.handle);
  };

  const repair = async (target: AvailableManuscript) => {
    if (busy) return;
    if (!(await ask(REPAIR_TITLE, tr(REPAIR_QUESTION).replace("{file}", target.displayName), REPAIR_CONFIRM))) return;
    const result = await repairReviewCurrentManuscript();
    report("error", `${result.error.code}: ${result.error.message}`, "review.manuscript.repair");
  };

  const switching = useReviewSwitch({
    reviewId, reviewType: props.reviewType, enabled: !props.manuscripts, manuscripts,
    held: () => ({ current: openRef.current, independent: independentRef.current }),
    adopt: async (handle, sessionKey, targetFileRefId) => {
      // The independent editor goes when it showed the target (the switch released its session).
      const shown = independentRef.current ? manuscripts.runtime.getSession(independentRef.current.handle) : undefined;
      if (!targetFileRefId || !shown || shown.logicalIdentity.fileRefId === targetFileRefId) await closeIndependent();
      const session = handle ? manuscripts.runtime.getSession(handle) : undefined;
      if (handle && sessionKey && session && openRef.current) {
        setOpen((previous) => ({ handle, sessionKey, fileName: session.file.fileName, epoch: (previous?.epoch ?? 0) + 1 }));
      } else if (handle) {
        await manuscripts.sessions.close(handle);
      }
      await refresh();
      onChanged();
    },
  });
  // Shows a copy the save-as made in the independent editor; one with unsaved text is never replaced.
  const presentCopy = (request: number) => (handle: string, fileName: string): boolean => {
    const session = manuscripts.runtime.getSession(handle);
    const other = independentRef.current;
    if (!session || request !== generation.current || (other && other.handle !== handle && manuscripts.runtime.getSession(other.handle)?.dirty)) return false;
    if (other && other.handle !== handle) void release(other.handle, "discard");
    const next = { handle, sessionKey: session.sessionKey, fileName, epoch: (other?.epoch ?? 0) + 1 };
    independentRef.current = next;
    setIndependent(next);
    setFront("independent");
    return true;
  };

  const saveAsCopy = async (role: "current" | "independent", snapshot: unknown) => {
    const held = role === "current" ? openRef.current : independentRef.current;
    const port = manuscripts.saveAs;
    if (!held || busy || !port) return;
    const request = generation.current;
    const draft = (snapshot as { mergedRawText?: unknown } | undefined)?.mergedRawText;
    let presented = false;
    setBusy(true);
    let answer: InvokeAnswer;
    try {
      const workspace = await resolveReviewWorkspace(manuscripts.ports, reviewId);
      answer = workspace.status === "error"
        ? { status: "failed", failure: { code: "SAVE_AS_SOURCE_SNAPSHOT_INVALID", writeApplied: false } }
        : await port.saveSession({
          owner: { ownerType: "review", ownerId: reviewId, channel: "primary" }, role, handle: held.handle, pickerTitle: "另存为", fallbackFileName: "review.md",
          ownerWritable: () => request === generation.current, ...(typeof draft === "string" ? { draft } : {}),
          refuseTarget: (path) => reviewTargetRefusal(path, workspace.path, workspace.managedRoot),
          present: (handle, fileName) => (presented = presentCopy(request)(handle, fileName)),
        });
    } catch {
      answer = { status: "failed", failure: { code: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN", writeApplied: "unknown" } };
    } finally {
      if (request === generation.current) setBusy(false);
    }
    if (request !== generation.current) return;
    const feedback = reviewSaveAsFeedback(answer, presented);
    report(feedback.severity, feedback.message, feedback.operation, feedback.detail ?? "");
  };

  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: busy, onClick: () => void openTarget() },
    ...(switching.available ? [{ key: "switch", label: "切换文稿", disabled: busy || switching.busy || !!switching.recovery, onClick: () => void switching.switchDocument() }] : []),
    { key: "reload", label: "重新加载", disabled: busy, onClick: () => reload("current") },
    ...(manuscripts.saveAs ? [{ key: "save-as-current", label: "另存为", intent: "save-as", disabled: busy, onClick: (snapshot?: unknown) => void saveAsCopy("current", snapshot) }] : []),
  ];
  const issue = state?.issue;
  const repairable = issue?.nextAction === "repair" && !props.disabled ? available.filter((entry) => !entry.isCurrent) : [];

  const currentWindow = open && (
    <SegmentEditorLoader key="current" resetKey={`${open.sessionKey}:${open.epoch}`}>
      <LazyEditorWindow
        isOpen
        lifecycle={{ handle: open.handle, presentationEpoch: open.epoch, participantId: `review-current:${open.sessionKey}`, readSession: () => manuscripts.runtime.getSession(open.handle) }}
        sessionAdapter={manuscripts.projections}
        descriptorLookupIdentity={{ ownerType: "review", channel: "primary", ...(props.reviewType ? { reviewType: props.reviewType } : {}) }}
        entryKind="current"
        {...(props.reviewTitle ? { entityTitle: props.reviewTitle } : {})}
        contentIdentity={`${open.sessionKey}:${open.epoch}`}
        footerLeadingActions={footer}
        contextInsertion={{ isAvailable: contextReady && !busy, resolveMarkdown: () => manuscripts.contextSummary(reviewId) }}
        saveFailedLabel="复盘文稿保存失败。"
        currentFileName={open.fileName}
        revalidate={manuscripts.sessions.revalidator(reviewId, "current")}
        {...(switching.recovery ? { recoveryRailContent: <>{switching.readOnlyNotice && <p className="manuscript-editor-message">{switching.readOnlyNotice}</p>}{switching.notice}</> } : {})}
        {...(switching.readOnly ? { draftReadOnly: true, saveDisabled: true } : {})}
        onClose={() => closeCurrent()}
      />
    </SegmentEditorLoader>
  );
  const independentWindow = independent && (
    <SegmentEditorLoader key="independent" resetKey={`${independent.sessionKey}:${independent.epoch}`}>
      <LazyEditorWindow
        isOpen
        lifecycle={{
          handle: independent.handle, presentationEpoch: independent.epoch, participantId: `review-independent:${independent.sessionKey}`,
          readSession: () => manuscripts.runtime.getSession(independent.handle),
        }}
        sessionAdapter={manuscripts.projections}
        descriptorLookupIdentity={{ ownerType: "review", channel: "primary", ...(props.reviewType ? { reviewType: props.reviewType } : {}) }}
        entryKind="independent"
        entityTitle={independent.fileName}
        contentIdentity={`${independent.sessionKey}:${independent.epoch}`}
        footerLeadingActions={[
          { key: "reload", label: "重新加载", disabled: busy, onClick: () => reload("independent") },
          ...(manuscripts.saveAs ? [{ key: "save-as-independent", label: "另存为", intent: "save-as", disabled: busy, onClick: (snapshot?: unknown) => void saveAsCopy("independent", snapshot) }] : []),
        ]}
        saveFailedLabel="目标文稿保存失败。"
        beforeSave={confirmIndependentSave}
        onSaved={() => report("success", "目标文稿已保存；当前稿未改变。", "review.manuscript.saveIndependent")}
        revalidate={manuscripts.sessions.revalidator(reviewId, "independent")}
        onClose={() => closeIndependent()}
      />
    </SegmentEditorLoader>
  );

  return (
    <>
      <button type="button" className="secondary-button" data-testid="reviews-open-editor" disabled={props.disabled || busy || !!open || !state?.canOpenCurrent} onClick={() => void openCurrent()}>
        {props.openEditorLabel}
      </button>
      <QuickAnalysisButton coordinator={quickAnalysisCoordinator} owner={{ ownerType: "review", ownerId: reviewId, channel: "primary", ...(projectId ? { projectId } : {}) }} disabled={props.disabled || !state?.canOpenCurrent} />
      {issue && !props.disabled && (
        <div className="reviews-manuscript-issue" data-testid="reviews-manuscript-issue">
          <p role="status">{state?.canRetryProvisioning ? props.retryText : tr(state?.warning ?? "")}</p>
          {state?.canRetryProvisioning && (
            <button type="button" className="secondary-button" data-testid="reviews-manuscript-retry" disabled={busy} onClick={() => void retry()}>{props.retryLabel}</button>
          )}
          {repairable.length > 0 && (
            <ul data-testid="reviews-manuscript-repair-list">
              {repairable.map((entry) => (
                <li key={entry.fileRefId}>
                  {entry.displayName}
                  <button type="button" className="secondary-button" data-testid="reviews-manuscript-repair" disabled={busy} onClick={() => void repair(entry)}>{tr(REPAIR_TITLE)}</button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {front === "independent" ? <>{currentWindow}{independentWindow}</> : <>{independentWindow}{currentWindow}</>}
      {choice && (
        <ChoiceDialog
          dialogId="review-manuscript-choice" title={tr(choice.title)} message={choice.message} confirmLabel={tr(choice.confirmLabel)} cancelLabel={tr("取消")}
          backdropClassName="markdown-editor-confirm-backdrop" onConfirm={() => choice.resolve(true)} onCancel={() => choice.resolve(false)}
        />
      )}
      {!open && switching.notice}
      {switching.dialog}
      <SwitchMessageToast switching={switching} closeLabel={tr("关闭")} />
    </>
  );
}

/**
 * The review's "切换文稿" (its `switchCurrent`): the page's editors are settled first, then the
 * picked and registered file becomes current through the review's switch driver; a session
 * opened only for the switch closes when it ends.
 */
function useReviewSwitch(input: {
  reviewId: string;
  reviewType: string | undefined;
  enabled: boolean;
  manuscripts: Pick<WindowReviewManuscripts, "ports" | "sessions" | "selectMarkdownFile" | "runtime">;
  held: () => { current: Open | undefined; independent: Open | undefined };
  adopt: (handle: string | undefined, sessionKey: string | undefined, targetFileRefId: string | undefined) => Promise<void>;
}) {
  const { reviewId, reviewType, enabled } = input;
  const latest = useRef(input);
  latest.current = input;
  const temporary = useRef(new Set<string>());
  const driver = useMemo(() => (enabled && reviewType ? reviewSwitchDriver(reviewId, reviewType, currentConsumerId(reviewId)) : undefined), [enabled, reviewId, reviewType]);
  const descriptor = useMemo(() => (reviewType ? findOutlineDescriptor({ ownerType: "review", channel: "primary", reviewType }) : { fields: [] }), [reviewType]);
  const fileRefOf = (held: Open | undefined) => (held ? latest.current.manuscripts.runtime.getSession(held.handle)?.logicalIdentity.fileRefId : undefined);
  const switching = useFormalSwitch({
    ownerId: reviewId, kind: REVIEW_SWITCH, descriptor, driver,
    beforeSwitch: leavePageForSwitch,
    selectTarget: async () => {
      const { manuscripts } = latest.current;
      const chosen = await selectReviewSwitchTarget({
        ports: manuscripts.ports, pick: manuscripts.selectMarkdownFile, openIndependent: (id, fileRefId, consumerId) => manuscripts.sessions.openIndependent(id, fileRefId, consumerId),
        currentFileRefId: () => fileRefOf(latest.current.held().current),
        independent: () => {
          const held = latest.current.held().independent;
          const fileRefId = fileRefOf(held);
          return held && fileRefId ? { handle: held.handle, sessionKey: held.sessionKey, fileName: held.fileName, fileRefId } : undefined;
        },
      }, reviewId);
      if (chosen.temporary) temporary.current.add(chosen.temporary);
      return chosen.selection;
    },
    releaseTarget: async (target) => {
      if (!temporary.current.delete(target.handle)) return;
      if (latest.current.manuscripts.runtime.getSession(target.handle)) await latest.current.manuscripts.runtime.close(target.handle, "discard");
    },
    currentFileRefId: () => fileRefOf(latest.current.held().current),
    adopt: ({ sessionHandle, sessionKey, targetFileRefId }) => latest.current.adopt(sessionHandle, sessionKey, targetFileRefId),
  });
  return { ...switching, editorNotice: undefined };
}

const REVIEW_SWITCH = referenceOwnerSwitch("formalSwitchOwnerReview");

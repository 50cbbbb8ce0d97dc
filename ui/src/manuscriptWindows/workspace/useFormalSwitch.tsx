// "切换文稿" on an owner's current editor, and the notice of a switch that did not finish: the
// target is the manuscript open in the independent editor; a preflight shows what the switch
// imports, the user confirms, and the page takes over the activated current session. A listed
// switch that may go on offers "继续恢复" (and "安全取消" while nothing was written) and keeps the
// editor read-only; one the backend stopped for good only shows its code for manual adjudication.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { OutlineDescriptor } from "../../data/outline/descriptors";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { ChoiceDialog } from "../../shell/ChoiceDialog";
import type { RecoveryItem } from "../../manuscript/formalSwitch/bridgeClient";
import { CONTINUABLE_PHASES, isTerminalRecovery, type ConfirmOptions, type DriverError, type DriverSnapshot, type FormalSwitchDriver, type PreflightAnswer } from "../../manuscript/formalSwitch/driver";
import { switchConfirmationText } from "../../manuscript/workspace/switchConfirmation";
import { classifyManuscriptSwitchFailure } from "../../shell/switchFailure";
import type { SelectionStage, SwitchTarget, TargetSelection } from "../../manuscript/workspace/switchTargetSelection";

/** One owner's texts and ways of the switch, so the hook itself has no owner branches. */
export interface FormalSwitchKind {
  ownerLabel: TextKey;
  /** The owner's words for a file that is not one of its manuscripts. */
  invalidTarget: TextKey;
  /** The owner's text for a target that already is current. */
  alreadyCurrent?: TextKey;
  /** A failed selection without a stage is told by its code's summary (else by the general text). */
  summarizeSelection?: boolean;
  confirmLabel: TextKey;
  /** The confirmation's title; the general "设为当前稿" when none. */
  confirmTitle?: TextKey;
  succeeded: TextKey;
  notice: TextKey;
  recovered: TextKey;
  recoveryFailed: TextKey;
  /** A continued recovery that failed but is still listed; told as failed when none. */
  recoveryStillPending?: TextKey;
  canceledSafe: TextKey;
  /**
   * A committed switch or recovery whose page refresh failed: the page-refresh warning of the
   * experiment workspace, or the shared classification's "committed but not refreshed".
   */
  refreshFailed: "page" | "classified";
  /** A switch asked for while a recovery may go on continues that recovery first (outputs, reviews). */
  commitContinuesRecovery?: boolean;
  /** Only a recovery that concerns the current file is taken (experiments and runs). */
  recoveryOfCurrentFile?: boolean;
}

/**
 * Whether a listed switch concerns the file the editor holds as current: its old current or its
 * target (which one depends on how far it went, and an editor opened before the commit still
 * holds the old one); any switch while no file is known.
 */
export function concernsCurrentFile(item: Pick<RecoveryItem, "oldCurrentFileRefId" | "targetFileRefId">, currentFileRefId: string | undefined): boolean {
  return !currentFileRefId || item.oldCurrentFileRefId === currentFileRefId || item.targetFileRefId === currentFileRefId;
}

export const EXPERIMENT_SWITCH: FormalSwitchKind = {
  ownerLabel: "formalSwitchOwnerExperiment", invalidTarget: "formalSwitchErrorInvalid", confirmLabel: "formalSwitchConfirmExperiment", succeeded: "formalSwitchSucceededExperiment",
  notice: "formalSwitchRecoveryNotice", recovered: "formalSwitchRecovered", recoveryFailed: "formalSwitchRecoveryFailed", canceledSafe: "formalSwitchCanceledSafe", refreshFailed: "page",
  recoveryOfCurrentFile: true,
};

export const RUN_SWITCH: FormalSwitchKind = {
  ownerLabel: "formalSwitchOwnerRun", invalidTarget: "formalSwitchErrorInvalidRun", confirmLabel: "formalSwitchConfirmRun", succeeded: "formalSwitchSucceededRun",
  notice: "formalSwitchRecoveryNoticeRun", recovered: "formalSwitchRecoveredRun", recoveryFailed: "formalSwitchRecoveryFailedRun", recoveryStillPending: "formalSwitchRecoveryStillPending",
  canceledSafe: "formalSwitchCanceledSafeRun", refreshFailed: "page", recoveryOfCurrentFile: true,
};

type ReferenceOwnerLabel = "formalSwitchOwnerLiteratureOutline" | "formalSwitchOwnerDedicatedNotes" | "formalSwitchOwnerReview" | "formalSwitchOwnerOutput";
const INVALID_TARGET: Readonly<Record<ReferenceOwnerLabel, TextKey>> = {
  formalSwitchOwnerLiteratureOutline: "formalSwitchErrorInvalidLiteratureOutline", formalSwitchOwnerDedicatedNotes: "formalSwitchErrorInvalidDedicatedNotes",
  formalSwitchOwnerReview: "formalSwitchErrorInvalidReview", formalSwitchOwnerOutput: "formalSwitchErrorInvalidOutput",
};

/** A literature channel, a review or an output: the generic texts with the owner's name. */
export const referenceOwnerSwitch = (ownerLabel: ReferenceOwnerLabel, own: Partial<FormalSwitchKind> = {}): FormalSwitchKind => ({
  ownerLabel, invalidTarget: INVALID_TARGET[ownerLabel], summarizeSelection: true, confirmLabel: "formalSwitchConfirmExperiment", succeeded: "formalSwitchSucceededPlain",
  notice: "formalSwitchRecoveryNotice", recovered: "formalSwitchRecoveredRun", recoveryFailed: "formalSwitchRecoveryFailedRun", canceledSafe: "formalSwitchCanceledSafeRun",
  refreshFailed: "classified", ...own,
});

/** Where a switch's outcome belongs on a page that keeps its own feedback (outputs). */
export type SwitchOperation = "switch" | "selectSwitch";

export type WorkspacePhase = "prepared" | "writeback_unknown" | "writeback_applied" | "db_commit_unknown" | "db_committed" | "activation_pending" | "blocked";
const PHASES: Readonly<Record<string, WorkspacePhase>> = {
  prepared: "prepared", settlement_started: "writeback_unknown", settlement_complete: "writeback_applied", db_pending: "db_commit_unknown",
  db_complete: "db_committed", activation_pending: "activation_pending",
};
/** The driver's phase as the workspace names it; contained, blocked and anything unknown are "blocked". */
export const workspacePhase = (phase: string): WorkspacePhase => PHASES[phase] ?? "blocked";

export type { SwitchTarget, TargetSelection };

const STAGE_TEXT: Readonly<Record<SelectionStage, TextKey>> = {
  selection: "formalSwitchStageSelection", workspace: "formalSwitchStageWorkspace", read: "formalSwitchStageRead", lookup: "formalSwitchStageLookup",
  registration: "formalSwitchStageRegistration", "durable-identity": "formalSwitchStageIdentity", rekey: "formalSwitchStageRekey",
  activation: "formalSwitchStageActivation", preflight: "formalSwitchStagePreflight",
};

/** A question the selection asks in the page's dialog; true when the user confirms. */
export interface SwitchQuestion { title: string; message: string; confirmLabel: string; cancelLabel: string }
export type AskSwitchQuestion = (question: SwitchQuestion) => Promise<boolean>;

/**
 * `record`: the owner's record of the failure, where it keeps one (literature, outputs, reviews);
 * `operation`: the owner's name for the step a selection failed in, where it names one.
 */
export interface SwitchMessage { severity: "success" | "info" | "warning" | "error"; text: string; code?: string; record?: unknown; operation?: string }

/** The code a failure is reported under by name: its own, without the cause it may carry. */
export const reportedCode = (message: Pick<SwitchMessage, "code">): string => message.code?.split(":")[0] || "UNKNOWN";

/** What the user is told about a failed switch, by the cause its code names. */
export function switchErrorKey(code: string): TextKey {
  if (code === "MANUSCRIPT_FILE_TOO_LARGE") return "formalSwitchErrorTooLarge";
  if (/DIRTY/.test(code)) return "formalSwitchErrorDirty";
  if (/SESSION_MISSING|SESSION_UNAVAILABLE|RUNTIME_IDENTITY|RUNTIME_INPUT|IDENTITY_REPLACED|SESSION_RELEASE|DUPLICATE_WRITABLE/.test(code)) return "formalSwitchErrorSession";
  if (/IN_PROGRESS|RECOVERY_PENDING|RECOVERY_REQUIRED|NOT_DRAINED/.test(code)) return "formalSwitchErrorPending";
  if (/RESOURCE_BUSY|OPERATION_ACTIVE|BUSY/.test(code)) return "formalSwitchErrorBusy";
  if (/BASELINE_MISSING/.test(code)) return "formalSwitchErrorBaseline";
  if (/PHYSICAL_REVISION|REVISION_CONFLICT|FILE_IDENTITY_CHANGED|RELOAD_FAILED|TARGET_PLAN_CHANGED/.test(code)) return "formalSwitchErrorRevision";
  if (code === "FORMAL_SWITCH_TARGET_CONFLICT") return "formalSwitchAlreadyCurrent";
  if (/CHANGED|TOKEN_STALE|EXPIRED|CONFLICT/.test(code)) return "formalSwitchErrorChanged";
  if (/TARGET_INVALID|OUTLINE|FORMAT|PARSE|BLOCK|META|OWNER_MISMATCH|DOCUMENT/.test(code)) return "formalSwitchErrorInvalid";
  return "formalSwitchErrorOther";
}

/** A failure told by its cause when that names one (an owner may report every preflight failure under one code). */
const summaryKey = (code: string, causeCode?: string): TextKey => {
  const byCause = causeCode ? switchErrorKey(causeCode) : "formalSwitchErrorOther";
  return byCause !== "formalSwitchErrorOther" ? byCause : switchErrorKey(code);
};

/** The owner's record of a driver failure, as a message member, where the owner keeps one. */
function recordOf(driver: Partial<Pick<FormalSwitchDriver<DriverSnapshot>, "errorRecord">>, error: DriverError["error"], stage: string): { record?: unknown } {
  const record = driver.errorRecord?.(error, stage);
  return record === undefined ? {} : { record };
}

/** A preflight refused because a manuscript changed under it; the run tries again. */
const isChanging = (code: string): boolean => switchErrorKey(code) === "formalSwitchErrorChanged" || switchErrorKey(code) === "formalSwitchErrorRevision";

interface SwitchDialog { token?: string; blocks: string[]; target: SwitchTarget }

export function useFormalSwitch<S extends DriverSnapshot>(input: {
  ownerId: string;
  kind: FormalSwitchKind;
  descriptor: Pick<OutlineDescriptor, "fields">;
  /** None where the window has no backend for switching (the switch stays off). */
  driver: FormalSwitchDriver<S> | undefined;
  /** Chooses the manuscript to make current (none: cancelled); questions go through `ask`. */
  selectTarget: (ask: AskSwitchQuestion) => Promise<TargetSelection | SwitchTarget | undefined>;
  /** Asks the leave coordinator about unsaved editors first; false ends the switch as cancelled. */
  beforeSwitch?: () => Promise<boolean>;
  /**
   * Preflights while the manuscripts keep changing (the run tries three times); a dirty one is
   * handed to `settleDirty`, which answers whether the switch may start again.
   */
  preflightTries?: number;
  settleDirty?: (code: string, target: SwitchTarget) => Promise<boolean>;
  currentFileRefId: () => string | undefined;
  /**
   * The page takes over the activated current session (or lets its handle go when no editor shows
   * it) and reads again what it shows of the owner; false (or a throw) when that failed.
   */
  adopt: (answer: { sessionKey?: string; sessionHandle?: string; targetFileRefId?: string }) => Promise<boolean | void> | boolean | void;
  /** Lets a chosen target's temporary session go once its switch ended, whatever the outcome. */
  releaseTarget?: (target: SwitchTarget) => Promise<void> | void;
  /** The owner's name in the confirmation; the kind's label when none. */
  ownerName?: string;
  /** Told when the switch starts working on the manuscripts and when it stops (the page disables its actions). */
  onWorking?: (working: boolean) => void;
  /** Takes a failure to the page's own feedback instead of the switch's message; true when it did. */
  report?: (operation: SwitchOperation, message: SwitchMessage) => boolean;
  /** Called after a switch the page shows, with the text told (the run page reads its detail again). */
  onSwitched?: (told: string) => void;
}) {
  const { ownerId, kind, driver } = input;
  const { t, language } = useI18n();
  const [recovery, setRecovery] = useState<RecoveryItem>();
  const [message, setMessage] = useState<SwitchMessage>();
  const [busy, setBusy] = useState(false);
  // No token: the selection previewed the target alone and the driver's preflight waits for the yes.
  const [dialog, setDialogState] = useState<SwitchDialog>();
  // The dialog an answer settles, once: a second click on it finds none.
  const dialogRef = useRef<SwitchDialog | undefined>(undefined);
  const setDialog = useCallback((shown: SwitchDialog | undefined) => {
    dialogRef.current = shown;
    setDialogState(shown);
  }, []);
  // From the click until the switch ended (dialog included), a second request is ignored.
  const running = useRef(false);
  const [question, setQuestion] = useState<SwitchQuestion & { answer: (confirmed: boolean) => void }>();
  // An open question is answered "no" when the owner changes, so its selection ends.
  const pendingQuestion = useRef<((confirmed: boolean) => void) | undefined>(undefined);
  const generation = useRef(0);
  const inputRef = useRef(input);
  inputRef.current = input;

  /** A message, unless the page takes this failure to its own feedback. */
  const tell = useCallback((told: SwitchMessage | undefined, operation: SwitchOperation = "switch") => {
    if (told && told.severity === "error" && inputRef.current.report?.(operation, told)) return setMessage(undefined);
    setMessage(told);
  }, []);

  const working = useCallback((on: boolean) => inputRef.current.onWorking?.(on), []);

  /** A failure's cause in the owner's words: a file that is not its manuscript names the owner kind. */
  const causeText = useCallback((key: TextKey) => t(key === "formalSwitchErrorInvalid" ? kind.invalidTarget : key), [kind.invalidTarget, t]);

  /** Hands the new current session to the page; false when the page could not show it afresh. */
  const adoptSwitched = useCallback(async (answer: { sessionKey?: string; sessionHandle?: string; targetFileRefId?: string }): Promise<boolean> => {
    try {
      return (await inputRef.current.adopt(answer)) !== false;
    } catch {
      return false;
    }
  }, []);

  const refreshFailedMessage = useCallback((): SwitchMessage => ({
    severity: "warning",
    text: kind.refreshFailed === "page" ? t("formalSwitchRefreshFailed")
      : classifyManuscriptSwitchFailure({ sideEffectSummary: { databaseCommitted: true } }, language === "zh-CN" ? { translate: (zh) => zh } : {}).summary,
  }), [kind.refreshFailed, language, t]);

  const loadRecoveries = useCallback(async () => {
    const request = generation.current;
    if (!driver) return;
    const listed = await driver.listRecoveries(ownerId).catch(() => undefined);
    if (request !== generation.current) return;
    if (!listed || listed.status !== "success") {
      setRecovery(undefined);
      setMessage({ severity: "error", text: t("formalSwitchRecoveryListFailed") });
      return undefined;
    }
    const current = inputRef.current.currentFileRefId();
    setRecovery(kind.recoveryOfCurrentFile ? listed.items.find((item) => concernsCurrentFile(item, current)) : listed.items[0]);
    return listed.items;
  }, [driver, kind.recoveryOfCurrentFile, ownerId, t]);

  useEffect(() => {
    generation.current += 1;
    setRecovery(undefined);
    setMessage(undefined);
    setDialog(undefined);
    pendingQuestion.current?.(false);
    running.current = false;
    setBusy(false);
    void loadRecoveries();
  }, [loadRecoveries]);

  // A page that stops working on an owner mid-switch is told it stopped.
  useEffect(() => () => working(false), [ownerId, working]);

  const ask = useCallback<AskSwitchQuestion>((asked) => new Promise((resolve) => {
    const answer = (confirmed: boolean) => {
      if (pendingQuestion.current !== answer) return;
      pendingQuestion.current = undefined;
      setQuestion(undefined);
      resolve(confirmed);
    };
    pendingQuestion.current = answer;
    setQuestion({ ...asked, answer });
  }), []);

  const confirmBlocks = useCallback((fileName: string, importedKeys: string[], notices: string[]) => {
    const base = { fileName, ownerDisplayName: inputRef.current.ownerName ?? t(kind.ownerLabel), descriptor: inputRef.current.descriptor, importedKeys, notices };
    const text = language === "zh-CN" ? switchConfirmationText(base) : switchConfirmationText({
      ...base, templates: { target: t("formalSwitchConfirmTarget"), fields: t("formalSwitchConfirmFields"), notices: " ({notices})", none: t("formalSwitchConfirmNone"), separator: ", " },
    });
    return text.split("\n\n");
  }, [kind.ownerLabel, language, t]);

  const selected = useCallback(async (request: number): Promise<SwitchTarget | undefined> => {
    const answer = await inputRef.current.selectTarget(ask).catch((): TargetSelection => ({ status: "failed" }));
    if (request !== generation.current) return undefined;
    const selection: TargetSelection = !answer ? { status: "canceled" } : "handle" in answer ? { status: "selected", target: answer } : answer;
    const alreadyCurrent = t(kind.alreadyCurrent ?? "formalSwitchAlreadyCurrent");
    if (selection.status === "selected") {
      if (selection.target.fileRefId !== inputRef.current.currentFileRefId()) return selection.target;
      await inputRef.current.releaseTarget?.(selection.target);
      setMessage({ severity: "info", text: alreadyCurrent });
    } else if (selection.status === "ignored") {
      setMessage(undefined);
    } else if (selection.status !== "failed") {
      setMessage({ severity: "info", text: selection.status === "current" ? alreadyCurrent : t(selection.status === "canceled" ? "formalSwitchCanceled" : "formalSwitchRegistrationDeclined") });
    } else {
      const text = selection.text ?? (selection.stage ? t(STAGE_TEXT[selection.stage]) : causeText(kind.summarizeSelection ? switchErrorKey(selection.code ?? "") : "formalSwitchErrorOther"));
      tell({ severity: "error", text, ...(selection.code ? { code: selection.code } : {}), ...(selection.operation ? { operation: selection.operation } : {}) }, "selectSwitch");
    }
    return undefined;
  }, [ask, causeText, kind.alreadyCurrent, kind.summarizeSelection, t, tell]);

  /**
   * Preflights the chosen target; a manuscript that changed meanwhile is tried again, a dirty one
   * settled first. True when the confirmation is shown.
   */
  const prepare = useCallback(async (request: number, target: SwitchTarget, driverNow: FormalSwitchDriver<S>): Promise<boolean> => {
    const tries = Math.max(1, inputRef.current.preflightTries ?? 1);
    let told: SwitchMessage | undefined;
    for (let attempt = 1; ; attempt += 1) {
      const ready = await driverNow.preflight(ownerId, JSON.stringify({ sessionKey: target.sessionKey, handle: target.handle })).catch((): PreflightAnswer => ({
        status: "error", error: { code: "FORMAL_SWITCH_PREFLIGHT_FAILED", recoveryRequired: false },
      }));
      if (request !== generation.current) return false;
      if (ready.status === "ready") {
        const notices = ready.diagnostics.filter((notice): notice is string => typeof notice === "string");
        setDialog({ token: ready.preflightToken, blocks: confirmBlocks(target.fileName, ready.importedKeys, notices), target });
        return true;
      }
      // An owner may refuse a target that already is current with its own code.
      if (ready.status === "no-op" || /_TARGET_ALREADY_CURRENT$/.test(ready.error.causeCode ?? ready.error.code)) {
        told = { severity: "info", text: t(kind.alreadyCurrent ?? "formalSwitchAlreadyCurrent") };
        break;
      }
      if (ready.error.recoveryRequired) void loadRecoveries();
      const code = ready.error.code;
      const settle = inputRef.current.settleDirty;
      const dirty = /DIRTY/.test(code) && !!settle;
      if (tries > 1 && !ready.error.recoveryRequired && attempt < tries && (isChanging(code) || dirty)) {
        if (dirty && !(await settle(code, target))) {
          told = { severity: "info", text: t("formalSwitchCanceled") };
          break;
        }
        if (request !== generation.current) return false;
        continue;
      }
      const coded = ready.error.causeCode ? `${code}:${ready.error.causeCode}` : code;
      // An owner's own text (a draft that could not be settled) is told as it stands.
      told = tries > 1 && attempt >= tries && isChanging(code)
        ? { severity: "error", text: t("editor_theManuscriptKeptChangingStartTheSwitchAgain"), code }
        : { severity: "error", text: ready.error.detail ?? causeText(summaryKey(code, ready.error.causeCode)), code: coded, ...recordOf(driverNow, ready.error, "preflight") };
      break;
    }
    await inputRef.current.releaseTarget?.(target);
    if (request === generation.current) tell(told);
    return false;
  }, [causeText, confirmBlocks, kind.alreadyCurrent, loadRecoveries, ownerId, t, tell]);

  /** The person's text for a failure, also kept in the log of a switch the backend never held. */
  const describe = useCallback<NonNullable<ConfirmOptions["describe"]>>((error) => error.detail ?? causeText(summaryKey(error.code, error.causeCode)), [causeText]);

  /**
   * Continues a listed switch and hands its new current session to the page. Success, a refresh
   * that failed, a recovery still listed after a failure, or the failure itself is told.
   */
  const continueListed = useCallback(async (held: RecoveryItem, request: number, driverNow: FormalSwitchDriver<S>): Promise<void> => {
    working(true);
    try {
      const answer = await driverNow.continueRecovery(held.operationId, ownerId).catch(() => undefined);
      if (request !== generation.current) return;
      if (answer?.status === "success") {
        setRecovery(undefined);
        const shown = await adoptSwitched({ ...answer, targetFileRefId: held.targetFileRefId });
        if (request !== generation.current) return;
        if (shown) inputRef.current.onSwitched?.(t(kind.recovered));
        tell(shown ? { severity: "success", text: t(kind.recovered) } : refreshFailedMessage());
        await loadRecoveries();
        return;
      }
      const listed = await loadRecoveries();
      if (request !== generation.current) return;
      const still = !!listed?.some((item) => item.operationId === held.operationId);
      const code = answer?.error.causeCode ? `${answer.error.code}:${answer.error.causeCode}` : answer?.error.code;
      const record = answer ? recordOf(driverNow, answer.error, "recovery") : {};
      tell(still && kind.recoveryStillPending
        ? { severity: "warning", text: t(kind.recoveryStillPending), ...(code ? { code } : {}), ...record }
        : { severity: "error", text: t(kind.recoveryFailed), ...(code ? { code } : {}), ...record });
    } finally {
      working(false);
    }
  }, [adoptSwitched, kind.recovered, kind.recoveryFailed, kind.recoveryStillPending, loadRecoveries, ownerId, refreshFailedMessage, t, tell, working]);

  /** Marks the role busy (or free again); a request of an earlier owner leaves the flag alone. */
  const hold = useCallback((on: boolean, request: number) => {
    if (request !== generation.current) return;
    running.current = on;
    setBusy(on);
  }, []);

  const switchDocument = useCallback(async () => {
    if (running.current || !driver) return;
    if (recovery) {
      // Outputs and reviews continue the open recovery when asked to switch; the others refuse.
      if (!kind.commitContinuesRecovery || isTerminalRecovery(recovery)) return tell({ severity: "error", text: t("formalSwitchErrorPending") });
      const request = generation.current;
      hold(true, request);
      setMessage(undefined);
      try {
        await continueListed(recovery, request, driver);
      } finally {
        hold(false, request);
      }
      return;
    }
    const request = generation.current;
    hold(true, request);
    setMessage(undefined);
    // The role stays busy while the confirmation is shown; its answer frees it.
    let asking = false;
    try {
      const leave = inputRef.current.beforeSwitch;
      if (leave && !(await leave())) {
        if (request === generation.current) setMessage({ severity: "info", text: t("formalSwitchCanceled") });
        return;
      }
      if (request !== generation.current) return;
      const target = await selected(request);
      if (!target) return;
      if (target.preview) {
        // Only the target was read: nothing of the current manuscript changes before the yes.
        setDialog({ blocks: confirmBlocks(target.fileName, target.preview.importedKeys, target.preview.notices), target });
        asking = true;
        return;
      }
      working(true);
      try {
        asking = await prepare(request, target, driver);
      } finally {
        working(false);
      }
    } finally {
      if (!asking) hold(false, request);
    }
  }, [confirmBlocks, continueListed, driver, hold, kind.commitContinuesRecovery, prepare, recovery, selected, t, tell, working]);

  const answerDialog = useCallback(async (confirmed: boolean) => {
    const held = dialogRef.current;
    if (!held) return;
    setDialog(undefined);
    const request = generation.current;
    if (!driver) return hold(false, request);
    if (!confirmed) {
      if (held.token) driver.discard(held.token);
      await inputRef.current.releaseTarget?.(held.target);
      if (request !== generation.current) return;
      setMessage({ severity: "info", text: t("formalSwitchCanceled") });
      return hold(false, request);
    }
    hold(true, request);
    working(true);
    let answer: Awaited<ReturnType<FormalSwitchDriver<S>["commit"]>> | undefined;
    try {
      const { handle, sessionKey } = held.target;
      answer = await (held.token ? driver.confirm(held.token, { describe }) : driver.commit(ownerId, JSON.stringify({ sessionKey, handle }), "user", { describe })).catch(() => undefined);
      await inputRef.current.releaseTarget?.(held.target);
    } finally {
      working(false);
    }
    if (request !== generation.current) return;
    try {
      if (answer?.status === "no-op" || (answer?.status === "error" && /_TARGET_ALREADY_CURRENT$/.test(answer.error.causeCode ?? answer.error.code))) {
        return setMessage({ severity: "info", text: t(kind.alreadyCurrent ?? "formalSwitchAlreadyCurrent") });
      }
      if (answer?.status === "success") {
        setRecovery(undefined);
        working(true);
        const shown = await adoptSwitched({ ...answer, targetFileRefId: held.target.fileRefId }).finally(() => working(false));
        if (request !== generation.current) return;
        if (shown) inputRef.current.onSwitched?.(t(kind.succeeded));
        tell(shown ? { severity: "success", text: t(kind.succeeded) } : refreshFailedMessage());
        return;
      }
      const error = answer?.error ?? { code: driver.outcomeCode("failed") ?? "FORMAL_SWITCH_CONFIRM_FAILED", recoveryRequired: false };
      const code = error.causeCode ? `${error.code}:${error.causeCode}` : error.code;
      if (error.recoveryRequired) {
        const listed = await loadRecoveries();
        if (request !== generation.current) return;
        const pending = listed?.find((item) => item.operationId === error.operationId) ?? listed?.[0];
        // Where the owner says so, the switch goes straight on with the recovery it left.
        if (kind.commitContinuesRecovery && pending && !isTerminalRecovery(pending)) return await continueListed(pending, request, driver);
      }
      // The run names a switch left for recovery with its own text.
      const text = error.recoveryRequired && kind.recoveryStillPending ? t(kind.recoveryStillPending) : describe(error);
      tell({ severity: error.recoveryRequired ? "warning" : "error", text, code, ...recordOf(driver, error, "confirm-revalidate") });
    } finally {
      hold(false, request);
    }
  }, [adoptSwitched, continueListed, describe, driver, hold, kind.alreadyCurrent, kind.commitContinuesRecovery, kind.recoveryStillPending, kind.succeeded, loadRecoveries, ownerId, refreshFailedMessage, t, tell, working]);

  const retryRecovery = useCallback(async () => {
    const held = recovery;
    if (!held || running.current || !driver || isTerminalRecovery(held) || held.phase === "prepared") return;
    const request = generation.current;
    hold(true, request);
    try {
      await continueListed(held, request, driver);
    } finally {
      hold(false, request);
    }
  }, [continueListed, driver, hold, recovery]);

  const cancelRecovery = useCallback(async () => {
    const held = recovery;
    if (!held || running.current || !driver || held.phase !== "prepared") return;
    const request = generation.current;
    hold(true, request);
    const answer = await driver.safeCancel(held.operationId, ownerId).catch(() => undefined);
    if (request !== generation.current) return;
    hold(false, request);
    setMessage(answer?.status === "canceled" ? { severity: "success", text: t(kind.canceledSafe) } : { severity: "error", text: t("formalSwitchCancelRefused") });
    await loadRecoveries();
  }, [driver, hold, kind.canceledSafe, loadRecoveries, ownerId, recovery, t]);

  // Only a switch that may still move the files keeps the editor read-only; a stopped one does not.
  const readOnly = !!recovery && CONTINUABLE_PHASES.includes(recovery.phase);

  // Continuing is offered once the write-back may have begun; a prepared one, with nothing written, is cancelled.
  const phase = recovery ? workspacePhase(recovery.phase) : undefined;
  const notice: ReactNode = recovery ? (
    <div className={`manuscript-switch-recovery ${phase === "blocked" ? "is-danger" : "is-warning"}`} role="alert" data-testid="formal-switch-recovery" data-phase={phase}>
      {phase === "blocked" ? (
        <p>{t("formalSwitchAdjudication").replace("{code}", recovery.terminalCode ?? recovery.phase)}</p>
      ) : (
        <>
          <p>{t(kind.notice)}</p>
          <div className="button-row">
            {phase !== "prepared" && (
              <button type="button" className="primary-button" disabled={busy} data-testid="formal-switch-continue" onClick={() => void retryRecovery()}>{t("formalSwitchContinue")}</button>
            )}
            {phase === "prepared" && (
              <button type="button" className="secondary-button" disabled={busy} data-testid="formal-switch-cancel" onClick={() => void cancelRecovery()}>{t("formalSwitchSafeCancel")}</button>
            )}
          </div>
        </>
      )}
    </div>
  ) : null;

  const dialogNode: ReactNode = dialog ? (
    <ChoiceDialog dialogId={`formal-switch-${ownerId}`} title={t(kind.confirmTitle ?? "formalSwitchConfirmTitle")} blocks={dialog.blocks}
      confirmLabel={t(kind.confirmLabel)} cancelLabel={t("formalSwitchCancel")} onConfirm={() => void answerDialog(true)} onCancel={() => void answerDialog(false)}
      backdropClassName="manuscript-switch-backdrop" dialogClassName="manuscript-switch-dialog" />
  ) : null;

  const questionNode: ReactNode = question ? (
    <ChoiceDialog dialogId={`formal-switch-question-${ownerId}`} title={question.title} message={question.message}
      confirmLabel={question.confirmLabel} cancelLabel={question.cancelLabel} onConfirm={() => question.answer(true)} onCancel={() => question.answer(false)}
      backdropClassName="manuscript-switch-backdrop" dialogClassName="manuscript-switch-dialog manuscript-switch-question" />
  ) : null;

  const readOnlyNotice = readOnly ? t("formalSwitchReadOnly") : undefined;
  return useMemo(() => ({
    available: !!driver, recovery, readOnly, readOnlyNotice, busy, message, dismissMessage: () => setMessage(undefined), switchDocument, retryRecovery, cancelRecovery, notice, dialog: <>{dialogNode}{questionNode}</>,
  }), [busy, cancelRecovery, dialogNode, questionNode, driver, message, notice, readOnly, readOnlyNotice, recovery, retryRecovery, switchDocument]);
}

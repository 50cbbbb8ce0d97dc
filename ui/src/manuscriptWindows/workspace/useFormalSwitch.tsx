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
import { CONTINUABLE_PHASES, isTerminalRecovery, type DriverSnapshot, type FormalSwitchDriver } from "../../manuscript/formalSwitch/driver";
import { switchConfirmationText } from "../../manuscript/workspace/switchConfirmation";

export interface FormalSwitchKind {
  ownerLabel: TextKey;
  confirmLabel: TextKey;
  succeeded: TextKey;
  notice: TextKey;
  recovered: TextKey;
  recoveryFailed: TextKey;
  canceledSafe: TextKey;
}

export const EXPERIMENT_SWITCH: FormalSwitchKind = {
  ownerLabel: "formalSwitchOwnerExperiment", confirmLabel: "formalSwitchConfirmExperiment", succeeded: "formalSwitchSucceededExperiment",
  notice: "formalSwitchRecoveryNotice", recovered: "formalSwitchRecovered", recoveryFailed: "formalSwitchRecoveryFailed", canceledSafe: "formalSwitchCanceledSafe",
};

export const RUN_SWITCH: FormalSwitchKind = {
  ownerLabel: "formalSwitchOwnerRun", confirmLabel: "formalSwitchConfirmRun", succeeded: "formalSwitchSucceededRun",
  notice: "formalSwitchRecoveryNoticeRun", recovered: "formalSwitchRecoveredRun", recoveryFailed: "formalSwitchRecoveryFailedRun", canceledSafe: "formalSwitchCanceledSafeRun",
};

/** A literature channel, a review or an output: the generic texts with the owner's name. */
export const referenceOwnerSwitch = (ownerLabel: TextKey): FormalSwitchKind => ({
  ownerLabel, confirmLabel: "formalSwitchConfirmExperiment", succeeded: "formalSwitchSucceededPlain",
  notice: "formalSwitchRecoveryNotice", recovered: "formalSwitchRecoveredRun", recoveryFailed: "formalSwitchRecoveryFailedRun", canceledSafe: "formalSwitchCanceledSafeRun",
});

export type WorkspacePhase = "prepared" | "writeback_unknown" | "writeback_applied" | "db_commit_unknown" | "db_committed" | "activation_pending" | "blocked";
const PHASES: Readonly<Record<string, WorkspacePhase>> = {
  prepared: "prepared", settlement_started: "writeback_unknown", settlement_complete: "writeback_applied", db_pending: "db_commit_unknown",
  db_complete: "db_committed", activation_pending: "activation_pending",
};
/** The driver's phase as the workspace names it; contained, blocked and anything unknown are "blocked". */
export const workspacePhase = (phase: string): WorkspacePhase => PHASES[phase] ?? "blocked";

export interface SwitchTarget { handle: string; sessionKey: string; fileName: string; fileRefId: string }

export interface SwitchMessage { severity: "success" | "info" | "warning" | "error"; text: string; code?: string }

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

export function useFormalSwitch<S extends DriverSnapshot>(input: {
  ownerId: string;
  kind: FormalSwitchKind;
  descriptor: Pick<OutlineDescriptor, "fields">;
  /** None where the window has no backend for switching (the switch stays off). */
  driver: FormalSwitchDriver<S> | undefined;
  /** The manuscript to make current: the independent editor's, opened first when there is none. */
  selectTarget: () => Promise<SwitchTarget | undefined>;
  currentFileRefId: () => string | undefined;
  /** The page takes over the activated current session (or lets its handle go when no editor shows it). */
  adopt: (answer: { sessionKey?: string; sessionHandle?: string }) => Promise<void> | void;
}) {
  const { ownerId, kind, driver } = input;
  const { t, language } = useI18n();
  const [recovery, setRecovery] = useState<RecoveryItem>();
  const [message, setMessage] = useState<SwitchMessage>();
  const [busy, setBusy] = useState(false);
  const [dialog, setDialog] = useState<{ token: string; blocks: string[] }>();
  const generation = useRef(0);
  const inputRef = useRef(input);
  inputRef.current = input;

  const loadRecoveries = useCallback(async () => {
    const request = generation.current;
    if (!driver) return;
    const listed = await driver.listRecoveries(ownerId).catch(() => undefined);
    if (request !== generation.current) return;
    if (!listed || listed.status !== "success") {
      setRecovery(undefined);
      setMessage({ severity: "error", text: t("formalSwitchRecoveryListFailed") });
      return;
    }
    setRecovery(listed.items[0]);
  }, [driver, ownerId, t]);

  useEffect(() => {
    generation.current += 1;
    setRecovery(undefined);
    setMessage(undefined);
    setDialog(undefined);
    setBusy(false);
    void loadRecoveries();
  }, [loadRecoveries]);

  const confirmBlocks = useCallback((fileName: string, importedKeys: string[]) => {
    const base = { fileName, ownerDisplayName: t(kind.ownerLabel), descriptor: inputRef.current.descriptor, importedKeys };
    const text = language === "zh-CN" ? switchConfirmationText(base) : switchConfirmationText({
      ...base, templates: { target: t("formalSwitchConfirmTarget"), fields: t("formalSwitchConfirmFields"), notices: " ({notices})", none: t("formalSwitchConfirmNone"), separator: ", " },
    });
    return text.split("\n\n");
  }, [kind.ownerLabel, language, t]);

  const switchDocument = useCallback(async () => {
    if (busy || !driver) return;
    if (recovery) {
      setMessage({ severity: "error", text: t("formalSwitchErrorPending") });
      return;
    }
    setBusy(true);
    setMessage(undefined);
    const request = generation.current;
    try {
      const target = await inputRef.current.selectTarget();
      if (request !== generation.current) return;
      if (!target) return setMessage({ severity: "info", text: t("formalSwitchCanceled") });
      if (target.fileRefId === inputRef.current.currentFileRefId()) return setMessage({ severity: "info", text: t("formalSwitchAlreadyCurrent") });
      const ready = await driver.preflight(ownerId, JSON.stringify({ sessionKey: target.sessionKey, handle: target.handle }));
      if (request !== generation.current) return;
      if (ready.status === "no-op") return setMessage({ severity: "info", text: t("formalSwitchAlreadyCurrent") });
      if (ready.status === "error") {
        if (ready.error.recoveryRequired) void loadRecoveries();
        return setMessage({ severity: "error", text: t(switchErrorKey(ready.error.code)), code: ready.error.causeCode ? `${ready.error.code}:${ready.error.causeCode}` : ready.error.code });
      }
      setDialog({ token: ready.preflightToken, blocks: confirmBlocks(target.fileName, ready.importedKeys) });
    } finally {
      setBusy(false);
    }
  }, [busy, confirmBlocks, driver, loadRecoveries, ownerId, recovery, t]);

  const answerDialog = useCallback(async (confirmed: boolean) => {
    const held = dialog;
    setDialog(undefined);
    if (!held || !driver) return;
    if (!confirmed) {
      driver.discard(held.token);
      setMessage({ severity: "info", text: t("formalSwitchCanceled") });
      return;
    }
    setBusy(true);
    const request = generation.current;
    const answer = await driver.confirm(held.token).catch(() => undefined);
    if (request !== generation.current) return;
    setBusy(false);
    if (answer?.status === "success") {
      setRecovery(undefined);
      await inputRef.current.adopt(answer);
      setMessage({ severity: "success", text: t(kind.succeeded) });
      return;
    }
    const code = answer?.error.code ?? "FORMAL_SWITCH_CONFIRM_FAILED";
    if (answer?.error.recoveryRequired) await loadRecoveries();
    setMessage({ severity: answer?.error.recoveryRequired ? "warning" : "error", text: t(switchErrorKey(code)), code });
  }, [dialog, driver, kind.succeeded, loadRecoveries, t]);

  const retryRecovery = useCallback(async () => {
    const held = recovery;
    if (!held || busy || !driver || isTerminalRecovery(held) || held.phase === "prepared") return;
    setBusy(true);
    const request = generation.current;
    const answer = await driver.continueRecovery(held.operationId, ownerId).catch(() => undefined);
    if (request !== generation.current) return;
    setBusy(false);
    if (answer?.status === "success") {
      setRecovery(undefined);
      await inputRef.current.adopt(answer);
      setMessage({ severity: "success", text: t(kind.recovered) });
    } else {
      setMessage({ severity: "error", text: t(kind.recoveryFailed) });
    }
    await loadRecoveries();
  }, [busy, driver, kind.recovered, kind.recoveryFailed, loadRecoveries, ownerId, recovery, t]);

  const cancelRecovery = useCallback(async () => {
    const held = recovery;
    if (!held || busy || !driver || held.phase !== "prepared") return;
    setBusy(true);
    const request = generation.current;
    const answer = await driver.safeCancel(held.operationId, ownerId).catch(() => undefined);
    if (request !== generation.current) return;
    setBusy(false);
    setMessage(answer?.status === "canceled" ? { severity: "success", text: t(kind.canceledSafe) } : { severity: "error", text: t("formalSwitchCancelRefused") });
    await loadRecoveries();
  }, [busy, driver, kind.canceledSafe, loadRecoveries, ownerId, recovery, t]);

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
    <ChoiceDialog dialogId={`formal-switch-${ownerId}`} title={t("formalSwitchConfirmTitle")} blocks={dialog.blocks}
      confirmLabel={t(kind.confirmLabel)} cancelLabel={t("formalSwitchCancel")} onConfirm={() => void answerDialog(true)} onCancel={() => void answerDialog(false)}
      backdropClassName="manuscript-switch-backdrop" dialogClassName="manuscript-switch-dialog" />
  ) : null;

  const readOnlyNotice = readOnly ? t("formalSwitchReadOnly") : undefined;
  return useMemo(() => ({
    available: !!driver, recovery, readOnly, readOnlyNotice, busy, message, dismissMessage: () => setMessage(undefined), switchDocument, retryRecovery, cancelRecovery, notice, dialog: dialogNode,
  }), [busy, cancelRecovery, dialogNode, driver, message, notice, readOnly, readOnlyNotice, recovery, retryRecovery, switchDocument]);
}

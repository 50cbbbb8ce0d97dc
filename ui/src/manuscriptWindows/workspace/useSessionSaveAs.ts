// "另存为" of an owner's editors and the recovery of its unresolved save-as operations when the
// owner is shown: the footer actions for the editor windows and the result text to show.
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { saveAsDialogTitle } from "../../manuscript/editor/editorTexts";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import type { ManuscriptSessionRuntime } from "../../manuscript/sessionRuntime";
import { draftOf, recoverUnresolvedCopies, saveSessionCopy, type SaveAsPageTexts, type SaveAsResult } from "../../manuscript/workspace/saveAsEntry";
import type { InstallOutcome, SaveAsPort, SourceDisposition } from "../../manuscript/workspace/saveAsPort";
import type { UnresolvedOperation } from "../../services/saveAs/driver";
import { sweepInTurn } from "../../services/saveAs/ownerSweeps";

export interface SessionSaveAsInput {
  owner: { ownerType: string; ownerId: string; channel: string };
  texts: SaveAsPageTexts;
  port: SaveAsPort;
  sessions: ManuscriptSessionRuntime;
  fallbackFileName: string;
  /** False while the owner is deleted, read-only or not yet known. */
  ownerWritable: () => boolean;
  /** `source` is the save-as source's handle, which the copy replaces in the independent editor unless the disposition retains it. */
  present: (handle: string, fileName: string, source?: string, disposition?: SourceDisposition) => boolean | InstallOutcome;
  refuseTarget?: (path: string) => string | null;
  /** A failed listing of the owner's unresolved operations holds "另存为" (and the page's switch) until one succeeds. */
  holdWhenUnlisted?: boolean;
}

export function useSessionSaveAs(input: SessionSaveAsInput) {
  const { ownerType, ownerId, channel } = input.owner;
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<SaveAsResult>();
  // The owner's save-as operations the sweep left listed (contained, failed): still to be settled.
  const [pending, setPending] = useState<UnresolvedOperation[]>([]);
  const [sweep, setSweep] = useState(0);
  // While a sweep runs its copies take the owner's candidate; a save-as begun meanwhile would be superseded.
  const [sweeping, setSweeping] = useState(false);
  const [listFailed, setListFailed] = useState(false);
  const inputRef = useRef(input);
  inputRef.current = input;
  const { language } = useI18n();
  const languageRef = useRef(language);
  languageRef.current = language;
  const shown = useRef(0);
  const busyRef = useRef({ running: false, sweeping: false, held: false });
  const held = !!input.holdWhenUnlisted && listFailed;
  busyRef.current.held = held;

  // A newly shown owner first recovers what an earlier request or process left unresolved; an
  // owner no longer shown is unmounted, so a late copy of it is never installed.
  useEffect(() => {
    const generation = ++shown.current;
    setResult(undefined);
    setPending([]);
    if (!ownerId) {
      setListFailed(false);
      setSweeping(false);
      return;
    }
    const { port, texts, present } = inputRef.current;
    const owner = { ownerType, ownerId, channel };
    const current = () => generation === shown.current;
    busyRef.current.sweeping = true;
    setSweeping(true);
    // A sweep of the owner still running (the owner shown before, or a retry) ends first.
    void sweepInTurn(port, owner, () => recoverUnresolvedCopies(port, texts, owner, (h, f) => present(h, f), current))
      .then((answer) => {
        if (!answer || !current()) return;
        setPending(answer.left);
        setListFailed(answer.listFailed);
        if (answer.result) setResult(answer.result);
      })
      .finally(() => {
        if (!current()) return;
        busyRef.current.sweeping = false;
        setSweeping(false);
      });
    return () => {
      shown.current += 1;
      busyRef.current.sweeping = false;
      port.unmount(owner);
    };
  }, [ownerType, ownerId, channel, sweep]);

  /** Runs the sweep again (continue the recovery of what stays listed, or read the list again); not while a save-as runs. */
  const retryPending = useCallback(() => {
    if (!busyRef.current.running) setSweep((n) => n + 1);
  }, []);

  /** Cancels an operation that has written nothing yet; anything further stays listed. */
  const cancelPending = useCallback(async (operationId: string) => {
    const answer = await inputRef.current.port.safeCancelRecovery?.(operationId).catch(() => undefined);
    if (answer?.status === "canceled") return retryPending();
    setResult({ severity: "warning", message: "当前恢复状态不能安全取消。" });
  }, [retryPending]);

  const saveAs = useCallback(async (role: "current" | "independent", handle: string | undefined, snapshot: unknown) => {
    const now = inputRef.current;
    const generation = shown.current;
    const session = handle ? now.sessions.getSession(handle) : undefined;
    const busy = busyRef.current;
    if (busy.running || busy.sweeping || busy.held) return;
    busy.running = true;
    setRunning(true);
    setResult(undefined);
    try {
      const answer = await saveSessionCopy(now.port, now.texts, {
        owner: now.owner, role, fallbackFileName: now.fallbackFileName, pickerTitle: saveAsDialogTitle(languageRef.current), ownerWritable: now.ownerWritable, present: (h, f, disposition) => now.present(h, f, handle, disposition),
        ...(handle && session ? { source: { handle, ...(session.encoding ? { encoding: session.encoding } : {}), ...(session.file.fileName ? { fileName: session.file.fileName } : {}) } } : {}),
        ...draftOf(snapshot), ...(now.refuseTarget ? { refuseTarget: now.refuseTarget } : {}),
      });
      if (generation === shown.current) setResult(answer);
    } finally {
      busy.running = false;
      setRunning(false);
    }
  }, []);

  /** The editor footer's "另存为" for a role's session. */
  const footerAction = (role: "current" | "independent", handle: string | undefined, disabled = false): FooterAction => ({
    key: `save-as-${role}`, label: "另存为", intent: "save-as", disabled: disabled || running || sweeping || held || !handle, onClick: (snapshot) => saveAs(role, handle, snapshot),
  });

  // While an operation of the owner stays listed its editors take no text (a run's rule).
  const holdsEditor = pending.length > 0;
  /** `heldUnlisted`: the listing failed and the owner's new save-as and switch wait for one that succeeds. */
  return { running, sweeping, heldUnlisted: held, result, dismissResult: () => setResult(undefined), footerAction, pending, holdsEditor, retryPending, cancelPending };
}

// Saving the draft, and the window's part in the leave coordinator: its dirty flag, save and
// discard for the unsaved-changes dialog, and the close requests of its own buttons.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { presentSaveOutcome, type SaveMessageKey } from "../../manuscript/saveOutcome";
import type { ProjectionState } from "../../manuscript/rawDraftProjection";
import type { ManuscriptSegmentEditorWindowProps } from "./segmentEditorProps";
import { REFUSED } from "./useDraftInput";
import type { SegmentEditorCore } from "./useSegmentEditorCore";

const SAVE_MESSAGES: Partial<Record<SaveMessageKey, string>> = {
  "ordinary.save.stale": "文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。",
  "ordinary.save.readOnly": "当前文稿为只读，无法保存。",
  "ordinary.save.unavailable": "文稿会话已失效，请重新打开后再保存。",
  "ordinary.save.activeOperation": "文稿正在执行其他操作，请稍后重试。",
};

/**
 * A draft held read-only by an earlier refused save (the file changed on disk, say) is refused
 * again for that same reason: the message of that reason, not a generic failure.
 */
function heldReason(state: ProjectionState): string | undefined {
  if (!state.saveDisabled || !state.lastFailureCode) return undefined;
  return SAVE_MESSAGES[presentSaveOutcome({ status: state.status === "STALE_DRAFT" ? "stale" : "error", error: { code: state.lastFailureCode } }).userMessageKey];
}

/** How a save ended: saved, or not, with the reason shown in the window when there is one. */
type SaveAttempt = { saved: true } | { saved: false; reason?: string };

export function useEditorSaveAndLeave(editor: SegmentEditorCore, props: ManuscriptSegmentEditorWindowProps) {
  const { tr, adapter, coordinator, handle, participantId, presentationEpoch, state, setState, setUnavailable, setMessage, operationRef, stateRef, runOperation } = editor;

  const attemptSave = async (): Promise<SaveAttempt> => {
    const current = stateRef.current;
    if (!current || operationRef.current) return { saved: false };
    const refused = (known: string | undefined, after: ProjectionState = current): SaveAttempt => {
      const reason = tr(known ?? heldReason(after) ?? props.saveFailedLabel ?? "文稿保存失败。");
      setMessage({ text: reason, severity: "error" });
      return { saved: false, reason };
    };
    let result;
    try {
      if (props.beforeSave && !(await props.beforeSave())) return { saved: false };
      result = await runOperation("save", () => adapter.save({ runtimeHandle: handle, expectedProjectionGeneration: current.projectionGeneration, ...(props.revalidate ? { revalidate: props.revalidate } : {}) }));
    } catch {
      return refused(undefined);
    }
    if (!result) return { saved: false };
    if (result.projectionState) setState(result.projectionState);
    const presented = adapter.presentSaveResult(result, { ownerType: props.descriptorLookupIdentity.ownerType, channel: props.descriptorLookupIdentity.channel });
    if (presented.primaryFeedbackOwner === "none") {
      setMessage(undefined);
      props.onSaved?.();
      return { saved: true };
    }
    return refused(SAVE_MESSAGES[presented.userMessageKey], result.projectionState);
  };
  const save = async (): Promise<boolean> => (await attemptSave()).saved;

  // The leave coordinator sees this window as a participant with its dirty flag, save and discard.
  const saveRef = useRef(attemptSave);
  saveRef.current = attemptSave;
  useEffect(() => {
    if (!props.isOpen || !state) return;
    const readSession = () => {
      const live = props.lifecycle.readSession();
      if (!live) return undefined;
      const projection = adapter.read(handle);
      return {
        identity: { ...live.owner, windowRole: live.windowRole, fileRefId: live.logicalIdentity.fileRefId, sessionKey: live.sessionKey, sessionGeneration: live.sessionGeneration },
        dirty: projection?.dirty ?? live.dirty,
      };
    };
    let unregister: (() => void) | undefined;
    try {
      unregister = coordinator.register({
        participantId, presentationEpoch, readSession, operationBlocked: () => operationRef.current !== undefined,
        save: async () => {
          if (operationRef.current) throw new Error("MANUSCRIPT_SEGMENT_OPERATION_ACTIVE");
          // The question says why the save was refused, as the window does.
          const attempt = await saveRef.current();
          if (!attempt.saved) throw new Error(attempt.reason ?? tr(props.saveFailedLabel ?? "文稿保存失败。"));
        },
        discard: async () => {
          if (operationRef.current) throw new Error("MANUSCRIPT_SEGMENT_OPERATION_ACTIVE");
          const result = await adapter.discard(handle);
          if (result.status !== "success") throw new Error("MANUSCRIPT_SEGMENT_DISCARD_FAILED");
          if (result.projectionState) setState(result.projectionState);
        },
      });
      coordinator.markActive(participantId);
    } catch {
      setUnavailable(true);
    }
    return unregister;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.isOpen, state !== undefined, handle, participantId, presentationEpoch]);

  const coordinatorSnapshot = useSyncExternalStore((listener) => coordinator.subscribe(listener), coordinator.getSnapshot);
  const editorRequest = coordinatorSnapshot.request?.surface === "editor" && coordinatorSnapshot.request.participantId === participantId ? coordinatorSnapshot.request : undefined;

  const finishClose = async (cancel: boolean) => {
    const answer = await (cancel && props.onCancel ? props.onCancel() : props.onClose());
    if (answer !== false) adapter.detach(handle);
  };

  const requestClose = (trigger: "top-close" | "footer-cancel" | "backdrop") => {
    if (operationRef.current) return;
    const result = coordinator.requestParticipant({
      participantId, trigger, continuationIntent: "CLOSE_EDITOR", surface: "editor", continuation: () => void finishClose(trigger === "footer-cancel"),
    });
    if (result.status === "unavailable") void finishClose(trigger === "footer-cancel");
    else if (result.status === "operation-blocked" || result.status === "failed") setMessage({ text: tr(REFUSED), severity: "error" });
  };

  return { save, editorRequest, requestClose };
}

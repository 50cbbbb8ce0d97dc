// Saving the draft, and the window's part in the leave coordinator: its dirty flag, save and
// discard for the unsaved-changes dialog, and the close requests of its own buttons.
import { useEffect, useRef, useSyncExternalStore } from "react";
import type { SaveMessageKey } from "../../manuscript/saveOutcome";
import type { ManuscriptSegmentEditorWindowProps } from "./segmentEditorProps";
import { REFUSED } from "./useDraftInput";
import type { SegmentEditorCore } from "./useSegmentEditorCore";

const SAVE_MESSAGES: Partial<Record<SaveMessageKey, string>> = {
  "ordinary.save.stale": "文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。",
  "ordinary.save.readOnly": "当前文稿为只读，无法保存。",
  "ordinary.save.unavailable": "文稿会话已失效，请重新打开后再保存。",
  "ordinary.save.activeOperation": "文稿正在执行其他操作，请稍后重试。",
};

export function useEditorSaveAndLeave(editor: SegmentEditorCore, props: ManuscriptSegmentEditorWindowProps) {
  const { tr, adapter, coordinator, handle, participantId, presentationEpoch, state, setState, setUnavailable, setMessage, operationRef, stateRef, runOperation } = editor;

  const save = async (): Promise<boolean> => {
    const current = stateRef.current;
    if (!current || operationRef.current) return false;
    const failed = () => {
      setMessage({ text: tr(props.saveFailedLabel ?? "文稿保存失败。"), severity: "error" });
      return false;
    };
    let result;
    try {
      if (props.beforeSave && !(await props.beforeSave())) return false;
      result = await runOperation("save", () => adapter.save({ runtimeHandle: handle, expectedProjectionGeneration: current.projectionGeneration, ...(props.revalidate ? { revalidate: props.revalidate } : {}) }));
    } catch {
      return failed();
    }
    if (!result) return false;
    if (result.projectionState) setState(result.projectionState);
    const presented = adapter.presentSaveResult(result, { ownerType: props.descriptorLookupIdentity.ownerType, channel: props.descriptorLookupIdentity.channel });
    if (presented.primaryFeedbackOwner === "none") {
      setMessage(undefined);
      props.onSaved?.();
      return true;
    }
    const known = SAVE_MESSAGES[presented.userMessageKey];
    if (!known) return failed();
    setMessage({ text: tr(known), severity: "error" });
    return false;
  };

  // The leave coordinator sees this window as a participant with its dirty flag, save and discard.
  const saveRef = useRef(save);
  saveRef.current = save;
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
          if (!(await saveRef.current())) throw new Error(tr(props.saveFailedLabel ?? "文稿保存失败。"));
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

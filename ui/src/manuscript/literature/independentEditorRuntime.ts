import type { RawDraftProjectionRuntime } from "../rawDraftProjection";
import type { ManuscriptSessionRuntime } from "../sessionRuntime";

// The projection runtime as the independent editor sees it: a refused edit is reported.
export function independentEditorRuntime(base: RawDraftProjectionRuntime, editRefused: () => void): RawDraftProjectionRuntime {
  const applyNextText: RawDraftProjectionRuntime["applyNextText"] = (input) => {
    const answer = base.applyNextText(input);
    if (!answer.accepted) editRefused();
    return answer;
  };
  return new Proxy(base, {
    get(target, property) {
      if (property === "applyNextText") return applyNextText;
      const value = Reflect.get(target, property, target) as unknown;
      return typeof value === "function" ? (value as (...args: unknown[]) => unknown).bind(target) : value;
    },
  });
}

/**
 * The editor's step before a save: an outside file not yet confirmed in this open session is
 * written only after the user agrees. Declined, nothing is saved and the decline is reported as
 * such, not as a failed save.
 */
export function externalSaveQuestion(
  handle: string,
  sessions: Pick<ManuscriptSessionRuntime, "getSession" | "requiresExternalWriteConfirmation" | "confirmExternalWrite">,
  confirm: (question: string) => Promise<boolean>,
  declined: () => void,
): () => Promise<boolean> {
  return async () => {
    const session = sessions.getSession(handle);
    // Without a session (or without the need) the save itself answers.
    if (!session || !sessions.requiresExternalWriteConfirmation(handle)) return true;
    if (!(await confirm("确认将修改保存回原外部文件吗？原文件内容会被更新。"))) {
      declined();
      return false;
    }
    sessions.confirmExternalWrite(handle, session.sessionGeneration);
    return true;
  };
}

import type { RawDraftProjectionRuntime } from "../rawDraftProjection";
import type { ManuscriptSessionRuntime } from "../sessionRuntime";

// The projection runtime as the independent editor sees it: a refused edit is reported, and for an
// outside file a save first asks whether the file may be overwritten; declined, the runtime
// refuses and nothing is written.
export function independentEditorRuntime(
  base: RawDraftProjectionRuntime,
  external: boolean,
  report: { declined: () => void; editRefused: () => void },
  sessions: Pick<ManuscriptSessionRuntime, "getSession" | "requiresExternalWriteConfirmation" | "confirmExternalWrite">,
  confirm: (question: string) => boolean,
): RawDraftProjectionRuntime {
  const save: RawDraftProjectionRuntime["save"] = async (input) => {
    const session = sessions.getSession(input.runtimeHandle);
    if (external && session && sessions.requiresExternalWriteConfirmation(input.runtimeHandle)) {
      if (confirm("确认将修改保存回原外部文件吗？原文件内容会被更新。")) sessions.confirmExternalWrite(input.runtimeHandle, session.sessionGeneration);
      else report.declined();
    }
    return base.save(input);
  };
  const applyNextText: RawDraftProjectionRuntime["applyNextText"] = (input) => {
    const answer = base.applyNextText(input);
    if (!answer.accepted) report.editRefused();
    return answer;
  };
  return new Proxy(base, {
    get(target, property) {
      if (property === "save") return save;
      if (property === "applyNextText") return applyNextText;
      const value = Reflect.get(target, property, target) as unknown;
      return typeof value === "function" ? (value as (...args: unknown[]) => unknown).bind(target) : value;
    },
  });
}

import { describe, expect, it } from "vitest";
import type { InvokeAnswer, RecoverAnswer } from "../../services/saveAs/driver";
import { translateEditorText } from "../editor/editorTexts";
import { EXPERIMENT_SAVE_AS_TEXTS as T, recoverUnresolvedCopies, recoveredNotOpenedText, saveSessionCopy, type SessionCopyInput } from "./saveAsEntry";
import type { SaveAsPort } from "./saveAsPort";

const OWNER = { ownerType: "experiment", ownerId: "e1", channel: "primary" };

function port(answer: InvokeAnswer | Error, opts: { present?: boolean; recoveries?: { operationId: string; answer: RecoverAnswer }[] | Error } = {}) {
  const calls: unknown[] = [];
  const p: SaveAsPort = {
    saveSession: async (request) => {
      calls.push({ role: request.role, handle: request.handle, draft: request.draft, pickerTitle: request.pickerTitle });
      if (answer instanceof Error) throw answer;
      if (answer.status === "success" && opts.present !== undefined) await request.present("h-copy", "b.md", "release", {} as never);
      return answer;
    },
    listUnresolved: async () => {
      if (opts.recoveries instanceof Error) throw opts.recoveries;
      return (opts.recoveries ?? []).map(({ operationId }) => ({ operationId, phase: "d2_confirmed", targetFileRefId: "f-copy" }));
    },
    recover: async (_owner, operationId) => {
      calls.push(operationId);
      return (opts.recoveries as { operationId: string; answer: RecoverAnswer }[]).find((r) => r.operationId === operationId)!.answer;
    },
    unmount: () => undefined,
  };
  return { p, calls };
}

const input = (over: Partial<SessionCopyInput> = {}): SessionCopyInput => ({
  owner: OWNER, role: "independent", source: { handle: "h1", encoding: "utf-8", fileName: "a.md" }, draft: "text", fallbackFileName: "experiment.md", pickerTitle: "另存为",
  ownerWritable: () => true, present: (_h, _f) => true, ...over,
});
const ok: InvokeAnswer = { status: "success", operationId: "op", targetFileName: "b.md", operation: null };
const failed = (code: string): InvokeAnswer => ({ status: "failed", failure: { code, writeApplied: false } });

describe("save-as entry", () => {
  it.each<[string, InvokeAnswer | Error, boolean | undefined, object | undefined]>([
    ["presented", ok, true, { severity: "success", message: "文稿副本已创建，并在独立编辑器中打开。", targetFileName: "b.md" }],
    ["written but not presented", ok, false, { severity: "warning", message: "文稿副本已创建，但独立编辑器尚未完成接管；请按提示恢复。" }],
    ["canceled", { status: "canceled" }, undefined, undefined],
    ["an existing target", failed("SAVE_AS_TARGET_ALREADY_EXISTS"), undefined, { severity: "error", message: "目标文件已存在，请选择新的文件名或路径。", code: "EXPERIMENT_SAVE_AS_TARGET_EXISTS" }],
    ["the source itself", failed("SAVE_AS_SOURCE_TARGET_SAME_PATH"), undefined, { severity: "error", code: "EXPERIMENT_SAVE_AS_SOURCE_TARGET_SAME" }],
    ["a vanished parent", failed("SAVE_AS_PARENT_MISSING"), undefined, { severity: "error", message: "所选保存位置不可用，请重新选择文件名或路径。" }],
    ["another save-as running", failed("SAVE_AS_GUARD_CONFLICT"), undefined, { severity: "warning", code: "EXPERIMENT_SAVE_AS_OPERATION_IN_PROGRESS" }],
    ["a changed source", failed("SAVE_AS_OPERATION_STALE"), undefined, { severity: "error", message: "当前文稿会话已失效，请重新打开文稿后再试。" }],
    ["a code the page does not list", failed("SAVE_AS_ENCODING_NEWLINE_MISMATCH"), undefined, { severity: "error", message: T.failed, code: "SAVE_AS_ENCODING_NEWLINE_MISMATCH", detail: "SAVE_AS_ENCODING_NEWLINE_MISMATCH" }],
    ["recovery required", { status: "recovery-required", operationId: "op", errorCode: "SAVE_AS_D2_COMMIT_UNKNOWN" }, undefined, { severity: "warning", message: T.failed }],
    ["a crashed driver", new Error("driver crashed"), undefined, { severity: "error", message: T.failed }],
  ])("answers %s", async (_name, answer, present, result) => {
    const { p, calls } = port(answer, present === undefined ? {} : { present });
    const got = await saveSessionCopy(p, T, input({ present: () => present ?? true }));
    if (result === undefined) expect(got).toBeUndefined();
    else expect(got).toMatchObject(result);
    expect(calls[0]).toEqual({ role: "independent", handle: "h1", draft: "text", pickerTitle: "另存为" });
  });

  it("says the owner is gone when it was deleted while the dialog was open", async () => {
    const { p } = port(failed("SAVE_AS_SOURCE_SNAPSHOT_INVALID"));
    expect(await saveSessionCopy(p, T, input({ ownerWritable: () => false }))).toMatchObject({ message: "当前实验不可用或已删除，无法另存文稿副本。" });
  });

  it("refuses a role without a copyable session and asks the driver nothing", async () => {
    const { p, calls } = port(ok);
    expect(await saveSessionCopy(p, T, input({ source: { handle: "h1" } }))).toEqual({ severity: "error", message: "当前所选实验文稿会话不可用于另存为。" });
    expect(calls).toEqual([]);
  });

  const done: RecoverAnswer = { status: "success", operationId: "o", targetFileName: "b.md" };
  it.each<[string, { operationId: string; answer: RecoverAnswer }[] | Error, string[], object | undefined]>([
    ["two recovered", [{ operationId: "o1", answer: done }, { operationId: "o2", answer: done }], ["o1", "o2"], { severity: "success", message: "未完成的另存为操作已恢复，副本已在独立编辑器中打开。" }],
    ["a blocked one does not hold back the rest and is what is shown", [{ operationId: "o1", answer: { status: "blocked", operationId: "o1", errorCode: "SAVE_AS_J0_CLAIM_CONFLICT" } }, { operationId: "o2", answer: done }], ["o1", "o2"], { severity: "error", message: "当前实验有未完成的文稿操作，请先完成恢复或处理冲突后重试。" }],
    ["the first of several failures is shown", [{ operationId: "o1", answer: done }, { operationId: "o2", answer: { status: "error", operationId: "o2", errorCode: "SAVE_AS_X" } }, { operationId: "o3", answer: { status: "contained", containmentKind: "window_p_fail_closed", policyId: "p", operationId: "o3", operation: null, custody: null, blockingCode: "SAVE_AS_RUNTIME_GENERATION_STALE", sourceProofComplete: true } }], ["o1", "o2", "o3"], { severity: "error", message: "文稿副本保存失败，原文稿和编辑状态未改变；请重试或按提示恢复。", code: "SAVE_AS_X", detail: "SAVE_AS_X" }],
    ["a copy the independent editor did not take is recovered and registered, not opened",
      [{ operationId: "o1", answer: done }, { operationId: "o2", answer: { ...done, installed: false, notInstalled: "occupied" } }], ["o1", "o2"],
      { severity: "warning", message: "未完成的另存为操作已恢复，副本已登记；独立编辑器中有未保存的更改，未被替换。保存或关闭后可通过“打开文稿”打开副本。" }],
    ["a copy whose session was gone is not said to be open", [{ operationId: "o1", answer: { ...done, installed: false, notInstalled: "gone" } }], ["o1"],
      { severity: "warning", message: "未完成的另存为操作已恢复，副本已登记，但未能在独立编辑器中打开。可通过“打开文稿”打开副本。" }],
    ["nothing unresolved", [], [], undefined],
    ["a failed listing", new Error("down"), [], { severity: "error", message: "另存为恢复状态读取失败；新的另存为与正式切换将保持阻断。" }],
  ])("recovers unresolved copies: %s", async (_name, recoveries, recovered, result) => {
    const { p, calls } = port({ status: "canceled" }, { recoveries });
    const got = await recoverUnresolvedCopies(p, T, OWNER, () => true, () => true);
    expect(got?.result).toEqual(result === undefined ? undefined : expect.objectContaining(result));
    expect(got?.listFailed).toBe(recoveries instanceof Error);
    expect(calls).toEqual(recovered);
  });

  it("has English for every text it shows", () => {
    for (const text of [T.success, T.notPresented, T.unusable, T.failed, T.recovered, T.listFailed, ...Object.values(T.failures), recoveredNotOpenedText("occupied"), recoveredNotOpenedText("gone")]) {
      expect(translateEditorText("en-US", text)).not.toBe(text);
    }
  });
});

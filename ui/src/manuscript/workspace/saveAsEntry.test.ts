import { describe, expect, it } from "vitest";
import { translateEditorText } from "../editor/editorTexts";
import { recoverUnresolvedCopies, saveExperimentCopy, type SaveAsAnswer, type SaveAsDriverPort } from "./saveAsEntry";

function driver(answer: SaveAsAnswer | Error, recoveries: { operationId: string; answer: { status: string; message?: string } }[] | Error = []) {
  const calls: unknown[] = [];
  const port: SaveAsDriverPort = {
    saveAs: async (input) => {
      calls.push(input);
      if (answer instanceof Error) throw answer;
      return answer;
    },
    listUnresolved: async () => {
      if (recoveries instanceof Error) throw recoveries;
      return recoveries.map(({ operationId }) => ({ operationId, phase: "d2_confirmed" }));
    },
    recover: async (operationId) => {
      calls.push(operationId);
      return (recoveries as { operationId: string; answer: { status: string } }[]).find((r) => r.operationId === operationId)!.answer;
    },
  };
  return { port, calls };
}

const source = { sessionKey: "k1", encoding: "utf-8", fileName: "a.md" };

describe("save-as entry", () => {
  it.each([
    [{ status: "success", sessionKey: "k2", targetFileName: "b.md" }, true, { severity: "success", message: "文稿副本已创建，并在独立编辑器中打开。", targetFileName: "b.md" }],
    [{ status: "success", sessionKey: "k2" }, false, { severity: "warning", message: "文稿副本已创建，但独立编辑器尚未完成接管；请按提示恢复。" }],
    [{ status: "canceled" }, true, undefined],
    [{ status: "error", errorCode: "EXPERIMENT_SAVE_AS_TARGET_EXISTS" }, true, { severity: "error", message: "目标文件已存在，请选择新的文件名或路径。" }],
    [{ status: "conflict", errorCode: "EXPERIMENT_SAVE_AS_TARGET_REVISION_CONFLICT" }, true, { severity: "warning", message: "目标文件在确认后发生变化，请重新选择保存位置。" }],
    [{ status: "recovery-required", errorCode: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" }, true, { severity: "warning", message: "文稿副本保存失败，原文稿和编辑状态未改变；请重试或按提示恢复。" }],
    [new Error("driver crashed"), true, { severity: "error", message: "文稿副本保存失败，原文稿和编辑状态未改变；请重试或按提示恢复。" }],
  ] as const)("answers a save-as (%#)", async (answer, presented, result) => {
    const { port, calls } = driver(answer as SaveAsAnswer | Error);
    expect(await saveExperimentCopy(port, { experimentId: "e1", role: "independent", source, frozenDraftSnapshot: "text" }, () => presented)).toEqual(result);
    expect(calls[0]).toEqual({ ownerId: "e1", sourceSessionKey: "k1", sourceWindowRole: "independent", pickerTitle: "另存为", frozenDraftSnapshot: "text" });
  });

  it("refuses a role without a copyable session and asks the driver nothing", async () => {
    const { port, calls } = driver({ status: "success" });
    expect(await saveExperimentCopy(port, { experimentId: "e1", role: "current", source: { sessionKey: "k1" } }, () => true)).toEqual({ severity: "error", message: "当前所选实验文稿会话不可用于另存为。" });
    expect(calls).toEqual([]);
  });

  it.each([
    ["two recovered", [{ operationId: "o1", answer: { status: "success" } }, { operationId: "o2", answer: { status: "success" } }], ["o1", "o2"], { severity: "success", message: "未完成的另存为操作已恢复，副本已在独立编辑器中打开。" }],
    ["a contained one stops the rest", [{ operationId: "o1", answer: { status: "contained", message: "已隔离" } }, { operationId: "o2", answer: { status: "success" } }], ["o1"], { severity: "warning", message: "已隔离" }],
    ["nothing unresolved", [], [], undefined],
    ["a failed listing", new Error("down"), [], { severity: "error", message: "另存为恢复状态读取失败；新的另存为与正式切换将保持阻断。" }],
  ] as const)("recovers unresolved copies: %s", async (_name, recoveries, recovered, result) => {
    const { port, calls } = driver({ status: "canceled" }, recoveries as never);
    expect(await recoverUnresolvedCopies(port, "e1", () => true)).toEqual(result);
    expect(calls).toEqual(recovered);
  });

  it("has English for every text it shows", () => {
    for (const text of ["文稿副本已创建，并在独立编辑器中打开。", "当前所选实验文稿会话不可用于另存为。", "另存为恢复状态读取失败；新的另存为与正式切换将保持阻断。", "目标文件已存在，请选择新的文件名或路径。"]) {
      expect(translateEditorText("en-US", text)).not.toBe(text);
    }
  });
});

// The switch entry and recovery notice of an owner's workspace over a fake driver.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { I18nProvider } from "../../i18n/I18nProvider";
import type { RecoveryItem } from "../../manuscript/formalSwitch/bridgeClient";
import type { DriverSnapshot, FormalSwitchDriver } from "../../manuscript/formalSwitch/driver";
import { EXPERIMENT_SWITCH, useFormalSwitch } from "./useFormalSwitch";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const descriptor = findOutlineDescriptor({ ownerType: "experiment", channel: "primary" });
const item = (phase: string, terminalCode: string | null = null): RecoveryItem => ({
  operationId: "op-1", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", ownerSubtype: null, phase, terminalCode,
  oldCurrentFileRefId: "ref-cur", defaultFileRefId: "ref-def", targetFileRefId: "ref-tgt", createdAtEpochMs: 1,
});

function fakeDriver(recoveries: RecoveryItem[]) {
  return {
    listRecoveries: vi.fn(async () => ({ status: "success" as const, items: recoveries })),
    preflight: vi.fn(async () => ({ status: "ready" as const, preflightToken: "tok", operationId: "op-9", expiresAt: "", diagnostics: [], importedKeys: ["methodSummary", "resultSummary"] })),
    confirm: vi.fn(async () => ({ status: "success" as const, operationId: "op-9", sessionKey: "key-new", sessionHandle: "h-new", warnings: [] })),
    discard: vi.fn(),
    continueRecovery: vi.fn(async () => ({ status: "success" as const, operationId: "op-1", sessionKey: "key-new", sessionHandle: "h-new" })),
    safeCancel: vi.fn(async () => ({ status: "canceled" as const, operationId: "op-1" })),
  };
}

let container: HTMLDivElement;
let root: Root;
let state: ReturnType<typeof useFormalSwitch> | undefined;
const adopt = vi.fn();

const TARGET = { handle: "h-tgt", sessionKey: "key-tgt", fileName: "第二稿.md", fileRefId: "ref-tgt" };
type Extra = Partial<Pick<Parameters<typeof useFormalSwitch>[0], "selectTarget" | "beforeSwitch" | "preflightTries" | "settleDirty">>;

function Probe({ driver, extra = {} }: { driver: ReturnType<typeof fakeDriver>; extra?: Extra }) {
  state = useFormalSwitch({
    ownerId: "e1", kind: EXPERIMENT_SWITCH, descriptor, driver: driver as unknown as FormalSwitchDriver<DriverSnapshot>,
    selectTarget: async () => TARGET, currentFileRefId: () => "ref-cur", adopt, ...extra,
  });
  return <>{state.notice}{state.dialog}{state.message && <p data-testid="message">{state.message.text}</p>}</>;
}

async function mount(driver: ReturnType<typeof fakeDriver>, extra?: Extra) {
  await act(async () => root.render(<I18nProvider><Probe driver={driver} {...(extra ? { extra } : {})} /></I18nProvider>));
}
const message = () => container.querySelector("[data-testid=message]")?.textContent;
const preflightError = (code: string) => ({ status: "error" as const, error: { code, recoveryRequired: false } });
const buttons = () => [...container.querySelectorAll("button")].map((button) => button.textContent);
const click = async (label: string) => act(async () => [...container.querySelectorAll("button")].find((b) => b.textContent === label)!.click());

beforeEach(() => {
  window.localStorage.clear();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  adopt.mockClear();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  document.body.innerHTML = "";
});

describe("formal switch workspace entry", () => {
  it("shows the imported and missing fields, and hands the activated session to the page", async () => {
    const driver = fakeDriver([]);
    await mount(driver);
    await act(async () => state!.switchDocument());
    const dialog = document.body.querySelector("[role=dialog]")!;
    expect(dialog.textContent).toContain("确认将“第二稿.md”设为当前实验文稿。");
    expect(dialog.textContent).toContain("结构化纲要可导入字段（2）：方法摘要、结果摘要；缺失字段（4）：实验目的与问题、条件摘要、结论与下一步、其他。");
    await act(async () => [...dialog.querySelectorAll("button")].find((b) => b.textContent === "设为当前稿")!.click());
    expect(driver.confirm).toHaveBeenCalledWith("tok");
    expect(adopt).toHaveBeenCalledWith(expect.objectContaining({ sessionHandle: "h-new", sessionKey: "key-new" }));
    expect(container.querySelector("[data-testid=message]")!.textContent).toBe("当前实验文稿已切换；默认稿保持不变。");
  });

  it.each([
    ["prepared", ["安全取消"], true],
    ["db_pending", ["继续恢复"], true],
    ["activation_pending", ["继续恢复"], true],
    ["contained", [], false],
    ["blocked", [], false],
  ])("a %s recovery offers %j; read-only: %s", async (phase, offered, readOnly) => {
    await mount(fakeDriver([item(phase, phase === "contained" || phase === "blocked" ? "CONTAINED_CONTINUATION_BLOCKED" : null)]));
    expect(buttons()).toEqual(offered);
    expect(state!.readOnly).toBe(readOnly);
    if (!readOnly) expect(container.textContent).toContain("文稿切换已终止（CONTAINED_CONTINUATION_BLOCKED），需要人工裁决");
  });

  it("continues a recovery, and a switch is refused while one is listed", async () => {
    const driver = fakeDriver([item("settlement_started")]);
    await mount(driver);
    await act(async () => state!.switchDocument());
    expect(driver.preflight).not.toHaveBeenCalled();
    expect(container.querySelector("[data-testid=message]")!.textContent).toBe("当前存在尚未完成的文稿切换，请先完成恢复处理。");
    driver.listRecoveries.mockResolvedValue({ status: "success", items: [] });
    await click("继续恢复");
    expect(driver.continueRecovery).toHaveBeenCalledWith("op-1", "e1");
    expect(adopt).toHaveBeenCalled();
    expect(buttons()).toEqual([]);
    expect(container.querySelector("[data-testid=message]")!.textContent).toBe("正式切换恢复已完成；旧当前稿顶部上下文未重复回写。");
  });

  it("asks its registration question in the page's dialog and tells a declined registration", async () => {
    const driver = fakeDriver([]);
    let asked: Promise<boolean> | undefined;
    await mount(driver, { selectTarget: async (ask) => {
      asked = ask({ title: "登记所选实验文稿", message: "文稿已只读预览。", confirmLabel: "登记并继续", cancelLabel: "取消" });
      return (await asked) ? { status: "selected", target: TARGET } : { status: "declined" };
    } });
    let run: Promise<void> | undefined;
    await act(async () => { run = state!.switchDocument(); });
    const dialog = document.body.querySelector("[role=dialog]")!;
    expect(dialog.querySelector("h2")!.textContent).toBe("登记所选实验文稿");
    await act(async () => [...dialog.querySelectorAll("button")].find((b) => b.textContent === "取消")!.click());
    await act(async () => run);
    expect(driver.preflight).not.toHaveBeenCalled();
    expect(message()).toBe("已取消登记所选文稿，当前稿、默认稿和文件内容均未改变。");
  });

  it.each([
    [{ status: "failed", stage: "registration", code: "X" }, "实验文稿登记失败。"],
    [{ status: "failed", stage: "rekey" }, "实验文稿会话迁移失败。"],
    [{ status: "failed", code: "INDEPENDENT_OPEN_PREVIEW_CHANGED" }, "目标 Markdown 无法打开，未执行切换。"],
    [{ status: "current" }, "所选文件已是当前文稿。"],
    [undefined, "已取消切换文稿，当前稿和默认稿未改变。"],
  ] as const)("a selection ending %j tells %s and preflights nothing", async (selection, text) => {
    const driver = fakeDriver([]);
    await mount(driver, { selectTarget: async () => selection });
    await act(async () => state!.switchDocument());
    expect(driver.preflight).not.toHaveBeenCalled();
    expect(message()).toBe(text);
  });

  it("ends as cancelled when the leave coordinator does not continue", async () => {
    const driver = fakeDriver([]);
    const selectTarget = vi.fn(async () => TARGET);
    await mount(driver, { beforeSwitch: async () => false, selectTarget });
    await act(async () => state!.switchDocument());
    expect(selectTarget).not.toHaveBeenCalled();
    expect(message()).toBe("已取消切换文稿，当前稿和默认稿未改变。");
  });

  it("tries a changing preflight three times, then asks to start again", async () => {
    const driver = fakeDriver([]);
    driver.preflight.mockResolvedValue(preflightError("EXPERIMENT_FORMAL_SWITCH_CURRENT_CHANGED") as never);
    await mount(driver, { preflightTries: 3 });
    await act(async () => state!.switchDocument());
    expect(driver.preflight).toHaveBeenCalledTimes(3);
    expect(message()).toBe("文稿状态连续变化，请重新发起切换。");
  });

  it("settles a dirty manuscript through the leave coordinator and starts the preflight again", async () => {
    const driver = fakeDriver([]);
    driver.preflight.mockResolvedValueOnce(preflightError("EXPERIMENT_FORMAL_SWITCH_TARGET_DIRTY") as never);
    const settleDirty = vi.fn(async () => true);
    await mount(driver, { preflightTries: 3, settleDirty });
    await act(async () => state!.switchDocument());
    expect(settleDirty).toHaveBeenCalledWith("EXPERIMENT_FORMAL_SWITCH_TARGET_DIRTY", TARGET);
    expect(driver.preflight).toHaveBeenCalledTimes(2);
    expect(document.body.querySelector("[role=dialog] h2")!.textContent).toBe("设为当前稿");
  });
});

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

function Probe({ driver }: { driver: ReturnType<typeof fakeDriver> }) {
  state = useFormalSwitch({
    ownerId: "e1", kind: EXPERIMENT_SWITCH, descriptor, driver: driver as unknown as FormalSwitchDriver<DriverSnapshot>,
    selectTarget: async () => ({ handle: "h-tgt", sessionKey: "key-tgt", fileName: "第二稿.md", fileRefId: "ref-tgt" }), currentFileRefId: () => "ref-cur", adopt,
  });
  return <>{state.notice}{state.dialog}{state.message && <p data-testid="message">{state.message.text}</p>}</>;
}

async function mount(driver: ReturnType<typeof fakeDriver>) {
  await act(async () => root.render(<I18nProvider><Probe driver={driver} /></I18nProvider>));
}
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
});

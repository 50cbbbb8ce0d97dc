// The switch entry and recovery notice of an owner's workspace over a fake driver.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { I18nProvider } from "../../i18n/I18nProvider";
import type { RecoveryItem } from "../../manuscript/formalSwitch/bridgeClient";
import { FormalSwitchDriver, type DriverSnapshot } from "../../manuscript/formalSwitch/driver";
import { CURRENT, TARGET as TARGET_PATH, idleSwitchBridge, world } from "../../manuscript/workspace/formalSwitchWorld.testkit";
import { EXPERIMENT_SWITCH, referenceOwnerSwitch, RUN_SWITCH, useFormalSwitch, type FormalSwitchKind, type TargetSelection } from "./useFormalSwitch";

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
    outcomeCode: () => undefined,
  };
}

let container: HTMLDivElement;
let root: Root;
let state: ReturnType<typeof useFormalSwitch> | undefined;
const adopt = vi.fn();

const TARGET = { handle: "h-tgt", sessionKey: "key-tgt", fileName: "第二稿.md", fileRefId: "ref-tgt" };
type Extra = Partial<Pick<Parameters<typeof useFormalSwitch>[0], "selectTarget" | "beforeSwitch" | "preflightTries" | "settleDirty" | "kind" | "report" | "onWorking" | "adopt" | "onSwitched" | "releaseTarget">>;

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
    expect(driver.confirm).toHaveBeenCalledWith("tok", { describe: expect.any(Function) });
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

  it("takes only a recovery of the file the editor holds as current", async () => {
    const driver = fakeDriver([{ ...item("db_pending"), operationId: "op-other", oldCurrentFileRefId: "ref-x", targetFileRefId: "ref-y" }, item("db_pending")]);
    await mount(driver);
    expect(state!.recovery?.operationId).toBe("op-1");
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

  it("holds the role from the click until the switch ended, dialog included; a second request meanwhile is ignored", async () => {
    const driver = fakeDriver([]);
    const selectTarget = vi.fn(async () => TARGET);
    await mount(driver, { selectTarget });
    await act(async () => state!.switchDocument());
    expect(state!.busy).toBe(true);
    await act(async () => state!.switchDocument());
    expect([selectTarget.mock.calls.length, driver.preflight.mock.calls.length]).toEqual([1, 1]);
    let confirmed: (value: unknown) => void = () => undefined;
    driver.confirm.mockImplementationOnce(() => new Promise((resolve) => { confirmed = resolve; }) as never);
    await act(async () => [...document.body.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].find((b) => b.textContent === "设为当前稿")!.click());
    expect(state!.busy).toBe(true);
    await act(async () => confirmed({ status: "success", operationId: "op-9", sessionKey: "key-new", sessionHandle: "h-new", warnings: [] }));
    expect(state!.busy).toBe(false);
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

describe("formal switch outcomes per owner", () => {
  const OUTPUT: FormalSwitchKind = referenceOwnerSwitch("formalSwitchOwnerOutput", { succeeded: "outputsManuscriptSwitched", commitContinuesRecovery: true });
  const confirmDialog = async () => {
    await act(async () => state!.switchDocument());
    await act(async () => [...document.body.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].find((b) => b.textContent === "设为当前稿" || b.textContent === "确认切换")!.click());
  };

  it.each([
    ["experiment", true, "当前实验文稿已切换；默认稿保持不变。", EXPERIMENT_SWITCH],
    ["experiment", false, "数据库恢复已完成且会话已激活，但页面信息刷新失败。", EXPERIMENT_SWITCH],
    ["run", true, "Run 当前文稿已切换。", RUN_SWITCH],
    ["output", true, "已切换当前稿。", OUTPUT],
    ["output", false, "当前稿已切换，但显示信息尚未更新完成。", OUTPUT],
  ] as const)("a committed %s switch (page shown afresh: %s) tells %s", async (_owner, shown, text, kind) => {
    const onSwitched = vi.fn();
    await mount(fakeDriver([]), { kind, adopt: async () => shown, onSwitched });
    await confirmDialog();
    expect(message()).toBe(text);
    expect(state!.message?.severity).toBe(shown ? "success" : "warning");
    expect(onSwitched.mock.calls).toEqual(shown ? [[text]] : []);
  });

  it.each([
    [RUN_SWITCH, [item("db_pending")], "warning", "文稿切换仍需处理，请检查恢复状态。"],
    [RUN_SWITCH, [], "error", "文稿切换恢复失败。"],
    [EXPERIMENT_SWITCH, [item("db_pending")], "error", "恢复提交失败；已准确落盘的顶部上下文不会重复回写。"],
  ] as const)("a failed recovery: case %#", async (kind, after, severity, text) => {
    const driver = fakeDriver([item("db_pending")]);
    driver.continueRecovery.mockResolvedValueOnce({ status: "error", error: { code: "X_TRANSACTION_FAILED", causeCode: "NOT_FOUND", recoveryRequired: true } } as never);
    await mount(driver, { kind });
    driver.listRecoveries.mockResolvedValue({ status: "success", items: [...after] });
    await click("继续恢复");
    expect([state!.message?.severity, message(), state!.message?.code]).toEqual([severity, text, "X_TRANSACTION_FAILED:NOT_FOUND"]);
  });

  it.each([
    [RUN_SWITCH, "文稿切换仍需处理，请检查恢复状态。"],
    [EXPERIMENT_SWITCH, "当前存在尚未完成的文稿切换，请先完成恢复处理。"],
  ] as const)("a confirmation left for recovery: case %#, with the owner's record of it", async (kind, text) => {
    const driver = { ...fakeDriver([]), errorRecord: vi.fn((error: { code: string }, stage: string) => ({ code: error.code, stage })) };
    driver.confirm.mockResolvedValueOnce({ status: "error", error: { code: "X_RECOVERY_REQUIRED", recoveryRequired: true, operationId: "op-9" } } as never);
    await mount(driver, { kind });
    await confirmDialog();
    expect([state!.message?.severity, message(), state!.message?.record]).toEqual(["warning", text, { code: "X_RECOVERY_REQUIRED", stage: "confirm-revalidate" }]);
  });

  it("tells an owner code by its cause and a preflight's own text as it stands", async () => {
    const driver = fakeDriver([]);
    driver.confirm.mockResolvedValueOnce({ status: "error", error: { code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_IN_PROGRESS", causeCode: "FORMAL_SWITCH_RESOURCE_BUSY", recoveryRequired: false } } as never);
    await mount(driver);
    await confirmDialog();
    expect([message(), state!.message?.code]).toEqual(["另一项文稿操作仍在进行，请等待完成后再试。", "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_IN_PROGRESS:FORMAL_SWITCH_RESOURCE_BUSY"]);
    driver.preflight.mockResolvedValueOnce({ status: "error", error: { code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_STALE", detail: "Current manuscript draft could not be settled safely.", recoveryRequired: false } } as never);
    await act(async () => state!.switchDocument());
    expect(message()).toBe("Current manuscript draft could not be settled safely.");
    driver.preflight.mockResolvedValueOnce({ status: "error", error: { code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_STALE", causeCode: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_TARGET_ALREADY_CURRENT", recoveryRequired: false } } as never);
    await act(async () => state!.switchDocument());
    expect([state!.message?.severity, message()]).toEqual(["info", "所选文件已是当前文稿。"]);
  });

  const not = (owner: string) => `所选文件不是有效的${owner}文稿，未执行打开或切换。`;
  const notEn = (owner: string) => `The selected file is not a valid ${owner} manuscript; nothing was opened or switched.`;
  it.each<[string, FormalSwitchKind, string]>([
    ["zh-CN", EXPERIMENT_SWITCH, not(" Experiment ")],
    ["zh-CN", RUN_SWITCH, not(" Run ")],
    ["zh-CN", referenceOwnerSwitch("formalSwitchOwnerLiteratureOutline"), not("文献纲要")],
    ["zh-CN", referenceOwnerSwitch("formalSwitchOwnerDedicatedNotes"), not("课题专属笔记")],
    ["zh-CN", referenceOwnerSwitch("formalSwitchOwnerReview"), not("复盘")],
    ["zh-CN", { ...OUTPUT, invalidTarget: "formalSwitchErrorInvalidOutputGap" }, not("成果缺口")],
    ["en-US", EXPERIMENT_SWITCH, notEn("experiment")],
    ["en-US", RUN_SWITCH, notEn("run")],
    ["en-US", referenceOwnerSwitch("formalSwitchOwnerLiteratureOutline"), notEn("literature outline")],
    ["en-US", referenceOwnerSwitch("formalSwitchOwnerReview"), notEn("review")],
  ])("a file that is not the owner's manuscript is refused in the owner's words (%s, case %#)", async (language, kind, text) => {
    localStorage.setItem("tessary.language", language);
    const driver = fakeDriver([]);
    const invalid = { status: "error", error: { code: "X_FORMAL_SWITCH_TARGET_INVALID", causeCode: "OUTLINE_PARSE_BLOCK_MISSING", recoveryRequired: false } } as never;
    let selection: TargetSelection | typeof TARGET = TARGET;
    await mount(driver, { kind, selectTarget: async () => selection });
    // Refused by the preflight, then by the confirmation, then (where the owner tells a failed
    // selection by its code) when the file is picked.
    driver.preflight.mockResolvedValueOnce(invalid);
    await act(async () => state!.switchDocument());
    const told = [message()];
    driver.confirm.mockResolvedValueOnce(invalid);
    await act(async () => state!.switchDocument());
    await act(async () => document.body.querySelector<HTMLButtonElement>("[role=dialog] .primary-button")!.click());
    told.push(message());
    if (kind.summarizeSelection) {
      selection = { status: "failed", code: "LITERATURE_MANUSCRIPT_BLOCKS_INVALID" };
      await act(async () => state!.switchDocument());
      told.push(message());
    }
    expect(told).toEqual(kind.summarizeSelection ? [text, text, text] : [text, text]);
  });

  it("lists the preflight's notices in the confirmation without blocking it", async () => {
    const driver = fakeDriver([]);
    driver.preflight.mockResolvedValueOnce({ status: "ready", preflightToken: "tok", operationId: "op-9", expiresAt: "", diagnostics: ["字段过长"], importedKeys: [] } as never);
    await mount(driver);
    await act(async () => state!.switchDocument());
    expect(document.body.querySelector("[role=dialog]")!.textContent).toContain(" 内容提示：字段过长（不阻断切换）。");
  });

  it("outputs: failures go to the page's feedback by step, the page works while the switch does, and a switch continues an open recovery", async () => {
    const reported: [string, string][] = [];
    const working: boolean[] = [];
    const extra: Extra = { kind: OUTPUT, report: (operation, told) => { reported.push([operation, told.text]); return true; }, onWorking: (on) => void working.push(on) };
    const driver = fakeDriver([]);
    await mount(driver, { ...extra, selectTarget: async () => ({ status: "failed", code: "MANUSCRIPT_SWITCH_TARGET_CONTENT_INVALID", text: "OUTPUT_MANUSCRIPT_OUTLINE_BLOCK_AMBIGUOUS" }) });
    await act(async () => state!.switchDocument());
    driver.preflight.mockResolvedValueOnce(preflightError("OUTPUT_MANUSCRIPT_FORMAL_SWITCH_STALE") as never);
    await mount(driver, extra);
    await act(async () => state!.switchDocument());
    expect(reported).toEqual([["selectSwitch", "OUTPUT_MANUSCRIPT_OUTLINE_BLOCK_AMBIGUOUS"], ["switch", "目标 Markdown 无法打开，未执行切换。"]]);
    expect(message()).toBeUndefined();
    expect(working).toEqual([true, false]);

    // A confirmation the backend left for recovery goes straight on with it.
    driver.confirm.mockResolvedValueOnce({ status: "error", error: { code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_TRANSACTION_FAILED", recoveryRequired: true, operationId: "op-1" } } as never);
    driver.listRecoveries.mockResolvedValueOnce({ status: "success", items: [item("db_pending")] });
    await confirmDialog();
    expect(driver.continueRecovery).toHaveBeenCalledWith("op-1", "e1");
    expect(message()).toBe("文稿切换恢复已完成。");
    // A listed recovery is continued by the switch itself.
    const listed = fakeDriver([item("prepared")]);
    await mount(listed, extra);
    await act(async () => state!.switchDocument());
    expect(listed.continueRecovery).toHaveBeenCalledWith("op-1", "e1");
    expect(listed.preflight).not.toHaveBeenCalled();
  });
});
});

describe("an output switch over the real driver and sessions", () => {
  const OUTPUT: FormalSwitchKind = referenceOwnerSwitch("formalSwitchOwnerOutput", { succeeded: "outputsManuscriptSwitched", commitContinuesRecovery: true });
  const SAVE = "save_explicit_manuscript_file_atomic";

  /** The page's current session, a target previewed by itself, and a settle that rewrites the current file. */
  async function outputWorld() {
    const w = world("finding");
    const settled: string[] = [];
    w.ports.settleCurrent = async (_id, handle) => {
      settled.push(handle);
      w.sessions.updateDraft(handle, `settled header\n${w.sessions.getSession(handle)!.baseline!.rawText}`);
      await w.sessions.save(handle);
      return { ok: true };
    };
    const resolved = await w.ports.resolveCurrent("e1");
    if (resolved.status !== "success") throw new Error("current");
    const page = await w.sessions.open({ owner: { ownerType: "finding", ownerId: "e1", channel: "primary" }, target: resolved.target, accessMode: "writable", windowRole: "current", consumerId: "page" });
    const opened = await w.openTarget();
    const target = { ...opened, fileName: "target.md", fileRefId: "ref-tgt", preview: { importedKeys: ["methodSummary"], notices: [] } };
    const driver = new FormalSwitchDriver({ ownerType: "finding", manuscriptChannel: "primary" }, w.adapter, { getSession: (h) => w.sessions.getSession(h), consumerId: "switch-driver" }, idleSwitchBridge());
    const reported: [string, string][] = [];
    const release = vi.fn();
    await mount(driver as never, {
      kind: OUTPUT, selectTarget: async () => target, releaseTarget: release,
      report: (operation, told) => { reported.push([operation, told.text]); return true; },
    });
    const draft = () => w.sessions.getSession(page.data!.handle)!.draftRawText;
    return { w, settled, draft, reported, release };
  }
  const answer = async (label: string) => act(async () => [...document.body.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].find((b) => b.textContent === label)!.click());

  it("asks with the target's own preview; declined, the current file's bytes and the draft are as they were", async () => {
    const { w, settled, draft, release } = await outputWorld();
    await act(async () => state!.switchDocument());
    expect(document.body.querySelector("[role=dialog]")!.textContent).toContain("结构化纲要可导入字段（1）：方法摘要；");
    expect(state!.busy).toBe(true);
    await answer("取消");
    expect([w.backend.files.get(CURRENT)!.content, draft(), w.backend.calls.includes(SAVE), settled]).toEqual(["old current", "old current", false, []]);
    expect([message(), state!.busy, release.mock.calls.length]).toEqual(["已取消切换文稿，当前稿和默认稿未改变。", false, 1]);
  });

  it("a target removed after the preview fails before the current file is touched, and is reported", async () => {
    const { w, settled, reported } = await outputWorld();
    await act(async () => state!.switchDocument());
    w.backend.files.delete(TARGET_PATH);
    await answer("设为当前稿");
    expect([w.backend.files.get(CURRENT)!.content, w.backend.calls.includes(SAVE), settled]).toEqual(["old current", false, []]);
    expect(reported).toHaveLength(1);
    expect(reported[0]![0]).toBe("switch");
    expect(w.logged).toEqual([]);
  });

  it("a yes settles the current file, and a failure before the backend held it is logged with the person's message", async () => {
    const { w, settled, reported } = await outputWorld();
    await act(async () => state!.switchDocument());
    await answer("设为当前稿");
    expect(settled).toHaveLength(1);
    expect(w.backend.files.get(CURRENT)!.content).toBe("settled header\nold current");
    expect(reported).toEqual([["switch", expect.any(String)]]);
    expect(w.logged).toEqual([expect.objectContaining({ feedback: reported[0]![1], errorLines: expect.arrayContaining(["stage=begin", "cause=NOT_EXPECTED"]) })]);
    expect(state!.busy).toBe(false);
  });
});

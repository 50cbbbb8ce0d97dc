// The run's save-as recovery in its editor over a fake port: the pending notice with the file
// names, the editor held while an operation stays listed, "继续恢复", "安全取消" and the texts.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import type { ManuscriptSessionRuntime } from "../../manuscript/sessionRuntime";
import { EXPERIMENT_SAVE_AS_TEXTS, RUN_SAVE_AS_TEXTS } from "../../manuscript/workspace/saveAsEntry";
import type { SaveAsPort } from "../../manuscript/workspace/saveAsPort";
import type { RecoverAnswer, UnresolvedOperation } from "../../services/saveAs/driver";
import { SaveAsPendingNotice } from "./SaveAsPendingNotice";
import { useSessionSaveAs } from "./useSessionSaveAs";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const OWNER = { ownerType: "experimentRun", ownerId: "run-1", channel: "primary" };
const NOT_WRITTEN: UnresolvedOperation = { operationId: "op-1", phase: "pre_d1_claimed", targetFileName: "草稿副本.md", targetFileRefId: null };
const WRITTEN: UnresolvedOperation = { operationId: "op-2", phase: "p4_presentation_pending", targetFileName: "copy.md", targetFileRefId: "ref-2" };

function fakePort(listed: UnresolvedOperation[]) {
  const world = { listed, recovers: "error" as "error" | "success", listFails: false, listing: undefined as Promise<void> | undefined };
  const port = {
    saveSession: vi.fn(async () => ({ status: "canceled" as const })),
    listUnresolved: vi.fn(async () => {
      await world.listing;
      if (world.listFails) throw new Error("unreadable");
      return world.listed;
    }),
    recover: vi.fn(async (_owner, operationId): Promise<RecoverAnswer> => {
      if (world.recovers === "error") return { status: "error", operationId, errorCode: "SAVE_AS_RECOVERY_FAILED" };
      world.listed = world.listed.filter((op) => op.operationId !== operationId);
      return { status: "success", operationId, targetFileName: "copy.md" };
    }),
    safeCancelRecovery: vi.fn(async (operationId: string) => {
      if (operationId !== "op-1") return { status: "error" as const, errorCode: "SAVE_AS_OPERATION_STALE" };
      world.listed = world.listed.filter((op) => op.operationId !== operationId);
      return { status: "canceled" as const };
    }),
    unmount: vi.fn(),
  } satisfies SaveAsPort;
  return { world, port };
}

let container: HTMLDivElement;
let root: Root;
let held = false;
let heldUnlisted = false;

// The page's experiment form holds its save-as and switch after a failed listing; the run's does not.
function Probe({ port, language, experiment = false }: { port: SaveAsPort; language: string; experiment?: boolean }) {
  const tr = (zh: string) => translateEditorText(language, zh);
  const copies = useSessionSaveAs({
    owner: OWNER, texts: experiment ? EXPERIMENT_SAVE_AS_TEXTS : RUN_SAVE_AS_TEXTS, port, fallbackFileName: "run.md", ownerWritable: () => true, present: () => true,
    sessions: { getSession: () => ({ encoding: "utf-8", file: { fileName: "run.md" } }) } as unknown as ManuscriptSessionRuntime, holdWhenUnlisted: experiment,
  });
  held = copies.holdsEditor;
  heldUnlisted = copies.heldUnlisted;
  const saveAs = copies.footerAction("current", "h-1", copies.holdsEditor);
  return (
    <>
      <SaveAsPendingNotice pending={copies.pending} retryPending={copies.retryPending} cancelPending={copies.cancelPending} />
      {copies.result && <p data-testid="result">{tr(copies.result.message)}</p>}
      <button type="button" data-testid="save-as" disabled={saveAs.disabled} onClick={() => void saveAs.onClick({})}>{saveAs.label}</button>
      <button type="button" data-testid="retry" onClick={copies.retryPending}>retry</button>
    </>
  );
}

const notice = () => container.querySelector("[data-testid=run-save-as-pending]");
const result = () => container.querySelector("[data-testid=result]")?.textContent;
const click = (label: string) => act(async () => [...container.querySelectorAll("button")].find((b) => b.textContent === label)!.click());
const mount = (port: SaveAsPort, language = "zh-CN", experiment = false) => {
  window.localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
  return act(async () => root.render(<I18nProvider><Probe port={port} language={language} experiment={experiment} /></I18nProvider>));
};
const saveAsButton = () => container.querySelector<HTMLButtonElement>("[data-testid=save-as]")!;

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  window.localStorage.clear();
  container.remove();
});

describe("the run's pending save-as", () => {
  it.each([
    ["zh-CN", "另存为操作尚未完成：草稿副本.md、copy.md", "继续恢复", "安全取消"],
    ["en-US", "A Save As operation is not finished yet: 草稿副本.md, copy.md", "Continue recovery", "Cancel safely"],
  ])("%s: names the files, holds the editor, and a safe cancel of the one that wrote nothing releases it", async (language, text, retry, cancel) => {
    const { port } = fakePort([NOT_WRITTEN, WRITTEN]);
    await mount(port, language);
    expect(notice()?.querySelector("span")?.textContent).toBe(text);
    expect(held).toBe(true);
    expect(container.querySelector<HTMLButtonElement>("[data-testid=save-as]")!.disabled).toBe(true);
    await click(cancel);
    expect(port.safeCancelRecovery).toHaveBeenCalledWith("op-1");
    // The sweep runs again: what wrote something stays listed and keeps the editor held.
    expect(notice()?.querySelector("span")?.textContent).toContain("copy.md");
    expect(notice()?.querySelector("span")?.textContent).not.toContain("草稿副本.md");
    expect([...notice()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual([retry]);
    expect(held).toBe(true);
  });

  it("continues the recovery on request; once nothing stays listed the editor is writable again", async () => {
    const { world, port } = fakePort([WRITTEN]);
    await mount(port);
    expect(held).toBe(true);
    world.recovers = "success";
    await click("继续恢复");
    expect(notice()).toBeNull();
    expect(held).toBe(false);
    expect(container.querySelector<HTMLButtonElement>("[data-testid=save-as]")!.disabled).toBe(false);
    expect(result()).toBe("未完成的另存为操作已恢复，副本已在独立编辑器中打开。");
  });

  it("says so when the safe cancel is refused", async () => {
    const { world, port } = fakePort([NOT_WRITTEN]);
    port.safeCancelRecovery.mockResolvedValueOnce({ status: "error", errorCode: "SAVE_AS_OPERATION_STALE" });
    await mount(port);
    await click("安全取消");
    expect(result()).toBe("当前恢复状态不能安全取消。");
    expect(world.listed).toEqual([NOT_WRITTEN]);
    expect(held).toBe(true);
  });

  it.each([["zh-CN", "无法读取另存为恢复状态。"], ["en-US", "The Save As recovery state could not be read."]])("%s: an unreadable recovery state has its own text", async (language, text) => {
    const { world, port } = fakePort([]);
    world.listFails = true;
    await mount(port, language);
    expect(result()).toBe(text);
    // The run's text promises no hold: a new save-as may go on.
    expect(heldUnlisted).toBe(false);
    expect(saveAsButton().disabled).toBe(false);
  });
});

describe("a recovery sweep and a save-as of one owner", () => {
  it("keeps \"另存为\" disabled while the sweep runs, so the person's copy is never superseded by it", async () => {
    const { world, port } = fakePort([]);
    let answer!: () => void;
    world.listing = new Promise<void>((resolve) => (answer = resolve));
    await mount(port);
    expect(saveAsButton().disabled).toBe(true);
    await act(async () => saveAsButton().click());
    expect(port.saveSession).not.toHaveBeenCalled();
    await act(async () => answer());
    expect(saveAsButton().disabled).toBe(false);
    await act(async () => saveAsButton().click());
    expect(port.saveSession).toHaveBeenCalledTimes(1);
  });

  it("sweeps again on a retry only once the running sweep ended, and keeps \"另存为\" disabled until then", async () => {
    const { world, port } = fakePort([]);
    let answer!: () => void;
    world.listing = new Promise<void>((resolve) => (answer = resolve));
    await mount(port);
    await click("retry");
    expect(port.listUnresolved).toHaveBeenCalledTimes(1);
    expect(saveAsButton().disabled).toBe(true);
    world.listing = undefined;
    await act(async () => answer());
    expect(port.listUnresolved).toHaveBeenCalledTimes(2);
    expect(saveAsButton().disabled).toBe(false);
  });

  it.each([["zh-CN", "另存为"], ["en-US", "Save As"]])("%s: the save dialog is titled in the person's language", async (language, title) => {
    const { port } = fakePort([]);
    await mount(port, language);
    await act(async () => saveAsButton().click());
    expect(port.saveSession).toHaveBeenCalledWith(expect.objectContaining({ pickerTitle: title }));
  });

  it.each([["zh-CN", "另存为恢复状态读取失败；新的另存为与正式切换将保持阻断。"], ["en-US", translateEditorText("en-US", EXPERIMENT_SAVE_AS_TEXTS.listFailed)]])(
    "%s: an experiment whose listing failed holds its save-as until a listing succeeds", async (language, text) => {
      const { world, port } = fakePort([]);
      world.listFails = true;
      await mount(port, language, true);
      expect(result()).toBe(text);
      expect(heldUnlisted).toBe(true);
      expect(saveAsButton().disabled).toBe(true);
      await click("retry");
      expect(heldUnlisted).toBe(true);
      world.listFails = false;
      await click("retry");
      expect(heldUnlisted).toBe(false);
      expect(result()).toBeUndefined();
      expect(saveAsButton().disabled).toBe(false);
    });
});

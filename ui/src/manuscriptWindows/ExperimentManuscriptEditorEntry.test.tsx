// The entry the Experiments page mounts: open the current manuscript in the editor, edit, and close
// with "保存并关闭", which writes the file and gives the writable admission back.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { ExperimentCurrentManuscriptService, type ExperimentCurrentPorts } from "../manuscript/experimentCurrentManuscript";
import { EditorLoadFailure, ExperimentManuscriptEditorEntry, useExternalSaveQuestion } from "./ExperimentManuscriptEditorEntry";
import { registerActiveExecution } from "../services/aiCallAttemptLifecycle";
import { fakeSessions } from "../manuscript/fakeBackend";
import { resolveDurableFile } from "../manuscript/manuscriptIdentity";
import type { ManuscriptSessionRuntime } from "../manuscript/sessionRuntime";
import type { IndependentState } from "./workspace/useIndependentManuscript";
import { RawDraftProjectionRuntime } from "../manuscript/rawDraftProjection";
import { reactTestRoot } from "../shell/reactRoot.testkit";
import type { SaveAsPort } from "../manuscript/workspace/saveAsPort";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PATH = "/root/e1/record.md";
const ports: ExperimentCurrentPorts = {
  getExperiment: async () => ({ id: "e1", projectId: "p1", updatedAt: "t" }),
  getDeletedExperiment: async () => undefined,
  getProject: async () => ({ id: "p1" }),
  readPrimaryBinding: async () => ({ ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", currentFileRefId: "ref-1", updatedAt: "b" }),
  getFileRef: async () => ({ ownerType: "experiment", ownerId: "e1", resourceKind: "file", fileRole: "manuscript", locationMode: "external", path: PATH, pathIdentityKey: PATH }),
  getDeletedFileRef: async () => undefined,
  configuredRoot: async () => null,
};

const dom = reactTestRoot();

async function until(check: () => boolean) {
  for (let i = 0; i < 200 && !check(); i += 1) await act(() => new Promise((r) => setTimeout(r, 10)));
  expect(check()).toBe(true);
}

const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label);

async function typeAt(region: HTMLElement, offset: number, data: string) {
  region.focus();
  const range = document.createRange();
  range.setStart(region.firstChild!, offset);
  document.getSelection()!.removeAllRanges();
  document.getSelection()!.addRange(range);
  await act(async () => { region.dispatchEvent(new InputEvent("beforeinput", { inputType: "insertText", data, cancelable: true, bubbles: true })); });
}

describe("experiment manuscript editor entry", () => {
  it("opens the current manuscript, and saving on close writes it and releases the admission", async () => {
    const { backend, sessions } = fakeSessions("\uFEFFline\r\n", PATH);
    const manuscripts = { service: new ExperimentCurrentManuscriptService(sessions, ports), sessions, projections: new RawDraftProjectionRuntime(sessions) };
    await act(async () => {
      dom.root.render(<I18nProvider><ExperimentManuscriptEditorEntry experimentId="e1" manuscripts={manuscripts} /></I18nProvider>);
    });
    await until(() => !!dom.container.textContent?.includes("record.md"));
    await act(async () => { button("打开编辑器")!.click(); });
    await until(() => !!document.querySelector(".manuscript-editor-region"));
    const region = document.querySelector<HTMLElement>(".manuscript-editor-region")!;
    expect(region.textContent).toBe("line\r\n");
    await typeAt(region, 4, "s");

    await act(async () => { button("取消")!.click(); });
    await until(() => !!button("保存并关闭"));
    await act(async () => { button("保存并关闭")!.click(); });
    await until(() => !document.querySelector(".manuscript-editor-window"));
    expect(backend.files.get(PATH)!.content).toBe("\uFEFFlines\r\n");
    expect(backend.liveReferences()).toBe(0);
    expect(sessions.listSessions()).toEqual([]);
  });

  it("holds the page like a dialog: outside the root, the page inert, its questions above it, the focus kept and given back", async () => {
    const { sessions } = fakeSessions("text", PATH);
    const manuscripts = { service: new ExperimentCurrentManuscriptService(sessions, ports), sessions, projections: new RawDraftProjectionRuntime(sessions) };
    dom.container.id = "root";
    await act(async () => {
      dom.root.render(<I18nProvider><ExperimentManuscriptEditorEntry experimentId="e1" manuscripts={manuscripts} /></I18nProvider>);
    });
    await until(() => !!dom.container.textContent?.includes("record.md"));
    const open = button("打开编辑器")!;
    open.focus();
    // The web view takes the focus off the button once it is disabled while the manuscript opens.
    await act(async () => { open.click(); open.blur(); });
    await until(() => !!document.querySelector(".manuscript-editor-region"));
    const editor = document.querySelector<HTMLElement>(".manuscript-editor-window")!;
    const layer = editor.closest(".modal-layer")!;
    expect([dom.container.contains(editor), dom.container.hasAttribute("inert"), dom.container.getAttribute("aria-hidden"), layer.hasAttribute("inert"), document.activeElement]).toEqual([false, true, "true", false, editor]);

    const region = document.querySelector<HTMLElement>(".manuscript-editor-region")!;
    await typeAt(region, 4, "!");
    // The close question is drawn above the window, which waits inert beneath it.
    await act(async () => { button("取消")!.click(); });
    await until(() => !!button("保存并关闭"));
    expect([layer.hasAttribute("inert"), document.activeElement]).toEqual([true, document.querySelector(".markdown-editor-confirm-cancel")]);
    await act(async () => { document.querySelector<HTMLButtonElement>(".markdown-editor-confirm-cancel")!.click(); });
    expect([layer.hasAttribute("inert"), document.activeElement]).toEqual([false, region]);

    await act(async () => { button("取消")!.click(); });
    await until(() => !!button("放弃更改"));
    await act(async () => { button("放弃更改")!.click(); });
    await until(() => !document.querySelector(".manuscript-editor-window"));
    expect([dom.container.hasAttribute("inert"), dom.container.hasAttribute("aria-hidden"), document.activeElement]).toEqual([false, false, button("打开编辑器")]);
  });

  it("stacks its workspace results in the window's band above the footer; a success leaves after five seconds, a failure stays, on the page once the window closes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { sessions } = fakeSessions("text", PATH);
      const saveAs: SaveAsPort = {
        saveSession: async () => ({ status: "success", operationId: "op-1", targetFileName: "copy.md", operation: null, installed: true }),
        listUnresolved: async () => [], recover: async () => ({ status: "error", operationId: "op-1", errorCode: "UNUSED" }), unmount: () => {},
      };
      const manuscripts = { service: new ExperimentCurrentManuscriptService(sessions, ports), sessions, projections: new RawDraftProjectionRuntime(sessions), saveAs };
      await act(async () => {
        dom.root.render(<I18nProvider><ExperimentManuscriptEditorEntry experimentId="e1" manuscripts={manuscripts} /></I18nProvider>);
      });
      await until(() => !!dom.container.textContent?.includes("record.md"));
      await act(async () => { button("打开编辑器")!.click(); });
      await until(() => !!document.querySelector(".manuscript-editor-region"));
      // Without the desktop bridge "打开文稿" fails; "另存为" succeeds.
      await act(async () => { button("打开文稿")!.click(); });
      await until(() => !!document.querySelector('[data-testid="experiment-manuscript-independent-result"]'));
      await act(async () => { button("另存为")!.click(); });
      await until(() => !!document.querySelector('[data-testid="experiment-manuscript-save-as-result"]'));
      const editor = document.querySelector<HTMLElement>(".manuscript-editor-window")!;
      const band = editor.querySelector(".manuscript-editor-results");
      const shown = () => [...document.querySelectorAll<HTMLElement>(".manuscript-workspace-toast")].map((result) => [result.parentElement?.className, result.textContent]);
      expect([band?.nextElementSibling?.tagName, editor.querySelector("footer .manuscript-workspace-toast")]).toEqual(["FOOTER", null]);
      expect(shown()).toEqual([
        ["manuscript-editor-results", "实验文稿打开未完成：DESKTOP_BRIDGE_UNAVAILABLE×"],
        ["manuscript-editor-results", "文稿副本已创建，并在独立编辑器中打开。×"],
      ]);
      await act(async () => { vi.advanceTimersByTime(4900); });
      expect(shown()).toHaveLength(2);
      await act(async () => { vi.advanceTimersByTime(100); });
      expect(shown()).toEqual([["manuscript-editor-results", "实验文稿打开未完成：DESKTOP_BRIDGE_UNAVAILABLE×"]]);

      // Closed, the failure waits on the page in the entry's own line, not over it.
      await act(async () => { button("取消")!.click(); });
      await until(() => !document.querySelector(".manuscript-editor-window"));
      expect([shown(), !!dom.container.querySelector(".manuscript-workspace-results .manuscript-workspace-toast")]).toEqual([[["manuscript-workspace-results", "实验文稿打开未完成：DESKTOP_BRIDGE_UNAVAILABLE×"]], true]);
      await act(async () => { dom.container.querySelector<HTMLButtonElement>(".manuscript-workspace-toast button")!.click(); });
      expect(shown()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the experiment's summary fields beside its current manuscript", async () => {
    const { sessions } = fakeSessions("text", PATH);
    const manuscripts = { service: new ExperimentCurrentManuscriptService(sessions, ports), sessions, projections: new RawDraftProjectionRuntime(sessions) };
    const items = [{ label: "实验目的与问题", value: "Find out" }, { label: "其他", value: "" }];
    await act(async () => {
      dom.root.render(<I18nProvider><ExperimentManuscriptEditorEntry experimentId="e1" manuscripts={manuscripts} readonlyContextItems={items} /></I18nProvider>);
    });
    await until(() => !!dom.container.textContent?.includes("record.md"));
    await act(async () => { button("打开编辑器")!.click(); });
    await until(() => !!document.querySelector(".manuscript-editor-sidebar"));
    expect(document.querySelector(".manuscript-editor-sidebar")!.textContent).toBe("实验目的与问题Find out其他未填写");
  });
});

describe("the question before saving an external file", () => {
  function Asking({ independent, sessions, onAsk }: { independent: IndependentState; sessions: ManuscriptSessionRuntime; onAsk: (ask: () => Promise<boolean>) => void }) {
    const question = useExternalSaveQuestion(independent, sessions, (zh) => zh);
    onAsk(question.beforeSave);
    return <><textarea data-testid="draft" />{question.dialog}</>;
  }

  it("holds the page inert, with the focus in the dialog, until it is answered", async () => {
    const { sessions } = fakeSessions("text", PATH);
    const file = resolveDurableFile({ fileRefId: "ref-2", absolutePath: PATH, pathIdentity: PATH, fileName: "record.md", locationMode: "external", resourceKind: "file", fileRole: "manuscript" });
    const opened = await sessions.open({ owner: { ownerType: "experiment", ownerId: "e1", channel: "primary" }, target: { file }, accessMode: "writable", windowRole: "independent", consumerId: "other" });
    const independent = { handle: opened.data!.handle, sessionKey: "k", fileName: "record.md", fileRefId: file.fileRefId, epoch: 1, external: true };
    let ask!: () => Promise<boolean>;
    dom.container.id = "root";
    await act(async () => dom.root.render(<I18nProvider><Asking independent={independent} sessions={sessions} onAsk={(a) => { ask = a; }} /></I18nProvider>));
    const draft = dom.container.querySelector<HTMLTextAreaElement>('[data-testid="draft"]')!;
    draft.focus();
    let answer: Promise<boolean> | undefined;
    await act(async () => { answer = ask(); });
    const dialog = document.querySelector<HTMLElement>('[data-testid="external-save"]')!;
    expect([dom.container.contains(dialog), dialog.getAttribute("aria-modal"), document.getElementById(dialog.getAttribute("aria-labelledby")!)?.textContent]).toEqual([false, "true", "确认保存外部文稿"]);
    expect([dom.container.hasAttribute("inert"), dom.container.getAttribute("aria-hidden"), document.body.style.overflow]).toEqual([true, "true", "hidden"]);
    expect(document.activeElement).toBe(document.querySelector('[data-testid="external-save-cancel"]'));
    await act(async () => document.querySelector<HTMLButtonElement>('[data-testid="external-save-confirm"]')!.click());
    expect([await answer, sessions.requiresExternalWriteConfirmation(independent.handle)]).toEqual([true, false]);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect([document.querySelector('[data-testid="external-save"]'), dom.container.hasAttribute("inert"), document.body.style.overflow, document.activeElement]).toEqual([null, false, "", draft]);
  });
});

describe("editor load failure", () => {
  it("reloads only once every running AI call has settled, saying that it waits", async () => {
    let settleFirst!: () => void;
    let settleLate!: () => void;
    registerActiveExecution("stream-1", new Promise<void>((resolve) => (settleFirst = resolve)));
    let reloads = 0;
    await act(async () => {
      dom.root.render(<EditorLoadFailure tr={(zh) => zh} reload={() => { reloads += 1; }} />);
    });
    await act(async () => { button("重试")!.click(); });
    expect(dom.container.querySelector("[role=status]")!.textContent).toBe("正在等待进行中的 AI 调用结束，随后重新加载…");
    expect(button("重试")!.disabled).toBe(true);
    // A call that starts while it waits is waited for too.
    registerActiveExecution("quick-analysis-1", new Promise<void>((resolve) => (settleLate = resolve)));
    await act(async () => { settleFirst(); await new Promise((r) => setTimeout(r, 0)); });
    expect(reloads).toBe(0);
    await act(async () => { settleLate(); await new Promise((r) => setTimeout(r, 0)); });
    expect(reloads).toBe(1);
    expect(button("重试")!.disabled).toBe(false);
  });
});

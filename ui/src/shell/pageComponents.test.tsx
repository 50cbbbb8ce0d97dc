// The shared page components: the data-clearing footer, the structured summary, the path buttons
// over a fake desktop bridge, the write-feedback area and the confirmation and choice dialogs.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import type { LocalFileActionResult } from "../services/localFileActions";
import { ChoiceDialog } from "./ChoiceDialog";
import { DataClearFooter } from "./DataClearFooter";
import { FileRefPathActions, FileRefPathPicker } from "./FileRefPathActions";
import type { WriteFeedbackEntry } from "../data/feedbackStore";
import { OperationConfirmDialog } from "./OperationConfirmDialog";
import type { OperationPreview } from "./operationConfirmation";
import { StructuredSummaryDisplay } from "./StructuredSummaryDisplay";
import { WriteFeedbackArea } from "./WriteFeedbackArea";
import { reactTestRoot } from "./reactRoot.testkit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = reactTestRoot();
afterEach(() => {
  delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
});

const render = (element: React.ReactNode) => act(() => dom.root.render(element));
const buttons = () => Array.from(dom.container.querySelectorAll("button"));
const button = (text: string) => buttons().find((b) => b.textContent?.includes(text))!;
const click = (element: Element) => act(async () => void (element as HTMLElement).click());

describe("data-clearing footer", () => {
  const footer = (contextKey: string, extra: { onDelete?: () => void; deleteLabel?: string; clearDisabled?: boolean } = {}, onClear = () => {}) => (
    <DataClearFooter contextKey={contextKey} className="route-form-footer" label="Data clearing" clearLabel="Clear" onClear={onClear} {...extra}>
      <button type="button">Save</button>
    </DataClearFooter>
  );
  const actionState = (text: string) => {
    const b = button(text);
    return { disabled: b.disabled, hidden: b.getAttribute("aria-hidden"), tabIndex: b.getAttribute("tabindex") };
  };

  it("keeps the actions inert until expanded, then collapses when another record opens", async () => {
    const onClear = vi.fn();
    await render(footer("route-1", { onDelete: () => {}, deleteLabel: "Delete" }, onClear));
    expect(dom.container.querySelector(".route-form-footer.data-clear-footer-row .data-clear-region")).not.toBeNull();
    const toggle = button("Data clearing");
    expect([toggle.getAttribute("aria-expanded"), toggle.textContent]).toEqual(["false", "▼Data clearing"]);
    expect(actionState("Clear")).toEqual({ disabled: true, hidden: "true", tabIndex: "-1" });
    expect(actionState("Delete")).toEqual({ disabled: true, hidden: "true", tabIndex: "-1" });
    expect(button("Save").disabled).toBe(false);

    await click(toggle);
    expect([toggle.getAttribute("aria-expanded"), toggle.textContent]).toEqual(["true", "▶Data clearing"]);
    expect(actionState("Clear")).toEqual({ disabled: false, hidden: null, tabIndex: null });
    await click(button("Clear"));
    expect(onClear).toHaveBeenCalledTimes(1);

    await render(footer("route-1", { onDelete: () => {}, deleteLabel: "Delete" }, onClear));
    expect(button("Data clearing").getAttribute("aria-expanded")).toBe("true");
    await render(footer("route-2", { onDelete: () => {}, deleteLabel: "Delete" }, onClear));
    expect(button("Data clearing").getAttribute("aria-expanded")).toBe("false");
    expect(actionState("Delete").disabled).toBe(true);
  });

  it("shows an action only with both handler and label, and honours a further disable", async () => {
    await render(footer("r", { onDelete: () => {}, clearDisabled: true }));
    expect(buttons().map((b) => b.textContent)).toEqual(["▼Data clearing", "Clear", "Save"]);
    await click(button("Data clearing"));
    expect(button("Clear").disabled).toBe(true);
  });
});

describe("structured summary display", () => {
  it.each<[string, string | string[] | null | undefined, string[], boolean]>([
    ["text split into trimmed lines", "  first \n\n second\r\nthird  \r", ["first", "second", "third"], false],
    ["list of texts", ["a\nb", "   ", " c "], ["a", "b", "c"], false],
    ["blank text", " \n \n", ["No content"], true],
    ["empty list", [], ["No content"], true],
    ["missing content", undefined, ["No content"], true],
  ])("%s", async (_name, content, items, empty) => {
    await render(<StructuredSummaryDisplay emptyText="No content" fields={[{ key: "k", label: "Key findings", content }]} />);
    const section = dom.container.querySelector(".structured-summary-display section")!;
    expect(section.querySelector("h3")?.textContent).toBe("Key findings");
    expect(Array.from(section.querySelectorAll("li")).map((li) => li.textContent)).toEqual(items);
    expect(section.querySelector("ul")?.classList.contains("structured-summary-empty")).toBe(empty);
  });
});

describe("file reference path buttons", () => {
  let calls: { cmd: string; payload: Record<string, unknown> }[];
  let writeText: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    calls = [];
    writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
      invoke: async (cmd: string, payload: Record<string, unknown>) => {
        calls.push({ cmd, payload });
        if (cmd === "shell|dialog_open") return payload.directory ? "/data/run-1" : "/data/notes.md";
        return null;
      },
    };
  });

  const labels = { open: "Open", reveal: "Show in folder", copy: "Copy path" };
  const results: LocalFileActionResult[] = [];
  beforeEach(() => void results.splice(0));
  const actions = (props: Partial<React.ComponentProps<typeof FileRefPathActions>>) => (
    <FileRefPathActions path="/data/notes.md" labels={labels} onResult={(r) => results.push(r)} {...props} />
  );

  it("hides open for a folder and disables every button for a blank path or when disabled", async () => {
    await render(actions({ resourceKind: "folder", path: "/data/run-1" }));
    expect(buttons().map((b) => [b.textContent, b.disabled])).toEqual([["Show in folder", false], ["Copy path", false]]);
    await render(actions({ path: "   " }));
    expect(buttons().map((b) => b.disabled)).toEqual([true, true, true]);
    await render(actions({ disabled: true }));
    expect(buttons().map((b) => b.disabled)).toEqual([true, true, true]);
  });

  it.each([
    ["open by kind file", { openKind: "file" }, "Open", "shell|open_path", "open_file"],
    ["open by kind folder", { openKind: "folder" }, "Open", "shell|open_path", "open_folder"],
    ["open by another kind", { openKind: "dataset" }, "Open", "shell|open_path", "open_path"],
    ["reveal a file", {}, "Show in folder", "shell|reveal_item_in_dir", "open_containing_folder"],
    ["reveal a folder opens it", { resourceKind: "folder" as const }, "Show in folder", "shell|open_path", "open_folder"],
  ])("%s", async (_name, props, label, cmd, actionType) => {
    await render(actions(props));
    await click(button(label));
    await vi.waitFor(() => expect(results).toHaveLength(1));
    expect(calls).toEqual([{ cmd, payload: { path: "/data/notes.md" } }]);
    expect(results[0]).toMatchObject({ ok: true, status: "success", actionType, path: "/data/notes.md" });
  });

  it("copies the path to the clipboard and hands the result to the page", async () => {
    await render(actions({}));
    await click(button("Copy path"));
    await vi.waitFor(() => expect(results).toHaveLength(1));
    expect(writeText).toHaveBeenCalledWith("/data/notes.md");
    expect(results[0]).toMatchObject({ ok: true, actionType: "copy_path", paths: ["/data/notes.md"] });
    expect(calls).toEqual([]);
  });

  it("picker buttons open the file and folder dialogs with the page's labels", async () => {
    await render(<FileRefPathPicker fileLabel="Choose file" folderLabel="Choose folder" onResult={(r) => results.push(r)} />);
    expect(dom.container.querySelector(".file-ref-path-picker")).not.toBeNull();
    await click(button("Choose file"));
    await click(button("Choose folder"));
    await vi.waitFor(() => expect(results).toHaveLength(2));
    expect(calls.map((c) => [c.payload.title, c.payload.directory])).toEqual([["Choose file", false], ["Choose folder", true]]);
    expect(results.map((r) => [r.actionType, r.ok && r.path])).toEqual([["select_file", "/data/notes.md"], ["select_folder", "/data/run-1"]]);
  });
});

describe("write-feedback area", () => {
  const entry = (id: string, change: Partial<WriteFeedbackEntry> = {}): WriteFeedbackEntry => ({
    id, severity: "partial", title: "Completed with partial result", summary: "first", details: ["first", "second"], affectedEntities: ["task:t1 (updated)"],
    affectedScopes: [], createdAt: "t", source: "writeFeedback", scope: { classification: "action-local", page: "tasks" }, ...change,
  });
  const entries = [
    entry("shown", { operationLabel: "Update task", reason: "stale" }),
    entry("hidden", { formalCrudTerminalPresentation: "suppress" }),
    entry("guide", { severity: "error", formalCrudTerminalPresentation: "guidance-only", summary: "s", details: ["Refused", "Try again"] }),
    entry("skip", { severity: "skipped", summary: "nothing written", details: [] }),
  ];

  // Under a page's title, inside a section under its heading, and in a page with no heading before it.
  it.each([
    ["a page's title", <h1>Projects</h1>, "H2"],
    ["a section's heading", <section><h2>Library</h2><h3>Card</h3></section>, "H4"],
    ["no heading", null, "H2"],
  ])("titles its entries one level below the heading before it: %s", async (_label, before, tag) => {
    await render(<main>{before}<WriteFeedbackArea entries={[entries[0]!]} onDismiss={() => {}} /><h2>After</h2></main>);
    expect(dom.container.querySelector(".write-feedback-title")?.tagName).toBe(tag);
  });

  it("shows entries with badge, context and groups, and guidance as its details", async () => {
    const dismissed: string[] = [];
    await render(<WriteFeedbackArea entries={entries} onDismiss={(id) => dismissed.push(id)} />);
    const panel = dom.container.querySelector(".write-feedback-panel")!;
    expect([panel.getAttribute("aria-live"), panel.getAttribute("aria-label")]).toEqual(["polite", "Write feedback"]);
    const article = panel.querySelector("article.write-feedback-entry.write-feedback-entry-partial")!;
    expect(article.querySelector(".write-feedback-badge")?.textContent).toBe("Partial");
    expect(article.querySelector(".write-feedback-context")?.textContent).toBe("Update task · stale");
    expect(Array.from(article.querySelectorAll("summary")).map((s) => s.textContent)).toEqual(["Details", "Entities"]);
    expect(Array.from(panel.querySelectorAll("aside.write-feedback-guidance-error li")).map((li) => li.textContent)).toEqual(["Refused", "Try again"]);
    expect(panel.querySelectorAll("article, aside")).toHaveLength(3);
    await click(article.querySelector("button")!);
    expect(dismissed).toEqual(["shown"]);
  });

  it("shows one compact line per entry on a primary page, without skipped ones", async () => {
    await render(<WriteFeedbackArea entries={entries} onDismiss={() => {}} presentation="primary-page" />);
    const lines = Array.from(dom.container.querySelectorAll(".write-feedback-entry--primary-page"));
    expect(lines.map((line) => [line.getAttribute("role"), line.querySelector("span")?.textContent])).toEqual([["status", "first"], ["alert", "Refused"]]);
    expect(lines[0]?.querySelector("button")?.getAttribute("aria-label")).toBe("Close notice");
  });
});

describe("operation confirmation and choice dialogs", () => {
  const dialog = () => document.body.querySelector<HTMLElement>(".operation-confirm-dialog")!;
  const texts = (selector: string) => Array.from(dialog().querySelectorAll(selector)).map((node) => node.textContent);
  const confirm = (preview: OperationPreview, onCancel = () => {}) =>
    render(
      <I18nProvider>
        <OperationConfirmDialog preview={preview} onConfirm={() => {}} onCancel={onCancel} />
      </I18nProvider>,
    );

  it.each<[string, OperationPreview, (string | null)[], string[], boolean]>([
    ["a delete with impact and warnings",
      { operation: "delete", target: { title: "Route A" }, affectedEntityCount: 2, affectedItems: [{ entityType: "task", entityId: "t1", title: "Task 1", severity: "danger" }],
        warnings: ["Not restorable"], blockingReasons: ["Locked"], canProceed: false, confirmLabel: "Go", cancelLabel: "Back" },
      ["确认删除", "删除操作对象", "已知影响 (2)", "风险提示"], ["删除", "取消"], true],
    ["another action without warnings",
      { operation: "archive", target: { title: "Route A" }, affectedEntityCount: 0, canProceed: true, confirmLabel: "Archive" },
      ["确认操作", "操作对象", "已知影响", "风险提示"], ["Archive", "取消"], false],
  ])("%s", async (_label, preview, headings, buttonTexts, disabled) => {
    await confirm(preview);
    expect(dialog().getAttribute("role")).toBe("alertdialog");
    expect(document.activeElement).toBe(dialog());
    expect(texts("h2, h3")).toEqual(headings);
    expect(texts(".button-row button")).toEqual(buttonTexts);
    expect(dialog().querySelector<HTMLButtonElement>(".danger-button")!.disabled).toBe(disabled);
    if (preview.warnings) expect(texts("#operation-confirm-risk li")).toEqual(["Not restorable", "Locked"]);
    else expect(texts("#operation-confirm-risk p")).toEqual(["请确认操作对象和已知影响无误后再继续。"]);
    if (preview.affectedItems) expect(dialog().querySelector("#operation-confirm-impact li")?.className).toBe("is-danger");
  });

  it("cancels on Escape before any other key handler", async () => {
    const onCancel = vi.fn();
    const pageHandler = vi.fn();
    window.addEventListener("keydown", pageHandler);
    await confirm({ operation: "delete", target: { title: "T" }, canProceed: true }, onCancel);
    act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    window.removeEventListener("keydown", pageHandler);
    expect([onCancel.mock.calls.length, pageHandler.mock.calls.length]).toEqual([1, 0]);
  });

  it("splits a choice message into paragraphs at blank lines", async () => {
    await render(<ChoiceDialog dialogId="switch-title" title="Switch?" message={"First part.\n\n  \nSecond part."} confirmLabel="Switch" cancelLabel="Keep" onConfirm={() => {}} onCancel={() => {}} />);
    expect(document.body.querySelector(".modal-backdrop.review-manuscript-choice-backdrop")).not.toBeNull();
    expect([dialog().className, dialog().getAttribute("aria-labelledby")]).toEqual(["operation-confirm-dialog review-manuscript-choice-dialog", "switch-title"]);
    expect(texts("p")).toEqual(["First part.", "Second part."]);
    expect(texts("button")).toEqual(["Switch", "Keep"]);
    expect(document.activeElement?.textContent).toBe("Keep");
  });
});

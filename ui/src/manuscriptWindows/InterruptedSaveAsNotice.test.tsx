// The pages' notice of interrupted save-as operations over the incident store and an in-memory backend.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { collectionRepository } from "../data/collections/repository";
import { InterruptedSaveAsIncidentStore } from "../services/interruptedSaveAs";
import { custody, FakeBackend, finalization, observation, operation, targetRef } from "../services/interruptedSaveAs.testkit";
import { operationLogCollection } from "../services/interruptedSaveAsAudit";
import { InterruptedSaveAsNotice } from "./InterruptedSaveAsNotice";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let backend: FakeBackend;
let store: InterruptedSaveAsIncidentStore;
let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  window.localStorage.clear();
  backend = new FakeBackend();
  // A second incident, of an owner the page does not show.
  backend.interrupted.push(finalization({ operationId: "op-2", ownerType: "review", ownerId: "review-1", channel: "review_body" }));
  backend.operations.set("op-2", operation({ operationId: "op-2", ownerType: "review", ownerId: "review-1", channel: "review_body" }));
  backend.custodies.set("op-2", custody());
  const refs = new Map([["file-ref-target", targetRef()]]);
  store = new InterruptedSaveAsIncidentStore(
    {
      invoke: (command, payload) => backend.invoke(command, payload),
      readFileRef: async (id) => refs.get(id),
      operationLogs: operationLogCollection,
      now: () => "2025-03-01T10:00:00.000Z",
    },
    "save-as-session-s1",
  );
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const settle = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 0));
});
const render = async (ownerKeys: string[]) => {
  await act(async () => root.render(<InterruptedSaveAsNotice ownerKeys={ownerKeys} store={store} />));
  await settle();
};
const scans = () => backend.commands().filter((command) => command === "observe_save_as_process_generation").length;
const notice = () => document.querySelector<HTMLElement>('[data-testid="interrupted-save-as-notice"]');
const dialog = () => document.querySelector<HTMLElement>(".interrupted-save-as-dialog");
const button = (label: string) => [...document.querySelectorAll("button")].find((entry) => entry.textContent === label);
const click = async (label: string) => {
  await act(async () => button(label)!.click());
};

describe("interrupted save-as notice", () => {
  it("scans when its owners change and shows only the incidents of those owners", async () => {
    await render([]);
    expect(backend.sent).toEqual([]);

    await render(["literature:literature-2"]);
    expect(scans()).toBe(1);
    expect(store.getSnapshot().incidents).toHaveLength(2);
    expect(notice()).toBeNull();

    await render(["literature:literature-2"]);
    expect(scans()).toBe(1);

    await render(["literature:literature-1"]);
    expect(scans()).toBe(2);
    expect(notice()?.getAttribute("role")).toBe("status");
    expect(notice()?.textContent).toContain("另存为操作在上次退出时中断");
    await click("核对并处理");
    expect(document.getElementById("interrupted-save-as-title")?.textContent).toBe("确认保留现有目标");
    expect([...dialog()!.querySelectorAll("dd")].map((entry) => entry.textContent)).toEqual([
      "literature / literature-1", "literature_outline", "/root/notes/copy.md", "receipt-1",
    ]);
  });

  it("keeps the target: the button waits while it runs, then the notice goes", async () => {
    await render(["literature:literature-1"]);
    await click("核对并处理");
    let release: () => void = () => {};
    const invoke = backend.invoke;
    backend.invoke = async <T,>(command: string, payload?: Record<string, unknown>) => {
      if (command === "reconcile_interrupted_save_as_preserving_target") await new Promise<void>((resolve) => (release = resolve));
      return invoke<T>(command, payload);
    };
    await click("确认并保留现有目标");
    await settle();
    expect(button("正在确认…")?.disabled).toBe(true);

    await act(async () => release());
    await settle();

    expect(notice()).toBeNull();
    expect(dialog()).toBeNull();
    expect((await operationLogCollection.getById("save-as-reconcile-confirm_preserve_existing_target-save-as-session-s1-op-1"))?.status).toBe("success");
  });

  it("shows a failed keep's message and keeps the incident", async () => {
    backend.reconcileRejection = { category: "conflict", code: "SAVE_AS_INTERRUPTED_RECONCILIATION_REVISION_CONFLICT", retryable: false };
    await render(["literature:literature-1"]);
    await click("核对并处理");
    await click("确认并保留现有目标");
    await settle();

    expect(document.querySelector('[data-testid="interrupted-save-as-error"]')?.textContent).toBe("SAVE_AS_INTERRUPTED_RECONCILIATION_REVISION_CONFLICT");
    expect(button("确认并保留现有目标")?.disabled).toBe(false);
    expect(notice()).not.toBeNull();
  });

  it("blocks keeping a target replaced on disk; cancelling twice writes one log", async () => {
    backend.observed = observation({ targetPhysicalIdentityHash: "b".repeat(64) });
    await render(["literature:literature-1"]);
    await click("核对并处理");

    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe("目标身份未通过核验：SAVE_AS_INTERRUPTED_TARGET_PHYSICAL_IDENTITY_MISMATCH");
    expect(button("确认并保留现有目标")?.disabled).toBe(true);

    await click("取消");
    expect(dialog()).toBeNull();
    await click("核对并处理");
    await click("取消");
    await settle();

    const logs = (await collectionRepository("operationLogs").list()).filter((log) => String(log.id).startsWith("save-as-reconcile-cancel-"));
    expect(logs).toHaveLength(1);
    expect(notice()).not.toBeNull();
    expect(backend.commands()).not.toContain("reconcile_interrupted_save_as_preserving_target");
  });
});

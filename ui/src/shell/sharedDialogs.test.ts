import { afterEach, describe, expect, it, vi } from "vitest";
import type { RefreshEvent } from "../data/refreshEvents";
import { closeModalLayer, openModalCount, openModalLayer } from "./modalLayer";
import { ConfirmationRequests } from "./operationConfirmation";
import { ReloadWatcher } from "./reloadWatcher";
import { classifyManuscriptSwitchFailure } from "./switchFailure";

const event = (id: string, keys = ["task.changed"]): RefreshEvent => ({ id, keys, affectedEntities: [], affectedScopes: [], source: "service.write", warnings: [], errors: [], skipped: [], createdAt: "t" });

describe("modal layer", () => {
  afterEach(() => {
    while (openModalCount() > 0) closeModalLayer();
  });

  it("keeps the page inert until the last dialog closes, then restores it exactly", () => {
    document.body.innerHTML = '<div id="root" aria-hidden="false"></div>';
    document.body.style.overflow = "auto";
    const root = document.getElementById("root")!;
    openModalLayer();
    openModalLayer();
    closeModalLayer();
    expect([root.getAttribute("aria-hidden"), root.hasAttribute("inert"), document.body.style.overflow]).toEqual(["true", true, "hidden"]);
    closeModalLayer();
    expect([root.getAttribute("aria-hidden"), root.hasAttribute("inert"), document.body.style.overflow]).toEqual(["false", false, "auto"]);
  });

  it("lets only the layer drawn on top take input, and gives it back to the one beneath when it closes", () => {
    document.body.innerHTML = '<div id="root"></div>';
    const layer = (z: number) => {
      const element = document.createElement("div");
      element.innerHTML = `<div style="position: fixed; z-index: ${z}"></div>`;
      document.body.append(element);
      return element;
    };
    const inert = (...layers: HTMLElement[]) => layers.map((element) => element.hasAttribute("inert"));
    const editor = layer(60);
    openModalLayer(editor);
    const question = layer(90);
    openModalLayer(question);
    // A dialog drawn beneath the editor, even when opened later, leaves the input with what is on top.
    const below = layer(40);
    openModalLayer(below);
    expect(inert(editor, question, below)).toEqual([true, false, true]);
    closeModalLayer(question);
    expect(inert(editor, below)).toEqual([false, true]);
    closeModalLayer(editor);
    expect(inert(below)).toEqual([false]);
    closeModalLayer(below);
    expect(document.getElementById("root")!.hasAttribute("inert")).toBe(false);
  });
});

describe("operation confirmation requests", () => {
  it("answers an open request false when a second one arrives, and on dispose", async () => {
    const requests = new ConfirmationRequests();
    const preview = { operation: "delete", target: { title: "T" }, canProceed: true };
    const first = requests.requestConfirmation(preview);
    const second = requests.requestConfirmation({ ...preview, target: { title: "U" } });
    await expect(first).resolves.toBe(false);
    expect(requests.preview?.target.title).toBe("U");
    requests.confirm();
    await expect(second).resolves.toBe(true);
    const third = requests.requestConfirmation(preview);
    requests.dispose();
    await expect(third).resolves.toBe(false);
  });
});

describe("page reload watcher", () => {
  it("runs one further reload with the latest of the events that arrived during a slow reload", async () => {
    let deliver: (e: RefreshEvent) => void = () => {};
    let finish: () => void = () => {};
    const reloaded: string[] = [];
    const watcher = new ReloadWatcher(
      { page: "tasks", keys: ["task.changed"], reload: (e) => (reloaded.push(e.id), new Promise<void>((resolve) => (finish = resolve))) },
      (subscriber) => ((deliver = subscriber), { unsubscribe: () => {} }),
    );
    deliver(event("a"));
    deliver(event("b"));
    deliver(event("ignored", ["experiment.changed"]));
    deliver(event("c"));
    finish();
    await vi.waitFor(() => expect(reloaded).toEqual(["a", "c"]));
    finish();
    watcher.stop();
    deliver(event("d"));
    expect(reloaded).toEqual(["a", "c"]);
  });

  it("keeps going after a failed reload and reports it", async () => {
    let deliver: (e: RefreshEvent) => void = () => {};
    const errors: string[] = [];
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    new ReloadWatcher(
      { page: "tasks", keys: ["task.changed"], reload: async () => Promise.reject(new Error("down")), onReloadError: (_e, ev) => errors.push(ev.id) },
      (subscriber) => ((deliver = subscriber), { unsubscribe: () => {} }),
    );
    deliver(event("a"));
    await vi.waitFor(() => expect(errors).toEqual(["a"]));
    expect(warn).toHaveBeenCalledWith("Refresh reload failed for tasks.", expect.any(Error));
    warn.mockRestore();
  });
});

describe("manuscript switch failure classification", () => {
  it.each<[string, Record<string, unknown>, object, string, string]>([
    ["recovery wins over stale", { code: "FORMAL_SWITCH_RECOVERY_PENDING", status: "stale" }, {}, "RECOVERY_REQUIRED", "none"],
    ["a committed database with a failed refresh", { sideEffectSummary: { databaseCommitted: true } }, {}, "INCOMPLETE_REFRESH", "none"],
    ["a stale cause code with reload", { causeCode: "EXPERIMENT_FORMAL_SWITCH_TOKEN_USED" }, { reload: true }, "STALE_OR_CHANGED", "reload"],
    ["a session code without reopen", { errorCode: "EXPERIMENT_CURRENT_RAW_SESSION_MISSING" }, {}, "SESSION_UNAVAILABLE", "none"],
    ["a busy resource with wait", { code: "FORMAL_SWITCH_RESOURCE_BUSY" }, { wait: true }, "IN_PROGRESS", "wait"],
    ["a dirty target", { code: "EXPERIMENT_FORMAL_SWITCH_TARGET_DIRTY" }, {}, "CONFLICT", "none"],
    ["anything else", { code: "X" }, { reload: true }, "UNEXPECTED_OR_UNKNOWN", "none"],
  ])("%s", (_label, failure, options, category, action) => {
    expect(classifyManuscriptSwitchFailure(failure, options)).toMatchObject({ category, action });
  });

  it("uses the translator on the Chinese text when given one", () => {
    expect(classifyManuscriptSwitchFailure(null, { translate: (zh) => `<${zh}>` }).summary).toBe("<文稿切换未完成。>");
  });
});

// The reminders panel in its route and task configurations: the card lines, the empty text and
// the status switch with its feedback.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COLLECTION_DATASET_VERSION } from "../../data/collections/descriptors";
import { I18nProvider } from "../../i18n/I18nProvider";
import { feedbackStore } from "../../data/feedbackStore";
import { OutputFeedbackReminders } from "./OutputFeedbackReminders";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A status switch answers only once `held` settles, when a test sets it.
const gate = vi.hoisted(() => ({ held: undefined as Promise<void> | undefined }));
vi.mock("../../services/outputGapFeedbackCardService", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/outputGapFeedbackCardService")>();
  return {
    ...real,
    setOutputGapFeedbackCardStatus: async (...args: Parameters<typeof real.setOutputGapFeedbackCardStatus>) => {
      await gate.held;
      return real.setOutputGapFeedbackCardStatus(...args);
    },
  };
});

const KEY = "tessary.outputGapFeedbackCards";
const created = "2025-03-04T10:00:00.000Z";
const card = (id: string, fields: Record<string, unknown>) => ({
  id, projectId: "p1", outputGapId: "gap-1", title: `Card ${id}`, description: null, status: "pending", priority: "high",
  archivedAt: null, createdAt: created, updatedAt: created, deletedAt: null, ...fields,
});

let container: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("tessary.language", "en-US");
  localStorage.setItem(KEY, JSON.stringify([
    card("r1", { type: "route", description: "Add a validation run" }),
    card("r2", { type: "route", description: "   ", createdAt: "" }),
    card("t1", { type: "task", priority: "low", status: "resolved" }),
  ]));
  localStorage.setItem(`${KEY}.datasetVersion`, COLLECTION_DATASET_VERSION);
  gate.held = undefined;
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
});

async function until(check: () => boolean) {
  for (let i = 0; i < 100 && !check(); i++) await act(() => new Promise((r) => setTimeout(r, 10)));
}

async function show(kind: "route" | "task", projectId = "p1") {
  await act(async () => root.render(<I18nProvider><OutputFeedbackReminders kind={kind} projectId={projectId} page={`${kind}s`} /></I18nProvider>));
  await until(() => container.querySelectorAll('[data-testid="output-reminder"]').length > 0 || container.textContent!.includes("No output gap feedback yet"));
}

const metaLines = () => [...container.querySelectorAll('[data-testid="output-reminder-meta"]')].map((node) => node.textContent);

describe("output feedback reminders", () => {
  it("route configuration: status and creation date, description only when not blank, and the switch", async () => {
    await show("route");
    expect(container.textContent).toContain("Output Feedback");
    expect(container.textContent).toContain("Add a validation run");
    expect(container.querySelectorAll("li p:not([data-testid])")).toHaveLength(1);
    expect(metaLines()).toEqual([`Pending · Created ${new Date(created).toLocaleDateString("en-US")}`, "Pending · Created Not provided"]);

    const first = () => container.querySelector<HTMLButtonElement>('[data-testid="output-reminder-toggle"]')!;
    expect(first().textContent).toBe("Mark resolved");
    await act(async () => first().click());
    await until(() => container.textContent!.includes("Mark pending"));

    const stored = JSON.parse(localStorage.getItem(KEY)!) as { id: string; status: string }[];
    expect(stored.find((c) => c.id === "r1")?.status).toBe("resolved");
    // The switched card is now the newest and leads the list.
    expect(container.querySelector("li strong")?.textContent).toBe("Card r1");
    // The notice is the page's own, so the page shows it although the write names the gap as its owner.
    const entry = feedbackStore.visible({ page: "routes", projectId: "p1" })[0];
    expect(entry).toMatchObject({ severity: "success", operation: "outputGapFeedbackCard.setRouteReminderStatus", title: "Feedback card status updated." });
  });

  it("task configuration: status and priority, and the empty text of another project", async () => {
    await show("task");
    expect(metaLines()).toEqual(["Resolved · Low priority"]);
    expect(container.querySelector('[data-testid="output-reminder-toggle"]')?.textContent).toBe("Mark pending");
    await show("task", "p2");
    expect(container.querySelectorAll('[data-testid="output-reminder"]')).toHaveLength(0);
    expect(container.textContent).toContain("No output gap feedback yet");
  });

  it("a failed switch shows the write-failed text and keeps the card as it was", async () => {
    await show("task");
    // The card disappears between the list and the click.
    localStorage.setItem(KEY, "[]");
    await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="output-reminder-toggle"]')!.click());
    await until(() => container.textContent!.includes("No output gap feedback yet"));
    const entry = feedbackStore.visible({ page: "tasks", projectId: "p1" })[0];
    expect(entry).toMatchObject({ severity: "error", operation: "outputGapFeedbackCard.setTaskReminderStatus", summary: "The feedback card could not be saved. Check the current data and try again." });
    expect(entry?.details).toContain("OutputGapFeedbackCard update failed.");
  });

  it.each(["route", "task"] as const)("%s: a switch answered after another project was chosen leaves that project's cards shown", async (kind) => {
    const stored = JSON.parse(localStorage.getItem(KEY)!) as Record<string, unknown>[];
    localStorage.setItem(KEY, JSON.stringify([...stored, card("other", { type: kind, projectId: "p2", title: "Card of p2" })]));
    await show(kind);
    let release!: () => void;
    gate.held = new Promise((resolve) => (release = resolve));
    await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="output-reminder-toggle"]')!.click());
    await show(kind, "p2");
    expect([...container.querySelectorAll("li strong")].map((node) => node.textContent)).toEqual(["Card of p2"]);

    await act(async () => release());
    for (let i = 0; i < 5; i++) await act(() => new Promise((r) => setTimeout(r, 10)));
    expect([...container.querySelectorAll("li strong")].map((node) => node.textContent)).toEqual(["Card of p2"]);
    // The switch itself went through, and is said for the project it was made in.
    expect(feedbackStore.visible({ page: `${kind}s`, projectId: "p1" })[0]).toMatchObject({ severity: "success", title: "Feedback card status updated." });
  });
});

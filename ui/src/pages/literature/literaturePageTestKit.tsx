// Shared setup of the Literature page tests: two projects with stored entries, the page mounted in
// a fresh container for each test, and a service call held until the test lets it answer.
import { act } from "react";
import { MemoryRouter } from "react-router";
import { vi } from "vitest";
import type { CollectionName } from "../../data/collections/descriptors";
import { I18nProvider } from "../../i18n/I18nProvider";
import { manuscriptReadinessInspector } from "../../manuscriptWindows/readiness/windowReadiness";
import { connectLiteratureReadiness } from "../../services/windowLiteratureContext";
import { pageMountPoint, seedCollection as seedRecords, storedCollection, until } from "../pageTestKit";
import { LiteraturePage } from "./LiteraturePage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export const now = "2026-03-01T10:00:00.000Z";
export const seedCollection = (name: CollectionName, records: Record<string, unknown>[]) => seedRecords(name, records, now);
export const stored = storedCollection;
export const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);

/** An active entry of project-1 with nothing but a title. */
export const listedEntry = (id: string, title: string, customFields: unknown[] = [], primaryProjectId = "project-1") =>
  ({ id, title, primaryProjectId, authors: [], readingStatus: "unread", isArchived: false, importance: "useful", customFields });

/** Projects "Soil study" (project-1, the one shared) and "Water study" (project-2), entries lit-1 and lit-2 and `more`. */
export function seed(language: string, more: Record<string, unknown>[] = []) {
  const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], reviews: [], experimentSummaries: [],
    entityLinks: [], changeLogs: [], routeNodes: [], tasks: [], researchRoutines: [], routineCheckIns: [],
    projects: [
      { ...base, id: "project-1", title: "Soil study", description: "", status: "active", priority: "high" },
      { ...base, id: "project-2", title: "Water study", description: "", status: "active", priority: "low" },
    ],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", language);
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
  seedCollection("literatures", [
    { id: "lit-1", title: "Roots in wet soil", primaryProjectId: "project-1", authors: [{ name: "Li" }, { name: "Wang" }, { name: "Zhao" }], readingStatus: "summarized", isArchived: false, importance: "core" },
    { id: "lit-2", title: "Lost project paper", primaryProjectId: "project-gone", authors: [], readingStatus: "unread", isArchived: false, updatedAt: "2026-02-01T00:00:00.000Z" },
    ...more,
  ]);
}

/** Mounts the page in a fresh container for each test. */
export function literaturePageMount() {
  const point = pageMountPoint();
  /** Renders the page over what is stored. */
  const mount = () => point.mount(<I18nProvider><MemoryRouter initialEntries={["/literature"]}><LiteraturePage /></MemoryRouter></I18nProvider>);
  /** Seeds, renders and waits for the first entry's detail. */
  const render = async (language: string, more: Record<string, unknown>[] = []) => {
    seed(language, more);
    await mount();
    await until(() => !!$('[data-testid="literature-detail-title"]'));
  };
  return { mount, render };
}

/** The manuscripts' readiness answers (ready to read) for the test's run; a loaded detail needs it. */
export async function withReadinessAnswered(run: () => Promise<void>) {
  connectLiteratureReadiness(async () => ({ readiness: {}, channels: {}, blockers: [] }) as never);
  try {
    await run();
  } finally {
    connectLiteratureReadiness((ownerId) => manuscriptReadinessInspector.inspectLiterature({ ownerId, requestedAt: now }) as never);
  }
}

/** The next call of `target[key]` waits until `release` is called, then answers as it would have (or with `answer`). */
export function holdNext<T extends object, K extends keyof T>(target: T, key: K, answer?: (...args: unknown[]) => unknown) {
  const real = (answer ?? target[key]) as (...args: unknown[]) => Promise<unknown>;
  let open!: () => void;
  const held = new Promise<void>((resolve) => (open = resolve));
  const spy = vi.spyOn(target, key as never).mockImplementationOnce((async (...args: unknown[]) => {
    await held;
    return real.apply(target, args);
  }) as never);
  return { release: async () => act(async () => open()), spy };
}

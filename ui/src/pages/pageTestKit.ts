// Shared helpers of the page tests: polling until a condition holds, clicks and typing inside act,
// seeded local collections, and a planning service over a local planning repository.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect } from "vitest";
import { COLLECTION_DATASET_VERSION, COLLECTIONS, type CollectionName } from "../data/collections/descriptors";

export async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 150 && !check(); i++) await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
  expect(check()).toBe(true);
}

export async function click(element: Element | null): Promise<void> {
  expect(element).not.toBeNull();
  await act(async () => (element as HTMLElement).click());
}

export async function type(element: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement | null, value: string): Promise<void> {
  expect(element).not.toBeNull();
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(element, value);
    element?.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

/** Gives each test of the file an empty store and a fresh container, and unmounts what it rendered there. */
export function pageMountPoint() {
  let container: HTMLDivElement;
  let root: Root | undefined;
  beforeEach(() => {
    localStorage.clear();
    container = document.createElement("div");
    document.body.append(container);
  });
  afterEach(async () => {
    if (root) await act(async () => root?.unmount());
    root = undefined;
    container.remove();
  });
  return {
    /** The current test's container. */
    get container() {
      return container;
    },
    mount: async (element: ReactNode) => {
      root = createRoot(container);
      await act(async () => root?.render(element));
    },
    unmount: async () => {
      await act(async () => root?.unmount());
      root = undefined;
    },
  };
}

export function seedCollection(name: CollectionName, records: Record<string, unknown>[], at: string): void {
  const key = COLLECTIONS[name].storageKey;
  localStorage.setItem(key, JSON.stringify(records.map((record) => ({ createdAt: at, updatedAt: at, deletedAt: null, ...record }))));
  localStorage.setItem(`${key}.datasetVersion`, COLLECTION_DATASET_VERSION);
}

export const storedCollection = (name: CollectionName) => JSON.parse(localStorage.getItem(COLLECTIONS[name].storageKey) ?? "[]") as Record<string, unknown>[];

/**
 * The planning facade module with its service over a local repository whose writes always pass,
 * or with `guarded`, pass the window's owner checks (a deleted or archived owner is refused with the
 * guard's own error). With review ports (structured states, records, manuscripts; `{}` for none)
 * the page models read that service too.
 */
export async function localPlanningFacade<T extends object>(real: T, reviewPorts?: Record<string, unknown>, { guarded = false } = {}): Promise<T> {
  const { PlanningEnvelopeStore } = await import("../data/planning/envelope");
  const { normalizePlanningPersistenceData } = await import("../data/planning/normalize");
  const { PlanningRepository } = await import("../data/planning/repository");
  const { PlanningService } = await import("../services/planningService");
  const { AuthorityWriterGuardError, resolveProject, validateAuthority } = await import("../data/authority/planningAuthority");
  const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));
  store.activateWriter({ processGeneration: "test", producerSessionGeneration: 1, transportGeneration: 1 });
  const repository: InstanceType<typeof PlanningRepository> = new PlanningRepository({
    store, ...(reviewPorts?.structuredStates ? { structuredStates: reviewPorts.structuredStates as never } : {}),
    guard: async (write) => {
      const context = await repository.getPlanningFirstLayerRepositoryEnvelope();
      const resolved = guarded ? resolveProject(write.request, context) : undefined;
      const verdict = resolved && "intent" in resolved ? validateAuthority(resolved, context, Date.now()) : resolved;
      if (verdict && !("authorityDomain" in verdict)) throw new AuthorityWriterGuardError(verdict);
      return write.write(undefined, context);
    },
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  if (!reviewPorts) return { ...real, planningService: new PlanningService(repository) };
  const { PlanningPageModels } = await import("../services/planningPageModels");
  const planningService = new PlanningService(repository, undefined, reviewPorts as never);
  return { ...real, planningService, planningPageModels: new PlanningPageModels(planningService) };
}

/** The reviews' structured states kept in `kept` by review id, as the backend keeps them; a replace is not expected. */
export async function reviewStructuredStatesIn(kept: Map<string, unknown>) {
  const { normalizeReviewOutline, reviewDescriptorIdentity } = await import("../data/review/reviewTypes");
  return {
    provisionReviewStructuredState: async (input: { reviewId: string; reviewType?: string; outlineSections?: unknown }) => {
      const reviewType = (input.reviewType ?? "stage") as "stage";
      const state = { reviewId: input.reviewId, reviewType, descriptorIdentity: reviewDescriptorIdentity(reviewType), structuredRevision: 0,
        outlineSections: normalizeReviewOutline(reviewType, input.outlineSections), lifecycleEvidence: "e0", lifecycleStatus: "active", createdAt: "t", updatedAt: "t" };
      kept.set(input.reviewId, state);
      return state;
    },
    readReviewStructuredStates: async (ids: string[]) => ids.flatMap((id) => (kept.has(id) ? [structuredClone(kept.get(id))] : [])),
    migrateReviewStructuredStates: async () => [],
    replaceReviewStructuredState: async () => { throw new Error("not used"); },
  };
}

/** The planning facade module over a local repository with reviews whose structured states are kept in `kept`, no other records, and their manuscripts provisioned. */
export async function localPlanningFacadeWithReviews<T extends object>(real: T, kept: Map<string, unknown>): Promise<T> {
  const records = { experiments: async () => [], experimentRuns: async () => [], literatures: async () => [], literatureLinks: async () => [] };
  return localPlanningFacade(real, {
    structuredStates: await reviewStructuredStatesIn(kept), records, manuscripts: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" as const }) },
  });
}

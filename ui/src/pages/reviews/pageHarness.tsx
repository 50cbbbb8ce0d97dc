// A mounted page for the Reviews page tests: one container per test, unmounted afterwards, with
// the waiting, typing and clicking helpers the tests share.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, expect } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export function usePageHarness(prepare: () => void) {
  let host: HTMLDivElement | undefined;
  let mounted: Root | undefined;
  beforeEach(() => {
    localStorage.clear();
    prepare();
    host = document.body.appendChild(document.createElement("div"));
  });
  afterEach(async () => {
    const current = mounted;
    mounted = undefined;
    if (current) await act(async () => current.unmount());
    host?.remove();
  });
  return {
    mount: async (page: ReactNode, path: string) => {
      mounted = createRoot(host!);
      await act(async () => mounted?.render(<I18nProvider><MemoryRouter initialEntries={[path]}>{page}</MemoryRouter></I18nProvider>));
    },
  };
}

export const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);

/** Waits, a little at a time, until the check holds. */
export async function settle(check: () => boolean) {
  for (let i = 0; i < 100 && !check(); i++) await act(() => new Promise((r) => setTimeout(r, 20)));
  expect(check()).toBe(true);
}

/** Sets a controlled input or select the way the user does. */
export async function setValue(element: HTMLInputElement | HTMLSelectElement | null, value: string) {
  expect(element).not.toBeNull();
  const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(element, value);
    element?.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

export const press = (element: HTMLElement | null) => act(async () => element?.click());

/** A planning service and page models over an in-memory planning store whose writes need no backend. */
export async function localPlanningFacade(ports: Record<string, unknown> & { structuredStates?: unknown }) {
  const { PlanningEnvelopeStore } = await import("../../data/planning/envelope");
  const { normalizePlanningPersistenceData } = await import("../../data/planning/normalize");
  const { PlanningRepository } = await import("../../data/planning/repository");
  const { PlanningService } = await import("../../services/planningService");
  const { PlanningPageModels } = await import("../../services/planningPageModels");
  const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));
  store.activateWriter({ processGeneration: "test", producerSessionGeneration: 1, transportGeneration: 1 });
  const repository: InstanceType<typeof PlanningRepository> = new PlanningRepository({
    store, ...(ports.structuredStates ? { structuredStates: ports.structuredStates as never } : {}),
    guard: async (write) => write.write(undefined, await repository.getPlanningFirstLayerRepositoryEnvelope()),
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  const planningService = new PlanningService(repository, undefined, ports as never);
  return { planningService, planningPageModels: new PlanningPageModels(planningService) };
}

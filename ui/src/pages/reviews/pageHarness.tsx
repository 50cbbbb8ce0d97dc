// A mounted page for the Reviews page tests: one container per test, unmounted afterwards.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach } from "vitest";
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

/** The review manuscripts' window ports for page tests: nothing stored, nothing open. */
export const noReviewManuscripts = {
  ports: {
    readReviewIdentity: async () => undefined, getReviewById: async () => undefined, getFileRef: async () => undefined,
    resolveIdentity: async () => ({ status: "not-found", identityResolved: false, slots: [], errors: [] }), listFileRefsIncludingDeleted: async () => [],
  },
  independentOpen: { cancelOwner: () => undefined },
};

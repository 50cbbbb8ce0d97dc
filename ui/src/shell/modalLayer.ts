// The modal layer's page lock: while any dialog is open the page does not scroll and the
// interface's root is inert and hidden from assistive technology; the last close restores exactly
// what was there before.

interface Saved {
  bodyOverflow: string;
  bodyOverscroll: string;
  documentOverflow: string;
  rootAriaHidden: string | null;
  rootInert: boolean;
}

let open = 0;
let saved: Saved | undefined;

const rootElement = (): HTMLElement | null => document.getElementById("root");

export function openModalLayer(): void {
  open += 1;
  if (open > 1) return;
  const root = rootElement();
  saved = {
    bodyOverflow: document.body.style.overflow,
    bodyOverscroll: document.body.style.overscrollBehavior,
    documentOverflow: document.documentElement.style.overflow,
    rootAriaHidden: root?.getAttribute("aria-hidden") ?? null,
    rootInert: root?.hasAttribute("inert") ?? false,
  };
  document.body.style.overflow = "hidden";
  document.body.style.overscrollBehavior = "none";
  document.documentElement.style.overflow = "hidden";
  root?.setAttribute("aria-hidden", "true");
  root?.setAttribute("inert", "");
}

export function closeModalLayer(): void {
  if (open === 0) return;
  open -= 1;
  if (open > 0 || !saved) return;
  const root = rootElement();
  document.body.style.overflow = saved.bodyOverflow;
  document.body.style.overscrollBehavior = saved.bodyOverscroll;
  document.documentElement.style.overflow = saved.documentOverflow;
  if (saved.rootAriaHidden === null) root?.removeAttribute("aria-hidden");
  else root?.setAttribute("aria-hidden", saved.rootAriaHidden);
  if (!saved.rootInert) root?.removeAttribute("inert");
  saved = undefined;
}

export const openModalCount = (): number => open;

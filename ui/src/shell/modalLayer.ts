// The modal layer's page lock: while any dialog is open the page does not scroll and the
// interface's root is inert and hidden from assistive technology; the last close restores exactly
// what was there before. Dialogs stack: only the one drawn on top takes input, the layers under it
// (an editor window under its own questions, say) are inert until it closes.

interface Saved {
  bodyOverflow: string;
  bodyOverscroll: string;
  documentOverflow: string;
  rootAriaHidden: string | null;
  rootInert: boolean;
}

let open = 0;
let saved: Saved | undefined;
let layers: HTMLElement[] = [];

const rootElement = (): HTMLElement | null => document.getElementById("root");

/** The highest stacking level among a layer's own elements: what decides which layer is drawn on top. */
function stackLevel(element: HTMLElement): number {
  let level = 0;
  for (const child of element.children) {
    const z = Number.parseInt(getComputedStyle(child).zIndex, 10);
    if (!Number.isNaN(z) && z > level) level = z;
  }
  return level;
}

/** The layer drawn on top takes input; of two on the same level the later one is on top. */
function settleLayers(): void {
  let top: HTMLElement | undefined;
  let topLevel = 0;
  for (const layer of layers) {
    const level = stackLevel(layer);
    if (!top || level >= topLevel) {
      top = layer;
      topLevel = level;
    }
  }
  for (const layer of layers) {
    if (layer === top) layer.removeAttribute("inert");
    else layer.setAttribute("inert", "");
  }
}

export function openModalLayer(element?: HTMLElement): void {
  open += 1;
  if (element) {
    layers.push(element);
    settleLayers();
  }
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

export function closeModalLayer(element?: HTMLElement): void {
  if (open === 0) return;
  open -= 1;
  if (element) {
    layers = layers.filter((layer) => layer !== element);
    element.removeAttribute("inert");
    settleLayers();
  }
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

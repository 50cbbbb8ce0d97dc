// Where the floating AI panel sits: its rectangle in page pixels, kept inside a 12-pixel margin of
// the viewport and re-clamped whenever the viewport or a gesture changes it.
export interface PanelRect { x: number; y: number; width: number; height: number }
export interface Viewport { width: number; height: number }

export const PANEL_MARGIN = 12;
const MIN_WIDTH = 680;
const MIN_HEIGHT = 520;

const between = (value: number, low: number, high: number): number => Math.min(Math.max(value, low), high);

/** The panel covers the whole viewport less the margins when it opens. */
export function initialPanelRect(viewport: Viewport): PanelRect {
  return clampPanelRect({ x: PANEL_MARGIN, y: PANEL_MARGIN, width: viewport.width - 2 * PANEL_MARGIN, height: viewport.height - 2 * PANEL_MARGIN }, viewport);
}

/** Size first (a tiny viewport still leaves at least 1 pixel), then the position within what the size leaves. */
export function clampPanelRect(rect: PanelRect, viewport: Viewport): PanelRect {
  const maxWidth = Math.max(1, viewport.width - 2 * PANEL_MARGIN);
  const maxHeight = Math.max(1, viewport.height - 2 * PANEL_MARGIN);
  const width = between(rect.width, Math.max(1, Math.min(MIN_WIDTH, maxWidth)), maxWidth);
  const height = between(rect.height, Math.max(1, Math.min(MIN_HEIGHT, maxHeight)), maxHeight);
  const x = between(rect.x, PANEL_MARGIN, Math.max(PANEL_MARGIN, viewport.width - width - PANEL_MARGIN));
  const y = between(rect.y, PANEL_MARGIN, Math.max(PANEL_MARGIN, viewport.height - height - PANEL_MARGIN));
  return { x, y, width, height };
}

export type PanelGesture = "drag" | "resize";

/** The rectangle after the pointer moved by (dx, dy) since the gesture began on `start`. */
export function movePanelRect(start: PanelRect, gesture: PanelGesture, dx: number, dy: number, viewport: Viewport): PanelRect {
  const moved = gesture === "drag" ? { ...start, x: start.x + dx, y: start.y + dy } : { ...start, width: start.width + dx, height: start.height + dy };
  return clampPanelRect(moved, viewport);
}

/** A drag may not start on the header's controls. */
export function startsDrag(target: Element | null): boolean {
  return !target?.closest("button, a, input, select, textarea, summary");
}

import { describe, expect, it } from "vitest";
import { clampPanelRect, initialPanelRect, movePanelRect, startsDrag } from "./panelRect";

const viewport = { width: 960, height: 640 };

describe("panel rectangle", () => {
  it("opens over the viewport less the 12-pixel margins", () => {
    expect(initialPanelRect(viewport)).toEqual({ x: 12, y: 12, width: 936, height: 616 });
  });

  it.each([
    ["cannot be made smaller than 680 × 520", "resize", -1000, -1000, { x: 12, y: 12, width: 680, height: 520 }],
    ["cannot be made larger than the viewport less the margins", "resize", 500, 500, { x: 12, y: 12, width: 936, height: 616 }],
    ["cannot be dragged past the left and top margin", "drag", -50, -50, { x: 12, y: 12, width: 680, height: 520 }],
    ["cannot be dragged past the right and bottom margin", "drag", 900, 900, { x: 268, y: 108, width: 680, height: 520 }],
    ["moves freely inside the margins", "drag", 100, 50, { x: 112, y: 62, width: 680, height: 520 }],
  ] as const)("%s", (_name, gesture, dx, dy, expected) => {
    const start = gesture === "drag" ? { x: 12, y: 12, width: 680, height: 520 } : initialPanelRect(viewport);
    expect(movePanelRect(start, gesture, dx, dy, viewport)).toEqual(expected);
  });

  it.each([
    ["a smaller viewport shrinks and moves the panel back inside", { x: 268, y: 108, width: 680, height: 520 }, { width: 800, height: 600 }, { x: 108, y: 68, width: 680, height: 520 }],
    ["a viewport under the minimum gives its whole inner area", { x: 12, y: 12, width: 936, height: 616 }, { width: 500, height: 400 }, { x: 12, y: 12, width: 476, height: 376 }],
    ["a viewport with no room keeps one pixel at the margin", { x: 40, y: 40, width: 700, height: 600 }, { width: 10, height: 20 }, { x: 12, y: 12, width: 1, height: 1 }],
  ])("re-clamps on resize: %s", (_name, rect, next, expected) => {
    expect(clampPanelRect(rect, next)).toEqual(expected);
  });

  it("starts a drag on the header but not on its controls", () => {
    const header = document.createElement("header");
    header.innerHTML = "<h2>AI辅助</h2><button><span>x</span></button><select></select><details><summary>s</summary></details>";
    expect(startsDrag(header.querySelector("h2"))).toBe(true);
    for (const selector of ["button", "span", "select", "summary"]) expect(startsDrag(header.querySelector(selector))).toBe(false);
  });
});

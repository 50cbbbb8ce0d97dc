// An owner's two editor windows in the modal layer: the one in front is drawn last and takes input
// and the focus, the other waits inert behind it; bringing one forward moves it without mounting it again.
// The owner's workspace results follow the window in front, and the page while none is open.
import { act, useEffect, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { reactTestRoot } from "../shell/reactRoot.testkit";
import { EditorResultsBand, EditorWindowsLayer, WorkspaceResult } from "./EditorWindowsLayer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = reactTestRoot();
const mounts: string[] = [];

function Window({ name }: { name: string }) {
  useEffect(() => void mounts.push(name), [name]);
  return <section className="manuscript-editor-window" tabIndex={-1} data-name={name}>{name}<EditorResultsBand /></section>;
}

const slots = () => [...document.querySelectorAll(".manuscript-editor-layer")].map((slot) => [slot.querySelector("section")?.dataset.name, slot.hasAttribute("inert")]);
const focused = () => document.activeElement?.textContent;

describe("editor windows layer", () => {
  it("keeps the window in front on top with the focus and the other inert behind it", async () => {
    dom.container.id = "root";
    const show = (front: "current" | "independent", current = true, independent = true) =>
      act(() => dom.root.render(<EditorWindowsLayer front={front} current={current && <Window name="current" />} independent={independent && <Window name="independent" />} />));
    await show("independent");
    expect([slots(), focused(), dom.container.hasAttribute("inert")]).toEqual([[["current", true], ["independent", false]], "independent", true]);
    await show("current");
    expect([slots(), focused(), mounts]).toEqual([[["independent", true], ["current", false]], "current", ["current", "independent"]]);
    // The window left alone when the front one closes takes over, whatever was in front before.
    await show("current", false, true);
    expect([slots(), focused()]).toEqual([[["independent", false]], "independent"]);
    await show("current", false, false);
    expect([slots(), dom.container.hasAttribute("inert")]).toEqual([[], false]);
  });

  it("draws the results in the band of the window in front, keeping a success's time when they move, and in the page's flow while no window is open", async () => {
    vi.useFakeTimers();
    try {
      const results = [{ severity: "success", text: "copied" }, { severity: "error", text: "refused" }];
      let setShown!: (shown: typeof results) => void;
      function Results() {
        const [shown, set] = useState(results);
        setShown = set;
        return shown.map((result) => (
          <WorkspaceResult key={result.text} result={result} testId={result.text} closeLabel="x" onDismiss={() => set((all) => all.filter((r) => r !== result))}>{result.text}</WorkspaceResult>
        ));
      }
      const show = (front: "current" | "independent", windows: boolean) =>
        act(() => dom.root.render(<EditorWindowsLayer front={front} current={windows && <Window name="current" />} independent={windows && <Window name="independent" />} results={<Results />} />));
      const where = () => [...document.querySelectorAll("[data-testid]")].map((r) => [r.textContent, r.closest("section")?.dataset.name ?? r.parentElement?.className]);
      await show("current", true);
      expect(where()).toEqual([["copied×", "current"], ["refused×", "current"]]);
      await act(async () => { vi.advanceTimersByTime(3000); });
      await show("independent", true);
      expect(where()).toEqual([["copied×", "independent"], ["refused×", "independent"]]);
      await act(async () => { vi.advanceTimersByTime(2000); });
      expect(where()).toEqual([["refused×", "independent"]]);
      await show("independent", false);
      expect([where(), dom.container.querySelector(".manuscript-workspace-results")?.textContent]).toEqual([[["refused×", "manuscript-workspace-results"]], "refused×"]);
      act(() => setShown(results));
      await act(async () => { vi.advanceTimersByTime(5000); });
      expect(where()).toEqual([["refused×", "manuscript-workspace-results"]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("moves the focus on to the next result, then to the window's footer, when a result is dismissed", async () => {
    function Results() {
      const [shown, set] = useState(["refused", "failed"]);
      return shown.map((text) => (
        <WorkspaceResult key={text} result={{ severity: "error" }} testId={text} closeLabel={`close ${text}`} onDismiss={() => set((all) => all.filter((t) => t !== text))}>{text}</WorkspaceResult>
      ));
    }
    function FooterWindow() {
      return <section className="manuscript-editor-window" tabIndex={-1}><EditorResultsBand /><footer className="manuscript-editor-footer"><button type="button">save</button></footer></section>;
    }
    await act(() => dom.root.render(<EditorWindowsLayer front="current" current={<FooterWindow />} independent={null} results={<Results />} />));
    const close = (text: string) => act(async () => document.querySelector<HTMLButtonElement>(`[aria-label="close ${text}"]`)!.click());
    await close("refused");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("close failed");
    await close("failed");
    expect(focused()).toBe("save");
  });
});

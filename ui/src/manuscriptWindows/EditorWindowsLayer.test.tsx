// An owner's two editor windows in the modal layer: the one in front is drawn last and takes input
// and the focus, the other waits inert behind it; bringing one forward moves it without mounting it again.
import { act, useEffect } from "react";
import { describe, expect, it } from "vitest";
import { reactTestRoot } from "../shell/reactRoot.testkit";
import { EditorWindowsLayer } from "./EditorWindowsLayer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = reactTestRoot();
const mounts: string[] = [];

function Window({ name }: { name: string }) {
  useEffect(() => void mounts.push(name), [name]);
  return <section className="manuscript-editor-window" tabIndex={-1}>{name}</section>;
}

const slots = () => [...document.querySelectorAll(".manuscript-editor-layer")].map((slot) => [slot.textContent, slot.hasAttribute("inert")]);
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
});

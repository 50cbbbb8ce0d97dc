// Waits for frames: a callback runs in a task after the last of its frames, and a cancel taken
// between two frames stops it.
import { afterEach, describe, expect, it, vi } from "vitest";
import { afterFrames } from "./frames";

describe("afterFrames", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("runs after exactly its frames and never once cancelled between them", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => void (frames[id - 1] = () => undefined));
    const nextFrame = async () => {
      frames.splice(0).forEach((frame) => frame(0));
      await new Promise((done) => setTimeout(done, 0));
    };
    const ran: string[] = [];
    afterFrames(2, () => ran.push("two"));
    const cancel = afterFrames(2, () => ran.push("cancelled"));
    afterFrames(1, () => ran.push("one"));
    await nextFrame();
    expect(ran).toEqual(["one"]);
    cancel();
    await nextFrame();
    await nextFrame();
    expect(ran).toEqual(["one", "two"]);
  });
});

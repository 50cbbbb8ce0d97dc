import { beforeEach, describe, expect, it } from "vitest";
import { ensureSharedProjectSelection, readSharedProjectSelection, setSharedProjectSelection } from "./sharedProjectSelection";

beforeEach(() => localStorage.clear());

describe("shared project selection", () => {
  it("keeps an existing choice, falls back to the first project and clears when there is none", () => {
    expect(setSharedProjectSelection("  ")).toBeUndefined();
    setSharedProjectSelection(" b ");
    expect(readSharedProjectSelection()).toBe("b");
    expect(ensureSharedProjectSelection([{ id: "a" }, { id: "b" }])).toBe("b");
    expect(ensureSharedProjectSelection([{ id: "c" }])).toBe("c");
    expect(readSharedProjectSelection()).toBe("c");
    expect(ensureSharedProjectSelection([])).toBeUndefined();
    expect(localStorage.getItem("tessary.sharedCurrentProjectSelection")).toBeNull();
  });
});

import { describe, expect, it, vi } from "vitest";
import { listMatchingTogether } from "./matchingTogether";

const rows = [
  { id: "r1", ownerId: "b" }, { id: "r2", ownerId: "a" }, { id: "r3", ownerId: "b" }, { id: "r4", ownerId: "c" },
];

describe("reads of matching rows asked for together", () => {
  it("sends the asks of one moment as one read and gives each its own rows in the read's order", async () => {
    const store = { listMatching: vi.fn(async (field: string, values: readonly string[]) => rows.filter((row) => values.includes(row[field as "ownerId"]))) };
    // Three callers side by side, each asking after an await of its own.
    const after = (value: string) => Promise.resolve().then(() => listMatchingTogether(store, "ownerId", value));
    const asked = [after("b"), after("a"), after("b")];
    const answers = await Promise.all(asked);
    expect(store.listMatching).toHaveBeenCalledTimes(1);
    expect(store.listMatching).toHaveBeenCalledWith("ownerId", ["b", "a"]);
    expect(answers.map((answer) => answer.map((row) => row.id))).toEqual([["r1", "r3"], ["r2"], ["r1", "r3"]]);
    // A later moment reads again; another field is another read.
    await Promise.all([listMatchingTogether(store, "ownerId", "c"), listMatchingTogether(store, "id", "r4")]);
    expect(store.listMatching.mock.calls.slice(1)).toEqual([["ownerId", ["c"]], ["id", ["r4"]]]);
  });

  it("fails every ask of a failed read", async () => {
    const store = { listMatching: vi.fn(async () => Promise.reject(new Error("read failed"))) };
    const asked = [listMatchingTogether(store, "ownerId", "a"), listMatchingTogether(store, "ownerId", "b")];
    for (const ask of asked) await expect(ask).rejects.toThrow("read failed");
    expect(store.listMatching).toHaveBeenCalledTimes(1);
  });
});

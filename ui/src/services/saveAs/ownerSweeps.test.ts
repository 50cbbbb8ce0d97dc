import { describe, expect, it } from "vitest";
import { sweeping, sweepInTurn, sweepsEnded } from "./ownerSweeps";

const owner = (ownerId: string) => ({ ownerType: "finding", ownerId, channel: "primary" });

/** A sweep that logs its start and ends when the test says so (with a rejection when asked). */
function gated(log: string[], name: string) {
  let end!: (fail?: boolean) => void;
  const sweep = () => {
    log.push(name);
    return new Promise<string>((resolve, reject) => (end = (fail) => (fail ? reject(new Error(name)) : resolve(name))));
  };
  return { sweep, end: (fail?: boolean) => end(fail) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("save-as recovery sweeps in turn", () => {
  it("runs one sweep per owner at a time; a newer request replaces one still waiting; another owner does not wait", async () => {
    const port = {};
    const log: string[] = [];
    const [a, b, c, other] = ["a", "b", "c", "other"].map((name) => gated(log, name));
    const first = sweepInTurn(port, owner("f1"), a!.sweep);
    const replaced = sweepInTurn(port, owner("f1"), b!.sweep);
    const latest = sweepInTurn(port, owner("f1"), c!.sweep);
    const elsewhere = sweepInTurn(port, owner("f2"), other!.sweep);
    expect(await replaced).toBeUndefined();
    expect(log).toEqual(["a", "other"]);
    let ended = false;
    void sweepsEnded(port, owner("f1")).then(() => (ended = true));
    a!.end(true);
    await expect(first).rejects.toThrow("a");
    await settle();
    expect(log).toEqual(["a", "other", "c"]);
    expect([sweeping(port, owner("f1")), ended]).toEqual([true, false]);
    c!.end();
    expect(await latest).toBe("c");
    await settle();
    expect([sweeping(port, owner("f1")), ended]).toEqual([false, true]);
    // Turns are kept per port: another port's sweep of the owner does not wait.
    expect(await sweepInTurn({}, owner("f2"), async () => "own")).toBe("own");
    other!.end();
    expect(await elsewhere).toBe("other");
    expect(sweeping(port, owner("f2"))).toBe(false);
  });
});

import { describe, expect, it } from "vitest";
import { mapInOrder } from "./inOrderPool";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((done) => setTimeout(done, 0));

describe("mapInOrder", () => {
  it("runs at most the limit at once, starts in list order and answers in list order", async () => {
    const pending = Array.from({ length: 5 }, () => deferred<string>());
    const started: number[] = [];
    const result = mapInOrder(["a", "b", "c", "d", "e"], 2, (item, index) => {
      started.push(index);
      return pending[index]!.promise.then((suffix) => item + suffix);
    });

    expect(started).toEqual([0, 1]);
    pending[1]!.resolve("1");
    await settle();
    expect(started).toEqual([0, 1, 2]);
    for (const index of [4, 3, 2, 0]) {
      pending[index]!.resolve(String(index));
      await settle();
    }

    expect(await result).toEqual(["a0", "b1", "c2", "d3", "e4"]);
    expect(started).toEqual([0, 1, 2, 3, 4]);
  });

  it("starts nothing after a failure and raises the earliest item's failure once the started ones settled", async () => {
    const pending = Array.from({ length: 6 }, () => deferred<number>());
    const started: number[] = [];
    const result = mapInOrder([0, 1, 2, 3, 4, 5], 3, (item) => {
      started.push(item);
      return pending[item]!.promise;
    });
    const outcome = result.then(
      () => "resolved",
      (error: Error) => error.message,
    );

    pending[2]!.reject(new Error("third failed"));
    await settle();
    pending[0]!.resolve(0);
    await settle();
    pending[1]!.reject(new Error("second failed"));

    expect(await outcome).toBe("second failed");
    expect(started).toEqual([0, 1, 2]);
  });

  it("answers an empty list without running anything", async () => {
    expect(await mapInOrder([], 8, () => Promise.reject(new Error("ran")))).toEqual([]);
  });
});

// A load's answer lands only while it is the latest one begun and its component is mounted.
import { act, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { useLatestLoad } from "./useLatestLoad";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function deferred() {
  let resolve!: (value: string) => void;
  const promise = new Promise<string>((done) => (resolve = done));
  return { promise, resolve };
}

// Each call of `start` begins a load that lands its answer through the hook's check.
function Loader({ loads, landed }: { loads: Promise<string>[]; landed: string[] }) {
  const latest = useLatestLoad();
  const [shown, setShown] = useState("none");
  useEffect(() => {
    for (const load of loads) {
      const isLatest = latest.begin();
      void load.then((answer) => {
        if (!isLatest()) return;
        landed.push(answer);
        setShown(answer);
      });
    }
  }, [latest, loads, landed]);
  return <p>{shown}</p>;
}

describe("useLatestLoad", () => {
  it("lands only the answer of the latest load, whatever order the answers arrive in", async () => {
    const first = deferred();
    const second = deferred();
    const landed: string[] = [];
    const host = document.createElement("div");
    const root = createRoot(host);
    await act(async () => root.render(<Loader loads={[first.promise, second.promise]} landed={landed} />));
    await act(async () => second.resolve("second"));
    await act(async () => first.resolve("first"));
    expect(landed).toEqual(["second"]);
    expect(host.textContent).toBe("second");
    act(() => root.unmount());
  });

  it("drops an answer that arrives after unmount", async () => {
    const only = deferred();
    const landed: string[] = [];
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Loader loads={[only.promise]} landed={landed} />));
    act(() => root.unmount());
    await only.resolve("late");
    await Promise.resolve();
    expect(landed).toEqual([]);
  });

  it("drop makes the loads in flight stale", async () => {
    let api: ReturnType<typeof useLatestLoad> | undefined;
    function Probe() {
      api = useLatestLoad();
      return null;
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Probe />));
    const isLatest = api!.begin();
    expect(isLatest()).toBe(true);
    api!.drop();
    expect(isLatest()).toBe(false);
    act(() => root.unmount());
  });
});

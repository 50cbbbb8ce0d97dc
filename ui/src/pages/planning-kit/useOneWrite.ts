// One write at a time for the controls that send it: a press while the write runs does nothing,
// even a second one that lands before the page has drawn the controls disabled.
import { useCallback, useRef, useState } from "react";

export interface OneWrite {
  /** True while a write runs: the controls that send one are disabled meanwhile. */
  busy: boolean;
  /** Runs `write` unless one is already running; then nothing is run and the answer is undefined. */
  run: <T>(write: () => Promise<T>) => Promise<T | undefined>;
}

export function useOneWrite(): OneWrite {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async <T>(write: () => Promise<T>): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    try {
      return await write();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run };
}

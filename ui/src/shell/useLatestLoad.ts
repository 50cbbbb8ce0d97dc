// "Latest load wins": of several loads in flight only the last one begun may land its answer,
// and none lands after the component is gone.
import { useEffect, useMemo, useRef } from "react";
import { afterNextFrame } from "./frames";

/**
 * Settles once what the page has just set is drawn: the shell answers one command at a time, so a
 * read the first screen does not need waits for this and then stays out of that screen's way.
 */
export const afterDrawn = (): Promise<void> => new Promise<void>((drawn) => void afterNextFrame(drawn));

export interface LatestLoad {
  /** Starts a load; the returned check stays true while no later load has begun and the component is mounted. */
  begin(): () => boolean;
  /** Makes every load begun so far stale, as if a later one had begun. */
  drop(): void;
}

/** The same rule outside React, for a window session: `drop` there also stands for the session closing. */
export function latestLoad(): LatestLoad {
  let latest = 0;
  return {
    begin: () => {
      const mine = ++latest;
      return () => mine === latest;
    },
    drop: () => void (latest += 1),
  };
}

export function useLatestLoad(): LatestLoad {
  const loads = useMemo(latestLoad, []);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      loads.drop();
    };
  }, [loads]);
  return useMemo(() => ({
    begin: () => {
      const isLatest = loads.begin();
      return () => mounted.current && isLatest();
    },
    drop: loads.drop,
  }), [loads]);
}

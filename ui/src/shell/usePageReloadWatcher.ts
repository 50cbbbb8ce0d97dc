// A page's reload watcher for as long as the page is mounted and the watcher enabled.
import { useEffect, useRef } from "react";
import { ReloadWatcher, type ReloadWatcherOptions } from "./reloadWatcher";

export function usePageReloadWatcher(options: ReloadWatcherOptions & { enabled?: boolean }): void {
  const latest = useRef(options);
  latest.current = options;
  const keys = options.keys.join("\u0000");
  const enabled = options.enabled ?? true;
  useEffect(() => {
    if (!enabled) return;
    const watcher = new ReloadWatcher({
      page: latest.current.page,
      keys: keys.split("\u0000"),
      reload: (event) => latest.current.reload(event),
      onMatched: (event) => latest.current.onMatched?.(event),
      onRefreshFeedback: (event) => latest.current.onRefreshFeedback?.(event),
      onReloadError: (error, event) => latest.current.onReloadError?.(error, event),
    });
    return () => watcher.stop();
  }, [enabled, keys]);
}

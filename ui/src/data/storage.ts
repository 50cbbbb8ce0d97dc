// Access to the web view's local storage; undefined where there is none (or reading it throws).

export function localStore(): Storage | undefined {
  try {
    if (typeof window === "undefined") return undefined;
    return window.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

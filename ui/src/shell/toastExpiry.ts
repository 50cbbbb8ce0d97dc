// How a shown result leaves: a success by itself after five seconds, anything else when dismissed.
import { useEffect, useRef } from "react";

export const SUCCESS_SHOWN_MS = 5000;

/**
 * Dismisses a shown success after `SUCCESS_SHOWN_MS`. `success` is the result while it is one that
 * leaves by itself (undefined otherwise); a new result starts the time again.
 */
export function useSuccessExpiry(success: unknown, dismiss: () => void): void {
  const latest = useRef(dismiss);
  latest.current = dismiss;
  useEffect(() => {
    if (success === undefined) return;
    const timer = window.setTimeout(() => latest.current(), SUCCESS_SHOWN_MS);
    return () => window.clearTimeout(timer);
  }, [success]);
}

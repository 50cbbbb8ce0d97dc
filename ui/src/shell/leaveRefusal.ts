// Why a window close or a sidebar navigation did not go ahead, kept until the person has read it.
// A dirty manuscript that no editor shows can be given up here, after which the request runs again.
import type { LiveSession, RequestResult } from "./leaveCoordinator";

export type LeaveRefusalKind = "operation-active" | "sequence-busy" | "unshown-session";

export interface LeaveRefusal {
  id: number;
  kind: LeaveRefusalKind;
  /** "APP_EXIT" or "ROUTE_CHANGE". */
  intent: string;
  session?: LiveSession;
  retry: () => void;
}

let current: LeaveRefusal | undefined;
let counter = 0;
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((listener) => listener());

export const currentLeaveRefusal = (): LeaveRefusal | undefined => current;

export function subscribeLeaveRefusal(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

function kindOf(result: RequestResult): LeaveRefusalKind | undefined {
  if (result.status === "operation-blocked") return "operation-active";
  if (result.status === "failed" && result.error === "LIFECYCLE_SEQUENCE_BUSY") return "sequence-busy";
  if (result.status === "unavailable" && result.error === "DIRTY_SESSION_PRESENTATION_UNAVAILABLE") return "unshown-session";
  return undefined;
}

/** Keeps the refusal a request answered (if it was one); `retry` asks again. */
export function reportLeaveRefusal(result: RequestResult, intent: string, retry: () => void): void {
  const kind = kindOf(result);
  if (!kind) return;
  counter += 1;
  current = { id: counter, kind, intent, retry, ...(result.status === "unavailable" && result.session ? { session: result.session } : {}) };
  notify();
}

export function dismissLeaveRefusal(id: number): void {
  if (current?.id !== id) return;
  current = undefined;
  notify();
}

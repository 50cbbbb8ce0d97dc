// The backend as the manuscript layer sees it: one invoke that answers a value, a rejection or no
// bridge. Tests put a fake in its place.
import { invoke, type Invoked } from "../bridge/bridge";

export interface NativePort {
  invoke<T>(cmd: string, payload?: Record<string, unknown>): Promise<Invoked<T>>;
}

export const bridgePort: NativePort = { invoke };

/** The code of a rejected command: the backend sends the bare code text. */
export function rejectionCode(result: Invoked<unknown>): string {
  if (result.kind === "no-bridge") return "DESKTOP_BRIDGE_UNAVAILABLE";
  if (result.kind !== "rejected") return "";
  const { rejection } = result;
  if (typeof rejection === "string") return rejection;
  const code = (rejection as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : String((rejection as { message?: unknown } | null)?.message ?? rejection);
}

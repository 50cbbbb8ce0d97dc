// Which store the generic record collections use: the backend database or local storage.
import { hasBridge } from "../bridge/bridge";
import { localStore } from "./storage";

export type DataSourceMode = "auto" | "sqlite" | "localStorage";
export type EffectiveDataSourceMode = "sqlite" | "localStorage";
export type ResolutionState = "MATCHED_EXPLICIT" | "NON_DESKTOP_FALLBACK" | "RESOLVED_AUTO";

export interface DataSourceSnapshot {
  selectedMode: DataSourceMode;
  effectiveMode: EffectiveDataSourceMode;
  resolutionState: ResolutionState;
}

export const DATA_SOURCE_MODE_KEY = "tessary.dataSourceMode";
export const DATA_SOURCE_MODE_CHANGE_EVENT = "tessary:data-source-mode-change";
const MODES: readonly DataSourceMode[] = ["auto", "sqlite", "localStorage"];

export const parseDataSourceMode = (raw: string | null | undefined): DataSourceMode =>
  MODES.find((mode) => mode === raw) ?? "auto";

export const isDesktopRuntime = (): boolean => hasBridge();

export function readDataSourceMode(): DataSourceMode {
  const storage = localStore();
  if (!storage) return "auto";
  try {
    return parseDataSourceMode(storage.getItem(DATA_SOURCE_MODE_KEY));
  } catch {
    return "auto";
  }
}

/** Stores the mode and answers the read-back value; a caller that gets another value treats it as failed. */
export function writeDataSourceMode(mode: DataSourceMode): DataSourceMode {
  const storage = localStore();
  if (!storage) return readDataSourceMode();
  storage.setItem(DATA_SOURCE_MODE_KEY, mode);
  const readBack = readDataSourceMode();
  window.dispatchEvent(new CustomEvent(DATA_SOURCE_MODE_CHANGE_EVENT, { detail: { mode: readBack } }));
  return readBack;
}

export function resolveDataSource(selectedMode: DataSourceMode, desktop: boolean): DataSourceSnapshot {
  if (selectedMode === "localStorage") return { selectedMode, effectiveMode: "localStorage", resolutionState: "MATCHED_EXPLICIT" };
  if (selectedMode === "sqlite") {
    return desktop
      ? { selectedMode, effectiveMode: "sqlite", resolutionState: "MATCHED_EXPLICIT" }
      : { selectedMode, effectiveMode: "localStorage", resolutionState: "NON_DESKTOP_FALLBACK" };
  }
  return { selectedMode, effectiveMode: desktop ? "sqlite" : "localStorage", resolutionState: "RESOLVED_AUTO" };
}

export const getDataSourceSnapshot = (): DataSourceSnapshot => resolveDataSource(readDataSourceMode(), isDesktopRuntime());
export const getEffectiveDataSourceMode = (): EffectiveDataSourceMode => getDataSourceSnapshot().effectiveMode;

/** Errors whose message is the code itself. */
export class CodedError extends Error {
  readonly code: string;
  constructor(code: string, name = "CodedError", detail?: string) {
    super(detail === undefined ? code : `${code}: ${detail}`);
    this.name = name;
    this.code = code;
  }
}

/** Admits operations that need durable backend bookkeeping: the desktop runtime on the database. */
export function assertProvisioningDataSource(): "Allowed" {
  if (!isDesktopRuntime()) throw new CodedError("PROVISIONING_DESKTOP_RUNTIME_REQUIRED");
  if (getEffectiveDataSourceMode() !== "sqlite") throw new CodedError("PROVISIONING_SQLITE_DATA_SOURCE_REQUIRED");
  return "Allowed";
}

// Rules every caller of the collections meets for experiments, experiment runs and literature.
import { isCalendarDay } from "../clock";
import { ManagedPathError, titleSlug } from "../paths/managedPaths";
import type { Row } from "../row";

export const LIFECYCLE_SERVICE_REQUIRED = "Experiment/ExperimentRun lifecycle must use experimentRunLifecycleService.";

const KIND: Record<string, { label: string; pathKind: string; fallback: string }> = {
  experiments: { label: "Experiment", pathKind: "experiment", fallback: "experiment" },
  experiment_runs: { label: "ExperimentRun", pathKind: "experimentRun", fallback: "run" },
};

export const isExperimentTable = (tableName: string): boolean => tableName in KIND;

export function isValidLocalDate(text: unknown): boolean {
  const match = typeof text === "string" ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(text) : null;
  return !!match && isCalendarDay(Number(match[1]), Number(match[2]), Number(match[3]));
}

export function isValidLocalTime(text: unknown): boolean {
  const match = typeof text === "string" ? /^(\d{2})(\d{2})$/.exec(text) : null;
  return !!match && Number(match[1]) <= 23 && Number(match[2]) <= 59;
}

/** Creation-local rules of an experiment or run record; other tables pass unchecked. */
export function checkCreationLocal(tableName: string, record: Row): void {
  const kind = KIND[tableName];
  if (!kind) return;
  if (!isValidLocalDate(record.createdLocalDate)) throw new Error(`${kind.label} created local date must use a valid YYYY-MM-DD value.`);
  if (!isValidLocalTime(record.createdLocalTime)) throw new Error(`${kind.label} created local time must use a valid HHmm value.`);
  const identity = record.workspaceTitleIdentity;
  if (typeof identity !== "string" || identity === "" || !isOwnSlug(identity, kind.fallback)) {
    throw new ManagedPathError("INVALID_PATH_SEGMENT", `${kind.pathKind} creation-title identity must already be frozen and safe.`);
  }
}

// Every listed experiment and run is checked on every read; identities already found safe are
// remembered (the slug is a pure function of the text), up to a bound.
const safeIdentities = new Set<string>();
function isOwnSlug(identity: string, fallback: string): boolean {
  const key = `${fallback}\u0000${identity}`;
  if (safeIdentities.has(key)) return true;
  if (titleSlug(identity, { fallback, maximumLength: 120 }) !== identity) return false;
  if (safeIdentities.size >= 50000) safeIdentities.clear();
  safeIdentities.add(key);
  return true;
}

export interface UpdateOptions {
  expectedUpdatedAt?: string;
  nextUpdatedAt?: string;
}

/** Checks 1–3 of an update: the updatedAt tokens. */
export function checkUpdateTokens(tableName: string, options: UpdateOptions): void {
  if (options.expectedUpdatedAt !== undefined && tableName !== "experiment_runs" && tableName !== "literatures") {
    throw new Error("Atomic updatedAt guards are bounded to ExperimentRun and Literature updates.");
  }
  if (options.nextUpdatedAt !== undefined) {
    if (options.expectedUpdatedAt === undefined) throw new Error("A service-owned next updatedAt token requires one exact expected token.");
    if (!(options.nextUpdatedAt > options.expectedUpdatedAt)) throw new Error("The service-owned next updatedAt token must be strictly newer.");
  }
}

/** Checks 4–5 of an update: immutable fields of experiments and runs. */
export function checkUpdatePatch(tableName: string, patch: Row): void {
  const kind = KIND[tableName];
  if (!kind) return;
  if ("createdLocalDate" in patch || "createdLocalTime" in patch) {
    throw new Error(`${kind.label} creation-local-time fields are immutable in ordinary updates.`);
  }
  if ("workspaceTitleIdentity" in patch) {
    throw new ManagedPathError("WORKSPACE_TITLE_IDENTITY_IMMUTABLE", `${kind.label} workspace-title identity is immutable after creation.`);
  }
  if (tableName === "experiment_runs" && ("experimentId" in patch || "projectId" in patch)) {
    throw new Error("ExperimentRun parent and project are immutable in ordinary repository updates.");
  }
}

export interface ExperimentCreationInstant {
  createdAt: string;
  createdLocalDate: string;
  createdLocalTime: string;
}

/** One instant, rendered as the ISO createdAt and the local calendar date and HHmm time. */
export function experimentCreationClock(now: () => Date = () => new Date()): ExperimentCreationInstant {
  const instant = now();
  if (Number.isNaN(instant.getTime())) throw new Error("Experiment creation clock returned an invalid instant.");
  const pad = (n: number, width = 2) => String(n).padStart(width, "0");
  const result = {
    createdAt: instant.toISOString(),
    createdLocalDate: `${pad(instant.getFullYear(), 4)}-${pad(instant.getMonth() + 1)}-${pad(instant.getDate())}`,
    createdLocalTime: `${pad(instant.getHours())}${pad(instant.getMinutes())}`,
  };
  if (!isValidLocalDate(result.createdLocalDate)) throw new Error("Experiment creation created local date must use a valid YYYY-MM-DD value.");
  if (!isValidLocalTime(result.createdLocalTime)) throw new Error("Experiment creation created local time must use a valid HHmm value.");
  return result;
}

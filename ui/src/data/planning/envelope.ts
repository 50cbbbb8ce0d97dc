// The planning data's versioned compare-and-set store in local storage: every write names the
// epoch and revision it started from, and a write on a stale base is refused.
import { nowIso } from "../clock";
import { isUuidV4, randomUuid } from "../ids";
import { deepFreeze } from "../freeze";
import { localStore, storageJson } from "../storage";
import { webStorageHasRoom, type DiskRoomCheck } from "./diskRoom";

export const PLANNING_STORAGE_KEY = "vorlix.planning.v1";
export const PLANNING_SCHEMA_VERSION = 1;
const MAX_REVISION = (1n << 128n) - 1n;

export const PLANNING_LISTS = [
  "researchDirections", "projects", "routeNodes", "routeCheckpoints", "taskCheckpoints", "researchRoutines",
  "routineCheckIns", "tasks", "reviews", "experimentSummaries", "entityLinks", "changeLogs",
] as const;

export type PlanningRecord = Record<string, unknown> & { id: string };
export type PlanningSnapshot = {
  schemaVersion: number;
  app: "Vorlix";
  exportedAt: string;
} & Record<(typeof PLANNING_LISTS)[number], PlanningRecord[]>;

export interface PlanningEnvelope {
  envelopeVersion: 1;
  repositoryEpoch: string;
  revision: string;
  snapshot: PlanningSnapshot;
}

export interface PlanningWriterIdentity {
  processGeneration: string;
  producerSessionGeneration: number;
  transportGeneration: number;
}

export class PlanningRepositoryEnvelopeError extends Error {
  readonly code: string;
  constructor(code: string, cause?: unknown) {
    super(code, cause === undefined ? undefined : { cause });
    this.name = "PlanningRepositoryEnvelopeError";
    this.code = code;
  }
}

/**
 * Whether a planning write failed because the window's local storage is full (its quota is a few
 * MiB an origin), looking through the errors that wrapped the storage's own refusal.
 */
export function isPlanningStoreFull(error: unknown): boolean {
  for (let current = error, depth = 0; current && typeof current === "object" && depth < 8; current = (current as { cause?: unknown }).cause, depth++) {
    if ((current as { name?: unknown }).name === "QuotaExceededError") return true;
  }
  return false;
}

export const isPlanningSnapshot = (value: unknown): value is PlanningSnapshot => {
  if (!value || typeof value !== "object" || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return v.app === "Vorlix" && typeof v.schemaVersion === "number" && typeof v.exportedAt === "string" && PLANNING_LISTS.every((list) => Array.isArray(v[list]));
};

export const isRevisionText = (value: unknown): value is string =>
  typeof value === "string" && /^(0|[1-9][0-9]*)$/.test(value) && BigInt(value) <= MAX_REVISION;

export type StoredValue = { kind: "missing" } | { kind: "legacy" } | { kind: "envelope"; envelope: PlanningEnvelope };

// The last stored text read and its checked value. Parsing the whole store costs far more than
// comparing its text, and one page load reads it several times; while the text is unchanged every
// reader shares that one value, frozen so that no reader can change what the others see.
let lastRead: { text: string; value: StoredValue } | undefined;

/**
 * Reads and checks the stored value; malformed text or members fail, never repaired here. The value
 * is frozen: a caller that changes it works on its own copy.
 */
export function readStoredValue(storage: Storage | undefined = localStore()): StoredValue {
  if (!storage) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_STORAGE_UNAVAILABLE");
  let text: string | null;
  try {
    text = storage.getItem(PLANNING_STORAGE_KEY);
  } catch (error) {
    throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_STORAGE_UNAVAILABLE", error);
  }
  if (text === null) return { kind: "missing" };
  if (lastRead?.text === text) return lastRead.value;
  const value = deepFreeze(parseStoredText(text));
  lastRead = { text, value };
  return value;
}

function parseStoredText(text: string): StoredValue {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_ENVELOPE_MALFORMED", error);
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_ENVELOPE_MALFORMED");
  const v = value as Record<string, unknown>;
  if (!Object.prototype.hasOwnProperty.call(v, "envelopeVersion")) return { kind: "legacy" };
  if (v.envelopeVersion !== 1 || !isUuidV4(v.repositoryEpoch) || !isRevisionText(v.revision) || !isPlanningSnapshot(v.snapshot)) {
    throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_ENVELOPE_MALFORMED");
  }
  return { kind: "envelope", envelope: v as unknown as PlanningEnvelope };
}

export const DEFAULT_DIRECTION_ID = "direction-default-research-planning";

export function createEmptyPlanningData(now: string = nowIso()): PlanningSnapshot {
  const snapshot = { schemaVersion: PLANNING_SCHEMA_VERSION, app: "Vorlix" as const, exportedAt: now } as PlanningSnapshot;
  for (const list of PLANNING_LISTS) snapshot[list] = [];
  return snapshot;
}

export function defaultResearchDirection(now: string): PlanningRecord {
  return {
    id: DEFAULT_DIRECTION_ID,
    title: "科研规划",
    description: "默认研究方向，用于兼容缺少 directionId 的旧课题。",
    tags: [],
    status: "active",
    orderIndex: 0,
    source: "system",
    schemaVersion: 1,
    createdAt: now,
    updatedAt: now,
  };
}

export function initializeEmptyPlanningData(now: string = nowIso(), changeId = `change-${randomUuid() ?? Date.now()}`): PlanningSnapshot {
  const snapshot = createEmptyPlanningData(now);
  snapshot.researchDirections.push(defaultResearchDirection(now));
  snapshot.changeLogs.push({
    id: changeId,
    entityType: "project",
    entityId: "planning-empty",
    action: "created",
    note: "Initialized empty planning data without legacy Project fallback.",
    createdBy: "system",
    createdAt: now,
    schemaVersion: 1,
  });
  return snapshot;
}

export type CommitOutcome =
  | { status: "committed" | "unchanged"; envelope: PlanningEnvelope }
  | { status: "epoch_mismatch" | "revision_stale"; expectedIdentity: RepositoryIdentity; currentIdentity: RepositoryIdentity };

export interface RepositoryIdentity {
  repositoryEpoch: string;
  revision: string;
}

const sameWriter = (a: PlanningWriterIdentity, b: PlanningWriterIdentity): boolean =>
  a.processGeneration === b.processGeneration && a.producerSessionGeneration === b.producerSessionGeneration && a.transportGeneration === b.transportGeneration;

const isGeneration = (value: unknown): boolean => Number.isSafeInteger(value) && (value as number) >= 1;

/**
 * The envelope store. `normalize` is the persistence normalisation applied to every snapshot it stores.
 * Initialisations and commits run one after another in one queue.
 */
export class PlanningEnvelopeStore {
  private writer: PlanningWriterIdentity | undefined;
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly normalize: (snapshot: PlanningSnapshot) => PlanningSnapshot = (snapshot) => snapshot,
    private readonly storage: () => Storage | undefined = localStore,
    private readonly diskHasRoom: DiskRoomCheck = webStorageHasRoom,
  ) {}

  activateWriter(identity: PlanningWriterIdentity): void {
    if (typeof identity.processGeneration !== "string" || identity.processGeneration.trim() === "" || !isGeneration(identity.producerSessionGeneration) || !isGeneration(identity.transportGeneration)) {
      throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_WRITER_STALE");
    }
    this.writer = Object.freeze({ ...identity });
  }

  revokeWriter(identity: PlanningWriterIdentity): void {
    if (this.writer && sameWriter(this.writer, identity)) this.writer = undefined;
  }

  get activeWriter(): PlanningWriterIdentity | undefined {
    return this.writer;
  }

  private enqueue<T>(work: () => T): Promise<T> {
    const run = this.queue.then(work, work);
    this.queue = run.catch(() => {});
    return run;
  }

  private requireWriter(identity?: PlanningWriterIdentity): void {
    if (!this.writer) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_WRITER_NOT_ACTIVE");
    if (identity && !sameWriter(this.writer, identity)) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_WRITER_STALE");
  }

  private write(envelope: PlanningEnvelope, text: string = storageJson(envelope)): void {
    const storage = this.storage();
    try {
      if (!storage) throw new Error("no storage");
      storage.setItem(PLANNING_STORAGE_KEY, text);
    } catch (error) {
      throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_WRITE_FAILED", error);
    }
    if (storage.getItem(PLANNING_STORAGE_KEY) !== text) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_READ_BACK_MISMATCH");
  }

  private currentOrInitial(): PlanningEnvelope {
    const stored = readStoredValue(this.storage());
    if (stored.kind === "envelope") return stored.envelope;
    this.requireWriter();
    const epoch = randomUuid();
    if (!isUuidV4(epoch)) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_EPOCH_SOURCE_UNAVAILABLE");
    const envelope: PlanningEnvelope = { envelopeVersion: 1, repositoryEpoch: epoch, revision: "0", snapshot: this.normalize(initializeEmptyPlanningData()) };
    this.write(envelope);
    return envelope;
  }

  /** The stored text when it is malformed, so the user can keep a copy before a reset; else undefined. */
  readMalformedValue(): string | undefined {
    try {
      readStoredValue(this.storage());
      return undefined;
    } catch (error) {
      if (!(error instanceof PlanningRepositoryEnvelopeError) || error.code !== "PLANNING_REPOSITORY_ENVELOPE_MALFORMED") return undefined;
      return this.storage()?.getItem(PLANNING_STORAGE_KEY) ?? undefined;
    }
  }

  /**
   * Replaces a malformed stored value with a new empty store, only while the stored text is still the
   * one the user saved a copy of (writer only).
   */
  async resetMalformedValue(savedText: string): Promise<PlanningEnvelope> {
    return this.enqueue(() => {
      this.requireWriter();
      if (this.readMalformedValue() !== savedText) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_READ_BACK_MISMATCH");
      this.storage()?.removeItem(PLANNING_STORAGE_KEY);
      return structuredClone(this.currentOrInitial());
    });
  }

  /** The valid envelope, or a new initial one (writer only) in place of a missing or legacy value. */
  async readEnvelope(): Promise<PlanningEnvelope> {
    const stored = readStoredValue(this.storage());
    if (stored.kind === "envelope") return stored.envelope;
    return this.enqueue(() => structuredClone(this.currentOrInitial()));
  }

  async commitSnapshot(expectedEpoch: string, expectedRevision: string, nextSnapshot: PlanningSnapshot, writer?: PlanningWriterIdentity): Promise<CommitOutcome> {
    this.requireWriter(writer);
    return this.enqueue(async () => {
      this.requireWriter(writer);
      const planned = this.planCommit(expectedEpoch, expectedRevision, nextSnapshot);
      if (planned.status !== "write") return planned;
      let room: boolean;
      try {
        room = await this.diskHasRoom(planned.text);
      } catch (error) {
        throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_WRITE_FAILED", error);
      }
      if (!room) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_DISK_FULL");
      // Another window may have moved the store on while the disk was asked: then it is decided again.
      this.requireWriter(writer);
      const current = this.currentOrInitial();
      const moved = current.repositoryEpoch !== planned.envelope.repositoryEpoch || current.revision !== expectedRevision;
      const decided = moved ? this.planCommit(expectedEpoch, expectedRevision, nextSnapshot) : planned;
      if (decided.status !== "write") return decided;
      this.write(decided.envelope, decided.text);
      return { status: "committed", envelope: structuredClone(decided.envelope) };
    });
  }

  private planCommit(expectedEpoch: string, expectedRevision: string, nextSnapshot: PlanningSnapshot): CommitOutcome | { status: "write"; envelope: PlanningEnvelope; text: string } {
    const current = this.currentOrInitial();
    const currentIdentity = { repositoryEpoch: current.repositoryEpoch, revision: current.revision };
    const expectedIdentity = { repositoryEpoch: expectedEpoch, revision: expectedRevision };
    if (current.repositoryEpoch.toLowerCase() !== expectedEpoch.toLowerCase()) return { status: "epoch_mismatch", expectedIdentity, currentIdentity };
    if (current.revision !== expectedRevision) return { status: "revision_stale", expectedIdentity, currentIdentity };
    const snapshot = this.normalize(structuredClone(nextSnapshot));
    if (JSON.stringify(snapshot) === JSON.stringify(current.snapshot)) return { status: "unchanged", envelope: structuredClone(current) };
    const next = BigInt(current.revision) + 1n;
    if (next > MAX_REVISION) throw new PlanningRepositoryEnvelopeError("PLANNING_REPOSITORY_REVISION_EXHAUSTED");
    const envelope: PlanningEnvelope = { envelopeVersion: 1, repositoryEpoch: current.repositoryEpoch, revision: next.toString(), snapshot };
    return { status: "write", envelope, text: storageJson(envelope) };
  }
}


// The window's whole-table reads (db_list_records), shared by the services of one page load. Reads
// of a table that overlap always share one command; while a page load holds the reads, an answered
// read is kept for the rest of that load, so each collection is read once per load. Nothing is kept
// once no load holds the reads (the database may be written from outside this window's commands,
// as tests do). Anything that may change a table empties the cache at once: a refresh event, the
// backend's own state event, and every command that is not a known read, when it is sent and again
// when it has settled. While such a command is on its way nothing is kept, so a read never answers
// what was read before a change it could have seen. Other reads that overlap with the same arguments
// share one command the same way (sharedRead), and are never kept.
import { call, currentShell, listen, watchCommands } from "../../bridge/bridge";
import { getEffectiveDataSourceMode } from "../dataSourceMode";
import { subscribeRefreshEvents } from "../refreshEvents";
import type { Row } from "../row";

// Commands that change no table. Any other command counts as a write.
const READS = new Set([
  "db_list_records", "db_list_newest_records", "db_list_matching_records", "db_get_record", "db_list_deleted_records", "db_get_deleted_record", "db_count_records",
  "db_get_runtime_identity", "db_read_manuscript_binding_identity", "db_is_file_ref_referenced_by_binding",
  "observe_save_as_process_generation", "list_pending_save_as_finalizations", "list_interrupted_save_as_finalizations", "list_reconcilable_save_as_operations",
  "readback_save_as_operation", "readback_save_as_candidate_custody", "readback_save_as_finalization", "observe_save_as_target_candidate",
  "list_visible_save_as_d2_containment", "list_reconciled_terminal_save_as_d2_operations",
  "list_pending_review_lifecycle_actions", "read_review_structured_states", "read_managed_root_configuration", "get_ai_provider_configuration_status",
  "web_storage_has_room",
]);
// The formal switch command both reads and writes; these of its actions only read.
const SWITCH_READ_ACTIONS = new Set(["listRecoveries", "discoverRecoveries", "inspectLegacyDrain"]);

export function isReadCommand(cmd: string, payload: Record<string, unknown>): boolean {
  if (READS.has(cmd)) return true;
  if (cmd !== "reference_owner_formal_switch_bridge") return false;
  const action = (payload.request as { action?: unknown } | null | undefined)?.action;
  return typeof action === "string" && SWITCH_READ_ACTIONS.has(action);
}

// Emitted by the backend after its own start-up work, which may write logs.
const BACKEND_STATE_EVENT = "provisioning-runtime-state-changed";

const kept = new Map<string, Promise<Row[]>>();
// Other reads on their way, by command and arguments.
const inFlight = new Map<string, Promise<unknown>>();
// The kept reads that have answered, indexed by id when first asked for one row.
const answered = new Map<string, { rows: Row[]; byId?: Map<unknown, Row> }>();
let writesOnTheirWay = 0;
let holds = 0;
let keptFor: object | undefined;

function forget(): void {
  kept.clear();
  answered.clear();
  inFlight.clear();
}

subscribeRefreshEvents(forget);
watchCommands((cmd, payload, phase) => {
  if (isReadCommand(cmd, payload)) return;
  writesOnTheirWay = Math.max(0, writesOnTheirWay + (phase === "sent" ? 1 : -1));
  forget();
});

function followShell(): void {
  const shell = currentShell();
  if (shell === keptFor) return;
  // Another bridge (a test's fake, a reloaded shell) answers differently: start afresh.
  forget();
  keptFor = shell;
  if (shell) void listen(BACKEND_STATE_EVENT, forget).catch(() => undefined);
}

/** Every active row of a table, newest first, as db_list_records answers it; shared until a change. */
export function listTable(tableName: string): Promise<Row[]> {
  followShell();
  const held = kept.get(tableName);
  if (held) return held;
  const read = call<Row[]>("db_list_records", { tableName });
  if (writesOnTheirWay > 0) return read;
  kept.set(tableName, read);
  read.then(
    (rows) => {
      if (kept.get(tableName) !== read) return;
      if (holds > 0) answered.set(tableName, { rows });
      else kept.delete(tableName);
    },
    // A failed read is not kept.
    () => {
      if (kept.get(tableName) === read) kept.delete(tableName);
    },
  );
  return read;
}

/**
 * A read command (see isReadCommand) whose answer is shared by the same read with the same arguments
 * sent while it is on its way: two parts of a page asking for one record at once send one command.
 * Nothing is kept once it has answered.
 */
export function sharedRead<T>(cmd: string, payload: Record<string, unknown>): Promise<T> {
  followShell();
  const key = `${cmd}\u0000${JSON.stringify(payload)}`;
  const held = inFlight.get(key);
  if (held) return held as Promise<T>;
  const read = call<T>(cmd, payload);
  if (writesOnTheirWay > 0) return read;
  inFlight.set(key, read);
  const done = () => {
    if (inFlight.get(key) === read) inFlight.delete(key);
  };
  read.then(done, done);
  return read;
}

/**
 * The active row with this id from a kept read that has answered: what db_get_record would answer
 * (null when the table holds no such active row); undefined when no such read is kept.
 */
export function keptRow(tableName: string, id: string): Row | null | undefined {
  if (currentShell() !== keptFor) return undefined;
  const table = answered.get(tableName);
  if (!table) return undefined;
  table.byId ??= new Map(table.rows.map((row) => [row.id, row]));
  return table.byId.get(id) ?? null;
}

/**
 * Holds the reads for one page load until the returned release (call it once the load has ended,
 * whatever its outcome), and starts the reads of the tables the load is about to list side by side,
 * so the services' lists join them instead of waiting one after another (only with the database as
 * the store).
 */
export function holdReads(readAheadTables: readonly string[] = []): () => void {
  holds += 1;
  if (currentShell() && getEffectiveDataSourceMode() === "sqlite") for (const tableName of readAheadTables) listTable(tableName).catch(() => undefined);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds -= 1;
    if (holds > 0) return;
    for (const tableName of answered.keys()) kept.delete(tableName);
    answered.clear();
  };
}

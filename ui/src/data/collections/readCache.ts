// The window's whole-table reads (db_list_records), kept until something may have changed a table.
// A page load and the services it calls read each collection once, and a page shown again reads
// nothing that has not changed since. Anything that may change a table empties the cache: a
// refresh event, the backend's own state event, and every command that is not a known read, when
// it is sent and again when it has settled. While such a command is on its way nothing is kept, so
// a read never answers what was read before a change it could have seen.
import { call, currentShell, listen, watchCommands } from "../../shell/bridge";
import { getEffectiveDataSourceMode } from "../dataSourceMode";
import { subscribeRefreshEvents } from "../refreshEvents";
import type { Row } from "../row";

// Commands that change no table. Any other command counts as a write.
const READS = new Set([
  "db_list_records", "db_list_newest_records", "db_get_record", "db_list_deleted_records", "db_get_deleted_record", "db_count_records",
  "db_get_runtime_identity", "db_read_manuscript_binding_identity", "db_is_file_ref_referenced_by_binding",
  "observe_save_as_process_generation", "list_pending_save_as_finalizations", "list_interrupted_save_as_finalizations", "list_reconcilable_save_as_operations",
  "list_pending_review_lifecycle_actions", "read_managed_root_configuration", "get_ai_provider_configuration_status",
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
let writesOnTheirWay = 0;
let keptFor: object | undefined;

function forget(): void {
  kept.clear();
}

subscribeRefreshEvents(forget);
watchCommands((cmd, payload, phase) => {
  if (isReadCommand(cmd, payload)) return;
  writesOnTheirWay = Math.max(0, writesOnTheirWay + (phase === "sent" ? 1 : -1));
  forget();
});

/** Every active row of a table, newest first, as db_list_records answers it; shared until a change. */
export function listTable(tableName: string): Promise<Row[]> {
  const shell = currentShell();
  if (shell !== keptFor) {
    // Another bridge (a test's fake, a reloaded shell) answers differently: start afresh.
    forget();
    keptFor = shell;
    if (shell) void listen(BACKEND_STATE_EVENT, forget).catch(() => undefined);
  }
  const held = kept.get(tableName);
  if (held) return held;
  const read = call<Row[]>("db_list_records", { tableName });
  if (writesOnTheirWay > 0) return read;
  kept.set(tableName, read);
  // A failed read is not kept.
  read.catch(() => {
    if (kept.get(tableName) === read) kept.delete(tableName);
  });
  return read;
}

/**
 * Starts the reads of tables a page load is about to list, so they run side by side instead of one
 * after another; the services' own lists then join them. Only with the database as the store.
 */
export function readAhead(tableNames: readonly string[]): void {
  if (!currentShell() || getEffectiveDataSourceMode() !== "sqlite") return;
  for (const tableName of tableNames) listTable(tableName).catch(() => undefined);
}

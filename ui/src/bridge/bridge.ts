// The interface's only door to the desktop shell (window.__MARLUNE__, injected by the GTK shell).
// Outside the desktop window (plain browser, tests) there is no bridge and callers take the local path.

export interface ShellChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
  toJSON(): string;
}

interface ShellApi {
  invoke(cmd: string, payload?: Record<string, unknown>): Promise<unknown>;
  Channel: new () => ShellChannel;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
  emit(event: string, payload?: unknown): Promise<void>;
}

export type Invoked<T> =
  | { kind: "ok"; value: T }
  | { kind: "rejected"; rejection: unknown }
  | { kind: "no-bridge" };

export const NO_BRIDGE = "DESKTOP_BRIDGE_UNAVAILABLE";

function shellApi(): ShellApi | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as unknown as { __MARLUNE__?: ShellApi }).__MARLUNE__;
}

export const hasBridge = (): boolean => shellApi() !== undefined;

/** Told of every command when it is sent and again when it has settled (either way). */
export type CommandWatcher = (cmd: string, payload: Record<string, unknown>, phase: "sent" | "settled") => void;
const watchers = new Set<CommandWatcher>();

export function watchCommands(watcher: CommandWatcher): () => void {
  watchers.add(watcher);
  return () => void watchers.delete(watcher);
}

/** The shell object commands currently go through; caches of its answers are kept per object. */
export const currentShell = (): object | undefined => shellApi();

export async function invoke<T>(cmd: string, payload: Record<string, unknown> = {}): Promise<Invoked<T>> {
  const shell = shellApi();
  if (!shell) return { kind: "no-bridge" };
  // Benchmarks watch the commands a page sends here: the injected bridge object is frozen. A tap
  // that hands back a function is told when the command has settled.
  const tapped = (window as unknown as { __marluneBridgeTap?: (cmd: string, payload: Record<string, unknown>) => unknown }).__marluneBridgeTap?.(cmd, payload);
  for (const watcher of watchers) watcher(cmd, payload, "sent");
  try {
    // Real-window tests hold a command back here to see a page mid-operation (the bridge object
    // itself cannot be wrapped); nothing sets it otherwise.
    const gate = (window as unknown as { __marluneBridgeGate?: (cmd: string) => Promise<unknown> | undefined }).__marluneBridgeGate?.(cmd);
    if (gate) await gate;
    return { kind: "ok", value: (await shell.invoke(cmd, payload)) as T };
  } catch (rejection) {
    return { kind: "rejected", rejection };
  } finally {
    for (const watcher of watchers) watcher(cmd, payload, "settled");
    if (typeof tapped === "function") tapped();
  }
}

/** A rejected command: the backend's value as sent, and a message text callers can match on. */
export class CommandRejection extends Error {
  readonly rejection: unknown;
  readonly code: string | undefined;
  constructor(rejection: unknown) {
    super(rejectionText(rejection));
    this.name = "CommandRejection";
    this.rejection = rejection;
    const code = (rejection as { code?: unknown } | null)?.code;
    this.code = typeof code === "string" ? code : undefined;
  }
}

/** The text of a rejection: a text as it is, an error's message, an object's message or code, else JSON. */
export function rejectionText(rejection: unknown): string {
  if (typeof rejection === "string") return rejection;
  if (rejection instanceof Error) return rejection.message;
  if (rejection && typeof rejection === "object") {
    const { message, code } = rejection as { message?: unknown; code?: unknown };
    if (typeof message === "string" && message) return message;
    if (typeof code === "string" && code) return code;
    try {
      return JSON.stringify(rejection);
    } catch {
      return String(rejection);
    }
  }
  return String(rejection);
}

/** Invokes a command and answers its value; a rejection throws CommandRejection, no bridge throws NO_BRIDGE. */
export async function call<T>(cmd: string, payload: Record<string, unknown> = {}): Promise<T> {
  const result = await invoke<T>(cmd, payload);
  if (result.kind === "ok") return result.value;
  if (result.kind === "rejected") throw new CommandRejection(result.rejection);
  throw new Error(NO_BRIDGE);
}

/** A channel to pass as a command argument; undefined without the bridge. */
export function createChannel(onmessage: (message: unknown) => void): ShellChannel | undefined {
  const shell = shellApi();
  if (!shell) return undefined;
  const channel = new shell.Channel();
  channel.onmessage = onmessage;
  return channel;
}

/** Listens to a shell or backend event; resolves with an unlisten function (a no-op without the bridge). */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => Promise<void>> {
  const shell = shellApi();
  if (!shell) return async () => {};
  const id = await shell.listen(event, handler);
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    await shell.unlisten(id);
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  const shell = shellApi();
  if (!shell) throw new Error(NO_BRIDGE);
  await shell.emit(event, payload);
}

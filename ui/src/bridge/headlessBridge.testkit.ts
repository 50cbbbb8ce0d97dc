// For tests: a real marlune-headless process behind window.__MARLUNE__. Each invoke becomes one
// JSON request line; its answer line resolves to the command's value or rejects with its error.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

/** The built binary, or MARLUNE_HEADLESS when set. */
export const headlessBinary = process.env.MARLUNE_HEADLESS ?? resolve(__dirname, "../../../build/marlune-headless");

export interface HeadlessBridge {
  /** A fresh temporary folder; the process keeps its data under home/data. */
  home: string;
  /** Ends the process and starts a new one over the same data: the program's next start. */
  restart(): Promise<void>;
  stop(): void;
}

export function startHeadlessBridge(prefix: string, options: { window?: string } = {}): HeadlessBridge {
  const home = mkdtempSync(join(tmpdir(), prefix));
  // One shell object for every process, so what a test installs on it outlives a restart.
  const shell: Record<string, unknown> = {};
  const target = window as unknown as { __MARLUNE__?: unknown };
  target.__MARLUNE__ = shell;
  const launch = (): ChildProcessWithoutNullStreams => {
    const child = spawn(headlessBinary, [], { env: { ...process.env, XDG_DATA_HOME: join(home, "data") } });
    const waiting = new Map<number, (line: Record<string, unknown>) => void>();
    let nextId = 1;
    createInterface({ input: child.stdout }).on("line", (text) => {
      const line = JSON.parse(text) as Record<string, unknown>;
      if (typeof line.id === "number") waiting.get(line.id)?.(line);
    });
    shell.invoke = (cmd: string, payload: Record<string, unknown> = {}) =>
      new Promise((ok, fail) => {
        const id = nextId++;
        waiting.set(id, (line) => ("ok" in line ? ok(line.ok) : fail(line.err)));
        child.stdin.write(`${JSON.stringify({ id, cmd, payload, ...(options.window ? { window: options.window } : {}) })}\n`);
      });
    return child;
  };
  let child = launch();
  return {
    home,
    async restart() {
      // The next process may take the data folder only once this one has let it go.
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill();
      await exited;
      child = launch();
    },
    stop() {
      child.kill();
      delete target.__MARLUNE__;
      rmSync(home, { recursive: true, force: true });
    },
  };
}

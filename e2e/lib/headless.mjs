// marlune-headless driven from a script: one JSON line per command, replies matched by id.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { buildDir } from "./app.mjs";

// marlune-headless on `env`'s profile (the window must be closed: it holds the profile's lock).
export function startHeadless(env) {
  const child = spawn(join(buildDir(), "marlune-headless"), [], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  let nextId = 1;
  createInterface({ input: child.stdout }).on("line", (text) => {
    const line = JSON.parse(text);
    if (typeof line.id === "number") waiting.get(line.id)?.(line);
  });
  const exited = new Promise((r) => child.once("exit", r));
  return {
    // Resolves with the reply's value; a rejection throws an error carrying the backend's value.
    invoke(cmd, payload = {}) {
      return new Promise((ok, fail) => {
        const id = nextId++;
        waiting.set(id, (line) => {
          waiting.delete(id);
          if ("ok" in line) ok(line.ok);
          else fail(Object.assign(new Error(`${cmd}: ${JSON.stringify(line.err)}`), { rejection: line.err }));
        });
        exited.then(() => fail(new Error(`marlune-headless ended before answering ${cmd}`)));
        child.stdin.write(`${JSON.stringify({ id, cmd, payload })}\n`);
      });
    },
    // The crash: no orderly shutdown, nothing settled on the way out.
    async kill() {
      child.kill("SIGKILL");
      await exited;
    },
    // The orderly end: input closed, every reply written, the exit run.
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}


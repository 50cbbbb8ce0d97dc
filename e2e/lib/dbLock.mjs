// A second process holding the write lock of the application's database, as another program using
// the same file would: SQLite's own command line in an open BEGIN IMMEDIATE.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { join } from "node:path";

/** Takes the write lock of `app`'s database; the answer releases it. */
export async function holdWriteLock(app) {
  const path = join(app.dataHome, "data", "local.vorlix.desktop", "vorlix.sqlite3");
  const holder = spawn("sqlite3", [path], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  holder.stdout.on("data", (chunk) => (out += chunk));
  holder.stdin.write(".timeout 5000\nBEGIN IMMEDIATE;\nSELECT 'held';\n");
  const deadline = Date.now() + 10000;
  while (!out.includes("held")) {
    if (Date.now() > deadline || holder.exitCode !== null) throw new Error(`sqlite3 did not take the write lock: ${out}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return async () => {
    holder.stdin.end("COMMIT;\n.quit\n");
    if (holder.exitCode === null) await once(holder, "exit");
  };
}

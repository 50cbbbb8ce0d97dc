// Runs every e2e/tests/*.test.mjs against <build>/marlune on a private Xvfb display.
//   node run.mjs <build-dir> [name filter]
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { removeDataHomes } from "./lib/app.mjs";
import { run } from "./lib/runner.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? join(here, "..", "build"));
if (!existsSync(join(build, "marlune"))) {
  console.error(`e2e: ${join(build, "marlune")} is missing; build first`);
  process.exit(1);
}
process.env.MARLUNE_E2E_BUILD = build;

// Xvfb picks a free display number and writes it to the descriptor we give it.
function startXvfb() {
  return new Promise((resolveDisplay, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let number = "";
    let errors = "";
    xvfb.stderr.on("data", (d) => (errors += d));
    xvfb.stdio[3].on("data", (d) => {
      number += d;
      if (number.includes("\n")) resolveDisplay({ xvfb, display: `:${number.trim()}` });
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}: ${errors}`)));
  });
}

const { xvfb, display } = await startXvfb();
process.env.DISPLAY = display;
delete process.env.WAYLAND_DISPLAY;

let ok = false;
try {
  const files = readdirSync(join(here, "tests")).filter((f) => f.endsWith(".test.mjs")).sort();
  for (const file of files) await import(pathToFileURL(join(here, "tests", file)).href);
  ok = await run({ filter: process.argv[3] });
} finally {
  removeDataHomes();
  xvfb.kill("SIGTERM");
}
process.exit(ok ? 0 : 1);

// Runs every e2e/tests/*.test.mjs against <build>/marlune on a private Xvfb display.
//   node run.mjs <build-dir> [name filter]
import { existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { removeDataHomes } from "./lib/app.mjs";
import { run } from "./lib/runner.mjs";
import { stopSecretService } from "./lib/secretService.mjs";
import { startXvfb } from "./lib/xvfb.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(process.argv[2] ?? join(here, "..", "build"));
if (!existsSync(join(build, "marlune"))) {
  console.error(`e2e: ${join(build, "marlune")} is missing; build first`);
  process.exit(1);
}
process.env.MARLUNE_E2E_BUILD = build;

const { xvfb, display } = await startXvfb();
process.env.DISPLAY = display;
delete process.env.WAYLAND_DISPLAY;

let ok = false;
try {
  const files = readdirSync(join(here, "tests")).filter((f) => f.endsWith(".test.mjs")).sort();
  for (const file of files) await import(pathToFileURL(join(here, "tests", file)).href);
  ok = await run({ filter: process.argv[3] });
} finally {
  await stopSecretService();
  removeDataHomes();
  xvfb.kill("SIGTERM");
}
process.exit(ok ? 0 : 1);

// The page stress loop on its own display (`make stress-pages`):
//   node e2e/stress-pages.mjs <build-dir> [--visits N] [--busy N] [--restart-every N] [--scale S] [--profile DIR]
// --busy: busy loops loading the cores while it runs (default one per core); --scale: the seeded
// profile's size (1 = a year's data); --profile: keep the seeded profile in DIR and, when an earlier
// run completed its seed there, start on it without seeding (default: a fresh temporary profile).
// Exits non-zero when a visit did not show its page in time.
import { resolve } from "node:path";

import { removeDataHomes } from "./lib/app.mjs";
import { stressPages } from "./lib/stressPages.mjs";
import { startXvfb } from "./lib/xvfb.mjs";

const [buildArg, ...rest] = process.argv.slice(2);
process.env.MARLUNE_E2E_BUILD = resolve(buildArg ?? "build");
const options = {};
const names = { "--visits": "visits", "--busy": "busy", "--restart-every": "restartEvery", "--scale": "scale" };
for (let i = 0; i < rest.length; i += 2) {
  if (rest[i] === "--profile" && rest[i + 1]) {
    options.profile = rest[i + 1];
    continue;
  }
  const name = names[rest[i]];
  const value = Number(rest[i + 1]);
  if (!name || !(value >= 0)) {
    console.error(`stress-pages: unknown option ${rest[i]} ${rest[i + 1] ?? ""}`);
    process.exit(2);
  }
  options[name] = value;
}

const { xvfb, display } = await startXvfb();
process.env.DISPLAY = display;
delete process.env.WAYLAND_DISPLAY;
// An error that ends the loop is said in full, with its cause and stack, whether the loop threw
// it or a stray socket or child process did.
const sayEnded = (error) => console.error("stress-pages: ended by an error:", error);
process.on("uncaughtException", (error) => {
  sayEnded(error);
  removeDataHomes();
  xvfb.kill("SIGTERM");
  process.exit(1);
});
let failed = true;
try {
  const result = await stressPages(options);
  failed = result.failures.length > 0;
} catch (error) {
  sayEnded(error);
} finally {
  removeDataHomes();
  xvfb.kill("SIGTERM");
}
process.exit(failed ? 1 : 0);

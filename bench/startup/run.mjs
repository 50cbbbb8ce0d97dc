// Start-up time: from process start to the page's scripts having run, for `marlune` and for a
// bare WebKitGTK window loading the same embedded page, measured in the same run on one private
// display. Prints the medians and their ratio (target: 1.3x or less).
//   node bench/startup/run.mjs <build-dir> [runs]
import { spawn } from "node:child_process";
import { join, resolve } from "node:path";
import { performance } from "node:perf_hooks";

import { appEnvironment, freshDataHome } from "../../e2e/lib/app.mjs";
import { tableRow } from "../table.mjs";
import { median, startBenchDisplay } from "../windowBench.mjs";

const build = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 7);
const target = 1.3;

// Milliseconds until the probe line appears on standard error; the process is then ended and
// awaited, so the next start finds the instance lock free.
function timeStart(binary, env) {
  return new Promise((done, fail) => {
    const started = performance.now();
    const child = spawn(binary, [], { env: { ...env, MARLUNE_STARTUP_PROBE: "1" }, stdio: ["ignore", "ignore", "pipe"] });
    let elapsed = null;
    let errors = "";
    const timer = setTimeout(() => child.kill("SIGKILL"), 60000);
    child.stderr.on("data", (d) => {
      errors += d;
      if (elapsed === null && errors.includes("startup-probe: page scripts ran")) {
        elapsed = performance.now() - started;
        child.kill("SIGTERM");
      }
    });
    child.once("exit", () => {
      clearTimeout(timer);
      if (elapsed === null) fail(new Error(`${binary} ended before its page ran: ${errors}`));
      else done(elapsed);
    });
  });
}

const bench = await startBenchDisplay();
try {
  const env = appEnvironment(freshDataHome(), { DISPLAY: bench.display });
  delete env.WAYLAND_DISPLAY;
  const app = join(build, "marlune");
  const bare = join(build, "bench", "startup", "startup_bare_window");
  // The first start creates the database and the web view's folders: not what is measured.
  await timeStart(app, env);
  await timeStart(bare, env);
  const appTimes = [];
  const bareTimes = [];
  for (let i = 0; i < runs; i++) {
    appTimes.push(await timeStart(app, env));
    bareTimes.push(await timeStart(bare, env));
  }
  const a = median(appTimes);
  const b = median(bareTimes);
  const ratio = a / b;
  console.log(
    `startup: marlune ${a.toFixed(0)} ms, bare WebKitGTK window ${b.toFixed(0)} ms (medians of ${runs}); ` +
      `ratio ${ratio.toFixed(2)}x (target ${target}x)${ratio <= target ? "" : " ABOVE TARGET"}`,
  );
  tableRow({ path: "start-up vs bare WebKitGTK window (startup)", measured: a, floor: b, target: `≤ ${target}×`, ok: ratio <= target });
} finally {
  await bench.end();
}

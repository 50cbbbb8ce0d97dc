// An experiment's manuscript readiness inspection in the real window beside the same backend
// commands sent directly, in one run. The commands of one inspection are recorded at the bridge,
// then replayed one after another; the ratio of the two medians is printed. Target: within 1.5×.
//   node bench/manuscript-readiness/run.mjs <build-dir> [runs]
import { resolve } from "node:path";

import { createExperiment } from "../../e2e/lib/manuscripts.mjs";
import { pageDriver, startWithRoot } from "../../e2e/lib/pages.mjs";
import { tableRow } from "../table.mjs";
import { median, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 15);
const target = 1.5;

// One inspection through the window's shared inspector; `record` keeps the commands it sent.
const INSPECT = `return (async () => {
  const [experimentId, record] = arguments;
  const sent = [];
  // The bridge object is frozen: the page's own bridge module reports each command it sends.
  if (record) window.__marluneBridgeTap = (cmd, payload) => sent.push([cmd, JSON.parse(JSON.stringify(payload))]);
  try {
    const start = performance.now();
    const report = await window.__marluneReadiness.inspectOwnerChannel({
      request: { intent: "inspect-readiness", requestedAt: new Date().toISOString(), key: { ownerType: "experiment", ownerId: experimentId, manuscriptChannel: "primary" } },
    });
    return { ms: performance.now() - start, readiness: report.readiness, sent };
  } finally {
    delete window.__marluneBridgeTap;
  }
})();`;

// The recorded commands sent straight to the bridge, in order; a rejection counts like an answer.
// The lease the replay acquires is the one it validates and releases: the recorded token is long
// gone, and a lease left behind would refuse the window's next inspection.
const REPLAY = `return (async () => {
  const [sent] = arguments;
  const start = performance.now();
  let token;
  for (const [cmd, payload] of sent) {
    const args = token && typeof payload.token === "string" ? { ...payload, token } : payload;
    const answer = await window.__MARLUNE__.invoke(cmd, args).catch(() => undefined);
    if (cmd === "owner_authority_try_acquire_many" && answer) token = answer.token;
  }
  return performance.now() - start;
})();`;

const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  app = await startWithRoot();
  await pageDriver(() => app).createProject("Readiness project");
  const experimentId = await createExperiment(app, "Readiness experiment");
  // A fresh page load, so no lease taken while the experiment was created is still held by the page.
  await app.executeScript(`location.hash = "#/settings"; location.reload(); return true;`);
  await app.waitFor(`return !!document.querySelector('[data-testid="page-settings"]');`, { timeoutMs: 30000 });
  await app.waitFor(`return !!window.__marluneReadiness;`, { timeoutMs: 30000 });
  const first = await app.executeScript(INSPECT, [experimentId, true]).catch((error) => ({ refused: String(error.message).replace(/^.*javascript error: /, "") }));
  if (first.refused) throw new Error(`the window's inspection was refused: ${first.refused}`);
  console.log(`readiness: ${JSON.stringify(first.readiness)}; ${first.sent.length} commands: ${[...new Set(first.sent.map(([cmd]) => cmd))].join(", ")}`);
  const inWindow = [];
  const direct = [];
  for (let i = 0; i < runs; i++) {
    inWindow.push((await app.executeScript(INSPECT, [experimentId, false])).ms);
    direct.push(await app.executeScript(REPLAY, [first.sent]));
  }
  const ratio = median(inWindow) / median(direct);
  const ok = ratio <= target;
  failed ||= !ok;
  console.log(`manuscript readiness: window median ${median(inWindow).toFixed(2)} ms, direct commands median ${median(direct).toFixed(2)} ms over ${runs} runs; ratio ${ratio.toFixed(2)}× target ≤ ${target}× ${ok ? "OK" : "OVER"}`);
  tableRow({ path: "manuscript readiness (manuscript-readiness)", measured: median(inWindow), floor: median(direct), target: `≤ ${target}×`, ok });
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);

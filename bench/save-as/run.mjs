// One whole save-as of a 1 MiB manuscript from the experiment page (the click on "另存为" in the
// current editor until the copy is editable in the independent editor) beside its floor in the
// same run. The floor has two parts, both printed: the same driver sending the same commands
// straight to marlune-headless (no page in between), plus opening the same 1 MiB file in the
// editor window (what the manuscript-editor benchmark's open measures), since a save-as from the
// page must open its copy in the editor. Target: within 1.5× the floor (median of runs).
//   node bench/save-as/run.mjs <build-dir> [runs]
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

import { bindExperimentManuscript, createExperiment, showExperiment } from "../../e2e/lib/manuscripts.mjs";
import { pageDriver, startWithRoot } from "../../e2e/lib/pages.mjs";
import { tableRow } from "../table.mjs";
import { OPEN_EDITOR, median, startBenchDisplay } from "../windowBench.mjs";

const build = resolve(process.argv[2] ?? "build");
process.env.MARLUNE_E2E_BUILD = build;
const runs = Number(process.argv[3] ?? 5);
const ui = resolve(import.meta.dirname, "../../ui");
const line = "段落文字 paragraph text 0123456789\n";
const text = line.repeat(Math.floor((1048576 - 64) / Buffer.byteLength(line)));

// The floor: the interface's driver bundled for node, over a marlune-headless pipe.
async function floorRuns() {
  const out = mkdtempSync(join(tmpdir(), "save-as-bench-"));
  const bundle = join(out, "driver.mjs");
  const built = spawnSync(join(ui, "node_modules/.bin/esbuild"), [join(ui, "src/services/saveAs/driver.ts"), "--bundle", "--platform=node", "--format=esm", `--outfile=${bundle}`, "--log-level=error"], { encoding: "utf8" });
  if (built.status !== 0) throw new Error(`bundle: ${built.stderr}`);
  const { SaveAsDriver } = await import(pathToFileURL(bundle).href);
  const proc = spawn(join(build, "marlune-headless"), [], { env: { ...process.env, XDG_DATA_HOME: out } });
  let buffer = "";
  let next = 1;
  const waiting = new Map();
  // Decoded as one stream: a character split between two chunks must not become two broken ones.
  proc.stdout.setEncoding("utf8");
  proc.stdout.on("data", (chunk) => {
    buffer += chunk;
    for (let nl = buffer.indexOf("\n"); nl >= 0; nl = buffer.indexOf("\n")) {
      const reply = JSON.parse(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
      waiting.get(reply.id)?.(reply);
    }
  });
  const backend = {
    send: (cmd, payload) => new Promise((done, fail) => {
      const id = next++;
      waiting.set(id, (reply) => ("err" in reply ? fail(reply.err) : done(reply.ok)));
      proc.stdin.write(`${JSON.stringify({ id, cmd, payload, window: "main" })}\n`);
    }),
  };
  const runtime = {
    activate: async (input) => ({ ok: true, handle: `h:${input.receiptId}`, sessionKey: `k:${input.receiptId}`, runtimeGeneration: 1 }),
    hasBinding: () => true,
    close: async () => "closed",
  };
  const driver = new SaveAsDriver(backend, runtime);
  const owner = { ownerType: "experiment", ownerId: "bench", channel: "primary" };
  driver.registry.mount(owner);
  const source = join(out, "source.md");
  writeFileSync(source, text);
  const times = [];
  try {
    for (let i = 0; i < runs; i++) {
      const start = performance.now();
      const frozen = {
        snapshotId: `s${i}`, rawText: text, snapshotSha256: createHash("sha256").update(text).digest("hex"), snapshotByteLength: Buffer.byteLength(text),
        encodingContractVersion: "utf-8", newlineContractVersion: "lf", sourcePath: source,
        identity: { sourceFileRefId: null, sourcePathIdentityKey: source, sourceRevision: "r", sourceRuntimeGeneration: 1 },
      };
      const answer = await driver.invoke({
        owner, sourceWindowRole: "current", sourceRuntimeHandle: "rt", freeze: async () => frozen, currentSourceIdentity: () => frozen.identity, ownerWritable: () => true,
        selectTarget: async () => ({ status: "selected", path: join(out, `copy-${i}.md`), requestToken: "t", placement: "source-folder", suggestedFilename: "copy.md" }),
        classifyTarget: async () => ({ ok: true }), createConsumerId: (id) => `c:${id}`, present: () => true,
      });
      if (answer.status !== "success") throw new Error(`floor save-as: ${JSON.stringify(answer)}`);
      times.push(performance.now() - start);
    }
  } finally {
    proc.stdin.end();
  }
  return times;
}

// From the click on "另存为" to the copy's whole text editable in the independent editor, painted.
// Every command the page sends is stamped on the way out (the bridge's benchmark tap), so a run
// splits into: the page before its first command (freezing the text), the save-as commands until
// the copy is read back for its editor, the read and the editor's opening until the independent
// window shows, filling and painting the 1 MiB text, and the commands still running meanwhile.
const SAVE_AS = `return new Promise((done) => {
  const length = arguments[0];
  const before = document.querySelector(".manuscript-editor-window--independent");
  const button = [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-footer button")].find((b) => b.textContent.trim() === "另存为" && !b.disabled);
  if (!button) return done({ total: -1 });
  const sent = [];
  const size = (value) => (typeof value === "string" ? value.length : value && typeof value === "object" ? Object.values(value).reduce((n, v) => n + (typeof v === "string" ? v.length : 0), 0) : 0);
  window.__marluneBridgeTap = (cmd, payload) => sent.push([performance.now(), cmd, size(payload) + size(payload?.input)]);
  const start = performance.now();
  let shown;
  let filled;
  button.click();
  const check = () => {
    const window_ = document.querySelector(".manuscript-editor-window--independent");
    const region = window_?.querySelector(".manuscript-editor-region");
    if (window_ && window_ !== before && shown === undefined) shown = performance.now();
    if (window_ && window_ !== before && region?.isContentEditable && region.textContent.length === length) {
      filled = performance.now();
      requestAnimationFrame(() => {
        const end = performance.now();
        delete window.__marluneBridgeTap;
        done({ total: end - start, start, shown, filled, end, sent });
      });
    } else if (performance.now() - start > 60000) done({ total: -1 });
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
});`;

// What WebKit alone takes for the same text in the same window: a bare editable region of the
// editor's class given the 1 MiB text, until it is painted (no application code in between), and
// one SHA-256 of the text in the page.
const BARE_PAINT = `return new Promise((done) => {
  const text = arguments[0];
  const region = document.createElement("div");
  region.className = "manuscript-editor-region";
  region.contentEditable = "true";
  region.style.cssText = "position: fixed; inset: 5%; overflow: auto; z-index: 9999; background: white";
  const start = performance.now();
  region.textContent = text;
  document.body.append(region);
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const painted = performance.now() - start;
    region.remove();
    const hashStart = performance.now();
    crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)).then(() => done({ painted, hash: performance.now() - hashStart }));
  }));
});`;

/** One page run's phases in ms, from its command stamps and the editor's moments. */
function phases(run) {
  const { start, shown, filled, end, sent } = run;
  const first = sent[0]?.[0] ?? start;
  const read = sent.find(([, cmd]) => cmd === "read_explicit_manuscript_file")?.[0] ?? shown;
  const last = sent.at(-1)?.[0] ?? end;
  return {
    beforeCommands: first - start, commands: read - first, readAndOpen: shown - read, fillAndPaint: end - shown,
    filled: filled - start, lastCommandSent: last - start, commandCount: sent.length, largestSent: Math.max(0, ...sent.map(([, , n]) => n)),
  };
}
const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  const floor = await floorRuns();
  app = await startWithRoot({ laterAnswers: (dataHome) => Array.from({ length: runs }, (_, i) => join(dataHome, "notes", `copy-${i}.md`)) });
  const notes = join(app.dataHome, "notes");
  mkdirSync(notes);
  const large = join(notes, "large.md");
  writeFileSync(large, text);
  await pageDriver(() => app).createProject("Bench project");
  const id = await createExperiment(app, "Large");
  await bindExperimentManuscript(app, id, large, `${id}-manuscript`);
  await showExperiment(app, "Large", "large.md");
  await app.executeScript(`document.querySelector('[data-testid="experiment-manuscript-open"]').click(); return true;`);
  await app.waitFor(`return document.querySelector(".manuscript-editor-window--current .manuscript-editor-region")?.textContent.length === ${text.length};`, { timeoutMs: 60000 });
  const page = [];
  const split = [];
  for (let i = 0; i < runs; i++) {
    const run = await app.executeScript(SAVE_AS, [text.length]);
    page.push(run.total);
    if (run.total >= 0) split.push(phases(run));
    if (i === 0 && process.env.SAVE_AS_BENCH_COMMANDS) for (const [at, cmd, n] of run.sent) console.log(`  ${(at - run.start).toFixed(0).padStart(6)} ms  ${cmd}${n > 4096 ? ` (${n} chars)` : ""}`);
    // The button is enabled again once the request has ended.
    await app.waitFor(`return [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-footer button")].some((b) => b.textContent.trim() === "另存为" && !b.disabled);`, { timeoutMs: 60000 });
  }
  const bare = [];
  for (let i = 0; i < runs; i++) bare.push(await app.executeScript(BARE_PAINT, [text]));
  if (page.includes(-1)) throw new Error(`a save-as from the page did not finish: ${page}`);
  // The floor's second part: the same 1 MiB file opened in the editor window, every editor closed first.
  const closeEditors = async () => {
    for (let open = await app.executeScript(`return document.querySelectorAll(".manuscript-editor-window").length;`); open > 0; open -= 1) {
      await app.executeScript(`document.querySelector(".manuscript-editor-close").click(); return true;`);
      await app.waitFor(`return document.querySelectorAll(".manuscript-editor-window").length < ${open};`, { timeoutMs: 30000 });
    }
  };
  const opens = [];
  for (let i = 0; i < runs; i++) {
    await closeEditors();
    await app.waitFor(`return !document.querySelector('[data-testid="experiment-manuscript-open"]').disabled;`, { timeoutMs: 30000 });
    opens.push(await app.executeScript(OPEN_EDITOR, [text.length]));
  }
  if (opens.includes(-1)) throw new Error(`an editor open did not finish: ${opens}`);
  const floorTotal = median(floor) + median(opens);
  const ratio = median(page) / floorTotal;
  const ok = ratio <= 1.5;
  console.log(`save as 1 MiB: page median ${median(page).toFixed(1)} ms (${page.map((t) => t.toFixed(0)).join(", ")}), floor ${floorTotal.toFixed(1)} ms = commands on marlune-headless ${median(floor).toFixed(1)} ms (${floor.map((t) => t.toFixed(0)).join(", ")}) + opening the 1 MiB file in the editor ${median(opens).toFixed(1)} ms (${opens.map((t) => t.toFixed(0)).join(", ")}), ratio ${ratio.toFixed(2)} (target ≤ 1.5) ${ok ? "OK" : "OVER"}`);
  const part = (key) => median(split.map((p) => p[key])).toFixed(0);
  console.log(`  split (medians, ms): before its first command ${part("beforeCommands")}, save-as commands until the copy is read ${part("commands")}, reading the copy and opening the editor until its window shows ${part("readAndOpen")}, filling and painting the text ${part("fillAndPaint")}; last command sent at ${part("lastCommandSent")}, ${part("commandCount")} commands, largest payload ${part("largestSent")} chars`);
  console.log(`  WebKit alone (medians, ms): a bare editable region painted with the text ${median(bare.map((b) => b.painted)).toFixed(0)} (${bare.map((b) => b.painted.toFixed(0)).join(", ")}), one SHA-256 of it ${median(bare.map((b) => b.hash)).toFixed(0)}`);
  tableRow({ path: "save as 1 MiB from the page vs the driver on marlune-headless + opening the file in the editor (save-as)", measured: median(page), floor: floorTotal, target: "≤ 1.5×", ok });
  failed = !ok;
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);

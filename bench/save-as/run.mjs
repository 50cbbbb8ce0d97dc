// One whole save-as of a 1 MiB manuscript from the experiment page (the click on "另存为" in the
// current editor until the copy is editable in the independent editor) beside its floor in the
// same run: the same driver sending the same commands straight to marlune-headless, no page in
// between. Target: within 1.5× the floor (median of runs).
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
import { median, startBenchDisplay } from "../windowBench.mjs";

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
  proc.stdout.on("data", (chunk) => {
    buffer += chunk.toString("utf8");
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
const SAVE_AS = `return new Promise((done) => {
  const length = arguments[0];
  const before = document.querySelector(".manuscript-editor-window--independent");
  const button = [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-footer button")].find((b) => b.textContent.trim() === "另存为" && !b.disabled);
  if (!button) return done(-1);
  const start = performance.now();
  button.click();
  const check = () => {
    const window = document.querySelector(".manuscript-editor-window--independent");
    const region = window?.querySelector(".manuscript-editor-region");
    if (window && window !== before && region?.isContentEditable && region.textContent.length === length) requestAnimationFrame(() => done(performance.now() - start));
    else if (performance.now() - start > 60000) done(-1);
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
});`;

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
  for (let i = 0; i < runs; i++) {
    page.push(await app.executeScript(SAVE_AS, [text.length]));
    // The button is enabled again once the request has ended.
    await app.waitFor(`return [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-footer button")].some((b) => b.textContent.trim() === "另存为" && !b.disabled);`, { timeoutMs: 60000 });
  }
  if (page.includes(-1)) throw new Error(`a save-as from the page did not finish: ${page}`);
  const ratio = median(page) / median(floor);
  const ok = ratio <= 1.5;
  console.log(`save as 1 MiB: page median ${median(page).toFixed(1)} ms (${page.map((t) => t.toFixed(0)).join(", ")}), floor median ${median(floor).toFixed(1)} ms (${floor.map((t) => t.toFixed(0)).join(", ")}), ratio ${ratio.toFixed(2)} (target ≤ 1.5) ${ok ? "OK" : "OVER"}`);
  tableRow({ path: "save as 1 MiB from the page vs the driver on marlune-headless (save-as)", measured: median(page), floor: median(floor), target: "≤ 1.5×", ok });
  failed = !ok;
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);

// The manuscript editor in the real window beside a plain textarea given the same text by the same
// explicit read, in one run:
//  - open: from the click on "打开编辑器" to editable text of a 1 MiB manuscript (median of runs);
//  - typing: keystroke (the key event's time stamp) to the next painted frame, 200 characters
//    typed through the driver into a 200-block manuscript (median and p95), and into the 1 MiB one.
// Targets: open within 2× the textarea; typing median within 2×, p95 under 33 ms; in 1 MiB, p95
// within 1.5× the textarea's. Also printed: how much the web process's resident memory grew while
// the 200 characters were typed into the 1 MiB manuscript.
//   node bench/manuscript-editor/run.mjs <build-dir> [runs]
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { bindExperimentManuscript, createExperiment, showExperiment } from "../../e2e/lib/manuscripts.mjs";
import { pageDriver, startWithRoot } from "../../e2e/lib/pages.mjs";
import { tableRow } from "../table.mjs";
import { OPEN_EDITOR, median, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);
const REGION = ".manuscript-editor-region";

const p95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];

// The same for a textarea filled from the same explicit read of the file.
const OPEN_TEXTAREA = `return new Promise((done) => {
  const path = arguments[0];
  const start = performance.now();
  window.__MARLUNE__.invoke("read_explicit_manuscript_file", { filePath: path, expectedPathIdentity: path, expectedFileName: path.split("/").pop(), locationMode: "external", configuredRoot: null })
    .then((reply) => {
      const area = document.createElement("textarea");
      area.className = "bench-textarea";
      area.style.cssText = "position:fixed;inset:0;width:100vw;height:100dvh;z-index:100";
      area.value = reply.content;
      document.body.appendChild(area);
      area.focus();
      requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
    }, () => done(-1));
});`;

// Records, per key event on `selector`, the time from the event's stamp to the frame after the
// text changed.
const WATCH_KEYS = `
  const target = document.querySelector(arguments[0]);
  window.__latencies = [];
  target.addEventListener("keydown", (event) => {
    const stamp = event.timeStamp;
    requestAnimationFrame(() => setTimeout(() => window.__latencies.push(performance.now() - stamp), 0));
  });
  const range = document.createRange();
  if (target instanceof HTMLTextAreaElement) target.setSelectionRange(target.value.length, target.value.length);
  else { range.selectNodeContents(target); range.collapse(false); getSelection().removeAllRanges(); getSelection().addRange(range); }
  target.focus();
  return true;`;

// Resident memory in MiB of the web process serving the application whose data lies in `dataHome`.
function webProcessRss(dataHome) {
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess")) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").includes(dataHome)) continue;
      return Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]) / 1024;
    } catch {
      // A process that ended or is not ours.
    }
  }
  return NaN;
}

async function typeAndMeasure(app, selector, count) {
  await app.executeScript(WATCH_KEYS, [selector]);
  const element = await app.findElement(selector);
  const letters = "abcdefghijklmnopqrstuvwxyz";
  for (let i = 0; i < count; i++) await app.sendKeys(element, letters[i % letters.length]);
  await app.waitFor(`return window.__latencies.length >= ${count};`);
  return app.executeScript(`return window.__latencies;`);
}

const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  app = await startWithRoot();
  // Opening and reading a 1 MiB manuscript can outlast the driver's 30 s script limit on a loaded machine.
  await app.session.command("POST", "/timeouts", { script: 300000 });
  const notes = join(app.dataHome, "notes");
  mkdirSync(notes);
  const large = join(notes, "large.md");
  const line = "段落文字 paragraph text 0123456789\n";
  const largeText = line.repeat(Math.floor((1048576 - 64) / Buffer.byteLength(line)));
  writeFileSync(large, largeText);
  const blocks = join(notes, "blocks.md");
  const blockText = Array.from({ length: 200 }, (_, i) => `## 第 ${i + 1} 段\n\n内容 ${i + 1}：转子振动记录。`).join("\n\n") + "\n";
  writeFileSync(blocks, blockText);
  await pageDriver(() => app).createProject("Bench project");
  for (const [title, path] of [["Large", large], ["Blocks", blocks]]) {
    const id = await createExperiment(app, title);
    await bindExperimentManuscript(app, id, path, `${id}-manuscript`);
  }
  const showExperimentOf = async (title, path) => {
    await showExperiment(app, title, path.split("/").pop());
    await app.waitFor(`return !document.querySelector('[data-testid="experiment-manuscript-open"]').disabled;`, { timeoutMs: 30000 });
  };
  const closeEditor = async () => {
    await app.executeScript(`document.querySelector(".manuscript-editor-close").click(); return true;`);
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);
  };
  const removeTextarea = () => app.executeScript(`document.querySelectorAll(".bench-textarea").forEach((t) => t.remove()); return true;`);

  // Open.
  await showExperimentOf("Large", large);
  const editorOpen = [];
  const textareaOpen = [];
  for (let i = 0; i < runs; i++) {
    editorOpen.push(await app.executeScript(OPEN_EDITOR, [largeText.length]));
    await closeEditor();
    textareaOpen.push(await app.executeScript(OPEN_TEXTAREA, [large]));
    await removeTextarea();
  }
  if (editorOpen.includes(-1) || textareaOpen.includes(-1)) throw new Error("an open did not finish");
  const openRatio = median(editorOpen) / median(textareaOpen);
  const openOk = openRatio <= 2;
  console.log(`open 1 MiB: editor median ${median(editorOpen).toFixed(1)} ms (${editorOpen.map((t) => t.toFixed(0)).join(", ")}), textarea median ${median(textareaOpen).toFixed(1)} ms, ratio ${openRatio.toFixed(2)} (target ≤ 2) ${openOk ? "OK" : "OVER"}`);
  tableRow({ path: "editor open 1 MiB vs textarea (manuscript-editor)", measured: median(editorOpen), floor: median(textareaOpen), target: "≤ 2×", ok: openOk });

  // 200 characters typed into the editor on a manuscript, the caret at its end, then into a
  // textarea holding the same text.
  const typeBoth = async (title, path, text) => {
    await showExperimentOf(title, path);
    await app.executeScript(`document.querySelector('[data-testid="experiment-manuscript-open"]').click(); return true;`);
    await app.waitFor(`const region = document.querySelector(${JSON.stringify(REGION)}); return !!region && region.isContentEditable && region.textContent.length === ${text.length};`, { timeoutMs: 60000 });
    const rssBefore = webProcessRss(app.dataHome);
    const editor = await typeAndMeasure(app, REGION, 200);
    const rssGrowth = webProcessRss(app.dataHome) - rssBefore;
    const typed = await app.executeScript(`return document.querySelector(${JSON.stringify(REGION)}).textContent.length;`);
    if (typed !== text.length + 200) throw new Error(`the editor holds ${typed} characters, expected ${text.length + 200}`);
    await app.executeScript(`document.querySelector(".manuscript-editor-close").click(); return true;`);
    await app.waitFor(`const discard = document.querySelector(".markdown-editor-confirm-discard"); if (discard) discard.click(); return !document.querySelector(".manuscript-editor-window");`, { timeoutMs: 120000 });
    await app.executeScript(OPEN_TEXTAREA, [path]);
    const textarea = await typeAndMeasure(app, ".bench-textarea", 200);
    await removeTextarea();
    return [editor, textarea, rssGrowth];
  };
  const [editorKeys, textareaKeys] = await typeBoth("Blocks", blocks, blockText);
  const typingRatio = median(editorKeys) / median(textareaKeys);
  const typingOk = typingRatio <= 2 && p95(editorKeys) < 33;
  console.log(`typing 200 characters, 200 blocks: editor median ${median(editorKeys).toFixed(1)} ms p95 ${p95(editorKeys).toFixed(1)} ms, textarea median ${median(textareaKeys).toFixed(1)} ms p95 ${p95(textareaKeys).toFixed(1)} ms, ratio ${typingRatio.toFixed(2)} (target ≤ 2, p95 < 33 ms) ${typingOk ? "OK" : "OVER"}`);
  tableRow({ path: "editor key to paint, p95 vs textarea (manuscript-editor)", measured: p95(editorKeys), floor: p95(textareaKeys), target: "median ≤ 2×, p95 < 33 ms", ok: typingOk });

  // The same in the 1 MiB manuscript.
  const [largeKeys, largeAreaKeys, largeRss] = await typeBoth("Large", large, largeText);
  const largeRatio = p95(largeKeys) / p95(largeAreaKeys);
  const largeOk = largeRatio <= 1.5;
  console.log(`typing 200 characters, 1 MiB: editor median ${median(largeKeys).toFixed(1)} ms p95 ${p95(largeKeys).toFixed(1)} ms, textarea median ${median(largeAreaKeys).toFixed(1)} ms p95 ${p95(largeAreaKeys).toFixed(1)} ms, p95 ratio ${largeRatio.toFixed(2)} (target ≤ 1.5) ${largeOk ? "OK" : "OVER"}`);
  console.log(`typing 200 characters, 1 MiB: the web process grew by ${largeRss.toFixed(0)} MiB resident`);
  tableRow({ path: "editor key to paint 1 MiB, p95 vs textarea (manuscript-editor)", measured: p95(largeKeys), floor: p95(largeAreaKeys), target: "p95 ≤ 1.5×", ok: largeOk });
  failed = !openOk || !typingOk || !largeOk;
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);

// What the real-window benchmarks share: a private X display while they measure, its end (the
// window stopped, the data homes removed, the display ended), and the median of their timings.
import { removeDataHomes } from "../e2e/lib/app.mjs";
import { startXvfb } from "../e2e/lib/xvfb.mjs";
import { tableRow } from "./table.mjs";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Time from a click on the experiment page's open button to the editor's editable region holding
// the whole text (length given), painted (the frame after it appeared).
export const OPEN_EDITOR = `return new Promise((done) => {
  const length = arguments[0];
  const start = performance.now();
  document.querySelector('[data-testid="experiment-manuscript-open"]').click();
  const check = () => {
    const region = document.querySelector(".manuscript-editor-region");
    if (region && region.isContentEditable && region.textContent.length === length) requestAnimationFrame(() => done(performance.now() - start));
    else if (performance.now() - start > 60000) done(-1);
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
});`;

/**
 * Starts a private X display and points DISPLAY at it. `end(app)` stops `app` when one was started
 * (a failed stop is not the benchmark's result), removes the data homes and ends the display.
 */
export async function startBenchDisplay() {
  const { xvfb, display } = await startXvfb();
  process.env.DISPLAY = display;
  return {
    display,
    async end(app) {
      await app?.stop().catch(() => {});
      removeDataHomes();
      xvfb.kill("SIGTERM");
    },
  };
}

// A page answers as instant within this many milliseconds; where its own record reads are the
// larger part of that time, it stays within this multiple of them.
const PAGE_TARGET_MS = 150;
const PAGE_READS_MULTIPLE = 1.5;

/**
 * The verdict of a page's median `measured` beside the median of its own record reads (`reads`,
 * optional): within the target, and, where the reads are the larger part, within the multiple of them.
 */
function pageVerdict(measured, reads) {
  const readsRule = typeof reads === "number" && reads > measured / 2;
  const ok = measured >= 0 && measured < PAGE_TARGET_MS && (!readsRule || measured <= PAGE_READS_MULTIPLE * reads);
  const target = `< ${PAGE_TARGET_MS} ms${readsRule ? `, ≤ ${PAGE_READS_MULTIPLE}× reads` : ""}`;
  return { ok, target, line: `target ${target} ${ok ? "OK" : "OVER"}` };
}

// With MARLUNE_BENCH_PROFILE set, a page bench prints the timeline of its last measured run: each
// command the page sent (its table, when it names one) from its sending to its answer, and the
// frames whose gap shows the page's own work (script, layout, paint) between two frames.
const profiling = !!process.env.MARLUNE_BENCH_PROFILE;
const ARM_TIMELINE = `
  const t0 = performance.now();
  const timeline = { t0, commands: [], frames: [] };
  window.__benchTimeline = timeline;
  window.__marluneBridgeTap = (cmd, payload) => {
    const entry = [cmd + (payload?.tableName ? " " + payload.tableName : "") + (payload?.values ? "[" + payload.values.length + "]" : ""), performance.now() - t0, -1];
    timeline.commands.push(entry);
    return () => { entry[2] = performance.now() - t0; };
  };
  const frame = (at) => { timeline.frames.push(at - t0); if (window.__benchTimeline === timeline && at - t0 < 5000) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  return true;`;
const READ_TIMELINE = `
  const timeline = window.__benchTimeline;
  delete window.__benchTimeline;
  delete window.__marluneBridgeTap;
  return timeline ? { commands: timeline.commands, frames: timeline.frames } : null;`;

// Commands by start, then the frame gaps over 20 ms.
function printTimeline(name, measured, timeline) {
  if (!timeline) return;
  console.log(`  timeline of ${name}, shown at ${Number(measured).toFixed(1)} ms (ms from just before the hash change):`);
  for (const [what, start, end] of timeline.commands) console.log(`    ${start.toFixed(1).padStart(7)} → ${end < 0 ? "   open" : end.toFixed(1).padStart(7)}  ${(end - start).toFixed(1).padStart(6)}  ${what}`);
  const gaps = [];
  for (let i = 1; i < timeline.frames.length; i++) {
    const gap = timeline.frames[i] - timeline.frames[i - 1];
    if (gap > 20) gaps.push(`${timeline.frames[i - 1].toFixed(0)}+${gap.toFixed(0)}`);
  }
  console.log(`    frame gaps over 20 ms (start+length): ${gaps.join(", ") || "none"}`);
}

/** Runs one measuring script in the page; the last of a series (`last`) prints its timeline when profiling. */
export async function measureRun(app, script, { name, last }) {
  if (!(profiling && last)) return app.executeScript(script);
  await app.executeScript(ARM_TIMELINE);
  const measured = await app.executeScript(script);
  printTimeline(name, measured, await app.executeScript(READ_TIMELINE));
  return measured;
}

/**
 * Prints a page's median over its runs beside the median of its own record reads (`reads`, timed in
 * the same runs; none for a page that reads no records; `readsLabel` names another floor), adds its row to the table and answers
 * whether it met its verdict. `extra` is printed after the reads.
 */
export function reportPage({ name, path, times, reads, readsLabel = "its record reads", extra = "" }) {
  const m = median(times);
  const floor = reads?.length ? median(reads) : undefined;
  const verdict = pageVerdict(m, floor);
  const readsText = floor === undefined ? "" : `, ${readsLabel} ${floor.toFixed(1)} ms`;
  console.log(`${name}: median ${m.toFixed(1)} ms over ${times.length} runs (${times.map((t) => t.toFixed(0)).join(", ")})${readsText}${extra}, ${verdict.line}`);
  tableRow({ path, measured: m, floor, target: verdict.target, ok: verdict.ok });
  return verdict.ok;
}

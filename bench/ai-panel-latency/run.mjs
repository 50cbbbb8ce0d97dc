// The AI panel's streamed answer and history in the real window against the mock provider, in one
// run:
//  - token to screen: for each of 200 chunks, from the mock's write of the chunk to the frame after
//    its text appeared in the thread (median and p95), beside the floor: the same stream through
//    marlune-headless, from the mock's write to the channel line carrying it on stdout;
//  - history: the panel opened on 500 conversations until its list shows them all.
// Beside the paint, the time each chunk's text reached the page's DOM: a late paint after an
// early DOM change is the web view's rendering, not the delivery or the page's scripts.
// Targets: window median within floor + 16 ms, p95 under 50 ms, no gap between frames over 100 ms
// while the answer streams; panel open under 300 ms, the first open included.
//   node bench/ai-panel-latency/run.mjs <build-dir>
//
// Clocks: the mock runs in this process and stamps each write with performance.now(); the page
// stamps each paint with its own performance.now(). Both are turned into wall-clock milliseconds
// with their performance.timeOrigin, and the page's offset from ours (the web process's wall time
// has been seen hundreds of ms apart) is measured by a round trip just before the
// stream and taken off, within half that round trip. Each chunk carries a marker ("x17x") that
// tells which write a painted text or a channel line belongs to.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

import { panelDriver, startWithProvider } from "../../e2e/lib/aiPanel.mjs";
import { removeDataHomes } from "../../e2e/lib/app.mjs";
import { reply } from "../../e2e/lib/mockProvider.mjs";
import { q, sel } from "../../e2e/lib/pages.mjs";
import { stopSecretService } from "../../e2e/lib/secretService.mjs";
import { startXvfb } from "../../e2e/lib/xvfb.mjs";
import { tableRow } from "../table.mjs";

const buildDir = resolve(process.argv[2] ?? "build");
process.env.MARLUNE_E2E_BUILD = buildDir;
const CHUNKS = 200;
const CHUNK_GAP_MS = 20; // about the pace of a fast model
const CONVERSATIONS = 500;

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const p95 = (values) => sorted(values)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];
const wall = (perfNow) => performance.timeOrigin + perfNow;

const marker = (i) => `x${i}x`;
const pieces = Array.from({ length: CHUNKS }, (_, i) => `词元${marker(i)} `);
// The indexes of the markers `text` holds from `next` on, in order.
function markersFrom(text, next) {
  const found = [];
  while (found.length + next < CHUNKS && text.includes(marker(next + found.length))) found.push(next + found.length);
  return found;
}

// In the page: every text change in the thread is checked for the next markers; each one found is
// stamped in the frame after it (rAF, then a task once the frame is out).
const WATCH_THREAD = `
  const [count] = arguments;
  window.__chunkPaints = [];
  window.__chunkInDom = [];
  // The longest time between two frames while the answer streams: a page too busy to paint shows
  // here, apart from a late delivery.
  window.__longestFrameGap = 0;
  let last = performance.now();
  const frame = (now) => {
    window.__longestFrameGap = Math.max(window.__longestFrameGap, now - last);
    last = now;
    if (window.__chunkPaints.filter((t) => t !== undefined).length < count) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let next = 0;
  const observer = new MutationObserver(() => {
    const text = document.querySelector(".ai-thread")?.textContent ?? "";
    const seen = [];
    while (next < count && text.includes("x" + next + "x")) seen.push(next++);
    if (seen.length === 0) return;
    const inDom = performance.timeOrigin + performance.now();
    for (const i of seen) window.__chunkInDom[i] = inDom;
    requestAnimationFrame(() => setTimeout(() => {
      const at = performance.timeOrigin + performance.now();
      for (const i of seen) window.__chunkPaints[i] = at;
    }, 0));
    if (next >= count) observer.disconnect();
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;`;

// From a click on the sidebar's AI button to the frame after the history lists `count` entries.
const OPEN_PANEL = `return new Promise((done) => {
  const [count, button] = arguments;
  const start = performance.now();
  document.querySelector(button).click();
  const check = () => {
    if (document.querySelectorAll(".ai-panel-history__entry").length >= count) requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
    else if (performance.now() - start > 60000) done(-1);
    else requestAnimationFrame(check);
  };
  check();
});`;

// Fresh identifiers for a recorded payload: every "ai-<kind>-<uuid>" gets a new uuid, the same one
// wherever the old one stood, except the uuids in `keep`.
const AI_ID = /(ai-[a-z-]+?-)([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})/g;
function renewIds(payloads, keep = []) {
  const fresh = new Map();
  return payloads.map((payload) =>
    JSON.parse(
      JSON.stringify(payload).replace(AI_ID, (_, prefix, uuid) => {
        if (keep.some((id) => id.endsWith(uuid))) return prefix + uuid;
        if (!fresh.has(uuid)) fresh.set(uuid, randomUUID());
        return prefix + fresh.get(uuid);
      }),
    ),
  );
}

// marlune-headless on the window's profile (the window is closed), answering JSON lines; channel
// lines go to `onChannel` with their arrival time.
function startHeadless(env, onChannel) {
  const child = spawn(join(buildDir, "marlune-headless"), [], { env, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  let nextId = 1;
  createInterface({ input: child.stdout }).on("line", (text) => {
    const at = performance.now();
    const line = JSON.parse(text);
    if (line.channel !== undefined) onChannel(line, text, at);
    else if (typeof line.id === "number") waiting.get(line.id)?.(line);
  });
  const exited = new Promise((r) => child.once("exit", r));
  return {
    // Rejects when the process ends first (it leaves at once while the window still holds the
    // profile's lock).
    invoke(cmd, payload) {
      return new Promise((ok, fail) => {
        const id = nextId++;
        waiting.set(id, (line) => ("ok" in line ? ok(line.ok) : fail(new Error(`${cmd}: ${JSON.stringify(line.err)}`))));
        exited.then(() => fail(new Error(`marlune-headless ended before answering ${cmd}`)));
        child.stdin.write(`${JSON.stringify({ id, cmd, payload })}\n`);
      });
    },
    async stop() {
      child.stdin.end();
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null) child.kill("SIGTERM");
    },
  };
}

function settleInput(prepare, content) {
  const { attemptId, provider, model } = prepare.input;
  const settledAt = new Date().toISOString();
  return { input: { attemptId, provider, model, responseTruncated: false, assistantMessage: { id: `ai-message-assistant-${attemptId}`, content, createdAt: settledAt }, settledAt } };
}

const summary = (label, values) => `${label} median ${median(values).toFixed(1)} ms p95 ${p95(values).toFixed(1)} ms`;

const { xvfb, display } = await startXvfb();
process.env.DISPLAY = display;
let mock;
let app;
let headless;
let failed = false;
try {
  ({ mock, app } = await startWithProvider());
  const panel = panelDriver(() => app);

  // Window: one question answered in 200 chunks, the commands it sent recorded at the bridge.
  await panel.open();
  await panel.chooseFirstProject();
  await app.executeScript(`window.__benchSent = []; window.__marluneBridgeTap = (cmd, payload) => window.__benchSent.push([cmd, JSON.parse(JSON.stringify(payload ?? null))]); return true;`);
  await panel.newConversation();
  await panel.waitComposer();
  // The page's wall time against this process's, within half a round trip.
  const before = wall(performance.now());
  const pageWall = await app.executeScript(`return performance.timeOrigin + performance.now();`);
  const after = wall(performance.now());
  const clockOffset = pageWall - (before + after) / 2;
  const clockSlack = (after - before) / 2;
  await app.executeScript(WATCH_THREAD, [CHUNKS]);
  mock.enqueue(reply.stream(pieces, { delayMs: CHUNK_GAP_MS }));
  await panel.ask("请逐段回答");
  await app.waitFor(`return window.__chunkPaints.filter((t) => t !== undefined).length === ${CHUNKS};`, { timeoutMs: 60000 });
  await app.waitFor(`return !document.querySelector(".ai-thread-live") && !!document.querySelector(".ai-thread-regenerate");`, { timeoutMs: 30000 });
  const painted = await app.executeScript(`return window.__chunkPaints;`);
  const frameGap = await app.executeScript(`return window.__longestFrameGap;`);
  const inDom = await app.executeScript(`return window.__chunkInDom;`);
  const sent = await app.executeScript(`delete window.__marluneBridgeTap; return window.__benchSent;`);
  const written = mock.requests[0].written;
  const windowLatency = painted.map((at, i) => at - clockOffset - wall(written[i].at));
  const domLatency = inDom.map((at, i) => at - clockOffset - wall(written[i].at));

  const recorded = (cmd) => {
    const found = sent.find(([name]) => name === cmd);
    if (!found) throw new Error(`the window sent no ${cmd} (it sent: ${sent.map(([name]) => name).join(", ")})`);
    return found[1];
  };
  const create = recorded("db_create_ai_conversation");
  const prepare = recorded("db_prepare_ai_call_attempt");
  const stream = recorded("stream_ai_text");
  const conversationId = prepare.input.conversationId;

  // Floor: the window closed, the same question and stream through marlune-headless on its profile.
  await app.stop();
  const channelAt = new Array(CHUNKS);
  let nextChannel = 0;
  const onChannel = (line, text, at) => {
    const found = markersFrom(text, nextChannel);
    for (const i of found) channelAt[i] = at;
    nextChannel += found.length;
  };
  let status;
  for (let tries = 0; ; tries++) {
    headless = startHeadless(app.env, onChannel);
    try {
      status = await headless.invoke("get_ai_provider_configuration_status", { provider: null });
      break;
    } catch (error) {
      if (tries === 50) throw error;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  const [floorPrepare, floorStream] = renewIds([prepare, stream], [conversationId]);
  await headless.invoke("db_prepare_ai_call_attempt", floorPrepare);
  mock.enqueue(reply.stream(pieces, { delayMs: CHUNK_GAP_MS }));
  // The configuration's revision counts changes within one process: this one's own applies.
  floorStream.request.expectedConfigurationRevision = status.configurationRevision;
  await headless.invoke("stream_ai_text", { ...floorStream, onEvent: "__CHANNEL__:1" });
  await mock.waitUntil(() => channelAt.filter((t) => t !== undefined).length === CHUNKS, "every chunk on the headless channel", 30000);
  const floorWritten = mock.requests[1].written;
  const floorLatency = channelAt.map((at, i) => at - floorWritten[i].at);
  await headless.invoke("db_settle_ai_call_attempt_success", settleInput(floorPrepare, pieces.join("")));

  // History: conversations with a question and an answer each, up to 500 in all.
  for (let n = 1; n < CONVERSATIONS; n++) {
    const [c, p] = renewIds([create, prepare]);
    p.input.userMessage.content = `历史问题 ${n}`;
    await headless.invoke("db_create_ai_conversation", c);
    await headless.invoke("db_prepare_ai_call_attempt", p);
    await headless.invoke("db_settle_ai_call_attempt_success", settleInput(p, `历史回答 ${n}`));
  }
  await headless.stop();
  headless = undefined;

  app = await app.restart();
  const button = sel("sidebar-ai-button");
  await app.waitFor(`return !!document.querySelector(${q(button)});`);
  const opens = [];
  for (let i = 0; i < 5; i++) {
    opens.push(await app.executeScript(OPEN_PANEL, [CONVERSATIONS, button]));
    await panel.click(".global-ai-chat-panel__header button");
    await app.waitFor(`return !document.querySelector(${q(sel("global-ai-chat-panel"))});`);
  }
  if (opens.includes(-1)) throw new Error(`the history never listed ${CONVERSATIONS} conversations`);

  const latencyOk = median(windowLatency) <= median(floorLatency) + 16 && p95(windowLatency) < 50 && frameGap <= 100;
  const openOk = opens[0] < 300 && median(opens) < 300;
  console.log(`token to screen, ${CHUNKS} chunks ${CHUNK_GAP_MS} ms apart: ${summary("window", windowLatency)}; ${summary("headless floor", floorLatency)} (target median ≤ floor + 16 ms, p95 < 50 ms, no frame gap over 100 ms) ${latencyOk ? "OK" : "OVER"}`);
  console.log(`  window per chunk (every 10th): ${windowLatency.filter((_, i) => i % 10 === 0).map((t) => t.toFixed(0)).join(" ")}; longest frame gap while streaming ${frameGap.toFixed(0)} ms; page clock ${clockOffset.toFixed(1)} ms off, taken off within ± ${clockSlack.toFixed(1)} ms`);
  console.log(`  split: ${summary("text in the page's DOM", domLatency)}, the rest is the web view's frame after it`);
  console.log(`  floor per chunk (every 10th): ${floorLatency.filter((_, i) => i % 10 === 0).map((t) => t.toFixed(1)).join(" ")}`);
  console.log(`panel open on ${CONVERSATIONS} conversations: first ${opens[0].toFixed(1)} ms, median ${median(opens).toFixed(1)} ms (${opens.map((t) => t.toFixed(0)).join(", ")}) (target < 300 ms) ${openOk ? "OK" : "OVER"}`);
  tableRow({ path: "AI panel chunk to paint, median (ai-panel-latency)", measured: median(windowLatency), floor: median(floorLatency), target: "≤ floor + 16 ms, p95 < 50 ms, frame gap ≤ 100 ms", ok: latencyOk });
  tableRow({ path: `AI panel open, ${CONVERSATIONS} conversations (ai-panel-latency)`, measured: median(opens), target: "< 300 ms", ok: openOk });
  failed = !latencyOk || !openOk;
} finally {
  await headless?.stop().catch(() => {});
  await app?.stop().catch(() => {});
  await mock?.close().catch(() => {});
  await stopSecretService().catch(() => {});
  removeDataHomes();
  xvfb.kill("SIGTERM");
}
process.exit(failed ? 1 : 0);

// The AI panel's streamed answer and history in the real window against the mock provider, in one
// run:
//  - token to screen: for each chunk of an answer of 200 and one of 2,000, from the mock's write of the chunk to the frame after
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
import { loadavg } from "node:os";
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
// A short answer at about the pace of a fast model and a long one, faster than frames: the cost of a
// chunk must not grow with the answer. The long one, in paragraphs of ten chunks, stays within an
// answer's 12,000 characters and the provider call's 30 s.
const ANSWERS = [
  { count: 200, gapMs: 20, piece: (i) => `词元${marker(i)} ` },
  { count: 2000, gapMs: 10, piece: (i) => `${marker(i)}${i % 10 === 9 ? "\n\n" : ""}` },
];
const CONVERSATIONS = 500;

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const p95 = (values) => sorted(values)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];
const wall = (perfNow) => performance.timeOrigin + perfNow;

const marker = (i) => `x${i}x`;
const piecesOf = ({ count, piece }) => Array.from({ length: count }, (_, i) => piece(i));
// The indexes of the markers `text` holds from `next` on, in order, up to `count`.
function markersFrom(text, next, count) {
  const found = [];
  while (found.length + next < count && text.includes(marker(next + found.length))) found.push(next + found.length);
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

// From a click on the sidebar's AI button to the frame after the history's first screen is drawn
// (entries down to the bottom of its visible area), with the times the panel, the first entry and
// all \`count\` entries were first on the page.
const OPEN_PANEL = `return new Promise((done) => {
  const [count, button] = arguments;
  const start = performance.now();
  const seen = {};
  // The bottom of the area the history is seen through: its scrolling ancestor, or the window.
  const visibleBottom = (entry) => {
    for (let box = entry.parentElement; box; box = box.parentElement) {
      const overflow = getComputedStyle(box).overflowY;
      if ((overflow === "auto" || overflow === "scroll") && box.scrollHeight > box.clientHeight) return box.getBoundingClientRect().bottom;
    }
    return window.innerHeight;
  };
  const framed = (name) => requestAnimationFrame(() => setTimeout(() => (seen[name] ??= performance.now() - start), 0));
  document.querySelector(button).click();
  const check = () => {
    const now = performance.now() - start;
    const entries = document.querySelectorAll(".ai-panel-history__entry");
    if (seen.panel === undefined && document.querySelector("#global-ai-chat-panel")) seen.panel = now;
    if (seen.first === undefined && entries.length > 0) seen.first = now;
    const last = entries[entries.length - 1];
    if (!seen.screenAsked && last && (entries.length >= count || last.getBoundingClientRect().bottom >= visibleBottom(last))) {
      seen.screenAsked = true;
      framed("screen");
    }
    if (entries.length >= count) requestAnimationFrame(() => setTimeout(() => {
      seen.all = performance.now() - start;
      setTimeout(() => done(seen), 0);
    }, 0));
    else if (now > 60000) done({ ...seen, all: -1 });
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

// Figures taken on a shared machine are read beside its load.
const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");
const startedLoad = load();

const { xvfb, display } = await startXvfb();
process.env.DISPLAY = display;
let mock;
let app;
let headless;
let failed = false;
try {
  ({ mock, app } = await startWithProvider());
  const panel = panelDriver(() => app);

  // Window: a question answered in each answer's chunks, the commands it sent recorded at the bridge.
  await panel.open();
  await panel.chooseFirstProject();
  await app.executeScript(`window.__benchSent = []; window.__marluneBridgeTap = (cmd, payload) => window.__benchSent.push([cmd, JSON.parse(JSON.stringify(payload ?? null))]); return true;`);
  const windowRuns = [];
  for (const answer of ANSWERS) {
    const { count, gapMs } = answer;
    await panel.newConversation();
    await panel.waitComposer();
    // The page's wall time against this process's, within half a round trip.
    const before = wall(performance.now());
    const pageWall = await app.executeScript(`return performance.timeOrigin + performance.now();`);
    const after = wall(performance.now());
    const clockOffset = pageWall - (before + after) / 2;
    const clockSlack = (after - before) / 2;
    await app.executeScript(WATCH_THREAD, [count]);
    mock.enqueue(reply.stream(piecesOf(answer), { delayMs: gapMs }));
    await panel.ask("请逐段回答");
    // An answer cut short (its length or time limit) ends the wait with what it showed.
    const ended = await app.waitFor(
      `return window.__chunkPaints.filter((t) => t !== undefined).length === ${count} || document.querySelector(".ai-thread-truncated, .ai-thread-failed")?.textContent;`,
      { timeoutMs: 60000 + count * gapMs * 5 },
    );
    if (ended !== true) throw new Error(`the ${count}-chunk answer ended early: ${ended}`);
    await app.waitFor(`return !document.querySelector(".ai-thread-live") && !!document.querySelector(".ai-thread-regenerate");`, { timeoutMs: 30000 });
    const painted = await app.executeScript(`return window.__chunkPaints;`);
    const frameGap = await app.executeScript(`return window.__longestFrameGap;`);
    const inDom = await app.executeScript(`return window.__chunkInDom;`);
    const written = mock.requests.at(-1).written;
    windowRuns.push({
      count, gapMs, frameGap, clockOffset, clockSlack,
      latency: painted.map((at, i) => at - clockOffset - wall(written[i].at)),
      domLatency: inDom.map((at, i) => at - clockOffset - wall(written[i].at)),
    });
  }
  const sent = await app.executeScript(`delete window.__marluneBridgeTap; return window.__benchSent;`);

  const recorded = (cmd) => {
    const found = sent.find(([name]) => name === cmd);
    if (!found) throw new Error(`the window sent no ${cmd} (it sent: ${sent.map(([name]) => name).join(", ")})`);
    return found[1];
  };
  const create = recorded("db_create_ai_conversation");
  const prepare = recorded("db_prepare_ai_call_attempt");
  const stream = recorded("stream_ai_text");
  const conversationId = prepare.input.conversationId;

  // Floor: the window closed, the same question and streams through marlune-headless on its profile.
  await app.stop();
  let channelAt = [];
  let nextChannel = 0;
  let expected = 0;
  const onChannel = (line, text, at) => {
    const found = markersFrom(text, nextChannel, expected);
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
  const floorRuns = [];
  for (const answer of ANSWERS) {
    const { count, gapMs } = answer;
    channelAt = new Array(count);
    nextChannel = 0;
    expected = count;
    const [floorPrepare, floorStream] = renewIds([prepare, stream], [conversationId]);
    await headless.invoke("db_prepare_ai_call_attempt", floorPrepare);
    mock.enqueue(reply.stream(piecesOf(answer), { delayMs: gapMs }));
    // The configuration's revision counts changes within one process: this one's own applies.
    floorStream.request.expectedConfigurationRevision = status.configurationRevision;
    await headless.invoke("stream_ai_text", { ...floorStream, onEvent: "__CHANNEL__:1" });
    await mock.waitUntil(() => channelAt.filter((t) => t !== undefined).length === count, "every chunk on the headless channel", 30000 + count * gapMs * 2);
    const floorWritten = mock.requests.at(-1).written;
    floorRuns.push(channelAt.map((at, i) => at - floorWritten[i].at));
    await headless.invoke("db_settle_ai_call_attempt_success", settleInput(floorPrepare, piecesOf(answer).join("")));
  }

  // History: conversations with a question and an answer each, up to 500 in all (the window made one per answer).
  for (let n = ANSWERS.length; n < CONVERSATIONS; n++) {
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
  const openSteps = [];
  for (let i = 0; i < 5; i++) {
    const open = await app.executeScript(OPEN_PANEL, [CONVERSATIONS, button]);
    if (open.all === -1 || open.screen === undefined) throw new Error(`the history never listed ${CONVERSATIONS} conversations`);
    opens.push(open.screen);
    openSteps.push(open);
    await panel.click(".global-ai-chat-panel__header button");
    await app.waitFor(`return !document.querySelector(${q(sel("global-ai-chat-panel"))});`);
  }

  let latencyOk = true;
  windowRuns.forEach(({ count, gapMs, latency, domLatency, frameGap, clockOffset, clockSlack }, run) => {
    const floor = floorRuns[run];
    const ok = median(latency) <= median(floor) + 16 && p95(latency) < 50 && frameGap <= 100;
    latencyOk &&= ok;
    const every = Math.max(1, Math.round(count / 20));
    console.log(`token to screen, ${count} chunks ${gapMs} ms apart: ${summary("window", latency)}; ${summary("headless floor", floor)} (target median ≤ floor + 16 ms, p95 < 50 ms, no frame gap over 100 ms) ${ok ? "OK" : "OVER"}`);
    console.log(`  window per chunk (every ${every}th): ${latency.filter((_, i) => i % every === 0).map((t) => t.toFixed(0)).join(" ")}; longest frame gap while streaming ${frameGap.toFixed(0)} ms; page clock ${clockOffset.toFixed(1)} ms off, taken off within ± ${clockSlack.toFixed(1)} ms`);
    console.log(`  split: ${summary("text in the page's DOM", domLatency)}, the rest is the web view's frame after it`);
    console.log(`  floor per chunk (every ${every}th): ${floor.filter((_, i) => i % every === 0).map((t) => t.toFixed(1)).join(" ")}`);
    tableRow({ path: `AI panel chunk to paint, ${count} chunks, median (ai-panel-latency)`, measured: median(latency), floor: median(floor), target: `≤ floor + 16 ms, p95 < 50 ms (${p95(latency).toFixed(1)}), frame gap ≤ 100 ms (${frameGap.toFixed(0)})`, ok });
  });
  const openOk = opens[0] < 300 && median(opens) < 300;
  console.log(`panel open on ${CONVERSATIONS} conversations to the history's first screen: first ${opens[0].toFixed(1)} ms, median ${median(opens).toFixed(1)} ms (${opens.map((t) => t.toFixed(0)).join(", ")}) (target < 300 ms) ${openOk ? "OK" : "OVER"}`);
  console.log(`  panel on the page / first entry / first screen / all ${CONVERSATIONS} entries (ms): ${openSteps.map((o) => [o.panel, o.first, o.screen, o.all].map((t) => t?.toFixed(0)).join(" / ")).join(", ")}`);
  console.log(`  load average at the start: ${startedLoad}; now: ${load()}`);
  tableRow({ path: `AI panel open to the history's first screen, ${CONVERSATIONS} conversations, first open (ai-panel-latency)`, measured: opens[0], target: "< 300 ms, the median too", ok: openOk });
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

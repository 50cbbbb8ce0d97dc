// The page stress loop: the real application on a profile with a year's data, every page visited
// in turn while busy loops load the cores, the application restarted (and half-way between, the
// window's page reloaded) every few visits, the language switched and the AI panel and a
// manuscript editor opened and closed on the way. A visit must show its page's own content within
// the limit; one that does not is reported with what the page sent the backend and what came back
// (the bridge's automation log) and a screenshot.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { availableParallelism, loadavg } from "node:os";

import { artifactPath, startApp } from "./app.mjs";
import { createExperiment } from "./manuscripts.mjs";
import { pageDriver, q, sel, startWithRoot } from "./pages.mjs";
import { seedYear } from "./yearSeed.mjs";

export const PAGES = ["projects", "routes", "tasks", "experiments", "literature", "reviews", "outputs", "settings"];

const some = (testId, text) => `[...document.querySelectorAll(${q(sel(testId))})].some((e) => e.textContent.includes(${q(text)}))`;
const has = (testId) => `!!document.querySelector(${q(sel(testId))})`;

// Made through its form, so it has a manuscript the editor opens; it has no runs.
const EDITOR_EXPERIMENT = "Stress editor experiment";

// A page is shown once its own marker and seeded items are on it, with the selection's detail.
const SHOWN = {
  projects: `${has("page-projects")} && ${some("project-tab", "Bench project")} && ${has("project-detail")}`,
  routes: `${has("page-routes")} && ${some("route-card", "Route ")}`,
  tasks: `${has("page-tasks")} && ${some("task-card", "Task ")}`,
  experiments: `${has("page-experiments")} && ${some("experiment-card", "Experiment")} && (${has("run-detail-title")} || ${some("experiment-detail-title", EDITOR_EXPERIMENT)})`,
  literature: `${has("page-literature")} && ${some("literature-card", "Literature ")} && ${has("literature-detail-title")} && ${has("literature-outline-card")}`,
  reviews: `${has("page-reviews")} && ${some("reviews-list-item", "Review ")} && ${some("reviews-objects-routeNode", "Route ")}`,
  outputs: `${has("page-outputs")} && ${some("outputs-list-card", "Result ")}`,
  settings: `${has("page-settings")} && ${some("operation-log-entry", "Bench log")}`,
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each busy loop is a child that spins and ends itself once its parent is gone, so even a loop
// killed outright leaves no spinning process behind.
const BUSY = `const parent = process.ppid; for (;;) { for (let i = 0; i < 5e7; i++); if (process.ppid !== parent) process.exit(0); }`;

function startBusyLoops(count) {
  const children = [];
  for (let i = 0; i < count; i++) children.push(spawn(process.execPath, ["-e", BUSY], { stdio: "ignore" }).on("error", () => {}));
  return children;
}

function stopBusyLoops(children) {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

// The bridge log lines since `since` (ms), with the messages that got no answer marked.
function bridgeTraffic(path, since) {
  let text;
  try {
    text = readFileSync(path, "utf8");
  } catch {
    return ["(no bridge log)"];
  }
  const lines = text.split("\n").filter((line) => Number(line.slice(0, line.indexOf(" "))) >= since);
  const answered = new Set(lines.filter((l) => / < \d+ /.test(l)).map((l) => l.split(" ")[2]));
  return lines.map((l) => (/ > \d+ /.test(l) && !answered.has(l.split(" ")[2]) ? `${l}    <-- no answer yet` : l));
}

// Written into a kept profile once its seed has completed; a profile without it is not reused.
const SEEDED_MARKER = "stress-pages-seeded.json";

/**
 * A kept profile folder: the seed it holds (its marker), or none when the folder is new or empty.
 * A folder with other content and no marker (a seed that did not finish, or another folder) is
 * refused rather than seeded over or cleared.
 */
function keptProfile(dir, scale) {
  const marker = join(dir, SEEDED_MARKER);
  if (existsSync(marker)) {
    const seed = JSON.parse(readFileSync(marker, "utf8"));
    if (seed.scale !== scale) throw new Error(`stress-pages: ${dir} holds a profile seeded at scale ${seed.scale}, not ${scale}`);
    return seed;
  }
  if (existsSync(dir) && readdirSync(dir).length > 0)
    throw new Error(`stress-pages: ${dir} holds no completed seed (no ${SEEDED_MARKER}); give an empty or new folder`);
  mkdirSync(dir, { recursive: true });
  return undefined;
}

/**
 * Runs the loop. visits: how many page visits; busy: busy loops (default one per core);
 * restartEvery: visits between restarts; scale: the seed's size (1 = a year); limitMs: how long a
 * visit may take; profile: a folder the seeded profile is kept in, reused without seeding when an
 * earlier run completed its seed there (default: a fresh temporary profile). Answers
 * { visits, failures, slowest } and prints as it goes through `log`.
 */
export async function stressPages({ visits = 200, busy = availableParallelism(), restartEvery = 6, scale = 1, limitMs = 10000, profile, log = console.log } = {}) {
  const bridgeLog = artifactPath(`stress-pages/bridge-${process.pid}.log`);
  const profileDir = profile === undefined ? undefined : resolve(profile);
  const kept = profileDir === undefined ? undefined : keptProfile(profileDir, scale);
  // A seeded profile already has its working folder chosen: it starts straight into the shell.
  let app = kept
    ? await startApp({ dataHome: profileDir, bridgeLog })
    : await startWithRoot({ bridgeLog, ...(profileDir ? { dataHome: profileDir } : {}) });
  const page = pageDriver(() => app);
  const failures = [];
  const slowest = {};
  let loops = [];
  const stopLoops = () => stopBusyLoops(loops);
  process.once("exit", stopLoops);
  // Interrupted, the loop ends after the visit under way, stopping all it started and summing up.
  let stopAsked = false;
  const stop = () => void (stopAsked = true);
  process.on("SIGINT", stop).on("SIGTERM", stop);
  let done = 0;
  try {
    if (kept) {
      await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
      log(`stress-pages: reusing the profile seeded in ${profileDir}: ${JSON.stringify(kept.seeded)}`);
    } else {
      const seedStarted = Date.now();
      let seeded;
      ({ app, seeded } = await seedYear(app, { scale }));
      log(`stress-pages: seeded in ${((Date.now() - seedStarted) / 1000).toFixed(0)} s (load ${loadavg().map((l) => l.toFixed(1)).join(" ")}): ${JSON.stringify(seeded)}`);
      // One experiment made through its form, so it has a manuscript the editor can open; the form is
      // opened once the page has shown its list.
      await page.go("experiments");
      await app.waitFor(`return ${SHOWN.experiments};`, { timeoutMs: 120000 });
      await createExperiment(app, EDITOR_EXPERIMENT);
      if (profileDir) {
        // The page's storage reaches the disk when the application stops, so the marker follows a restart.
        app = await app.restart();
        await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
        writeFileSync(join(profileDir, SEEDED_MARKER), JSON.stringify({ scale, seeded, at: new Date().toISOString() }));
        log(`stress-pages: the seeded profile is kept in ${profileDir}`);
      }
    }

    loops = startBusyLoops(busy);
    log(`stress-pages: ${visits} visits, ${busy} busy loops, restart every ${restartEvery} visits, limit ${limitMs} ms; load ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    let language = "zh-CN";
    for (let visit = 1; visit <= visits && !stopAsked; visit++, done++) {
      const round = Math.floor((visit - 1) / PAGES.length) + 1;
      const name = PAGES[(visit - 1) % PAGES.length];
      if (visit > 1 && (visit - 1) % restartEvery === 0) {
        app = await app.restart();
        await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
      } else if (visit > 1 && (visit - 1) % restartEvery === Math.floor(restartEvery / 2)) {
        // Half-way between restarts the window reloads its page instead.
        await app.executeScript(`window.__stressBeforeReload = true; location.reload(); return true;`);
        await app.waitFor(`return !window.__stressBeforeReload && !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
      }
      // Each round starts in the other language.
      if ((visit - 1) % PAGES.length === 0 && visit > 1) {
        language = language === "zh-CN" ? "en-US" : "zh-CN";
        await page.fill(sel("sidebar-language-select"), language);
      }
      const since = Date.now();
      await page.click(sel(`nav-${name}`));
      const shownAt = await waitShown(app, name, since + limitMs);
      const elapsed = shownAt === undefined ? undefined : shownAt - since;
      if (elapsed === undefined) {
        const failure = await reportStuck({ app, name, visit, round, since, bridgeLog, log, limitMs });
        failures.push(failure);
        // A stuck page is left behind: the next visit starts on a fresh start.
        if (failure.stuck) {
          app = await app.restart();
          await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
        }
        continue;
      }
      if (!slowest[name] || elapsed > slowest[name].ms) slowest[name] = { ms: elapsed, visit };
      log(`visit ${visit} (round ${round}, ${language}) ${name}: ${elapsed} ms`);
      // On the way: the AI panel once a round, and the manuscript editor on the Experiments page.
      if (name === "outputs") {
        await page.click(sel("sidebar-ai-button"));
        await app.waitFor(`return ${has("global-ai-chat-panel")};`, { timeoutMs: 30000 });
        // The panel may lie over the sidebar's button: it is closed by its own.
        await page.click(`${sel("global-ai-chat-panel-header")} button`);
        await app.waitFor(`return !${has("global-ai-chat-panel")};`, { timeoutMs: 30000 });
      }
      if (name === "experiments") await openAndCloseEditor(app, page);
    }
  } finally {
    process.off("exit", stopLoops).off("SIGINT", stop).off("SIGTERM", stop);
    stopLoops();
    await app.stop();
  }
  log(`stress-pages: ${done} visits${done < visits ? ` of ${visits} (interrupted)` : ""}, ${failures.length} failed; load at the end ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
  for (const name of PAGES) if (slowest[name]) log(`  slowest ${name}: ${slowest[name].ms} ms (visit ${slowest[name].visit})`);
  for (const f of failures) log(`  FAILED visit ${f.visit} (round ${f.round}) ${f.name}: ${f.outcome}; screenshot ${f.screenshot}`);
  return { visits: done, failures, slowest };
}

// The wall-clock time the page showed, or undefined when it did not by the deadline.
async function waitShown(app, name, deadline) {
  while (Date.now() <= deadline) {
    try {
      // An answer that comes back past the limit is not in time.
      if (await app.executeScript(`return ${SHOWN[name]};`)) return Date.now() <= deadline ? Date.now() : undefined;
    } catch {
      // a page between documents answers nothing for a moment
    }
    await sleep(50);
  }
  return undefined;
}

async function reportStuck({ app, name, visit, round, since, bridgeLog, log, limitMs }) {
  const screenshot = await Promise.race([app.screenshot(`stress-pages/visit-${visit}-${name}`), sleep(20000).then(() => "(no screenshot)")]).catch((e) => `(no screenshot: ${e.message})`);
  const text = await app.executeScript(`return document.querySelector("main, .app-main, #root")?.innerText.slice(0, 600) ?? "";`).catch(() => "");
  // Slowness or a stuck page: the same condition is given a minute more.
  const later = await waitShown(app, name, Date.now() + 60000);
  const outcome = later === undefined ? `not shown after ${Math.round((Date.now() - since) / 1000)} s` : `shown only after ${later - since} ms`;
  log(`${later === undefined ? "STUCK" : "LATE"} visit ${visit} (round ${round}) ${name}: not shown within ${limitMs} ms, ${outcome}`);
  log(`  page text: ${text.replace(/\s+/g, " ")}`);
  log(`  screenshot: ${screenshot}`);
  log(`  bridge traffic since the click (> message, < answer, ! event, = new document):`);
  for (const line of bridgeTraffic(bridgeLog, since)) log(`    ${line}`);
  return { visit, round, name, outcome, screenshot, stuck: later === undefined };
}

// Selects the experiment made through its form, opens its manuscript in the editor and closes it.
async function openAndCloseEditor(app, page) {
  await page.openCard(sel("experiment-card"), EDITOR_EXPERIMENT);
  await app.waitFor(`return [...document.querySelectorAll(${q(sel("experiment-detail-title"))})].some((e) => e.textContent.includes(${q(EDITOR_EXPERIMENT)}))
    && document.querySelector(${q(sel("experiment-manuscript-open"))})?.disabled === false;`, { timeoutMs: 30000 });
  await page.click(sel("experiment-manuscript-open"));
  await app.waitFor(`return !!document.querySelector(".manuscript-editor-region")?.isContentEditable;`, { timeoutMs: 30000 });
  await page.click(".manuscript-editor-close");
  await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`, { timeoutMs: 30000 });
}

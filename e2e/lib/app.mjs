// Starts the real application under WebKitWebDriver with its own data folders, so no test
// touches the user's data. The runner sets DISPLAY (its own Xvfb) and MARLUNE_E2E_BUILD.
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { startDriver } from "./driver.mjs";
import { secretServiceBus } from "./secretService.mjs";
import { Session } from "./webdriver.mjs";

// Runs SQL on the application's database beside the running app: each call opens its own
// connection and waits for the app's lock as the app does.
export function sqlite(dataHome, sql) {
  const path = join(dataHome, "data", "local.vorlix.desktop", "vorlix.sqlite3");
  const out = spawnSync("sqlite3", ["-cmd", ".timeout 5000", path, sql], { encoding: "utf8" });
  if (out.status !== 0) throw new Error(`sqlite3: ${out.stderr}`);
  return out.stdout.trim();
}

/** A second process holding the write lock of the application's database until the answered release. */
export async function holdWriteLock(dataHome) {
  const path = join(dataHome, "data", "local.vorlix.desktop", "vorlix.sqlite3");
  const holder = spawn("sqlite3", [path], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  holder.stdout.on("data", (chunk) => (out += chunk));
  holder.stdin.write(".timeout 5000\nBEGIN IMMEDIATE;\nSELECT 'held';\n");
  const deadline = Date.now() + 10000;
  while (!out.includes("held")) {
    if (Date.now() > deadline || holder.exitCode !== null) throw new Error(`sqlite3 did not take the write lock: ${out}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return async () => {
    holder.stdin.end("COMMIT;\n.quit\n");
    if (holder.exitCode === null) await once(holder, "exit");
  };
}

export function buildDir() {
  const dir = process.env.MARLUNE_E2E_BUILD;
  if (!dir) throw new Error("MARLUNE_E2E_BUILD is not set (run the tests through e2e/run)");
  return resolve(dir);
}

// A file under <build>/e2e-artifacts/ (screenshots, logs); its folder is created.
export function artifactPath(name) {
  const path = join(buildDir(), "e2e-artifacts", name);
  mkdirSync(join(path, ".."), { recursive: true });
  return path;
}

const created = new Set();

// A new temporary folder for one application's data; removed by removeDataHomes().
export function freshDataHome() {
  const dir = mkdtempSync(join(tmpdir(), "marlune-e2e-"));
  created.add(dir);
  return dir;
}

// Best effort: a process that is still exiting may write into its cache meanwhile, and a
// leftover temporary folder must not fail a run whose tests passed.
export function removeDataHomes() {
  for (const dir of created) {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    } catch (error) {
      console.error(`e2e: could not remove ${dir}: ${error.message}`);
    }
  }
  created.clear();
}

// The environment the application runs with: every XDG folder and HOME inside `dataHome`.
export function appEnvironment(dataHome, extra = {}) {
  const env = {
    ...process.env,
    HOME: join(dataHome, "home"),
    XDG_DATA_HOME: join(dataHome, "data"),
    XDG_CONFIG_HOME: join(dataHome, "config"),
    XDG_CACHE_HOME: join(dataHome, "cache"),
    XDG_RUNTIME_DIR: join(dataHome, "runtime"),
    NO_AT_BRIDGE: "1",
    GTK_USE_PORTAL: "0",
    ...extra,
  };
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"])
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  return env;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForExit(child, timeoutMs) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  await Promise.race([new Promise((r) => child.once("exit", r)), sleep(timeoutMs)]);
}

let starts = 0;

// The web view paints without compositing, and then the driver's screenshot waits for the page's
// next paint: a page with nothing left to draw never answers. A pixel whose colour changes every
// frame while staying fully transparent keeps a paint coming and leaves the picture as it is.
const KEEP_PAINTING = `
  const pixel = document.createElement("div");
  pixel.style.cssText = "position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none;";
  document.documentElement.append(pixel);
  let flip = false;
  const timer = setInterval(() => { flip = !flip; pixel.style.backgroundColor = flip ? "rgba(0, 0, 0, 0)" : "rgba(255, 255, 255, 0)"; }, 16);
  window.__e2eKeepPainting = () => { clearInterval(timer); pixel.remove(); };
  return true;`;
const STOP_PAINTING = `window.__e2eKeepPainting?.(); delete window.__e2eKeepPainting; return true;`;

// Starts `marlune --automation` through a WebKitWebDriver of its own and waits for the page.
// dialogResponses: the scripted answers of the file dialogs (see the bridge protocol).
// aiBaseUrl: the mock provider's origin, reached through the automation-only test seam.
// secrets: the application talks to the run's private Secret Service (a session bus of its own).
// binary: another copy of the program (an installed one) in place of the build's.
// bridgeLog: a file the application appends its bridge traffic to.
export async function startApp({ dataHome = freshDataHome(), dialogResponses, args = [], aiBaseUrl, secrets = false, binary = join(buildDir(), "marlune"), bridgeLog } = {}) {
  const extra = {};
  if (bridgeLog !== undefined) extra.MARLUNE_BRIDGE_LOG = bridgeLog;
  if (aiBaseUrl !== undefined) extra.MARLUNE_TEST_AI_BASE_URL = aiBaseUrl;
  if (secrets) extra.DBUS_SESSION_BUS_ADDRESS = await secretServiceBus();
  if (dialogResponses !== undefined) {
    const file = join(dataHome, `dialog-responses-${starts}.json`);
    writeFileSync(file, JSON.stringify(dialogResponses));
    extra.MARLUNE_AUTOMATION_DIALOG_RESPONSES = file;
  }
  const env = appEnvironment(dataHome, extra);
  // A provider key comes from the Secret Service only, never from the machine's environment.
  delete env.DEEPSEEK_API_KEY;
  const logPath = artifactPath(`logs/app-${process.pid}-${starts++}.log`);
  const { driver, base } = await startDriver({ env, logPath });

  let session;
  try {
    session = await Session.create(base, {
      "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
    });
    await session.waitFor(`return document.readyState === "complete" && location.href;`);
  } catch (error) {
    driver.kill("SIGTERM");
    error.message += ` (see ${logPath})`;
    throw error;
  }

  const app = {
    dataHome,
    env,
    session,
    logPath,
    executeScript: (script, scriptArgs) => session.executeScript(script, scriptArgs),
    invoke: (cmd, payload) => session.invoke(cmd, payload),
    findElement: (selector) => session.findElement(selector),
    findElements: (selector) => session.findElements(selector),
    click: (element) => session.click(element),
    sendKeys: (element, text) => session.sendKeys(element, text),
    waitFor: (condition, options) => session.waitFor(condition, options),
    // Saves a PNG of the page under <build>/e2e-artifacts/screenshots/ and returns its path.
    async screenshot(name) {
      const path = artifactPath(`screenshots/${name}.png`);
      await session.executeScript(KEEP_PAINTING);
      try {
        writeFileSync(path, await session.screenshot());
      } finally {
        await session.executeScript(STOP_PAINTING).catch(() => {});
      }
      return path;
    },
    // Ends the session (the application closes its window and exits) and stops the driver.
    async stop() {
      try {
        await session.delete();
      } catch {
        // the application may already be gone
      }
      driver.kill("SIGTERM");
      await waitForExit(driver, 5000);
      if (driver.exitCode === null && driver.signalCode === null) driver.kill("SIGKILL");
    },
    // Stops and starts again on the same data folders.
    async restart(options = {}) {
      await app.stop();
      return startApp({ dataHome, aiBaseUrl, secrets, binary, bridgeLog, ...options });
    },
  };
  return app;
}

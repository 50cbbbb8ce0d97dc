// Starts a WebKitWebDriver of our own on a free port. The port is picked before the driver binds
// it, so on a busy machine another program may take it meanwhile: a driver that cannot bind is
// started again on a new port, and a port only counts once our driver holds its listening socket
// (another window's driver there would answer /status just the same).
import { spawn } from "node:child_process";
import { closeSync, openSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";

import { driverStatus } from "./webdriver.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// Whether process `pid` holds a socket listening on `port` (read from /proc).
export function listensOn(pid, port) {
  const hexPort = `:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      // local address, state (0A = listening), inode
      if (fields.length > 9 && fields[1].endsWith(hexPort) && fields[3] === "0A") inodes.add(fields[9]);
    }
  }
  if (inodes.size === 0) return false;
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      const socket = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      return socket !== null && inodes.has(socket[1]);
    } catch {
      return false;
    }
  });
}

const ATTEMPTS = 5;

// Resolves to { driver, base } once our driver answers on its port. pickPort: where to try next.
export async function startDriver({ env, logPath, pickPort = freePort }) {
  for (let attempt = 1; ; attempt++) {
    const port = await pickPort();
    const log = openSync(logPath, "a");
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", log, log] });
    closeSync(log);
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 10000;
    for (;;) {
      if (driver.exitCode !== null || driver.signalCode !== null) break;
      try {
        // Asked only once the port is ours: another program there may never answer.
        if (listensOn(driver.pid, port) && (await driverStatus(base))?.ready) return { driver, base };
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        driver.kill("SIGKILL");
        throw new Error(`WebKitWebDriver did not start on port ${port} (see ${logPath})`);
      }
      await sleep(50);
    }
    if (attempt === ATTEMPTS) throw new Error(`WebKitWebDriver exited early ${ATTEMPTS} times, the last on port ${port} (see ${logPath})`);
  }
}

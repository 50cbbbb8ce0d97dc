// The harness's own driver start when the port it picked is taken before its driver binds it: by
// another window's driver (which answers /status just as ours would) or by any other listener.
// Our driver is started again on a new port and is the one that answers.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

import { artifactPath } from "../lib/app.mjs";
import { freePort, listensOn, startDriver } from "../lib/driver.mjs";
import { assert, test } from "../lib/runner.mjs";
import { driverStatus } from "../lib/webdriver.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function otherDriver() {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
  for (let i = 0; i < 200 && !listensOn(child.pid, port); i++) await sleep(50);
  assert(listensOn(child.pid, port), "the other driver did not start");
  return { port, stop: () => child.kill("SIGKILL") };
}

async function otherListener() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { port: server.address().port, stop: () => server.close() };
}

for (const [what, take] of [["another window's driver", otherDriver], ["another program", otherListener]]) {
  test(`a driver whose port ${what} took meanwhile starts again on a new port`, async () => {
    const other = await take();
    let picks = 0;
    const pickPort = () => (picks++ === 0 ? Promise.resolve(other.port) : freePort());
    let ours;
    try {
      ours = await startDriver({ env: process.env, logPath: artifactPath("logs/driver-port.log"), pickPort });
      assert(picks === 2, `expected a second port, picked ${picks}`);
      const port = Number(new URL(ours.base).port);
      assert(port !== other.port, "our driver answers on the taken port");
      assert(listensOn(ours.driver.pid, port), "the answering driver is not ours");
      assert((await driverStatus(ours.base))?.ready, "our driver is not ready");
    } finally {
      ours?.driver.kill("SIGKILL");
      other.stop();
    }
  });
}

// A private D-Bus session bus with gnome-keyring-daemon as its Secret Service, so the application
// stores provider keys through libsecret without meeting the machine's own keyring. Started once
// per run on first use; stopSecretService() ends both processes.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let running = null;

function readLine(stream, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("dbus-daemon printed no address")), timeoutMs);
    stream.on("data", (chunk) => {
      text += chunk;
      const lf = text.indexOf("\n");
      if (lf >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, lf).trim());
      }
    });
  });
}

function gdbusCall(env, dest, path, method, arg) {
  return spawnSync("gdbus", ["call", "--session", "--dest", dest, "--object-path", path, "--method", method, arg], {
    env,
    encoding: "utf8",
    timeout: 5000,
  });
}

// The default collection is the unlocked "login" keyring once our daemon has created it. The
// name's owner is asked first: calling the service before our daemon owns the name would make
// the bus start a second daemon, one without the password.
function defaultCollectionReady(env) {
  const owned = gdbusCall(env, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets");
  if (owned.status !== 0 || !owned.stdout.includes("true")) return false;
  const alias = gdbusCall(env, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "default");
  return alias.status === 0 && alias.stdout.includes("login");
}

async function start() {
  for (const tool of ["dbus-daemon", "gnome-keyring-daemon", "gdbus"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0)
      throw new Error(`e2e: ${tool} is missing (scripts/install-deps installs it)`);
  }
  const dir = mkdtempSync(join(tmpdir(), "marlune-e2e-keyring-"));
  const env = {
    ...process.env,
    HOME: join(dir, "home"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_RUNTIME_DIR: join(dir, "runtime"),
  };
  for (const key of ["HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"]) mkdirSync(env[key], { recursive: true, mode: 0o700 });
  delete env.DBUS_SESSION_BUS_ADDRESS;

  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${join(dir, "bus")}`], { env, stdio: ["ignore", "pipe", "ignore"] });
  let keyring;
  try {
    const address = await readLine(bus.stdout, 10000);
    env.DBUS_SESSION_BUS_ADDRESS = address;
    // A non-empty password on standard input makes the daemon create and unlock the login keyring.
    keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env,
      stdio: ["pipe", "ignore", "ignore"],
    });
    keyring.stdin.end("marlune-e2e-keyring");
    const deadline = Date.now() + 30000;
    while (!defaultCollectionReady(env)) {
      if (keyring.exitCode !== null) throw new Error("gnome-keyring-daemon exited early");
      if (Date.now() > deadline) throw new Error("gnome-keyring-daemon did not unlock its login keyring");
      await sleep(100);
    }
    return { address, bus, keyring, dir };
  } catch (error) {
    keyring?.kill("SIGTERM");
    bus.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

// The session bus address of the run's private Secret Service (started on the first call).
export async function secretServiceBus() {
  running ??= start();
  return (await running).address;
}

export async function stopSecretService() {
  if (!running) return;
  const pending = running;
  running = null;
  let service;
  try {
    service = await pending;
  } catch {
    return;
  }
  service.keyring.kill("SIGTERM");
  service.bus.kill("SIGTERM");
  await Promise.all(
    [service.keyring, service.bus].map((p) => (p.exitCode !== null ? null : Promise.race([new Promise((r) => p.once("exit", r)), sleep(3000)]))),
  );
  rmSync(service.dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}

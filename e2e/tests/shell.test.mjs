// The desktop shell end to end: window, bridge, facilities, storage and single instance.
import { spawnSync } from "node:child_process";
import { join } from "node:path";

import { appEnvironment, buildDir, startApp } from "../lib/app.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { newWindowOf, requestClose, windowExists } from "../lib/x11.mjs";

async function waitUntil(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Native window names on the display, from the X server itself.
function windowNames() {
  const out = spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout ?? "";
  return [...out.matchAll(/0x[0-9a-f]+ "([^"]*)"/g)].map((m) => m[1]);
}

// The X properties of the window titled Marlune: its icons and size hints.
function windowProperties() {
  return spawnSync("xprop", ["-name", "Marlune", "_NET_WM_ICON", "WM_NORMAL_HINTS"], { encoding: "utf8" }).stdout ?? "";
}

test("the window main is titled Marlune, has its icons and the bridge answers commands, settling every request", async () => {
  const app = await startApp();
  try {
    assert(windowNames().includes("Marlune"), `no window titled Marlune among ${JSON.stringify(windowNames())}`);
    const props = windowProperties();
    const icons = [...props.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
    // GDK drops images past the X request size, so the 256-pixel one may be left out here.
    assertEqual(icons.filter((size) => size <= 128), [16, 20, 24, 32, 40, 48, 64, 128], "icon sizes");
    assert(props.includes("minimum size: 960 by 640"), `size hints: ${props}`);
    assertEqual(await app.session.title(), "Marlune", "page title");
    assertEqual(await app.invoke("app_health"), { ok: "Marlune is running" }, "app_health");
    assertEqual(await app.invoke("nope"), { err: "Command nope not found" }, "unknown command");
    assertEqual(await app.invoke("shell|app_name"), { ok: "Marlune" }, "app name");
    assertEqual(await app.invoke("shell|app_version"), { ok: "0.1.0" }, "app version");
    assertEqual(await app.invoke("shell|window_set_title", { title: "x" }), { err: "Command shell|window_set_title not found" });
    const rect = await app.session.windowRect();
    assertEqual([rect.width, rect.height], [1200, 800], "default window size");
    // A reply that is not the shell's [ok, value] text (none at all, or broken) still settles the request.
    const settled = await app.executeScript(`
      const handler = window.webkit.messageHandlers.marlune;
      const outcomes = [];
      return (async () => {
        try {
          for (const reply of [undefined, "not json", '{"ok":true}', "[]"]) {
            handler.postMessage = () => Promise.resolve(reply);
            const call = window.__MARLUNE__.invoke("app_health").then((ok) => ({ ok }), (err) => ({ err }));
            outcomes.push(await Promise.race([call, new Promise((r) => setTimeout(() => r("never settled"), 2000))]));
          }
        } finally {
          delete handler.postMessage;
        }
        return outcomes;
      })();`);
    const rejected = { err: "bridge answer is missing or malformed for app_health" };
    assertEqual(settled, [rejected, rejected, rejected, rejected], "malformed replies");
    assertEqual(await app.invoke("app_health"), { ok: "Marlune is running" }, "app_health after the fake replies");
  } finally {
    await app.stop();
  }
});

test("replies with text past ASCII reach the page as sent, rows and rejections alike", async () => {
  const app = await startApp();
  try {
    // Mostly ASCII with a few wide characters (carried escaped), and mostly Chinese (carried as it is).
    const mixed = "Task — 任务, é, 😀 and a line separator \u2028 in a line of plain text. ";
    const chinese = "一个几乎全是中文的标题";
    const at = new Date().toISOString();
    const records = Array.from({ length: 40 }, (_, i) => ({
      id: `task-wide-${i}`, project_id: "project-e2e", title: i % 2 ? `${i} ${chinese}` : `${i} ${mixed}`, description: mixed.repeat(100),
      task_type: "task", priority: "medium", status: "todo", acceptance_criteria: "", created_at: at, updated_at: at,
    }));
    const read = await app.executeScript(`
      const [records] = arguments;
      const invoke = window.__MARLUNE__.invoke;
      return (async () => {
        for (const record of records) await invoke("db_save_record", { tableName: "tasks", record });
        const rows = await invoke("db_list_records", { tableName: "tasks" });
        return rows.filter((r) => r.id.startsWith("task-wide-")).map((r) => [r.id, r.title, r.description]);
      })();`, [records]);
    const expected = records.map((r) => [r.id, r.title, r.description]);
    const byId = (a, b) => (a[0] < b[0] ? -1 : 1);
    assertEqual(read.sort(byId), expected.sort(byId), "rows read back");
    for (const cmd of ["nope 😀 任务 among plain words", `无此命令${chinese}`])
      assertEqual(await app.invoke(cmd), { err: `Command ${cmd} not found` }, "rejection");
  } finally {
    await app.stop();
  }
});

test("the page is served from the app origin with its security policy, and cannot leave it", async () => {
  const app = await startApp();
  try {
    const page = await app.executeScript(`
      return Promise.all([fetch("/index.html"), fetch("/no-such-file.js")]).then(([ok, missing]) => ({
        origin: location.origin,
        secure: window.isSecureContext,
        uuid: typeof crypto.randomUUID === "function" && crypto.randomUUID().length,
        csp: ok.headers.get("content-security-policy"),
        status: [ok.status, missing.status],
      }));`);
    assertEqual(page.secure, true, "secure context");
    assertEqual(page.uuid, 36, "crypto.randomUUID");
    assertEqual(page.status, [200, 404], "asset statuses");
    assert(page.csp?.startsWith("default-src 'self'"), `security policy: ${page.csp}`);

    await app.executeScript(`location.href = "https://example.org/"; return true;`);
    await new Promise((r) => setTimeout(r, 500));
    assert((await app.session.url()).startsWith("marlune://app/"), "navigation away was refused");
  } finally {
    await app.stop();
  }
});

test("events reach listeners and scripted dialogs answer in order", async () => {
  const app = await startApp({ dialogResponses: ["/tmp/picked.md", null, ["/tmp/a.md", "/tmp/b.md"], "/tmp/saved.md"] });
  try {
    const events = await app.executeScript(`
      const api = window.__MARLUNE__;
      const seen = [];
      return api.listen("demo-event", (p) => seen.push(p)).then((id) =>
        api.emit("demo-event", { n: 1 })
          .then(() => new Promise((r) => setTimeout(r, 200)))
          .then(() => api.unlisten(id))
          .then(() => api.emit("demo-event", { n: 2 }))
          .then(() => new Promise((r) => setTimeout(r, 200)))
          .then(() => ({ id: typeof id, seen })));`);
    assertEqual(events, { id: "number", seen: [{ n: 1 }] }, "listen, emit, unlisten");
    // emit and unlisten settle on the shell's answer like every other call: a refusal rejects with its text.
    const settled = await app.executeScript(`
      const handler = window.webkit.messageHandlers.marlune;
      const api = window.__MARLUNE__;
      const postMessage = Object.getPrototypeOf(handler).postMessage;
      const outcome = (call) => call.then((ok) => ({ ok: ok === undefined ? "undefined" : ok }), (err) => ({ err }));
      return (async () => {
        const replies = [];
        const id = await api.listen("demo-event", () => {});
        try {
          handler.postMessage = (text) => {
            const reply = postMessage.call(handler, text);
            return reply.then((answer) => (replies.push(answer === undefined ? "undefined" : answer), answer));
          };
          const answered = [await outcome(api.emit("demo-event", { n: 3 })), await outcome(api.unlisten(id))];
          const refusals = {};
          for (const [kind, call] of [["emit", () => api.emit("demo-event")], ["unlisten", () => api.unlisten(id)]]) {
            const text = "shell|event_" + kind + " not allowed on window 'second'";
            handler.postMessage = () => Promise.resolve(JSON.stringify([false, text]));
            refusals[kind] = await outcome(call());
          }
          return { replies, answered, refusals };
        } finally {
          delete handler.postMessage;
        }
      })();`);
    assertEqual(settled, {
      replies: ["[true,null]", "[true,null]"],
      answered: [{ ok: null }, { ok: null }],
      refusals: {
        emit: { err: "shell|event_emit not allowed on window 'second'" },
        unlisten: { err: "shell|event_unlisten not allowed on window 'second'" },
      },
    }, "emit and unlisten answers");

    assertEqual(await app.invoke("shell|dialog_open", { title: "Pick" }), { ok: "/tmp/picked.md" });
    assertEqual(await app.invoke("shell|dialog_open", { directory: true }), { ok: null }, "cancelled");
    assertEqual(await app.invoke("shell|dialog_open", { multiple: true }), { ok: ["/tmp/a.md", "/tmp/b.md"] });
    assertEqual(await app.invoke("shell|dialog_save", { defaultPath: "/tmp/x.md" }), { ok: "/tmp/saved.md" });
    assertEqual(await app.invoke("shell|dialog_save", {}), { err: "no scripted dialog answer left" });
    assertEqual(await app.invoke("shell|open_url", { url: "file:///etc/passwd" }), {
      err: "only http, https and mailto addresses open: file:///etc/passwd",
    });
  } finally {
    await app.stop();
  }
});

test("local storage survives a restart, and a second start while running exits 0", async () => {
  let app = await startApp();
  try {
    await app.executeScript(`localStorage.setItem("marlune.e2e", "kept"); return true;`);
    const second = spawnSync(join(buildDir(), "marlune"), [], { env: appEnvironment(app.dataHome), encoding: "utf8", timeout: 20000 });
    assertEqual(second.status, 0, "second start status");
    assert(second.stderr.includes("Marlune is already running"), `second start said: ${second.stderr}`);

    app = await app.restart();
    assertEqual(await app.executeScript(`return localStorage.getItem("marlune.e2e");`), "kept", "stored value");
  } finally {
    await app.stop();
  }
});

test("the close button asks a listening page first, and closes at once without a listener", async () => {
  // The close goes to this start's window, or it would close one an earlier failed test left open
  // and never ask this page.
  const ownWindow = newWindowOf("Marlune");
  let app = await startApp();
  try {
    await app.executeScript(`return window.__MARLUNE__.listen("shell://close-requested", () => { window.__closeAsked = (window.__closeAsked ?? 0) + 1; });`);
    await waitUntil(() => ownWindow() !== undefined, "the started application's window is on the display");
    const first = ownWindow();
    await requestClose(first);
    await app.waitFor(`return window.__closeAsked === 1;`);
    assert(windowExists(first), "the window stays while the page decides");
    // The window may be gone before the driver hears back from the script.
    await app.executeScript(`window.__MARLUNE__.invoke("shell|window_destroy"); return true;`).catch(() => {});
    await waitUntil(() => !windowExists(first), "the window closes on window_destroy");

    app = await app.restart();
    await waitUntil(() => ownWindow() !== undefined, "the restarted application's window is on the display");
    const second = ownWindow();
    await requestClose(second);
    await waitUntil(() => !windowExists(second), "without a listener the window closes");
  } finally {
    await app.stop();
  }
});

test("a page reload ends the owner-authority leases its document held", async () => {
  const app = await startApp();
  try {
    const requests = [{ key: { kind: "managedRoot" }, mode: "read" }];
    const acquire = () => app.invoke("owner_authority_try_acquire_many", { requestId: "held-by-page", requests });
    const first = await acquire();
    assert(typeof first.ok?.token === "string", `first lease: ${JSON.stringify(first)}`);
    assertEqual(await acquire(), { err: "AUTHORITY_LEASE_CONFLICT" }, "a second lease of the window on the key");
    // The document that could release the lease goes away.
    await app.executeScript("window.__beforeReload = true; location.reload(); return true;");
    await app.waitFor("return !window.__beforeReload && document.readyState === 'complete' && !!window.__MARLUNE__;");
    const again = await acquire();
    assert(typeof again.ok?.token === "string", `lease after the reload: ${JSON.stringify(again)}`);
    assertEqual(await app.invoke("owner_authority_validate", { token: first.ok.token, requests }), { err: "AUTHORITY_LEASE_STALE" }, "the old page's token");
  } finally {
    await app.stop();
  }
});

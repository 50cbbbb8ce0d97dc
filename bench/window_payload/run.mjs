// A 1 MiB explicit manuscript save from the page to its reply in the real window, timed inside
// the page, beside the page's own JSON round trip of the same request (encode, decode, encode).
// Medians are printed; the save includes its fsyncs, so the ratio is shown for information. Beside
// it, where the time goes: 1 MiB carried in alone (a command that ignores it) and 1 MiB carried
// out with the read and hash of the file (an explicit read).
//   node bench/window_payload/run.mjs <build-dir> [runs]
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { tableRow } from "../table.mjs";
import { median, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 20);
const { startApp } = await import("../../e2e/lib/app.mjs");

const bench = await startBenchDisplay();
delete process.env.WAYLAND_DISPLAY;
let app;
try {
  app = await startApp();
  const file = join(app.dataHome, "m.md");
  writeFileSync(file, "a".repeat(1 << 20));
  const timings = await app.executeScript(
    `const [file, runs] = arguments;
     const target = { filePath: file, expectedPathIdentity: file, expectedFileName: "m.md", locationMode: "external" };
     let revision = (await window.__MARLUNE__.invoke("read_explicit_manuscript_file", target)).revision;
     const save = [], json = [], into = [], out = [];
     for (let i = 0; i < runs; i++) {
       const payload = { ...target, expectedRevision: revision, content: (i % 2 ? "a" : "b").repeat(1 << 20) };
       let started = performance.now();
       JSON.parse(JSON.stringify(payload));
       JSON.stringify(payload);
       json.push(performance.now() - started);
       started = performance.now();
       const reply = await window.__MARLUNE__.invoke("save_explicit_manuscript_file_atomic", payload);
       save.push(performance.now() - started);
       if (!reply.writeApplied) throw new Error(JSON.stringify(reply).slice(0, 300));
       revision = reply.revision;
       started = performance.now();
       await window.__MARLUNE__.invoke("app_health", { blob: payload.content });
       into.push(performance.now() - started);
       started = performance.now();
       await window.__MARLUNE__.invoke("read_explicit_manuscript_file", target);
       out.push(performance.now() - started);
     }
     return { save, json, into, out };`,
    [file, runs],
  );
  const save = median(timings.save);
  const json = median(timings.json);
  console.log(
    `window_save_1mib: ${save.toFixed(2)} ms vs page_json_round_trip ${json.toFixed(2)} ms (medians of ${runs}): ` +
      `ratio ${(save / json).toFixed(2)}x; 1 MiB in ${median(timings.into).toFixed(2)} ms, 1 MiB out with read ${median(timings.out).toFixed(2)} ms`,
  );
  tableRow({ path: "window 1 MiB manuscript save (window_payload)", measured: save, floor: json, target: "shown for information", ok: true });
} finally {
  await bench.end(app);
}

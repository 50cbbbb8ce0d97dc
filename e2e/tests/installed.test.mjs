// The application installed the way a desktop gets it: a copy installed from this build into a
// temporary DESTDIR and, when the machine has it, the Debian package's copy under /usr. Each starts
// from its own path, reads its resources beside itself and shows its window under the launcher's
// class, with an installed icon for every size the window carries.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { buildDir, startApp } from "../lib/app.mjs";
import { assert, assertEqual, skip, test } from "../lib/runner.mjs";

const id = "local.vorlix.desktop";

// `root` holds usr/: a DESTDIR, or "/" for the package's copy.
async function checkInstalledCopy(root, name) {
  const app = await startApp({ binary: join(root, "usr/bin/marlune") });
  try {
    const props = spawnSync("xprop", ["-name", "Marlune", "WM_CLASS", "_NET_WM_ICON"], { encoding: "utf8" }).stdout ?? "";
    assert(props.includes(`WM_CLASS(STRING) = "${id}", "${id}"`), `window class: ${props.slice(0, 200)}`);
    const desktop = readFileSync(join(root, `usr/share/applications/${id}.desktop`), "utf8");
    for (const line of [`StartupWMClass=${id}`, `Icon=${id}`, "Exec=/usr/bin/marlune"])
      assert(desktop.split("\n").includes(line), `the launcher lacks ${line}`);
    const sizes = [...props.matchAll(/Icon \((\d+) x \d+\)/g)].map((m) => m[1]);
    assert(sizes.length > 0, "the window carries no icons");
    for (const size of sizes) {
      const icon = join(root, `usr/share/icons/hicolor/${size}x${size}/apps/${id}.png`);
      assert(existsSync(icon), `no installed icon for the window's ${size}px image: ${icon}`);
    }
    const demo = readFileSync(join(root, "usr/share/marlune/demo/west-lake-vinegar-fish/project-import.json"));
    const reply = await app.invoke("read_bundled_demo_project_import");
    assertEqual(reply.ok?.sha256, createHash("sha256").update(demo).digest("hex").toUpperCase(), "the demo read from the installed tree");
    await app.screenshot(`installed-${name}`);
  } finally {
    await app.stop();
  }
}

test("a copy installed into a DESTDIR starts from there with the launcher's class and icons", async () => {
  const dest = mkdtempSync(join(tmpdir(), "marlune-e2e-install-"));
  try {
    const out = spawnSync("cmake", ["--install", buildDir(), "--prefix", "/usr"], { env: { ...process.env, DESTDIR: dest }, encoding: "utf8" });
    assertEqual(out.status, 0, `cmake --install (${out.stderr})`);
    await checkInstalledCopy(dest, "destdir");
  } finally {
    rmSync(dest, { recursive: true, force: true });
  }
});

test("the installed Debian package starts from /usr/bin with the launcher's class and icons", async () => {
  const owner = spawnSync("dpkg-query", ["-S", "/usr/bin/marlune"], { encoding: "utf8" });
  if (owner.status !== 0 || !owner.stdout.startsWith("marlune:")) skip("the marlune package is not installed (make deb, then apt install ./build/marlune_*.deb)");
  await checkInstalledCopy("/", "package");
});

// Save-as operations of a process killed after the copy's registration (D2, an experiment) and
// after its presentation (P4, a literature outline), written by the real save-as commands of
// marlune-headless, then the window restarted on the same profile: showing the experiment
// continues the first into the independent editor with the page's text; the second is contained
// at start and the Literature page shows the owner's notice. No second copy; the source files stay
// byte for byte.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { createExperiment, editorRegion, showExperiment } from "../lib/manuscripts.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { driveSaveAs, startHeadless } from "../lib/saveAsRoad.mjs";

const regionOf = editorRegion;

test("save as after a restart: a copy killed after D2 opens in the independent editor, one killed after P4 is contained and noticed", async () => {
  let app = await startWithRoot();
  const page = pageDriver(() => app);
  try {
    await page.createProject("另存为重启课题");
    const experimentId = await createExperiment(app, "D2 后中断的实验");
    const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
    await page.go("literature");
    await page.click(sel("literature-new"));
    await page.fill(sel("literature-title"), "P4 后中断的文献");
    await page.fill(sel("literature-project"), projectId);
    await page.click(sel("literature-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`, { timeoutMs: 45000 });
    await page.waitText(sel("literature-detail-title"), "P4 后中断的文献");
    const literatureId = (await app.invoke("db_list_records", { tableName: "literatures" })).ok.find((row) => row.title === "P4 后中断的文献").id;
    const owners = {
      d2: { ownerType: "experiment", ownerId: experimentId, channel: "primary" },
      p4: { ownerType: "literature", ownerId: literatureId, channel: "literature_outline" },
    };
    const manuscriptOf = async ({ ownerType, ownerId, channel }) => {
      const binding = (await app.invoke("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel: channel })).ok?.binding;
      return (await app.invoke("db_list_records", { tableName: "file_refs" })).ok.find((ref) => ref.id === binding?.currentFileRefId);
    };
    const sources = { d2: await manuscriptOf(owners.d2), p4: await manuscriptOf(owners.p4) };
    assert(sources.d2 && sources.p4, "both owners have their current manuscript");
    await app.stop();

    const copies = join(app.dataHome, "copies");
    mkdirSync(copies);
    const before = Object.fromEntries(Object.entries(sources).map(([name, ref]) => [name, readFileSync(ref.path, "utf8")]));
    const headless = startHeadless(app.env);
    const ops = {};
    for (const name of ["d2", "p4"]) {
      ops[name] = await driveSaveAs(headless.invoke, {
        operationId: `save-as-restart-${name}`, owner: owners[name],
        source: { fileRefId: sources[name].id, pathIdentityKey: sources[name].path_identity_key, text: `${before[name]}副本 ${name}\n` },
        targetPath: join(copies, `${name}.md`), until: name === "d2" ? "d2" : "presented",
      });
    }
    assertEqual([ops.d2.stage, ops.d2.d2CommitState], ["d2_confirmed", "confirmed"], "the first stops right after its registration");
    assertEqual(ops.p4.stage, "p4_presentation_pending", "the second waits for its finalization");
    await headless.kill();

    app = await app.restart();
    const operation = async (name) => (await app.invoke("readback_save_as_operation", { operationId: `save-as-restart-${name}` })).ok;

    // Killed after D2: showing the experiment continues the operation and opens the copy.
    await showExperiment(app, "D2 后中断的实验", sources.d2.path.split("/").pop());
    await page.waitText(sel("experiment-manuscript-save-as-result"), "未完成的另存为操作已恢复，副本已在独立编辑器中打开。");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === ${q(`${before.d2}副本 d2\n`)};`, { timeoutMs: 30000 });
    assertEqual((await operation("d2")).stage, "completed", "the operation is finished");
    assertEqual(readFileSync(join(copies, "d2.md"), "utf8"), `${before.d2}副本 d2\n`, "the copy holds the frozen text");
    await page.screenshot("save-as-restart-d2-zh-CN");
    await page.click(".manuscript-editor-window--independent .manuscript-editor-close");
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);

    // Killed after P4: contained at start; the Literature page shows the owner's notice for it.
    await page.go("literature");
    await page.openCard(sel("literature-card"), "P4 后中断的文献");
    await page.waitText(sel("interrupted-save-as-notice"), "另存为操作在上次退出时中断");
    await page.waitText(sel("interrupted-save-as-notice"), "现有目标与 FileRef 已保留；该来源的新另存为已冻结，等待你核对并确认。");
    const p4 = await operation("p4");
    assertEqual(`${p4.stage}/${p4.blockingCode}`, "reconciliation_blocked/SAVE_AS_OPERATION_STALE", "contained at start");
    await page.screenshot("save-as-restart-p4-zh-CN");

    for (const name of ["d2", "p4"]) assertEqual(readFileSync(sources[name].path, "utf8"), before[name], `the ${name} source is untouched`);
    assert(existsSync(join(copies, "p4.md")), "the contained copy stays on disk");
    const names = (await app.invoke("db_list_records", { tableName: "file_refs" })).ok.filter((ref) => ref.path?.startsWith(copies)).map((ref) => ref.path).sort();
    assertEqual(names, [join(copies, "d2.md"), join(copies, "p4.md")], "one registered copy each");
  } finally {
    await app.stop();
  }
});

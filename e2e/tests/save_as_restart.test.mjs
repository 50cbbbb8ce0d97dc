// Save-as operations of a process killed after the copy's registration (D2, an experiment) and
// after its presentation (P4, a literature outline), written by the real save-as commands of
// marlune-headless, then the window restarted on the same profile: the second is contained at
// start and the Literature page shows the owner's notice; showing the experiment continues the
// first, whose copy an independent editor with unsaved text does not take: the page says it was
// recovered and registered, in both languages. No second copy; the source files stay byte for byte.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { clickEditorFooter, createExperiment, editorRegion, showExperiment, typeAtEditorEnd } from "../lib/manuscripts.mjs";
import { answerQuestions } from "../lib/questions.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { driveSaveAs, startHeadless } from "../lib/saveAsRoad.mjs";

const regionOf = editorRegion;

test("save as after a restart: a copy killed after P4 is contained and noticed, one killed after D2 is recovered and registered beside an editor with unsaved text", async () => {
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

    // "打开文稿" picks a note outside the root after the restart.
    const note = join(app.dataHome, "旁注.md");
    writeFileSync(note, "旁注\n");
    app = await app.restart({ dialogResponses: [note] });
    const operation = async (name) => (await app.invoke("readback_save_as_operation", { operationId: `save-as-restart-${name}` })).ok;

    // Killed after P4: contained at start; the Literature page shows the owner's notice for it.
    await page.go("literature");
    await page.openCard(sel("literature-card"), "P4 后中断的文献");
    await page.waitText(sel("interrupted-save-as-notice"), "另存为操作在上次退出时中断");
    await page.waitText(sel("interrupted-save-as-notice"), "现有目标与 FileRef 已保留；该来源的新另存为已冻结，等待你核对并确认。");
    const p4 = await operation("p4");
    assertEqual(`${p4.stage}/${p4.blockingCode}`, "reconciliation_blocked/SAVE_AS_OPERATION_STALE", "contained at start");
    await page.screenshot("save-as-restart-p4-zh-CN");

    // Killed after D2: showing the experiment continues the operation. Test-only: its sweep's listing
    // waits until an independent editor with unsaved text is open; "另存为" waits with it.
    await app.executeScript(`
      window.__releaseListings = [];
      window.__marluneBridgeGate = (cmd) => (cmd === "list_reconcilable_save_as_operations" ? new Promise((r) => window.__releaseListings.push(r)) : undefined);
      return true;`);
    await showExperiment(app, "D2 后中断的实验", sources.d2.path.split("/").pop());
    await page.click(sel("experiment-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });
    await answerQuestions(app, true, "__confirmAsked");
    await clickEditorFooter(app, "current", "打开文稿");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "旁注\\n";`, { timeoutMs: 30000 });
    await typeAtEditorEnd(app, "independent", "未保存");
    assert(await app.executeScript(`return [...document.querySelectorAll(".manuscript-editor-window--independent .manuscript-editor-footer button")].find((b) => b.textContent.trim() === "另存为")?.disabled === true;`), "save-as waits for the sweep");
    await app.executeScript(`window.__marluneBridgeGate = undefined; for (const release of window.__releaseListings) release(); return true;`);
    await page.waitText(sel("experiment-manuscript-save-as-result"), "未完成的另存为操作已恢复，副本已登记；独立编辑器中有未保存的更改，未被替换。保存或关闭后可通过“打开文稿”打开副本。");
    assertEqual(await app.executeScript(`return document.querySelector(${q(regionOf("independent"))})?.textContent;`), "旁注\n未保存", "the editor keeps its unsaved text");
    assertEqual((await operation("d2")).stage, "completed", "the operation is finished");
    assertEqual(readFileSync(join(copies, "d2.md"), "utf8"), `${before.d2}副本 d2\n`, "the copy holds the frozen text");
    await page.screenshot("save-as-restart-d2-not-opened-zh-CN");
    await app.executeScript(`
      const select = document.querySelector(${q(sel("sidebar-language-select"))});
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "en-US");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await page.waitText(sel("experiment-manuscript-save-as-result"), "The unfinished save-as was recovered and its copy registered; the independent editor has unsaved changes and was not replaced.");
    await page.screenshot("save-as-restart-d2-not-opened-en-US");

    for (const name of ["d2", "p4"]) assertEqual(readFileSync(sources[name].path, "utf8"), before[name], `the ${name} source is untouched`);
    assert(existsSync(join(copies, "p4.md")), "the contained copy stays on disk");
    const names = (await app.invoke("db_list_records", { tableName: "file_refs" })).ok.filter((ref) => ref.path?.startsWith(copies)).map((ref) => ref.path).sort();
    assertEqual(names, [join(copies, "d2.md"), join(copies, "p4.md")], "one registered copy each");
  } finally {
    await app.stop();
  }
});

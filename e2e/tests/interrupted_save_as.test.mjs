// Save-as operations left by a process that ended: a finalization whose presentation outcome was
// recorded is contained by the next start (blocked, custody retired, one "detected" log) and shown
// by the Literature page's notice, where its copy is kept or the incident left; a commit of unknown
// outcome is contained and shown by the application's notice, confirmed or dismissed. The
// operations are written by the real commands of marlune-headless, killed before the window starts.
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { sqlite } from "../lib/app.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { driveSaveAs, startHeadless } from "../lib/saveAsRoad.mjs";


const earlier = "22222222-2222-4222-8222-222222222222";
const at = "2026-01-01T00:00:00.000Z";
const hash = "a".repeat(64);

test("a finalization left by another process is contained at start", async () => {
  // The shell, and with it the start-up scan, mounts only once a workspace root is chosen.
  let app = await startWithRoot();
  try {
    sqlite(
      app.dataHome,
      `INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, file_type, path,
         path_identity_key, title, created_at, updated_at)
       VALUES ('src-ref','experiment','e1','primary','file','manuscript','md','/nowhere/s.md','key:s','S','${at}','${at}'),
              ('tgt-ref','experiment','e1','primary','file','manuscript','md','/nowhere/t.md','key:t','T','${at}','${at}');
       INSERT INTO manuscript_save_as_operations (operation_id, revision, commit_fence_revision, operation_generation,
         producer_process_generation, owner_type, owner_id, channel, source_window_role, source_file_ref_id,
         source_path_identity_key, source_revision, source_runtime_generation, snapshot_sha256, snapshot_byte_length,
         encoding_contract_version, newline_contract_version, target_display_path, target_path_identity_key,
         target_location_mode, target_parent_path_identity_key, target_parent_physical_identity_hash,
         target_file_ref_id, stage, d1_commit_state, d2_commit_state, reconciliation_state, created_at, updated_at)
       VALUES ('op-left','6','6','3','${earlier}','experiment','e1','primary','current','src-ref','key:s','r','1','${hash}',
         '5','u','l','/nowhere/t.md','key:t','external','key:/nowhere','${hash}','tgt-ref','p4_presentation_pending',
         'confirmed','confirmed','resolved','${at}','${at}');
       INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id,
         operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id, candidate_role,
         runtime_handle, runtime_consumer_id, runtime_generation, activation_authority, current_custody_authority,
         custody_state, created_at, updated_at)
       VALUES ('op-left','2','1','receipt-left','3','${earlier}','experiment','e1','primary','tgt-ref','save_as_target',
         'h','c','4','r3_authority','outputs_adapter','transferred','${at}','${at}');
       INSERT INTO manuscript_save_as_finalizations (operation_id, revision, finalization_state, receipt_id, owner_type,
         owner_id, channel, candidate_file_ref_id, p4_permit_id, p4_operation_generation, p4_process_generation,
         terminal_outcome_id, terminal_outcome_code, terminal_outcome_revision, created_at, updated_at)
       VALUES ('op-left',0,'presentation_completed','receipt-left','experiment','e1','primary','tgt-ref','permit','3',
         '${earlier}','outcome','TERMINAL_SUCCESS',1,'${at}','${at}');`,
    );
    app = await app.restart();
    // The start-up scan contains the operation, then writes its "detected" log.
    const deadline = Date.now() + 15000;
    const logs = () => sqlite(app.dataHome, "SELECT COUNT(*) FROM operation_logs WHERE id = 'save-as-interrupted-op-left';");
    while (logs() !== "1") {
      if (Date.now() > deadline) throw new Error("no detected log after the start-up scan");
      await new Promise((r) => setTimeout(r, 200));
    }
    assertEqual(
      sqlite(app.dataHome, `SELECT stage || '/' || reconciliation_state || '/' || blocking_code
         FROM manuscript_save_as_operations WHERE operation_id = 'op-left';`),
      "reconciliation_blocked/blocked/SAVE_AS_OPERATION_STALE", "operation");
    assertEqual(
      sqlite(app.dataHome, `SELECT current_custody_authority || '/' || custody_state
         FROM manuscript_save_as_candidate_custody WHERE operation_id = 'op-left';`),
      "resolved/process_generation_retired", "custody");
    assertEqual(
      sqlite(app.dataHome, `SELECT finalization_state FROM manuscript_save_as_finalizations WHERE operation_id = 'op-left';`),
      "presentation_completed", "finalization");
    assertEqual(sqlite(app.dataHome, `SELECT COUNT(*) FROM operation_logs WHERE id LIKE 'save-as-interrupted-%';`), "1", "logs");
  } finally {
    await app.stop();
  }
});

// ---- Operations written by the real save-as commands of a process that was then killed.

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await wait(200);
  }
}

// Clicks the button of `scope` whose text is exactly `text`.
async function clickButton(app, scope, text) {
  await app.waitFor(`return [...document.querySelectorAll(${q(`${scope} button`)})].some((b) => b.textContent === ${q(text)});`);
  await app.executeScript(`[...document.querySelectorAll(${q(`${scope} button`)})].find((b) => b.textContent === ${q(text)}).click(); return true;`);
}

const buttonState = (app, scope, text) =>
  app.executeScript(`const b = [...document.querySelectorAll(${q(`${scope} button`)})].find((b) => b.textContent === ${q(text)}); return b ? (b.disabled ? "disabled" : "enabled") : "absent";`);

async function chooseLanguage(app, language) {
  await pageDriver(() => app).click(`${sel("sidebar-language-select")} option[value="${language}"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
}

// The computed look of an element: the shared design layer's tokens must reach it.
const lookOf = (app, selector) =>
  app.executeScript(`const e = document.querySelector(${q(selector)}); if (!e) return null; const s = getComputedStyle(e);
    return { border: s.borderLeftWidth, radius: s.borderTopLeftRadius, background: s.backgroundColor, display: s.display };`);

// A file's bytes as hex, to show that nothing rewrote it.
const bytesOf = (path) => readFileSync(path).toString("hex");

const OWNER_NOTICE = sel("interrupted-save-as-notice");

// Selects a literature entry and waits until its detail is shown, so the notice is the entry's.
async function selectEntry(app, title) {
  const page = pageDriver(() => app);
  await page.openCard(sel("literature-card"), title);
  await page.waitText(sel("literature-detail-title"), title);
}
const OWNER_DIALOG = ".interrupted-save-as-dialog";
const APP_NOTICE = sel("save-as-interrupted-notice");
const APP_DIALOG = ".save-as-interrupted-dialog";

test("interrupted save-as: the owner notice of a cut-off finalization, kept, cancelled and left, in both languages", async () => {
  let app = await startWithRoot();
  const page = pageDriver(() => app);
  try {
    await page.createProject("另存为中断课题");
    const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
    await page.go("literature");
    for (const title of ["保留副本的文献", "目标被替换的文献"]) {
      await page.click(sel("literature-new"));
      await page.fill(sel("literature-title"), title);
      await page.fill(sel("literature-project"), projectId);
      await page.click(sel("literature-save"));
      await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
      await page.waitText(sel("literature-detail-title"), title);
    }
    const entries = (await app.invoke("db_list_records", { tableName: "literatures" })).ok;
    const idOf = (title) => entries.find((row) => row.title === title).id;
    const kept = idOf("保留副本的文献");
    const replaced = idOf("目标被替换的文献");
    // Each entry's own outline manuscript is the save-as source.
    const refs = (await app.invoke("db_list_records", { tableName: "file_refs" })).ok;
    const manuscriptOf = (id) => refs.find((r) => r.owner_type === "literature" && r.owner_id === id && r.manuscript_channel === "literature_outline" && !r.deleted_at);
    await app.stop();

    const copies = join(app.dataHome, "copies");
    mkdirSync(copies);
    const headless = startHeadless(app.env);
    const ops = {};
    for (const [name, id] of [["kept", kept], ["replaced", replaced]]) {
      const source = manuscriptOf(id);
      assert(source && existsSync(source.path), `the manuscript of ${name}`);
      ops[name] = await driveSaveAs(headless.invoke, {
        operationId: `save-as-e2e-${name}`, owner: { ownerType: "literature", ownerId: id, channel: "literature_outline" },
        source: { fileRefId: source.id, pathIdentityKey: source.path_identity_key, text: readFileSync(source.path, "utf8") },
        targetPath: join(copies, `${name}.md`), until: "presented",
      });
      assertEqual(ops[name].stage, "p4_presentation_pending", `${name} waits for its finalization`);
    }
    await headless.kill();
    // The second copy is replaced on disk after the crash: another file now sits at its path.
    writeFileSync(join(copies, "replaced.tmp"), "# someone else's file\n");
    renameSync(join(copies, "replaced.tmp"), join(copies, "replaced.md"));
    const sourcePaths = [manuscriptOf(kept).path, manuscriptOf(replaced).path];
    const before = Object.fromEntries([...sourcePaths, join(copies, "kept.md"), join(copies, "replaced.md")].map((p) => [p, bytesOf(p)]));

    app = await app.restart();
    const logs = (where) => sqlite(app.dataHome, `SELECT COUNT(*) FROM operation_logs WHERE ${where};`);
    await until("the detected logs of the start-up scan", () => logs("id IN ('save-as-interrupted-save-as-e2e-kept', 'save-as-interrupted-save-as-e2e-replaced')") === "2");
    assertEqual(
      sqlite(app.dataHome, `SELECT stage || '/' || blocking_code FROM manuscript_save_as_operations WHERE operation_id LIKE 'save-as-e2e-%' ORDER BY operation_id;`),
      "reconciliation_blocked/SAVE_AS_OPERATION_STALE\nreconciliation_blocked/SAVE_AS_OPERATION_STALE", "both contained at start");

    // The notice of the selected entry, in Chinese, with the verified copy.
    await page.go("literature");
    await selectEntry(app, "保留副本的文献");
    await page.waitText(OWNER_NOTICE, "另存为操作在上次退出时中断");
    await page.waitText(OWNER_NOTICE, "现有目标与 FileRef 已保留；该来源的新另存为已冻结，等待你核对并确认。");
    assertEqual(await lookOf(app, OWNER_NOTICE), { border: "4px", radius: "8px", background: "rgb(255, 244, 229)", display: "block" }, "notice on the design layer");
    await page.screenshot("interrupted-save-as-notice-zh-CN");
    await clickButton(app, OWNER_NOTICE, "核对并处理");
    await page.waitText(OWNER_DIALOG, "确认保留现有目标");
    const terms = await app.executeScript(`return [...document.querySelectorAll(${q(`${OWNER_DIALOG} dl > div`)})].map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent]);`);
    assertEqual(terms.map(([term]) => term), ["Owner", "Channel", "Target", "Receipt"], "the dialog's terms");
    assertEqual(terms[0][1], `literature / ${kept}`, "owner");
    assertEqual(terms[2][1], join(copies, "kept.md"), "target");
    assertEqual(await buttonState(app, OWNER_DIALOG, "确认并保留现有目标"), "enabled", "keep offered for a verified copy");
    await page.screenshot("interrupted-save-as-dialog-zh-CN");

    // "取消" twice in one session: one cancel log, the incident stays.
    await clickButton(app, OWNER_DIALOG, "取消");
    await app.waitFor(`return !document.querySelector(${q(OWNER_DIALOG)});`);
    await clickButton(app, OWNER_NOTICE, "核对并处理");
    await clickButton(app, OWNER_DIALOG, "取消");
    await app.waitFor(`return !document.querySelector(${q(OWNER_DIALOG)});`);
    await until("the cancel log", () => logs("id LIKE 'save-as-reconcile-cancel-%-save-as-e2e-kept' AND status = 'skipped'") === "1");
    await wait(500);
    assertEqual(logs("id LIKE 'save-as-reconcile-cancel-%'"), "1", "one cancel log for two cancels");
    await page.waitText(OWNER_NOTICE, "另存为操作在上次退出时中断");

    // In English the texts stay as they are; the replaced copy cannot be kept.
    await chooseLanguage(app, "en-US");
    await selectEntry(app, "目标被替换的文献");
    await page.waitText(OWNER_NOTICE, "另存为操作在上次退出时中断");
    await page.screenshot("interrupted-save-as-notice-en-US");
    await clickButton(app, OWNER_NOTICE, "核对并处理");
    await page.waitText(`${OWNER_DIALOG} [role="alert"]`, "目标身份未通过核验：SAVE_AS_INTERRUPTED_TARGET_PHYSICAL_IDENTITY_MISMATCH");
    assertEqual(await buttonState(app, OWNER_DIALOG, "确认并保留现有目标"), "disabled", "no keep for a replaced copy");
    await page.screenshot("interrupted-save-as-dialog-replaced-en-US");
    await clickButton(app, OWNER_DIALOG, "取消");

    // Keeping the verified copy compensates the old operation; its notice goes.
    await selectEntry(app, "保留副本的文献");
    await clickButton(app, OWNER_NOTICE, "核对并处理");
    await clickButton(app, OWNER_DIALOG, "确认并保留现有目标");
    await app.waitFor(`return !document.querySelector(${q(OWNER_DIALOG)}) && !document.querySelector(${q(OWNER_NOTICE)});`);
    assertEqual(
      sqlite(app.dataHome, `SELECT stage || '/' || reconciliation_state FROM manuscript_save_as_operations WHERE operation_id = 'save-as-e2e-kept';`),
      "finalization_compensated/resolved", "the kept operation");
    assertEqual(
      sqlite(app.dataHome, `SELECT status || '/' || json_extract(feedback, '$.details.result') FROM operation_logs WHERE id LIKE 'save-as-reconcile-confirm_preserve_existing_target-%';`),
      "success/COMPENSATED_TARGET_PRESERVED", "the confirm log");
    // The target's file reference stays; no manuscript body was read into a write or changed.
    assertEqual(sqlite(app.dataHome, `SELECT COUNT(*) FROM file_refs WHERE id = '${ops.kept.targetFileRefId}' AND deleted_at IS NULL;`), "1", "target file reference");
    for (const [path, bytes] of Object.entries(before)) assertEqual(bytesOf(path), bytes, `${path} unchanged`);

    // The replaced copy is left: after a restart its notice is back, the kept one's is not.
    app = await app.restart();
    await page.go("literature");
    await selectEntry(app, "目标被替换的文献");
    await page.waitText(OWNER_NOTICE, "另存为操作在上次退出时中断");
    await selectEntry(app, "保留副本的文献");
    await wait(500);
    assertEqual(await app.executeScript(`return !!document.querySelector(${q(OWNER_NOTICE)});`), false, "no notice for the kept copy");
  } finally {
    await app.stop();
  }
});

test("interrupted save-as: the application's notice of an unknown commit, confirmed and dismissed, in both languages", async () => {
  let app = await startWithRoot();
  try {
    await app.stop();
    const copies = join(app.dataHome, "copies");
    mkdirSync(copies);
    const headless = startHeadless(app.env);
    for (const name of ["confirmed", "dismissed"]) {
      const op = await driveSaveAs(headless.invoke, {
        operationId: `save-as-e2e-${name}`, owner: { ownerType: "experiment", ownerId: `experiment-${name}`, channel: "primary" },
        source: { fileRefId: `source-${name}`, pathIdentityKey: `/sources/${name}.md`, text: `# ${name}\n` },
        targetPath: join(copies, `${name}.md`), until: "d2_unknown",
      });
      assertEqual(op.stage, "d2_commit_unknown", name);
    }
    await headless.kill();
    const before = Object.fromEntries(["confirmed", "dismissed"].map((name) => [name, bytesOf(join(copies, `${name}.md`))]));

    app = await app.restart();
    const page = pageDriver(() => app);
    // Shown on any page: the projects page the window opens on, then the settings page.
    await page.waitText(APP_NOTICE, "Save As metadata reconciliation is contained");
    await page.waitText(APP_NOTICE, "Marlune fenced an interrupted FileRef registration. No source switch, runtime handoff, or success state was applied.");
    await page.go("settings");
    await page.waitText(APP_NOTICE, "Save As metadata reconciliation is contained");
    assertEqual(await lookOf(app, APP_NOTICE), { border: "4px", radius: "8px", background: "rgb(255, 244, 229)", display: "block" }, "notice on the design layer");
    await page.screenshot("save-as-d2-notice-zh-CN");
    await clickButton(app, APP_NOTICE, "Review");
    await page.waitText(`${APP_DIALOG} #save-as-d2-containment-title`, "Interrupted Save As metadata");
    await page.waitText(APP_DIALOG, "Confirm registers or reuses the exact target FileRef");
    const terms = await app.executeScript(`return [...document.querySelectorAll(${q(`${APP_DIALOG} dl > div`)})].map((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent]);`);
    assertEqual(terms.map(([term]) => term), ["Owner", "Channel", "Target", "Stage", "Fence"], "the dialog's terms");
    assertEqual(terms[0][1], "experiment / experiment-confirmed", "the first contained operation");
    assertEqual(terms[3][1], "d2_reconciliation_contained", "stage");
    await page.screenshot("save-as-d2-dialog-zh-CN");

    // Confirm: the dialog stays on the operation it returns, now closed as a non-success.
    await clickButton(app, APP_DIALOG, "Confirm FileRef reconciliation");
    await app.waitFor(`return [...document.querySelectorAll(${q(`${APP_DIALOG} dd`)})].some((d) => d.textContent === "d2_reconciled_terminal");`);
    assertEqual(await buttonState(app, APP_DIALOG, "Close"), "enabled", "a terminal operation is only closed");
    assertEqual(await buttonState(app, APP_DIALOG, "Confirm FileRef reconciliation"), "absent", "no second confirmation");
    await clickButton(app, APP_DIALOG, "Close");
    assertEqual(
      sqlite(app.dataHome, `SELECT stage FROM manuscript_save_as_operations WHERE operation_id = 'save-as-e2e-confirmed';`),
      "d2_reconciled_terminal", "confirmed");

    // The other one in English, then dismissed.
    await chooseLanguage(app, "en-US");
    await page.waitText(APP_NOTICE, "Save As metadata reconciliation is contained");
    await page.screenshot("save-as-d2-notice-en-US");
    await clickButton(app, APP_NOTICE, "Review");
    await app.waitFor(`return [...document.querySelectorAll(${q(`${APP_DIALOG} dd`)})].some((d) => d.textContent === "experiment / experiment-dismissed");`);
    await page.screenshot("save-as-d2-dialog-en-US");
    await clickButton(app, APP_DIALOG, "Dismiss notice");
    await app.waitFor(`return !document.querySelector(${q(APP_DIALOG)}) && !document.querySelector(${q(APP_NOTICE)});`);
    assertEqual(
      sqlite(app.dataHome, `SELECT COUNT(*) FROM save_as_reconciliation_action_receipts WHERE operation_id = 'save-as-e2e-dismissed' AND action_type = 'dismiss_notice';`),
      "1", "dismissed");

    // Hidden after a restart too; neither copy was touched.
    app = await app.restart();
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await wait(1500);
    assertEqual(await app.executeScript(`return !!document.querySelector(${q(APP_NOTICE)});`), false, "no notice after a restart");
    for (const name of ["confirmed", "dismissed"]) assertEqual(bytesOf(join(copies, `${name}.md`)), before[name], `${name} copy unchanged`);
  } finally {
    await app.stop();
  }
});

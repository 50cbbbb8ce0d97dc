// Experiments and their bound manuscripts, prepared the way the page's services store them: the
// experiment through the form, the file reference and the primary binding through the commands.
import { existsSync, readFileSync } from "node:fs";

import { pageDriver, q, sel } from "./pages.mjs";

// A file reference for `path` (an external Markdown file) and the owner's primary binding naming
// it as current; an existing binding is moved to it.
export async function bindManuscript(app, ownerType, ownerId, path, fileRefId) {
  const at = new Date().toISOString();
  const saved = await app.invoke("db_save_record", { tableName: "file_refs", record: {
    id: fileRefId, owner_type: ownerType, owner_id: ownerId, manuscript_channel: "primary", resource_kind: "file",
    file_role: "manuscript", location_mode: "external", file_type: "markdown", path, path_identity_key: path,
    title: path.split("/").pop(), source: "user", created_at: at, updated_at: at,
  } });
  if (saved.err) throw new Error(`file reference: ${JSON.stringify(saved.err)}`);
  const read = await app.invoke("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel: "primary" });
  let binding = read.ok?.binding;
  if (!binding) {
    const ensured = await app.invoke("db_write_manuscript_binding", { input: {
      operation: "ensure", ownerType, ownerId, manuscriptChannel: "primary", bindingId: `binding-${ownerId}`,
      expected: { exists: false }, occurredAt: at,
    } });
    binding = ensured.ok?.binding;
    if (!binding) throw new Error(`binding: ${JSON.stringify(ensured)}`);
  }
  const current = await app.invoke("db_write_manuscript_binding", { input: {
    operation: "setCurrent", ownerType, ownerId, manuscriptChannel: "primary", bindingId: binding.id, fileRefId,
    expected: { exists: true, updatedAt: binding.updatedAt, defaultFolderFileRefId: binding.defaultFolderFileRefId, defaultManuscriptFileRefId: binding.defaultManuscriptFileRefId, currentFileRefId: binding.currentFileRefId },
    occurredAt: new Date(Date.parse(at) + 1).toISOString(),
  } });
  if (!current.ok?.changed) throw new Error(`set current: ${JSON.stringify(current)}`);
}

export const bindExperimentManuscript = (app, experimentId, path, fileRefId) => bindManuscript(app, "experiment", experimentId, path, fileRefId);

// Creates an experiment through the page's form under the selected project; answers its id.
export async function createExperiment(app, title) {
  const { click, fill, waitText, go } = pageDriver(() => app);
  await go("experiments");
  await click(sel("experiment-create"));
  await fill(sel("experiment-form-title"), title);
  await click(sel("experiment-form-save"));
  // The form closes once the experiment and its workspace are stored.
  await app.waitFor(`return !document.querySelector(${JSON.stringify(sel("experiment-form-save"))});`, { timeoutMs: 30000 });
  await waitText(sel("experiment-detail-title"), title);
  const rows = await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiments" });`);
  return rows.find((row) => row.title === title).id;
}

// Leaves the page and selects the experiment again, so the page reads what was written behind
// its back; waits for the current manuscript's name.
export async function showExperiment(app, title, fileName) {
  const { go, openCard, waitText } = pageDriver(() => app);
  await go("projects");
  await go("experiments");
  await openCard(sel("experiment-card"), title);
  await waitText(sel("experiment-manuscript-file"), fileName);
}

// Creates a run of the experiment through the page's form; answers its id. A run is placed inside
// its experiment's workspace, so the page must show that workspace's manuscript first, and creating
// it prepares the run's own, which can take a while.
export async function createRun(app, experimentTitle, runTitle) {
  const { click, fill } = pageDriver(() => app);
  for (let attempt = 0; ; attempt++) {
    try {
      await showExperiment(app, experimentTitle, "experiment.md");
      break;
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
  await click(sel("run-create"));
  await fill(sel("run-form-title"), runTitle);
  await click(sel("run-form-save"));
  await app.waitFor(`return [...document.querySelectorAll(${q(sel("run-detail-title"))})].some((e) => e.textContent.includes(${q(runTitle)}));`, { timeoutMs: 60000 });
  const runs = await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiment_runs" });`);
  return runs.find((r) => r.title === runTitle).id;
}

// Caret at the end of the editor's draft region, with the region focused.
export const caretToEnd = (app, region = ".manuscript-editor-region") => app.executeScript(`
  const region = document.querySelector(${JSON.stringify(region)});
  region.focus();
  const range = document.createRange();
  range.selectNodeContents(region);
  range.collapse(false);
  const selection = getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  return true;`);

// The draft region of the current or the independent editor window.
export const editorRegion = (kind) => `.manuscript-editor-window--${kind} .manuscript-editor-region`;

// Clicks the enabled footer button `text` of the `kind` editor window, once it is there.
export const clickEditorFooter = (app, kind, text) => app.waitFor(`
  const button = [...document.querySelectorAll(".manuscript-editor-window--${kind} .manuscript-editor-footer button")].find((b) => b.textContent.trim() === ${JSON.stringify(text)} && !b.disabled);
  if (!button) return false;
  button.click();
  return true;`, { timeoutMs: 30000 });

// Types `text` at the end of the draft region `region`, once it is editable (a reload or a language
// switch redraws it), and waits until the draft shows it; two loaded cores can take seconds.
export async function typeAtRegionEnd(app, region, text) {
  await app.waitFor(`return !!document.querySelector(${JSON.stringify(region)})?.isContentEditable;`, { timeoutMs: 30000 });
  await caretToEnd(app, region);
  await app.sendKeys(await app.findElement(region), text);
  await app.waitFor(`return document.querySelector(${JSON.stringify(region)}).textContent.endsWith(${JSON.stringify(text)});`, { timeoutMs: 30000 });
}

// Types `text` at the end of the `kind` editor's draft and waits until the draft shows it.
export const typeAtEditorEnd = (app, kind, text) => typeAtRegionEnd(app, editorRegion(kind), text);

// Waits until the file at `path` holds exactly `text`; answers what it holds then ("(missing)" when absent).
export async function fileTextAfter(path, text) {
  for (let i = 0; i < 150 && !(existsSync(path) && readFileSync(path, "utf8") === text); i++) await new Promise((r) => setTimeout(r, 100));
  return existsSync(path) ? readFileSync(path, "utf8") : "(missing)";
}

// Creates a literature entry through the page's form under the first project; answers the file
// reference of the entry's own outline manuscript (a copy of it reads as the channel's form).
export async function createLiterature(app, title) {
  const { click, fill, waitText, go } = pageDriver(() => app);
  const q = JSON.stringify;
  await go("literature");
  await click(sel("literature-new"));
  await fill(sel("literature-title"), title);
  const projectId = await app.executeScript(`return [...document.querySelectorAll(${q(`${sel("literature-project")} option`)})].find((o) => o.value)?.value ?? "";`);
  await fill(sel("literature-project"), projectId);
  await click(sel("literature-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
  await waitText(sel("literature-detail-title"), title);
  const entry = (await app.invoke("db_list_records", { tableName: "literatures" }).then((r) => r.ok ?? r)).find((row) => row.title === title);
  const refs = await app.invoke("db_list_records", { tableName: "file_refs" });
  return (Array.isArray(refs) ? refs : refs.ok ?? []).find((r) => r.owner_id === entry?.id && r.manuscript_channel === "literature_outline" && r.file_role === "manuscript" && r.resource_kind === "file");
}

// A registered target and a switch begun (and driven to its activation) by a process that then
// ends, for any owner: the old current gets an archive block appended after its text.
export async function beginLeftBehind(app, { ownerType, ownerId, channel, subtype, keys, targetPath, targetRefId, operationPrefix }) {
  const at = new Date().toISOString();
  const saved = await app.invoke("db_save_record", { tableName: "file_refs", record: {
    id: targetRefId, owner_type: ownerType, owner_id: ownerId, manuscript_channel: channel, resource_kind: "file", file_role: "manuscript",
    location_mode: "external", file_type: "markdown", path: targetPath, path_identity_key: targetPath, title: targetPath.split("/").pop(), source: "user", created_at: at, updated_at: at,
  } });
  if (saved.err) throw new Error(`target reference: ${JSON.stringify(saved.err)}`);
  const binding = (await app.invoke("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel: channel })).ok.binding;
  const refs = await app.invoke("db_list_records", { tableName: "file_refs" });
  const oldPath = (refs.ok ?? refs).find((r) => r.id === binding.currentFileRefId).path;
  const read = async (path) => (await app.invoke("read_explicit_manuscript_file", {
    filePath: path, expectedPathIdentity: path, expectedFileName: path.split("/").pop(), locationMode: "external", configuredRoot: null,
  })).ok;
  const [before, after] = [await read(oldPath), await read(targetPath)];
  if (!before || !after) throw new Error(`revisions of ${oldPath} and ${targetPath}`);
  const postText = `${readFileSync(oldPath, "utf8")}\n<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->\n## 结构化纲要\n<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->\n`;
  const runtime = (role, fileRefId) => ({ actualRuntimeHandle: `handle-${role}`, runtimeGeneration: 1, runtimeConsumerId: "e2e", logicalIdentity: `${ownerType}:${ownerId}:${channel}:${role}:${fileRefId}`, fileRefId });
  let second = {};
  if (subtype) {
    const [state] = await app.invoke("read_review_structured_states", { reviewIds: [ownerId] }).then((r) => r.ok ?? r);
    second = { ownerSubtype: subtype, expectedStructuredRevision: state.structuredRevision, expectedDescriptorIdentity: state.descriptorIdentity, expectedLifecycleEvidence: state.lifecycleEvidence };
  }
  const now = new Date();
  const begun = await app.invoke("reference_owner_formal_switch_bridge", { request: { action: "begin", input: {
    ownerType, ownerId, manuscriptChannel: channel, operationId: `${operationPrefix}-${crypto.randomUUID()}`, ...second,
    occurredAt: now.toISOString(), occurredAtEpochMs: now.getTime(), oldCurrentFileRefId: binding.currentFileRefId, defaultFileRefId: binding.defaultManuscriptFileRefId,
    targetFileRefId: targetRefId, oldCurrentPhysicalRevision: before.revision, targetPhysicalRevision: after.revision, expectedOldCurrentPostText: postText,
    replacements: keys.map((stableKey) => ({ stableKey, value: null })),
    previewSnapshotIdentity: "e2e-preview", currentRuntime: runtime("current", binding.currentFileRefId), targetRuntime: runtime("independent", targetRefId),
  } } });
  if (begun.ok?.status !== "activationRequired") throw new Error(`begin: ${JSON.stringify(begun)}`);
  return { oldPath, postText };
}

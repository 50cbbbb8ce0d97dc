// Projects, routes and tasks in the real window: create, edit and delete, the progress views, the
// Gantt and the research trace, persistence over a restart, and the same flows in English.
import { day, pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, fill, texts, waitText, waitGone, screenshot, go, openCard, createProject, createRoute, dataClearActions } = pageDriver(() => app);

async function confirmDelete() {
  await click(".operation-confirm-dialog .danger-button");
  await app.waitFor(`return !document.querySelector(".operation-confirm-dialog");`);
}

async function createTask(title) {
  await go("tasks");
  await click(sel("task-create"));
  await fill(sel("task-form-title"), title);
  await fill(sel("task-form-endDate"), day(3));
  await click(sel("task-form-save"));
  await waitText(sel("task-card"), title);
}

async function setTaskStatus(title, status) {
  await openCard(sel("task-card"), title);
  await fill(sel("task-form-status"), status);
  await click(sel("task-form-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("task-editor"))});`);
}

const taskStatusScript = (title) =>
  `return [...document.querySelectorAll(${q(sel("task-card"))})].find((e) => e.textContent.includes(${q(title)}))?.querySelector(${q(sel("task-card-status"))})?.textContent;`;

// The board reloads after the editor closes, so the card may show its old status for a moment.
async function taskStatus(title, expected) {
  try {
    await app.waitFor(`${taskStatusScript(title).replace(/;$/, "")} === ${q(expected)};`, { timeoutMs: 5000 });
  } catch {
    // Reported by the caller's comparison with the status the card shows.
  }
  return app.executeScript(taskStatusScript(title));
}

// Before a save: every filled field still shows its value. On two loaded cores a filled field was
// once seen back at its stored value a moment later; this names the field instead of a later
// timeout on the saved text.
async function expectFieldsKept(values) {
  for (const [selector, value] of Object.entries(values)) {
    const shown = await app.executeScript(`return document.querySelector(${q(selector)})?.value;`);
    assertEqual(shown, value, `${selector} before the save`);
  }
}

test("planning: projects, routes with checkpoints and tasks are created, edited and shown", async () => {
  app = await startWithRoot();

  await createProject("土壤微生物课题");
  await click(sel("project-edit"));
  // Clear and delete stay inert until the data-clearing region is opened.
  assertEqual(await dataClearActions("project"), [[true, -1], [true, -1]], "project clear and delete before the region opens");
  await click(sel("project-data-clear"));
  assertEqual(await dataClearActions("project"), [[false, 0], [false, 0]], "project clear and delete in the opened region");
  await screenshot("planning-project-editor-zh-CN");
  await fill(sel("project-form-objective"), "弄清土壤菌群的季节变化");
  await fill(sel("project-form-status"), "in_progress");
  await expectFieldsKept({ [sel("project-form-objective")]: "弄清土壤菌群的季节变化", [sel("project-form-status")]: "in_progress" });
  await click(sel("project-form-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("project-editor"))});`);
  await waitText(".project-detail", "弄清土壤菌群的季节变化");
  assertEqual(await texts(sel("project-detail-status")), ["进行中"], "edited project status");

  await createRoute("野外采样");
  await openCard(sel("route-card"), "野外采样");
  assertEqual(await dataClearActions("route"), [[true, -1], [true, -1]], "route clear and delete before the region opens");
  await click(sel("route-data-clear"));
  await screenshot("planning-route-editor-zh-CN");
  await click(sel("checkpoint-create"));
  await click(sel("checkpoint-form-save"));
  await waitText(".checkpoint-form", "请输入节点名称");
  await fill(sel("checkpoint-form-title"), "第一批样本");
  await click(sel("checkpoint-form-save"));
  await waitText(sel("checkpoint-item"), "第一批样本");
  await click(`${sel("checkpoint-item")} ${sel("checkpoint-status-completed")}`);
  await app.waitFor(`return document.querySelector(${q(`${sel("checkpoint-item")} ${sel("checkpoint-status-completed")}`)}).getAttribute("aria-pressed") === "true";`);
  await app.executeScript(`document.querySelector(".planning-dialog-backdrop")?.click(); return true;`);
  await waitText(sel("route-card"), "100%");
  await waitText(sel("routes-progress-item"), "野外采样");

  await createTask("整理采样记录");
  await setTaskStatus("整理采样记录", "done");
  assertEqual(await taskStatus("整理采样记录", "已完成"), "已完成", "completed task");
  await setTaskStatus("整理采样记录", "doing");
  assertEqual(await taskStatus("整理采样记录", "进行中"), "进行中", "reopened task");
  await openCard(sel("task-card"), "整理采样记录");
  await fill(sel("task-form-status"), "delayed");
  // A due date already passed, so the pinned task is not a future event of the trace.
  await fill(sel("task-form-endDate"), day(-1));
  await click(sel("task-form-trace"));
  await click(sel("task-form-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("task-editor"))});`);
  assertEqual(await taskStatus("整理采样记录", "已延期"), "已延期", "postponed task");
  await waitText(sel("task-card"), day(-1));

  await screenshot("planning-tasks-zh-CN");
  await go("routes");
  await screenshot("planning-routes-zh-CN");
  await go("projects");
  await waitText(sel("project-route-gantt-row"), day(-20));
  await app.executeScript(`document.querySelector(".project-visualization").scrollIntoView(); return true;`);
  await screenshot("planning-projects-gantt-zh-CN");
  await click(sel("project-view-trace"));
  await waitText(sel("project-research-trace-card"), "野外采样");
  await waitText(sel("project-research-trace-card"), "整理采样记录");
  await app.executeScript(`document.querySelector(".project-research-trace").scrollIntoView({ block: "end" }); return true;`);
  await screenshot("planning-projects-trace-zh-CN");
});

test("planning: everything is still there after a restart", async () => {
  app = await app.restart({ dialogResponses: [] });
  await app.waitFor(`return !!document.querySelector(".sidebar");`);
  await go("projects");
  await waitText(sel("project-tab"), "土壤微生物课题");
  await go("routes");
  await waitText(sel("route-card"), "野外采样");
  await go("tasks");
  assertEqual(await app.waitFor(`return [...document.querySelectorAll(${q(sel("task-card"))})].find((e) => e.textContent.includes("整理采样记录"))?.querySelector(${q(sel("task-card-status"))})?.textContent;`), "已延期", "task after restart");
});

test("planning: the same flows work in English, and deletes remove tasks, routes and projects", async () => {
  // The last test of the file: its window must not outlive a failure, or it would stay on the
  // shared display beside the windows of the tests that follow.
  try {
    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    await createProject("Coastal erosion");
    await createRoute("Survey transects");
    await createTask("Calibrate the drone");
    await setTaskStatus("Calibrate the drone", "done");
    assertEqual(await taskStatus("Calibrate the drone", "Completed"), "Completed", "completed task in English");

    await openCard(sel("task-card"), "Calibrate the drone");
    await click(sel("task-delete"));
    await confirmDelete();
    await waitGone(sel("task-card"), "Calibrate the drone");
    // The task vanishes from view; its toast says what became of it.
    await waitText(sel("business-operation-toast"), "Task · Delete · Succeeded");

    // Renaming a route keeps what the editor does not show or only computes: its expected output and an unset time label.
    await go("routes");
    await openCard(sel("route-card"), "Survey transects");
    await screenshot("planning-route-editor-en-US");
    await fill(sel("route-form-title"), "Survey transects north");
    await click(sel("route-form-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("route-editor"))});`);
    const renamed = await app.executeScript(`return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot.routeNodes.find((r) => r.title === "Survey transects north");`);
    assertEqual([renamed?.expectedOutput, renamed?.timeLabel ?? null], ["Survey transects", null], "a renamed route's expected output and time label");

    await openCard(sel("route-card"), "Survey transects");
    await click(sel("route-data-clear"));
    await screenshot("planning-route-editor-region-en-US");
    await click(sel("route-delete"));
    await confirmDelete();
    await waitGone(sel("route-card"), "Survey transects");

    await go("projects");
    await openCard(sel("project-tab"), "Coastal erosion");
    await click(sel("project-edit"));
    await click(sel("project-data-clear"));
    await screenshot("planning-project-editor-en-US");
    await click(sel("project-delete"));
    await confirmDelete();
    await waitGone(sel("project-tab"), "Coastal erosion");
    assert((await texts(sel("project-tab"))).some((t) => t.includes("土壤微生物课题")), "the other project stays");

    app = await app.restart({ dialogResponses: [] });
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await go("projects");
    await waitText(sel("project-tab"), "土壤微生物课题");
    assert(!(await texts(sel("project-tab"))).some((t) => t.includes("Coastal erosion")), "the deleted project stays deleted");
  } finally {
    await app.stop();
  }
});

// Output gaps in the planning pages of the real window: the feedback reminders on the Routes and
// Tasks pages, the status switch kept over a restart, and the gap count of the Projects page.
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, waitText, screenshot, go, createProject, createRoute } = pageDriver(() => app);

const PROJECT = "湿地碳通量课题";

// One gap of the project and three feedback cards, stored through the record commands the
// collections use in the desktop shell; answers the route cards' creation dates as the page shows them.
const seedScript = `return (async (projectTitle) => {
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1"));
  const project = envelope.snapshot.projects.find((p) => (p.title ?? p.name) === projectTitle && !p.deletedAt);
  const save = (tableName, record) => window.__MARLUNE__.invoke("db_save_record", { tableName, record });
  const now = Date.now();
  const at = (minutesAgo) => new Date(now - minutesAgo * 60000).toISOString();
  const base = (id, minutesAgo) => ({ id, project_id: project.id, created_at: at(minutesAgo), updated_at: at(minutesAgo), deleted_at: null });
  const shownDay = (minutesAgo) => new Date(at(minutesAgo)).toLocaleDateString("zh-CN");
  await save("output_gaps", {
    ...base("output-gap-e2e", 30), title: "缺少对照组数据", description: null, gap_type: "evidence", status: "open",
    structured_summary: "[]", priority: "high", related_task_id: null, related_route_node_id: null, resolved_at: null,
    schema_version: 1, custom_fields: "[]",
  });
  const card = (id, minutesAgo, type, title, status, priority) => save("output_gap_feedback_cards", {
    ...base(id, minutesAgo), output_gap_id: "output-gap-e2e", card_type: type, title, description: null, status, priority, archived_at: null,
  });
  await card("output-gap-feedback-card-e2e-1", 20, "route", "补做对照采样", "pending", "high");
  await card("output-gap-feedback-card-e2e-2", 3 * 24 * 60, "route", "整理通量图表", "resolved", "low");
  await card("output-gap-feedback-card-e2e-3", 10, "task", "核对传感器记录", "pending", "medium");
  return { pendingDay: shownDay(20), resolvedDay: shownDay(3 * 24 * 60) };
})(arguments[0]);`;

const reminders = (kind) => app.executeScript(
  `return [...document.querySelectorAll(${q(`${sel(`${kind}-output-reminders`)} ${sel("output-reminder")}`)})].map((li) => ({
    title: li.querySelector("strong").textContent,
    meta: li.querySelector(${q(sel("output-reminder-meta"))}).textContent,
    toggle: li.querySelector(${q(sel("output-reminder-toggle"))}).textContent,
  }));`,
);

const waitReminder = (kind, title, toggleText) => app.waitFor(
  `return [...document.querySelectorAll(${q(`${sel(`${kind}-output-reminders`)} ${sel("output-reminder")}`)})]
    .some((li) => li.querySelector("strong").textContent === ${q(title)} && li.querySelector(${q(sel("output-reminder-toggle"))}).textContent === ${q(toggleText)});`,
);

test("output gaps: feedback reminders on routes and tasks, their status switch and the project's gap count", async () => {
  app = await startWithRoot();
  try {
    await createProject(PROJECT);
    await createRoute("通量塔观测");
    const days = await app.executeScript(seedScript, [PROJECT]);

    await go("projects");
    await app.waitFor(`return [...document.querySelectorAll(".project-overview-card p")].some((p) => p.textContent === "成果缺口: 1");`);

    await go("routes");
    await waitReminder("route", "补做对照采样", "标记已处理");
    assertEqual(await reminders("route"), [
      { title: "补做对照采样", meta: `待处理 · 创建时间 ${days.pendingDay}`, toggle: "标记已处理" },
      { title: "整理通量图表", meta: `已处理 · 创建时间 ${days.resolvedDay}`, toggle: "标记待处理" },
    ], "route reminders");

    await click(`${sel("route-output-reminders")} ${sel("output-reminder")}:nth-child(1) ${sel("output-reminder-toggle")}`);
    await waitReminder("route", "补做对照采样", "标记待处理");
    await waitText(".write-feedback-panel", "反馈卡片状态已更新。");
    await screenshot("planning-gaps-routes-zh-CN");

    app = await app.restart({ dialogResponses: [] });
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await go("routes");
    await waitReminder("route", "补做对照采样", "标记待处理");
    assertEqual((await reminders("route")).map((r) => r.meta.split(" · ")[0]), ["已处理", "已处理"], "route card statuses after a restart");

    await go("tasks");
    await waitReminder("task", "核对传感器记录", "标记已处理");
    assertEqual(await reminders("task"), [{ title: "核对传感器记录", meta: "待处理 · 中优先级", toggle: "标记已处理" }], "task reminders");
  } finally {
    await app.stop();
  }
});

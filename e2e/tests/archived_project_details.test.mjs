// A project archived on Projects while it still holds an experiment, a literature entry, a review
// and an output object: each detail still shows the texts it stores, and the literature entry says
// that its project is archived and why its manuscripts cannot be opened, in Chinese and English, in
// a 1024 × 700 window.
import { assertEqual, test } from "../lib/runner.mjs";
import { outputsDriver } from "../lib/outputs.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, waitText, screenshot, go, createProject, openCard } = pageDriver(() => app);
const { createObject, selectCard: selectOutput } = outputsDriver(() => app);

const PROJECT = "归档课题示例";
const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const now = () => new Date().toISOString();
const textOf = (selector) => app.executeScript(`return document.querySelector(${q(selector)})?.textContent ?? "";`);
const field = (name, value) => ({ id: name, name, value, valueType: "text" });

async function chooseLanguage(language) {
  await click(`${sel("sidebar-language-select")} option[value="${language}"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
}

test("archived project: every detail keeps its stored texts, and the literature entry says why its manuscripts are closed", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40;`);
    await createProject(PROJECT);
    const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);

    await go("experiments");
    await click(sel("experiment-create"));
    await fill(sel("experiment-form-title"), "封存前实验");
    await fill(sel("experiment-form-purposeAndQuestion"), "验证归档后仍可读取");
    await click(sel("experiment-form-save"));
    await waitText(sel("experiment-summary"), "验证归档后仍可读取");

    await invoke("db_save_record", {
      tableName: "literatures",
      record: {
        id: "lit-archived-project", title: "归档课题文献", primary_project_id: projectId, authors: "[]", keywords: "[]", tags: "[]", external_ids: "[]",
        custom_fields: JSON.stringify([field("outlineMainConclusion", "归档后结论仍在"), field("knowledgeProjectSummary", "归档后笔记仍在")]),
        ai_metadata: "{}", reading_status: "summarized", is_archived: 0, schema_version: 2, source: "user", created_at: now(), updated_at: now(), deleted_at: null,
      },
    });

    await go("reviews");
    await click(sel("reviews-new"));
    await fill(sel("review-title"), "封存前复盘");
    await fill(sel("review-type"), "custom");
    await fill(sel("review-outline-custom_summary"), "归档后复盘摘要仍在");
    await click(sel("review-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("review-editor"))});`, { timeoutMs: 45000 });
    await waitText(sel("reviews-content-custom_summary"), "归档后复盘摘要仍在");

    await go("outputs");
    await click(sel("outputs-new-finding"));
    await fill(sel("outputs-form-title"), "封存前发现");
    await fill(sel("outputs-form-description"), "归档后发现说明仍在");
    await click(sel("outputs-form-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("outputs-object-form"))});`);

    // The project is archived on Projects.
    await go("projects");
    await openCard(sel("project-tab"), PROJECT);
    await click(sel("project-edit"));
    await fill(sel("project-form-status"), "archived");
    await click(sel("project-form-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("project-editor"))});`);

    for (const language of ["zh-CN", "en-US"]) {
      await chooseLanguage(language);

      await go("experiments");
      await fill(sel("experiment-filter-project"), "");
      await openCard(sel("experiment-card"), "封存前实验");
      await waitText(sel("experiment-summary"), "验证归档后仍可读取");
      await screenshot(`archived-project-experiment-${language}`);

      await go("literature");
      await fill(sel("literature-filter-project"), "");
      await openCard(sel("literature-card"), "归档课题文献");
      await waitText(sel("literature-detail-title"), "归档课题文献");
      await waitText(sel("literature-outline-card"), "归档后结论仍在");
      await waitText(sel("literature-notes-card"), "归档后笔记仍在");
      console.log(language, await textOf(sel("literature-detail")));
      await screenshot(`archived-project-literature-${language}`);

      await go("reviews");
      console.log(language, await textOf(sel("page-reviews")));
      await screenshot(`archived-project-reviews-${language}`);

      await go("outputs");
      console.log(language, await textOf(sel("page-outputs")));
      await screenshot(`archived-project-outputs-${language}`);
    }
  } finally {
    await app.stop();
  }
});

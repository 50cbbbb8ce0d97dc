// Projects archived and deleted on Projects while they still hold an experiment with a run and a
// literature entry, and an archived entry: each detail still shows the texts it stores, and each
// literature entry says that it or its project (or both) is archived or gone and why its manuscripts
// cannot be opened, in Chinese and English, in a 1024 × 700 window. Then the archived project is
// listed on Projects on request and restored, and every page's project list has it again.
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, texts, waitText, screenshot, go, createProject, openCard } = pageDriver(() => app);

const ARCHIVED = "归档课题示例";
const DELETED = "删除课题示例";
const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const now = () => new Date().toISOString();
const field = (name, value) => ({ id: name, name, value, valueType: "text" });

const TEXTS = {
  "zh-CN": {
    archivedNotice: "所属课题已归档，文稿为只读。大纲和笔记可以查看；课题恢复后才能打开编辑器或进行 AI 分析，可在“课题”页勾选“显示已归档课题”后恢复课题。",
    archivedWhy: "所属课题已归档，不能生成结果资产、打开编辑器或进行 AI 分析。",
    goneNotice: "关联课题不存在或已删除。基础详情、编辑和删除仍可使用；依赖课题或文稿的功能暂不可用。",
    goneWhy: "所属课题不存在或已删除，不能生成结果资产、打开编辑器或进行 AI 分析。",
    entryNotice: "文献已归档，文稿为只读。大纲和笔记可以查看；文献恢复后才能打开编辑器或进行 AI 分析。",
    entryWhy: "文献已归档，不能打开编辑器或进行 AI 分析。",
    bothNotice: "文献和所属课题均已归档，文稿为只读。大纲和笔记可以查看；两者都恢复后才能打开编辑器或进行 AI 分析：可在“课题”页勾选“显示已归档课题”后恢复课题，并用本详情上方的“恢复”恢复文献。",
    bothWhy: "文献和所属课题均已归档，不能生成结果资产、打开编辑器或进行 AI 分析。",
  },
  "en-US": {
    archivedNotice: "The linked project is archived, so the manuscripts are read-only. The outline and notes can be viewed; once the project is restored, the manuscripts can be opened in the editor or analysed with AI. To restore it, tick “Show archived projects” on the Projects page and choose “Restore project”.",
    archivedWhy: "The linked project is archived, so no result asset can be generated and the manuscripts cannot be opened in the editor or analysed with AI.",
    goneNotice: "The linked project no longer exists or has been deleted. Basic details, metadata editing, and deletion remain available; project- or manuscript-dependent features are temporarily unavailable.",
    goneWhy: "The linked project no longer exists or has been deleted, so no result asset can be generated and the manuscripts cannot be opened in the editor or analysed with AI.",
    entryNotice: "This literature is archived, so its manuscripts are read-only. The outline and notes can be viewed; once the literature is restored, its manuscripts can be opened in the editor or analysed with AI.",
    entryWhy: "The literature is archived, so its manuscripts cannot be opened in the editor or analysed with AI.",
    bothNotice: "This literature and its linked project are both archived, so the manuscripts are read-only. The outline and notes can be viewed; once both are restored, the manuscripts can be opened in the editor or analysed with AI: restore the project on the Projects page after ticking “Show archived projects”, and the literature with “Restore” above this detail.",
    bothWhy: "This literature and its linked project are both archived, so no result asset can be generated and the manuscripts cannot be opened in the editor or analysed with AI.",
  },
};

async function chooseLanguage(language) {
  await click(`${sel("sidebar-language-select")} option[value="${language}"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
}

async function seedLiterature(id, title, projectId, tag, archived = false) {
  await invoke("db_save_record", {
    tableName: "literatures",
    record: {
      id, title, primary_project_id: projectId, authors: "[]", keywords: "[]", tags: "[]", external_ids: "[]",
      custom_fields: JSON.stringify([field("outlineMainConclusion", `${tag}文献结论`), field("knowledgeProjectSummary", `${tag}文献笔记`)]),
      ai_metadata: "{}", reading_status: "summarized", is_archived: archived ? 1 : 0, archived_at: archived ? now() : null,
      schema_version: 2, source: "user", created_at: now(), updated_at: now(), deleted_at: null,
    },
  });
}

// A project with an experiment (purpose written), one run (result written) and a literature entry (outline and notes written).
async function projectWithRecords(title, tag) {
  await createProject(title);
  const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
  await go("experiments");
  await click(sel("experiment-create"));
  await fill(sel("experiment-form-title"), `${tag}实验`);
  await fill(sel("experiment-form-purposeAndQuestion"), `${tag}实验目的`);
  await click(sel("experiment-form-save"));
  await waitText(sel("experiment-summary"), `${tag}实验目的`);
  await click(sel("run-create"));
  await fill(sel("run-form-title"), `${tag}运行`);
  await fill(sel("run-form-resultSummary"), `${tag}运行结果`);
  await click(sel("run-form-save"));
  await waitText(sel("run-summary"), `${tag}运行结果`);
  await seedLiterature(`lit-${projectId}`, `${tag}文献`, projectId, tag);
  return projectId;
}

async function editProject(title) {
  await go("projects");
  await openCard(sel("project-tab"), title);
  await waitText(sel("project-detail-title"), title);
  await click(sel("project-edit"));
}

const RESTORE = {
  "zh-CN": { show: "显示已归档课题", badge: "已归档", restore: "恢复课题", restored: "课题已恢复，阶段为“计划中”，可在“编辑课题”中更改。", stage: "计划中" },
  "en-US": { show: "Show archived projects", badge: "Archived", restore: "Restore project", restored: 'Project restored with the stage "Planned"; change it under "Edit project".', stage: "Planned" },
};
// The project selector of each page that lists projects.
const SELECTORS = {
  routes: "routes-project-select", tasks: "tasks-project-select", experiments: "experiment-filter-project", literature: "literature-filter-project",
  reviews: "reviews-project", outputs: "outputs-project",
};

// The project leaves the list it was archived from; the page says so, and where to find it.
const ARCHIVED_SAID = {
  "zh-CN": "课题已归档，已移出课题概述和路线、任务、实验、复盘、成果页面；勾选“显示已归档课题”可查看或恢复它。",
  "en-US": "Project archived: it has left the Project Overview and the Routes, Tasks, Experiments, Reviews and Outputs pages; tick “Show archived projects” to see or restore it.",
};

async function archive(title, language) {
  await editProject(title);
  await fill(sel("project-form-status"), "archived");
  await click(sel("project-form-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("project-editor"))});`);
  await waitText(".write-feedback-panel", ARCHIVED_SAID[language]);
  await screenshot(`project-archived-${language}`);
}

// Projects lists the archived project only on request, marked; its restore brings it back to every page's list.
async function restoreArchived(language) {
  const text = RESTORE[language];
  await go("projects");
  // The other project is deleted, so by default Projects lists none.
  await app.waitFor(`return !!document.querySelector(${q(sel("projects-empty"))});`);
  assertEqual(await texts(sel("project-tab")), [], `${language}: Projects leaves the archived project out by default`);
  await waitText(`label:has(> ${sel("projects-show-archived")})`, text.show);
  await click(sel("projects-show-archived"));
  await waitText(sel("project-tab"), `${ARCHIVED} ${text.badge}`);
  await openCard(sel("project-tab"), ARCHIVED);
  await waitText(sel("project-restore"), text.restore);
  assertEqual(await texts(sel("project-edit")), [], `${language}: an archived project offers no edit`);
  await app.executeScript(`document.querySelector(${q(sel("project-archived-notice"))}).scrollIntoView({ block: "center" }); return true;`);
  await screenshot(`archived-project-listed-${language}`);
  // Pressed from the top of the page, as a person arriving there does: the answers drawn above push the overview down.
  await app.executeScript(`window.scrollTo(0, 0); for (const e of document.querySelectorAll("*")) if (e.scrollTop) e.scrollTop = 0; return true;`);
  await click(sel("project-restore"));
  await waitText(".write-feedback-panel", text.restored);
  await waitText(sel("project-restored"), text.restored);
  await waitText(sel("project-detail-status"), text.stage);
  await app.waitFor(`return document.activeElement?.dataset.testid === "project-edit";`);
  // The focused edit button is where the person can see it, below the answers drawn above it.
  const edit = await app.executeScript(`const r = document.activeElement.getBoundingClientRect(); return [r.top >= -1, r.bottom <= window.innerHeight + 1, r.top, r.bottom];`);
  assert(edit[0] && edit[1], `${language}: the focused edit button is in view (${edit[2]}–${edit[3]} px of a ${await app.executeScript("return window.innerHeight;")} px window)`);
  await waitText(sel("project-tab"), ARCHIVED);
  assert(!(await texts(sel("project-tab"))).some((t) => t.includes(text.badge)), `${language}: the restored project is no longer marked`);
  await screenshot(`archived-project-restored-${language}`);
  for (const page of Object.keys(SELECTORS)) {
    await go(page);
    await app.waitFor(`return [...document.querySelectorAll(${q(`${sel(SELECTORS[page])} option`)})].some((o) => o.textContent === ${q(ARCHIVED)});`);
  }
}

async function showLiterature(tag, notice, why, shot, title = `${tag}文献`) {
  await openCard(sel("literature-card"), title);
  await waitText(sel("literature-detail-title"), title);
  await waitText(sel("literature-outline-card"), `${tag}文献结论`);
  await waitText(sel("literature-notes-card"), `${tag}文献笔记`);
  await waitText(sel("literature-degradation"), notice);
  assertEqual(await texts(sel("literature-degradation")), [notice], `${tag}: the notice`);
  assertEqual(await texts(sel("literature-readonly-reason")), [why, why], `${tag}: why the editors are closed`);
  assertEqual(await app.executeScript(`return [...document.querySelectorAll('[data-testid^="literature-open-editor-"]')].map((b) => b.disabled);`), [true, true], `${tag}: editors closed`);
  await screenshot(`${shot}-top`);
  await app.executeScript(`document.querySelector(${q(sel("literature-outline-card"))}).scrollIntoView({ block: "start" }); return true;`);
  await screenshot(`${shot}-cards`);
  await app.executeScript(`document.querySelector(${q(sel("literature-filter-project"))}).scrollIntoView({ block: "start" }); return true;`);
}

test("archived and deleted projects: every detail keeps its stored texts, and a literature entry says why its manuscripts are closed", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40;`);
    const archivedId = await projectWithRecords(ARCHIVED, "归档");
    // An archived entry of the project about to be archived: both are closed.
    await seedLiterature("lit-archived-both", "双归档文献", archivedId, "双归档", true);
    await projectWithRecords(DELETED, "删除");
    // An archived entry of no project: the entry itself takes no writes.
    await seedLiterature("lit-archived-entry", "已归档文献", null, "归档条目", true);

    await archive(ARCHIVED, "zh-CN");
    await editProject(DELETED);
    await click(sel("project-data-clear"));
    await click(sel("project-delete"));
    await click(".operation-confirm-dialog .danger-button");
    await app.waitFor(`return !document.querySelector(".operation-confirm-dialog") && !document.querySelector(${q(sel("project-editor"))});`);

    for (const language of ["zh-CN", "en-US"]) {
      await chooseLanguage(language);
      const text = TEXTS[language];

      await go("experiments");
      await fill(sel("experiment-filter-project"), "");
      for (const tag of ["归档", "删除"]) {
        await openCard(sel("experiment-card"), `${tag}实验`);
        await waitText(sel("experiment-summary"), `${tag}实验目的`);
        await waitText(sel("run-summary"), `${tag}运行结果`);
      }
      await app.executeScript(`document.querySelector(${q(sel("run-detail"))}).scrollIntoView({ block: "start" }); return true;`);
      await screenshot(`gone-project-experiment-${language}`);

      await go("literature");
      await fill(sel("literature-filter-project"), "");
      await showLiterature("归档", text.archivedNotice, text.archivedWhy, `archived-project-literature-${language}`);
      await showLiterature("删除", text.goneNotice, text.goneWhy, `deleted-project-literature-${language}`);
      await fill(sel("literature-filter-archive"), "archived");
      await showLiterature("归档条目", text.entryNotice, text.entryWhy, `archived-entry-literature-${language}`, "已归档文献");
      await showLiterature("双归档", text.bothNotice, text.bothWhy, `archived-entry-of-archived-project-${language}`, "双归档文献");
      assertEqual(await app.executeScript(`return ["outline", "notes"].map((card) => document.querySelector('[data-testid="literature-generate-' + card + '"]').disabled);`), [true, true], "no result asset from an archived entry of an archived project");
      await fill(sel("literature-filter-archive"), "active");
    }

    // en-US is chosen: restore, archive again through the editor, and restore in Chinese.
    await restoreArchived("en-US");
    await archive(ARCHIVED, "en-US");
    await chooseLanguage("zh-CN");
    await restoreArchived("zh-CN");
  } finally {
    await app.stop();
  }
});

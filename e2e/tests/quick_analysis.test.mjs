// "AI分析" on an experiment in the real window against the mock provider: the answer becomes a
// candidate manuscript beside the current one (which stays as it was) and the page reports it;
// a 401 from the provider shows the configuration summary, writes nothing and never the key; the AI
// panel lists the runs as runs, not as the person's questions.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, isAbsolute, join } from "node:path";

import { assertKeyHidden, startWithProvider, TEST_KEY } from "../lib/aiPanel.mjs";
import { createExperiment, createRun } from "../lib/manuscripts.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { pageDriver, q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const BUTTON = ".experiment-manuscript-entry .quick-analysis-button";
const FEEDBACK = ".write-feedback-panel";

// The owner's current manuscript on disk, through its binding and file reference.
async function currentManuscriptPath(app, experimentId, ownerType = "experiment") {
  const read = await app.invoke("db_read_manuscript_binding_identity", { ownerType, ownerId: experimentId, manuscriptChannel: "primary" });
  const currentId = read.ok?.binding?.currentFileRefId;
  assert(currentId, `the experiment has a current manuscript: ${JSON.stringify(read)}`);
  const refs = await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" });`);
  const path = refs.find((ref) => ref.id === currentId)?.path;
  assert(typeof path === "string" && isAbsolute(path) && existsSync(path), `the current manuscript is on disk: ${path}`);
  return path;
}

const candidates = (folder) => readdirSync(folder).filter((name) => /^experiment_ai_.*\.md$/.test(name));

test("quick analysis: an experiment's manuscript becomes a candidate beside it; a 401 shows the configuration summary", async () => {
  const { mock, app } = await startWithProvider();
  const { click, waitText } = pageDriver(() => app);
  const feedbackText = () => app.executeScript(`return [...document.querySelectorAll(${q(FEEDBACK)})].map((e) => e.textContent).join("\\n");`);
  // A failed wait tells what the page reported instead.
  const explained = (promise) => promise.catch(async (error) => {
    error.message += `\n     feedback: ${await feedbackText().catch(() => "?")}`;
    throw error;
  });
  try {
    const experimentId = await createExperiment(app, "快速分析实验");
    await app.waitFor(`return !(document.querySelector(${q(sel("experiment-manuscript-file"))})?.textContent ?? "").includes("未建立");`, { timeoutMs: 30000 });
    const current = await currentManuscriptPath(app, experimentId);
    const before = readFileSync(current);
    const folder = dirname(current);
    assertEqual(candidates(folder), [], "no candidate before the analysis");

    // Success: the answer lands in a new file beside the current manuscript.
    mock.enqueue(reply.stream(["# 候选分析\n\n", "结构已整理，", "待补充对照组。\n"]));
    await app.waitFor(`const b = document.querySelector(${q(BUTTON)}); return !!b && !b.disabled;`, { timeoutMs: 30000 });
    await click(BUTTON);
    const request = await explained(mock.request(0, 30000));
    assertEqual(request.authorization, `Bearer ${TEST_KEY}`, "the key from the Secret Service reaches the provider");
    await explained(waitText(FEEDBACK, "AI分析完成，已创建候选文稿。"));
    const made = candidates(folder);
    assertEqual(made.length, 1, `one candidate beside the manuscript: ${readdirSync(folder)}`);
    assertEqual(readFileSync(join(folder, made[0]), "utf8"), "# 候选分析\n\n结构已整理，待补充对照组。\n", "the candidate holds the answer");
    assert(readFileSync(current).equals(before), "the current manuscript is unchanged");

    // A 401 whose body repeats the key: the configuration summary, no new file, no key anywhere.
    mock.enqueue(reply.status(401, { error: { message: `Incorrect API key provided: ${TEST_KEY}`, code: "invalid_api_key" } }));
    await app.waitFor(`const b = document.querySelector(${q(BUTTON)}); return !!b && !b.disabled;`);
    await click(BUTTON);
    await explained(mock.request(1, 30000));
    await explained(waitText(FEEDBACK, "AI 服务暂时无法使用，请检查当前模型配置或稍后重试。"));
    assertEqual(candidates(folder), made, "a failed run writes no candidate");
    assert(readFileSync(current).equals(before), "the current manuscript is still unchanged");
    await assertKeyHidden(app);

    // The run detail has its own "AI分析": its answer lands beside the run's current manuscript.
    const runId = await createRun(app, "快速分析实验", "快速分析运行");
    const runCurrent = await currentManuscriptPath(app, runId, "experimentRun");
    const runBefore = readFileSync(runCurrent);
    const runFolder = dirname(runCurrent);
    const mdFiles = () => readdirSync(runFolder).filter((name) => name.endsWith(".md")).sort();
    const runFilesBefore = mdFiles();
    const RUN_BUTTON = ".experiment-manuscript-entry[data-testid=\"run-manuscript-entry\"] .quick-analysis-button";
    mock.enqueue(reply.stream(["# 运行分析\n\n", "转速稳定。\n"]));
    await app.waitFor(`const b = document.querySelector(${q(RUN_BUTTON)}); return !!b && !b.disabled;`, { timeoutMs: 30000 });
    await click(RUN_BUTTON);
    await explained(mock.request(2, 30000));
    for (let i = 0; i < 300 && mdFiles().length === runFilesBefore.length; i++) await new Promise((resolve) => setTimeout(resolve, 100));
    const added = mdFiles().filter((name) => !runFilesBefore.includes(name));
    assertEqual(added.length, 1, `one candidate beside the run's manuscript: ${mdFiles()}`);
    assertEqual(readFileSync(join(runFolder, added[0]), "utf8"), "# 运行分析\n\n转速稳定。\n", "the run's candidate holds the answer");
    assert(readFileSync(runCurrent).equals(runBefore), "the run's current manuscript is unchanged");

    // The AI panel lists the three runs as runs, and shows a run's instruction as its request.
    await click(sel("sidebar-ai-button"));
    await app.waitFor(`return document.querySelectorAll(".ai-panel-history__title").length === 3;`);
    const titles = await app.executeScript(`return [...document.querySelectorAll(".ai-panel-history__title")].map((e) => e.textContent);`);
    assertEqual(titles, ["AI分析", "AI分析", "AI分析"], "the history's titles");
    await waitText(".ai-thread-message-analysis .ai-thread-role", "AI分析");
    const shownRequest = await app.executeScript(`return document.querySelector(".ai-thread-message-analysis .ai-thread-question").textContent;`);
    assert(shownRequest.startsWith("分析文稿「") && shownRequest.endsWith("」，写出候选文稿供审阅。"), `the run's request: ${shownRequest}`);
    assert(!(await app.executeScript(`return document.getElementById("global-ai-chat-panel").textContent;`)).includes("Analyse the authorized"), "the model's instruction is not shown");
    await pageDriver(() => app).screenshot("ai-analysis-run-zh-CN");
  } finally {
    await app.stop();
    await mock.close();
  }
});

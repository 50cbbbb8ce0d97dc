// Edits in the real window store only what the person changed: a literature entry's title-only
// edit keeps external ids the form cannot carry and its hidden texts, and a result item's
// title-only edit keeps its value a number, in Chinese and English.
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { outputsDriver } from "../lib/outputs.mjs";

let app;
const { click, fill, waitText, screenshot, go, createProject } = pageDriver(() => app);
const { createObject, selectCard } = outputsDriver(() => app);

const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const rows = async (tableName) => (await invoke("db_list_records", { tableName })) ?? [];
const now = () => new Date().toISOString();

const EXTERNAL_IDS = [{ source: "arxiv", id: "2101.00001" }, { source: "doi", url: "https://doi.org/10.1/steam", addedBy: "import" }];
const CUSTOM_FIELDS = [{ id: "outlineResearchProblem", name: "outlineResearchProblem", value: " 蒸制时间如何影响嫩度 ", valueType: "text", group: "outline" }];
const LANGUAGES = [
  { language: "zh-CN", title: "蒸制时间与嫩度（修订）", updated: "文献已更新。", item: "4 分钟组嫩度评分最高（修订）" },
  { language: "en-US", title: "Steaming time and tenderness", updated: "Literature updated.", item: "The 4-minute group scored highest" },
];

test("edits keep what the form cannot show: a literature entry's ids and a result item's value, in Chinese and English", async () => {
  app = await startWithRoot();
  try {
    await createProject("蒸制工艺课题");
    const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
    await invoke("db_save_record", {
      tableName: "literatures",
      record: {
        id: "lit-keep", title: "蒸制时间与嫩度", primary_project_id: projectId, authors: "[]", keywords: "[]", tags: "[]", ai_metadata: "{}", reading_status: "unread",
        is_archived: 0, schema_version: 2, source: "user", created_at: now(), updated_at: now(), deleted_at: null,
        external_ids: JSON.stringify(EXTERNAL_IDS), custom_fields: JSON.stringify(CUSTOM_FIELDS), bibtex_key: " steam2024", pdf_path: "/papers/steam.pdf ",
      },
    });

    await go("outputs");
    await createObject("resultItem", "4 分钟组嫩度评分最高");
    const itemId = (await rows("result_items")).find((row) => row.project_id === projectId).id;
    await invoke("db_update_record", { tableName: "result_items", id: itemId, record: { value_json: "8.4", unit: "分", updated_at: now() } });

    for (const { language, title, updated, item } of LANGUAGES) {
      await fill(sel("sidebar-language-select"), language);

      await go("literature");
      await waitText(sel("literature-detail-title"), "蒸制时间与嫩度");
      await click(sel("literature-edit"));
      await app.waitFor(`return !!document.querySelector(${q(sel("literature-editor"))});`);
      await fill(sel("literature-title"), title);
      await screenshot(`literature-edit-title-${language}`);
      await click(sel("literature-save"));
      await waitText(sel("literature-message"), updated);
      const entry = (await rows("literatures")).find((row) => row.id === "lit-keep");
      assertEqual(entry.title, title, `${language}: the new title`);
      assertEqual(JSON.parse(entry.external_ids), EXTERNAL_IDS, `${language}: external ids as stored`);
      assertEqual(JSON.parse(entry.custom_fields), CUSTOM_FIELDS, `${language}: custom fields as stored`);
      assertEqual([entry.bibtex_key, entry.pdf_path], [" steam2024", "/papers/steam.pdf "], `${language}: hidden texts as stored`);

      await go("outputs");
      await selectCard("resultItem", "4 分钟组嫩度评分最高");
      await click(`${sel("outputs-detail-resultItem")} ${sel("outputs-edit")}`);
      await fill(sel("outputs-form-title"), item);
      await screenshot(`outputs-result-item-edit-${language}`);
      await click(sel("outputs-form-save"));
      await app.waitFor(`return !document.querySelector(${q(sel("outputs-object-form"))});`);
      const stored = (await rows("result_items")).find((row) => row.id === itemId);
      assertEqual([stored.title, stored.value_json, stored.unit], [item, "8.4", "分"], `${language}: the value stays the number 8.4`);
    }
  } finally {
    await app.stop();
  }
});

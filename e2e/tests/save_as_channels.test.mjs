// "另存为" from a literature channel (in English) and from a review (in Chinese) in the real window:
// the editor's text goes to a new file the user picks, the copy is registered for the same owner
// and opens in the independent editor with the page's text; the source file and the owner's
// current manuscript stay as they were. A review refuses a target inside the managed root but
// outside its own folder before anything is written.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { clickEditorFooter, editorRegion, fileTextAfter, typeAtEditorEnd } from "../lib/manuscripts.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, waitText, go, createProject } = pageDriver(() => app);

const regionOf = editorRegion;
const clickFooter = (kind, text) => clickEditorFooter(app, kind, text);
const typeAtEnd = (kind, text) => typeAtEditorEnd(app, kind, text);
const rows = async (tableName) => (await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: ${q(tableName)} });`)) ?? [];
const manuscriptsOf = async (ownerId) => (await rows("file_refs")).filter((ref) => ref.owner_id === ownerId && ref.file_role === "manuscript" && !ref.deleted_at);
const currentRefOf = async (ownerType, ownerId, channel) =>
  (await app.invoke("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel: channel })).ok?.binding?.currentFileRefId;
const waitFile = async (path, text) => assertEqual(await fileTextAfter(path, text), text, `${path} holds the editor's text`);
const bodyHas = (text) => app.waitFor(`return document.body.textContent.includes(${q(text)});`, { timeoutMs: 30000 });

test("save as: a literature outline's editor writes a new file and opens it in the channel's independent editor, in English; a copy the dirty independent editor cannot take says so", async () => {
  const copyOf = (dataHome) => join(dataHome, "outline-copy.md");
  const secondOf = (dataHome) => join(dataHome, "outline-second.md");
  app = await startWithRoot({ laterAnswers: (dataHome) => [copyOf(dataHome), secondOf(dataHome)] });
  try {
    await createProject("Vinegar fish study");
    const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
    await app.executeScript(`
      const select = document.querySelector(${q(sel("sidebar-language-select"))});
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "en-US");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await go("literature");
    await click(sel("literature-new"));
    await fill(sel("literature-title"), "Sugar and vinegar ratios");
    await fill(sel("literature-project"), projectId);
    await click(sel("literature-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`, { timeoutMs: 45000 });
    await waitText(sel("literature-detail-title"), "Sugar and vinegar ratios");
    const literature = (await rows("literatures")).find((row) => row.title === "Sugar and vinegar ratios");
    const opener = sel("literature-open-editor-literature_outline");
    // The channel's manuscript is provisioned after the entry is stored.
    await app.waitFor(`const b = document.querySelector(${q(opener)}); return !!b && !b.disabled;`, { timeoutMs: 45000 });
    const currentBefore = await currentRefOf("literature", literature.id, "literature_outline");
    const outline = (await manuscriptsOf(literature.id)).find((ref) => ref.id === currentBefore);
    const before = readFileSync(outline.path, "utf8");
    await click(opener);

    await typeAtEnd("current", "Ratio first");
    await clickFooter("current", "Save as");
    await app.waitFor(`return (document.querySelector(${q(regionOf("independent"))})?.textContent ?? "").endsWith("Ratio first");`, { timeoutMs: 30000 });
    await bodyHas("副本“outline-copy.md”已创建并在对应通道的独立编辑器中打开；原文稿未改变。");
    await waitFile(copyOf(app.dataHome), `${before}Ratio first`);
    assertEqual(readFileSync(outline.path, "utf8"), before, "the outline's manuscript file is untouched");
    assertEqual(await currentRefOf("literature", literature.id, "literature_outline"), currentBefore, "the outline's current manuscript is unchanged");
    const copy = (await manuscriptsOf(literature.id)).find((ref) => ref.path === copyOf(app.dataHome));
    assertEqual(copy?.manuscript_channel, "literature_outline", "the copy is registered for the outline channel");
    await app.screenshot("save-as-literature-outline-en-US");

    // The copy's editor now holds unsaved text: a second copy is written and registered, but it
    // does not replace that editor, and the page says so instead of its success text.
    await typeAtEnd("independent", " kept");
    await clickFooter("current", "Save as");
    await bodyHas("The copy was created and registered; the independent editor has unsaved changes and was not replaced.");
    await waitFile(secondOf(app.dataHome), `${before}Ratio first`);
    assert(!(await app.executeScript(`return document.body.textContent.includes("outline-second.md”已创建");`)), "no success text for the copy that was not installed");
    assert((await app.executeScript(`return document.querySelector(${q(regionOf("independent"))})?.textContent ?? "";`)).endsWith("Ratio first kept"), "the independent editor keeps its unsaved text");
    assert((await manuscriptsOf(literature.id)).some((ref) => ref.path === secondOf(app.dataHome)), "the second copy stays registered");
    await app.screenshot("save-as-literature-occupied-en-US");
  } finally {
    await app.stop();
  }
});

test("save as: a review's editor writes a new file outside the managed root and opens it; a target elsewhere in the root is refused; one in its own folder is managed", async () => {
  const strayOf = (dataHome) => join(dataHome, "workspace", "stray.md");
  const copyOf = (dataHome) => join(dataHome, "复盘副本.md");
  app = await startWithRoot({ laterAnswers: (dataHome) => [strayOf(dataHome), copyOf(dataHome)] });
  try {
    await createProject("另存复盘课题");
    await go("reviews");
    await click(sel("reviews-new"));
    await fill(sel("review-title"), "另存复盘");
    await fill(sel("review-type"), "custom");
    await app.waitFor(`return !document.querySelector(".planning-hint");`, { timeoutMs: 15000 });
    await click(sel("review-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("review-editor"))});`, { timeoutMs: 45000 });
    await waitText(sel("reviews-list-item"), "另存复盘");
    // The page may have read the manuscript's state before its provisioning ended: shown again, it reads it anew.
    await go("projects");
    await go("reviews");
    await waitText(sel("reviews-list-item"), "另存复盘");
    await app.waitFor(`const b = document.querySelector(${q(sel("reviews-open-editor"))}); return !!b && !b.disabled;`, { timeoutMs: 45000 });
    const reviewId = (await rows("file_refs")).find((ref) => ref.file_role === "manuscript" && ref.path.endsWith("/review.md"))?.owner_id;
    assert(reviewId, "the review's manuscript is provisioned");
    const reviewMd = (await manuscriptsOf(reviewId))[0].path;
    const before = readFileSync(reviewMd, "utf8");
    const currentBefore = await currentRefOf("review", reviewId, "primary");
    await click(sel("reviews-open-editor"));

    await typeAtEnd("current", "下周再采样");
    await clickFooter("current", "另存为");
    await bodyHas("所选目标已存在或与源文稿身份冲突；未覆盖任何文件。");
    assert(!existsSync(strayOf(app.dataHome)), "nothing is written outside the review's folder");

    await clickFooter("current", "另存为");
    await app.waitFor(`return (document.querySelector(${q(regionOf("independent"))})?.textContent ?? "").endsWith("下周再采样");`, { timeoutMs: 30000 });
    await bodyHas("副本“复盘副本.md”已创建并在独立编辑器中打开；原文稿未改变。");
    await waitFile(copyOf(app.dataHome), `${before}下周再采样`);
    assertEqual(readFileSync(reviewMd, "utf8"), before, "review.md is untouched");
    assertEqual(await currentRefOf("review", reviewId, "primary"), currentBefore, "the review's current manuscript is unchanged");
    assert((await manuscriptsOf(reviewId)).some((ref) => ref.path === copyOf(app.dataHome)), "the copy is registered for the review");
    const ops = await app.invoke("list_reconcilable_save_as_operations", { limit: 50 });
    assertEqual(ops.ok.length, 0, "nothing left to recover");
    await app.screenshot("save-as-review-zh-CN");

    // A copy inside the review's own folder (known only now: the dialog's answers are read at start).
    const managedCopy = join(dirname(reviewMd), "复盘托管副本.md");
    app = await app.restart({ dialogResponses: [managedCopy] });
    await go("reviews");
    await waitText(sel("reviews-list-item"), "另存复盘");
    await app.waitFor(`const b = document.querySelector(${q(sel("reviews-open-editor"))}); return !!b && !b.disabled;`, { timeoutMs: 45000 });
    await click(sel("reviews-open-editor"));
    await typeAtEnd("current", "托管");
    await clickFooter("current", "另存为");
    await bodyHas("副本“复盘托管副本.md”已创建并在独立编辑器中打开；原文稿未改变。");
    await waitFile(managedCopy, `${before}托管`);
    const managed = (await manuscriptsOf(reviewId)).find((ref) => ref.path === managedCopy);
    assertEqual(managed?.location_mode, "managed", "a copy in the review's folder is registered as managed");
    assertEqual((await manuscriptsOf(reviewId)).find((ref) => ref.path === copyOf(app.dataHome))?.location_mode, "external", "the copy outside the root stays external");
    assertEqual(readFileSync(reviewMd, "utf8"), before, "review.md is still untouched");
    await app.screenshot("save-as-review-managed-zh-CN");
  } finally {
    await app.stop();
  }
});

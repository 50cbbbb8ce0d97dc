// What the Literature page says when a write is refused: an entry deleted meanwhile under an open
// form, a refusal the store sends (busy, read-only, full) for a save or a delete, and a refusal that
// lands once the person has gone to another entry. The refusals are the backend's own texts.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { collectionRepository } from "../../data/collections/repository";
import { listRefusals } from "../../data/collections/recordWrites.testkit";
import { fileRefRepository } from "../../services/fileRefRepository";
import { fileRefService } from "../../services/windowFileRefService";
import { literatureService } from "../../services/windowLiteratureServices";
import { feedbackStore } from "../../data/feedbackStore";
import { click, type, until } from "../pageTestKit";
import { $, holdNext, listedEntry, literaturePageMount, now, seedCollection, stored, withReadinessAnswered } from "./literaturePageTestKit";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));
vi.mock("../../data/collections/recordWrites", async (importOriginal) => (await import("../../data/collections/recordWrites.testkit")).refusableLists(importOriginal));

const page = literaturePageMount();
afterEach(() => {
  vi.restoreAllMocks();
  listRefusals.length = 0;
});
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 80)));
const enabled = (testId: string) => $<HTMLButtonElement>(`[data-testid="${testId}"]`)?.disabled === false;
const value = (testId: string) => $<HTMLInputElement>(`[data-testid="${testId}"]`)?.value;
const message = () => $('[data-testid="literature-message"]')?.textContent;
const detailTitle = () => $('[data-testid="literature-detail-title"]')?.textContent;
const cardTitles = () => [...document.querySelectorAll('[data-testid="literature-card"] strong')].map((title) => title.textContent);
const notesOf = (id: string) => stored("literatures").find((row) => row.id === id)?.customFields;
/** The latest feedback entry that says `text`, as [summary, details]. */
const entrySaying = (text: string) => {
  const entry = feedbackStore.all().find((one) => one.summary === text);
  return entry ? [entry.summary, entry.details] : undefined;
};
const ref = {
  id: "ref-1", ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "literature_outline", resourceKind: "file", fileRole: "attachment", locationMode: "external",
  fileType: "other", path: "/data/old.pdf", pathIdentityKey: "/data/old.pdf", title: "Old scan", description: "", source: "user", schemaVersion: 1,
};

const openEntryEditor = async () => {
  await click($('[data-testid="literature-edit"]'));
  await until(() => !!$('[data-testid="literature-title"]'));
};
const openNotes = async () => {
  await click($('[data-testid="literature-notes-edit"]'));
  await until(() => !!$('[data-testid="literature-notes-other"]'));
};
const openPaths = async () => {
  await click($('[data-testid="literature-paths-toggle"]'));
  await until(() => enabled("literature-path-add"));
};
const addPath = async (path: string) => {
  await openPaths();
  await click($('[data-testid="literature-path-add"]'));
  await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), path);
};
const editPath = async (path: string) => {
  await openPaths();
  await until(() => !!$('[data-testid="literature-path-row"]'));
  await click([...document.querySelectorAll('[data-testid="literature-path-row"] button')].find((button) => ["Edit", "编辑"].includes(button.textContent ?? "")) ?? null);
  await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), path);
};

// Each form: how it is opened and typed in, its save, where it says why, and what it typed.
const FORMS = {
  "the entry editor": {
    begin: async () => {
      await openEntryEditor();
      await type($<HTMLInputElement>('[data-testid="literature-title"]'), "Roots in damp soil");
    },
    save: "literature-save", line: '[data-testid="literature-editor"] [role="alert"]', field: "literature-title", typed: "Roots in damp soil",
  },
  "the notes editor": {
    begin: async () => {
      await openNotes();
      await type($<HTMLTextAreaElement>('[data-testid="literature-notes-other"]'), "Drainage matters");
    },
    save: "literature-notes-save", line: '[data-testid="literature-notes-editor"] [role="alert"]', field: "literature-notes-other", typed: "Drainage matters",
  },
  "the path editor, a path added": {
    begin: () => addPath("/data/new.pdf"), save: "literature-path-save", line: '[data-testid="literature-path-editor"] [role="alert"]', field: "literature-path-input", typed: "/data/new.pdf",
  },
  "the path editor, a path changed": {
    begin: async () => {
      // The desktop shell's writer admission, granted; whether a manuscript names the record is the desktop's answer: here none does.
      vi.spyOn(fileRefRepository as never, "write").mockImplementation(((_operation: string, _ref: unknown, work: () => Promise<unknown>) => work()) as never);
      vi.spyOn(fileRefRepository, "isReferencedByBinding").mockResolvedValue(false);
      vi.spyOn((fileRefRepository as unknown as { ports: { isReferencedByBinding: () => Promise<boolean> } }).ports, "isReferencedByBinding").mockResolvedValue(false);
      await editPath("/data/moved.pdf");
    }, save: "literature-path-save", line: '[data-testid="literature-path-editor"] [role="alert"]', field: "literature-path-input", typed: "/data/moved.pdf",
  },
};

const GONE_SAVED = { "zh-CN": "该文献已不存在或已删除，未保存任何内容。", "en-US": "This literature entry no longer exists or was deleted; nothing was saved." };

describe("a save of a form whose entry was deleted meanwhile, with text typed", { timeout: 30000 }, () => {

  // The entry is soft-deleted in storage by another writer while the form is open: the form stays
  // with what was typed and says the entry is gone; nothing is stored. The entry editor's save
  // reloads the list, which no longer holds the entry, and the editor stays over it.
  it.each<[keyof typeof FORMS, keyof typeof GONE_SAVED]>([
    ["the entry editor", "zh-CN"],
    ["the entry editor", "en-US"],
    ["the notes editor", "zh-CN"],
    ["the notes editor", "en-US"],
    ["the path editor, a path added", "zh-CN"],
    ["the path editor, a path changed", "en-US"],
  ])("%s in %s", (name, language) => withReadinessAnswered(async () => {
    const form = FORMS[name];
    seedCollection("fileRefs", [ref]);
    await page.render(language, [listedEntry("lit-3", "Second root paper")]);
    await form.begin();
    seedCollection("literatures", stored("literatures").map((row) => (row.id === "lit-1" ? { ...row, deletedAt: now } : row)));
    const refsBefore = stored("fileRefs");
    await click($(`[data-testid="${form.save}"]`));
    await until(() => !!$(form.line) && enabled(form.save));
    if (name === "the entry editor" || name === "the notes editor") await until(() => !cardTitles().includes("Roots in wet soil"));
    await settle();
    expect([$(form.line)?.textContent, value(form.field), message()]).toEqual([GONE_SAVED[language], form.typed, GONE_SAVED[language]]);
    expect([stored("literatures").find((row) => row.id === "lit-1")?.title, notesOf("lit-1"), stored("fileRefs")]).toEqual(["Roots in wet soil", undefined, refsBefore]);
  }));
});

describe("the delete and archive of an editor kept over its entry deleted meanwhile", { timeout: 30000 }, () => {
  const SAID = {
    delete: { "zh-CN": "该文献已不存在或已删除，未删除任何内容。", "en-US": "This literature entry no longer exists or was deleted; nothing was deleted." },
    archive: { "zh-CN": "该文献已不存在或已删除，未归档任何内容。", "en-US": "This literature entry no longer exists or was deleted; nothing was archived." },
  };
  const press = {
    delete: async (form: string) => {
      await click($(`${form} .data-clear-toggle`));
      await click($(`${form} .danger-button`));
    },
    archive: (form: string) => click([...document.querySelectorAll(`${form} .secondary-button`)].find((button) => ["归档", "Archive"].includes(button.textContent ?? "")) ?? null),
  };
  // After the save found the entry gone, the page is on another entry: the press says the kept
  // editor's entry is gone, asks nothing, and leaves every entry as stored.
  it.each<["the entry editor" | "the notes editor", keyof typeof SAID, "zh-CN" | "en-US"]>([
    ["the entry editor", "delete", "zh-CN"],
    ["the entry editor", "archive", "zh-CN"],
    ["the entry editor", "delete", "en-US"],
    ["the entry editor", "archive", "en-US"],
    ["the notes editor", "delete", "zh-CN"],
  ])("%s, %s (%s)", (name, control, language) => withReadinessAnswered(async () => {
    const form = FORMS[name];
    await page.render(language, [listedEntry("lit-3", "Second root paper")]);
    await form.begin();
    seedCollection("literatures", stored("literatures").map((row) => (row.id === "lit-1" ? { ...row, deletedAt: now } : row)));
    await click($(`[data-testid="${form.save}"]`));
    await until(() => !!$(form.line) && enabled(form.save) && !cardTitles().includes("Roots in wet soil"));
    await settle();
    const before = stored("literatures");
    const box = name === "the entry editor" ? '[data-testid="literature-editor"]' : '[data-testid="literature-notes-editor"]';
    await press[control](box);
    await until(() => $(form.line)?.textContent !== "" && $(form.line)?.textContent !== GONE_SAVED[language]);
    await settle();
    const said = SAID[control][language];
    expect([$(form.line)?.textContent, value(form.field), message(), $(".operation-confirm-dialog")]).toEqual([said, form.typed, language === "zh-CN" ? `“Roots in wet soil”：${said}` : `“Roots in wet soil”: ${said}`, null]);
    expect(stored("literatures")).toEqual(before);
  }));
});

describe("a refusal the store sends, said in the page's words", { timeout: 30000 }, () => {
  const LOCKED_UPDATE = "failed to update SQLite record: database is locked";
  const LOCKED_SAVE = "failed to save SQLite record: database is locked";
  const refuseOnce = <T extends object>(target: T, key: keyof T, error: () => Error) => vi.spyOn(target, key as never).mockImplementationOnce((async () => {
    throw error();
  }) as never);
  const deleteFromEditor = async () => {
    await openEntryEditor();
    await click($('[data-testid="literature-editor"] .data-clear-toggle'));
    await click($('[data-testid="literature-editor"] .danger-button'));
    await until(() => !!$(".operation-confirm-dialog"));
    await click($(".operation-confirm-dialog .danger-button"));
  };

  // Each: the write refused with the backend's own text; the line inside the form (in the page's
  // words, as the act it was), and the feedback entry that says it first and keeps the store's words.
  it.each<[string, string, () => void, () => Promise<void>, string, string, string]>([
    ["an entry edit, the database locked", "zh-CN", () => refuseOnce(collectionRepository("literatures"), "update", () => new Error(LOCKED_UPDATE)),
      FORMS["the entry editor"].begin, "literature-save", "数据库正忙，未保存任何内容；请稍后重试。", LOCKED_UPDATE],
    ["an entry edit, the database file read-only", "en-US", () => refuseOnce(collectionRepository("literatures"), "update", () => new Error("failed to update SQLite record: attempt to write a readonly database")),
      FORMS["the entry editor"].begin, "literature-save", "The database file is read-only and cannot be written; nothing was saved.", "failed to update SQLite record: attempt to write a readonly database"],
    ["the notes, the disk full", "zh-CN", () => refuseOnce(collectionRepository("literatures"), "update", () => new Error("failed to update SQLite record: database or disk is full")),
      FORMS["the notes editor"].begin, "literature-notes-save", "磁盘已满，数据库无法写入，未保存任何内容。", "failed to update SQLite record: database or disk is full"],
    ["a path added, the database locked", "en-US", () => refuseOnce(fileRefService, "registerFileRef", () => new Error(LOCKED_SAVE)),
      FORMS["the path editor, a path added"].begin, "literature-path-save", "The database is busy; nothing was saved. Please try again in a moment.", LOCKED_SAVE],
    ["a path changed, the database locked", "zh-CN", () => void listRefusals.push(LOCKED_SAVE),
      FORMS["the path editor, a path changed"].begin, "literature-path-save", "数据库正忙，未保存任何内容；请稍后重试。", LOCKED_SAVE],
    ["a result item, the database locked", "zh-CN", () => void listRefusals.push(LOCKED_SAVE), async () => {
      await until(() => enabled("literature-generate-notes"));
      await click($('[data-testid="literature-generate-notes"]'));
      await until(() => !!$('[data-testid="literature-result-confirm"]'));
    }, "literature-result-confirm", "数据库正忙，未保存任何内容；请稍后重试。", LOCKED_SAVE],
    ["the entry deleted from its editor, the database locked", "zh-CN", () => void listRefusals.push(LOCKED_SAVE),
      deleteFromEditor, "", "数据库正忙，未删除任何内容；请稍后重试。", LOCKED_SAVE],
    ["the entry deleted from its editor, the disk full", "en-US", () => void listRefusals.push("failed to save SQLite record: database or disk is full"),
      deleteFromEditor, "", "The disk is full and the database cannot be written; nothing was deleted.", "failed to save SQLite record: database or disk is full"],
  ])("%s (%s)", (_label, language, refuse, begin, save, said, words) => withReadinessAnswered(async () => {
    seedCollection("fileRefs", [ref]);
    await page.render(language);
    refuse();
    await begin();
    if (save) await click($(`[data-testid="${save}"]`));
    await until(() => !!document.querySelector(".planning-error"));
    await settle();
    expect([...document.querySelectorAll(".planning-error")].map((line) => line.textContent)).toEqual([said]);
    expect(entrySaying(said)).toEqual([said, [said, words]]);
    expect(message()).toBe(said);
  }));
});

describe("a refusal that lands once the person is on another entry", { timeout: 30000 }, () => {
  const LOCKED = "The database is busy; nothing was saved. Please try again in a moment.";
  const locked = (text: string) => async () => {
    throw new Error(text);
  };
  // The save of entry A held and its form closed; the person picks B and begins a path there. The
  // refusal names A, and B's form is left as it is.
  it.each<[string, () => Promise<{ release: () => Promise<unknown>; restore: () => void }>, string]>([
    ["an entry edit", async () => {
      await FORMS["the entry editor"].begin();
      const { release, spy } = holdNext(literatureService, "updateLiterature", locked("failed to update SQLite record: database is locked"));
      await click($('[data-testid="literature-save"]'));
      await until(() => spy.mock.calls.length === 1);
      await click($('[data-testid="literature-editor-close"]'));
      return { release, restore: () => spy.mockRestore() };
    }, "failed to update SQLite record: database is locked"],
    ["a path added", async () => {
      await addPath("/data/a.pdf");
      const { release, spy } = holdNext(fileRefService, "registerFileRef", locked("failed to save SQLite record: database is locked"));
      await click($('[data-testid="literature-path-save"]'));
      await until(() => spy.mock.calls.length === 1);
      return { release, restore: () => spy.mockRestore() };
    }, "failed to save SQLite record: database is locked"],
  ])("%s on A, refused while the person types on B: the refusal names A", (_label, startOnA, words) => withReadinessAnswered(async () => {
    await page.render("en-US", [listedEntry("lit-3", "Second root paper")]);
    const { release, restore } = await startOnA();
    try {
      await click([...document.querySelectorAll('[data-testid="literature-card"]')].find((card) => card.textContent?.includes("Second root paper")) ?? null);
      await until(() => detailTitle() === "Second root paper");
      await addPath("/data/b-typed.pdf");
      await release();
      const said = `“Roots in wet soil”: ${LOCKED}`;
      await until(() => message() === said);
      await settle();
      expect(entrySaying(said)).toEqual([said, [said, words]]);
      expect([detailTitle(), value("literature-path-input"), $('[data-testid="literature-path-error"]'), $('[data-testid="literature-editor"]')]).toEqual(["Second root paper", "/data/b-typed.pdf", null, null]);
    } finally {
      restore();
    }
  }));
});

// Answers that reach the Literature page after the person moved on: a read an editor was to open
// from, and a save of the entry left. Each is held until the test lets it answer.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { publishRefreshEvent } from "../../data/refreshEvents";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { fileRefService } from "../../services/windowFileRefService";
import { literatureService } from "../../services/windowLiteratureServices";
import { resultItemGenerationService } from "../../services/resultItems/windowResultItemGeneration";
import { click, type, until } from "../pageTestKit";
import { $, holdNext, listedEntry, literaturePageMount, now, seedCollection, stored, withReadinessAnswered } from "./literaturePageTestKit";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));

const page = literaturePageMount();
const cards = () => [...document.querySelectorAll('[data-testid="literature-card"]')];
const detailTitle = () => $('[data-testid="literature-detail-title"]')?.textContent;
const pickCard = async (title: string) => {
  await click(cards().find((card) => card.textContent?.includes(title)) ?? null);
  await until(() => detailTitle() === title);
};
const message = () => $('[data-testid="literature-message"]')?.textContent;
const valueOf = (id: string, name: string) =>
  ((stored("literatures").find((row) => row.id === id)?.customFields ?? []) as { name: string; value: string }[]).find((field) => field.name === name)?.value;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 80)));
const DIALOGS = ["literature-editor", "literature-notes-editor", "literature-result-dialog"];
const openDialogs = () => DIALOGS.filter((id) => $(`[data-testid="${id}"]`));

describe("a read an editor opens from, answered after the entry changed", { timeout: 30000 }, () => {
  const editors = {
    "the entry editor": { button: "literature-edit", hold: () => holdNext(literatureService, "getLiteratureById") },
    "the notes editor": { button: "literature-notes-edit", hold: () => holdNext(literatureService, "getLiteratureById") },
    "a result-item draft": { button: "literature-generate-notes", hold: () => holdNext(resultItemGenerationService, "buildLiteratureProjectNoteResultItemDraft") },
  };
  const moves = {
    // The list of the other project selects its first entry.
    "the project filter changed": async () => {
      await type($<HTMLSelectElement>('[data-testid="literature-filter-project"]'), "project-2");
      await until(() => detailTitle() === "Water paper");
    },
    // Archived in another window: the active list no longer holds it and selects the next one.
    "the entry archived elsewhere": async () => {
      seedCollection("literatures", stored("literatures").map((row) => (row.id === "lit-1" ? { ...row, isArchived: true, archivedAt: now } : row)));
      await act(async () => void publishRefreshEvent({ id: "refresh-1", keys: ["literature.changed"], affectedEntities: [], affectedScopes: [], source: "test", warnings: [], errors: [], skipped: [], createdAt: now }));
      await until(() => detailTitle() === "Second root paper");
    },
  };

  it.each<[keyof typeof editors, keyof typeof moves]>([
    ["the entry editor", "the project filter changed"],
    ["the notes editor", "the project filter changed"],
    ["a result-item draft", "the project filter changed"],
    ["the entry editor", "the entry archived elsewhere"],
    ["the notes editor", "the entry archived elsewhere"],
  ])("opens nothing: %s, %s", (editor, move) => withReadinessAnswered(async () => {
    await page.render("en-US", [listedEntry("lit-3", "Second root paper", [], "project-1"), { ...listedEntry("lit-4", "Water paper", [], "project-2"), updatedAt: "2026-03-02T00:00:00.000Z" }]);
    await until(() => $<HTMLButtonElement>(`[data-testid="${editors[editor].button}"]`)?.disabled === false);
    const { release, spy } = editors[editor].hold();
    try {
      const shown = detailTitle();
      await click($(`[data-testid="${editors[editor].button}"]`));
      await moves[move]();
      expect(shown).toBe("Roots in wet soil");
      const now = detailTitle();
      const filter = $<HTMLSelectElement>('[data-testid="literature-filter-project"]')?.value;
      await release();
      await settle();
      expect([openDialogs(), detailTitle(), $<HTMLSelectElement>('[data-testid="literature-filter-project"]')?.value]).toEqual([[], now, filter]);
    } finally {
      spy.mockRestore();
    }
  }));

  it.each([
    ["zh-CN", "编辑文献：Water paper", "编辑专属笔记：Water paper", "专属课题笔记已保存。"],
    ["en-US", "Edit literature: Water paper", "Edit Project-specific Notes: Water paper", "Project-specific notes saved."],
  ])("stores notes typed after a project change on the entry the editor names (%s)", async (language, entryTitle, notesTitle, saved) => {
    await page.render(language, [listedEntry("lit-4", "Water paper", [], "project-2")]);
    const { release, spy } = holdNext(literatureService, "getLiteratureById");
    try {
      await click($('[data-testid="literature-notes-edit"]'));
      await type($<HTMLSelectElement>('[data-testid="literature-filter-project"]'), "project-2");
      await until(() => detailTitle() === "Water paper");
      await release();
      await settle();
    } finally {
      spy.mockRestore();
    }
    await click($('[data-testid="literature-edit"]'));
    await until(() => !!$('[data-testid="literature-editor"]'));
    expect($('[data-testid="literature-editor"] h2')?.textContent).toBe(entryTitle);
    await click($('[data-testid="literature-editor-close"]'));
    await click($('[data-testid="literature-notes-edit"]'));
    await until(() => !!$('[data-testid="literature-notes-editor"]'));
    expect($('[data-testid="literature-notes-editor"] h2')?.textContent).toBe(notesTitle);
    await type($<HTMLTextAreaElement>('[data-testid="literature-notes-other"]'), "Notes for the water paper");
    await click($('[data-testid="literature-notes-save"]'));
    await until(() => message() === saved);
    expect([valueOf("lit-4", "knowledgeOther"), valueOf("lit-1", "knowledgeOther")]).toEqual(["Notes for the water paper", undefined]);
    expect(detailTitle()).toBe("Water paper");
  });
});

describe("an entry saved into another project", { timeout: 30000 }, () => {
  // The save's own refresh lists the old project, which no longer holds the entry, while the save
  // still runs; that is no choice of the person's, so the filter still follows the entry.
  it.each([["zh-CN", "文献已更新。"], ["en-US", "Literature updated."]])("brings the project filter with it when its own refresh lands first (%s)", (language, said) => withReadinessAnswered(async () => {
    await page.render(language, [listedEntry("lit-3", "Second root paper"), listedEntry("lit-4", "Water paper", [], "project-2")]);
    await click($('[data-testid="literature-edit"]'));
    await until(() => !!$('[data-testid="literature-project"]'));
    await type($<HTMLSelectElement>('[data-testid="literature-project"]'), "project-2");
    const update = literatureService.updateLiterature.bind(literatureService);
    let answer!: () => void;
    const answered = new Promise<void>((resolve) => (answer = resolve));
    const spy = vi.spyOn(literatureService, "updateLiterature").mockImplementationOnce(async (...args) => {
      const saved = await update(...args);
      await answered;
      return saved;
    });
    try {
      await click($('[data-testid="literature-save"]'));
      await until(() => spy.mock.calls.length === 1);
      await settle();
      await act(async () => answer());
      await until(() => message() === said);
      await until(() => detailTitle() === "Roots in wet soil");
      expect($<HTMLSelectElement>('[data-testid="literature-filter-project"]')?.value).toBe("project-2");
      expect(cards().map((card) => card.querySelector("strong")?.textContent)).toContain("Roots in wet soil");
    } finally {
      spy.mockRestore();
    }
  }));
});

describe("a save of one entry answered after the person began something else", { timeout: 30000 }, () => {
  const toggledPaths = async () => {
    await click($('[data-testid="literature-paths-toggle"]'));
    await until(() => $<HTMLButtonElement>('[data-testid="literature-path-add"]')?.disabled === false);
  };
  /** A path record begun on the entry shown, its path typed. */
  const beginPath = async (path: string) => {
    if (!$('[data-testid="literature-path-add"]')) await toggledPaths();
    await click($('[data-testid="literature-path-add"]'));
    await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), path);
  };
  const pathTyped = () => $<HTMLInputElement>('[data-testid="literature-path-input"]')?.value;
  const beginNotes = async (text: string) => {
    await click($('[data-testid="literature-notes-edit"]'));
    await until(() => !!$('[data-testid="literature-notes-editor"]'));
    await type($<HTMLTextAreaElement>('[data-testid="literature-notes-other"]'), text);
  };
  /** The notes' write held, and the editor closed while it is on its way ("关闭" stays enabled). */
  const notesSavedAndClosed = async (text: string) => {
    await beginNotes(text);
    const { release, spy } = holdNext(literatureService, "updateLiterature");
    await click($('[data-testid="literature-notes-save"]'));
    await until(() => spy.mock.calls.length === 1);
    await click($('[data-testid="literature-notes-editor-close"]'));
    return { release, restore: () => spy.mockRestore() };
  };
  const notesTyped = () => $<HTMLTextAreaElement>('[data-testid="literature-notes-other"]')?.value;
  const ref = {
    id: "ref-1", ownerType: "literature", ownerId: "lit-1", resourceKind: "file", fileRole: "attachment", locationMode: "external",
    fileType: "other", path: "/data/a-old.pdf", title: "Old scan", description: "", source: "user", schemaVersion: 1,
  };

  // Path records are written by the desktop backend: here the write answers success.
  const written = (operation: string) => async () => ({ feedback: normalizeWriteFeedback({ status: "success", operation }) });

  const pathSavedOnA = async () => {
    await beginPath("/data/a.pdf");
    const { release, spy } = holdNext(fileRefService, "registerFileRef", written("fileRef.registerFileRef"));
    await click($('[data-testid="literature-path-save"]'));
    return { release, restore: () => spy.mockRestore() };
  };
  /** The entry editor's write of A held, and the editor closed while it is on its way. */
  const entrySavedAndClosed = async () => {
    await click($('[data-testid="literature-edit"]'));
    await until(() => !!$('[data-testid="literature-title"]'));
    await type($<HTMLInputElement>('[data-testid="literature-title"]'), "Roots in damp soil");
    const { release, spy } = holdNext(literatureService, "updateLiterature");
    await click($('[data-testid="literature-save"]'));
    await until(() => spy.mock.calls.length === 1);
    await click($('[data-testid="literature-editor-close"]'));
    return { release, restore: () => spy.mockRestore() };
  };
  /** The path editor closed while its save is on its way, and another path begun on the same entry. */
  const pathBegunAgain = async (path: string) => {
    await click([...document.querySelectorAll<HTMLButtonElement>('[data-testid="literature-path-editor"] button')].find((button) => button.textContent === "Cancel") ?? null);
    await beginPath(path);
  };
  const beginNewEntry = async () => {
    await click($('[data-testid="literature-new"]'));
    await until(() => !!$('[data-testid="literature-title"]'));
    await type($<HTMLInputElement>('[data-testid="literature-title"]'), "A paper not yet stored");
  };
  const registered = () => vi.mocked(fileRefService.registerFileRef).mock.calls.map(([record]) => [record.ownerId, record.path]);
  const titles = () => stored("literatures").map((row) => row.title);
  const pathPanelOpen = () => $('[data-testid="literature-paths-toggle"]')?.getAttribute("aria-expanded");

  // Where the person is when A's answer comes: on entry B (picked while A's save ran), still on A,
  // or on A with A's card clicked again after they began (a click on the entry shown, no new choice).
  const WHERE = {
    "on another entry": { before: () => pickCard("Second root paper"), after: async () => undefined, shown: "lit-3" },
    "on the same entry": { before: async () => undefined, after: async () => undefined, shown: "lit-1" },
    "on the same entry, its card clicked again": {
      before: async () => undefined,
      after: async () => {
        await click(cards().find((card) => card.textContent?.includes("Roots in wet soil")) ?? null);
        await settle();
      },
      shown: "lit-1",
    },
  };

  // Each: the save of entry A put on its way and held; where the person goes and what they begin
  // there (on an entry stored or a new one); then what must still be open and what was stored once
  // A's save answered, whose message names A when the person is on B.
  it.each<[string, () => Promise<{ release: () => Promise<unknown>; restore: () => void }>, keyof typeof WHERE, () => Promise<void>, string, () => void]>([
    ["a path record added, another path begun on B", pathSavedOnA, "on another entry", () => beginPath("/data/b-typed.pdf"), "“Roots in wet soil”: 路径记录已新增。", () => {
      expect(pathTyped()).toBe("/data/b-typed.pdf");
      expect(registered()).toEqual([["lit-1", "/data/a.pdf"]]);
    }],
    ["a path record added, another path begun on A", pathSavedOnA, "on the same entry", () => pathBegunAgain("/data/a-second.pdf"), "路径记录已新增。", () => {
      expect(pathTyped()).toBe("/data/a-second.pdf");
      expect(registered()).toEqual([["lit-1", "/data/a.pdf"]]);
    }],
    ["a path record added, a new entry begun", pathSavedOnA, "on the same entry", beginNewEntry, "路径记录已新增。", () => {
      expect($<HTMLInputElement>('[data-testid="literature-title"]')?.value).toBe("A paper not yet stored");
      expect([registered(), titles()]).toEqual([[["lit-1", "/data/a.pdf"]], ["Roots in wet soil", "Lost project paper", "Second root paper"]]);
    }],
    ["a path record added, another path begun on A and A's card clicked", pathSavedOnA, "on the same entry, its card clicked again", () => pathBegunAgain("/data/a-second.pdf"), "路径记录已新增。", () => {
      expect([pathPanelOpen(), pathTyped()]).toEqual(["true", "/data/a-second.pdf"]);
      expect(registered()).toEqual([["lit-1", "/data/a.pdf"]]);
    }],
    ["a path record deleted", async () => {
      await toggledPaths();
      await until(() => !!$('[data-testid="literature-path-delete"]'));
      const { release, spy } = holdNext(fileRefService, "deleteFileRefWithAudit", async () => (await written("fileRef.deleteFileRefWithAudit")()).feedback);
      await click($('[data-testid="literature-path-delete"]'));
      await until(() => !!$(".operation-confirm-dialog"));
      await click($(".operation-confirm-dialog .danger-button"));
      return { release, restore: () => spy.mockRestore() };
    }, "on another entry", () => beginPath("/data/b-typed.pdf"), "“Roots in wet soil”: Path record moved to recycle bin.", () => expect(pathTyped()).toBe("/data/b-typed.pdf")],
    ["the notes saved", () => notesSavedAndClosed("Notes for the wet soil paper"), "on another entry", () => beginNotes("Notes for the second paper"), "“Roots in wet soil”: Project-specific notes saved.", () => {
      expect(notesTyped()).toBe("Notes for the second paper");
      expect([valueOf("lit-1", "knowledgeOther"), valueOf("lit-3", "knowledgeOther")]).toEqual(["Notes for the wet soil paper", undefined]);
    }],
    ["the notes saved, then opened again on the same entry", () => notesSavedAndClosed("First thoughts"), "on the same entry", () => beginNotes("Second thoughts"), "Project-specific notes saved.", () => expect(notesTyped()).toBe("Second thoughts")],
    ["the notes saved, a path begun on A and A's card clicked", () => notesSavedAndClosed("First thoughts"), "on the same entry, its card clicked again", () => beginPath("/data/a-typed.pdf"), "Project-specific notes saved.", () => {
      expect([pathPanelOpen(), pathTyped(), valueOf("lit-1", "knowledgeOther")]).toEqual(["true", "/data/a-typed.pdf", "First thoughts"]);
    }],
    ["the entry saved, a path begun on B", entrySavedAndClosed, "on another entry", () => beginPath("/data/b-typed.pdf"), "“Roots in damp soil”: Literature updated.", () => {
      expect(pathTyped()).toBe("/data/b-typed.pdf");
      expect(titles()).toEqual(["Roots in damp soil", "Lost project paper", "Second root paper"]);
    }],
    ["the entry saved, a new entry begun", entrySavedAndClosed, "on the same entry", beginNewEntry, "Literature updated.", () => {
      expect($<HTMLInputElement>('[data-testid="literature-title"]')?.value).toBe("A paper not yet stored");
      expect(titles()).toEqual(["Roots in damp soil", "Lost project paper", "Second root paper"]);
    }],
    ["a result item confirmed", async () => {
      await click($('[data-testid="literature-generate-notes"]'));
      await until(() => !!$('[data-testid="literature-result-confirm"]'));
      const { release, spy } = holdNext(resultItemGenerationService, "createResultItemFromLiteratureProjectNote", async () => ({ resultItem: { id: "item-1", title: "Notes result" } }));
      await click($('[data-testid="literature-result-confirm"]'));
      await click($('[data-testid="literature-result-dialog-close"]'));
      return { release, restore: () => spy.mockRestore() };
    }, "on another entry", async () => {
      await click($('[data-testid="literature-generate-notes"]'));
      await until(() => !!$('[data-testid="literature-result-title"]'));
      await type($<HTMLInputElement>('[data-testid="literature-result-title"]'), "Second paper result");
    }, "“Roots in wet soil”: Result created. View it in Outputs: Notes result", () => {
      expect($<HTMLInputElement>('[data-testid="literature-result-title"]')?.value).toBe("Second paper result");
      expect($('[data-testid="literature-result-dialog"] p')?.textContent).toBe("Second root paper");
    }],
  ])("keeps the choice and the editor: %s", (_label, startOnA, where, begin, said, check) => withReadinessAnswered(async () => {
    seedCollection("fileRefs", [ref]);
    await page.render("en-US", [listedEntry("lit-3", "Second root paper")]);
    await until(() => $<HTMLButtonElement>('[data-testid="literature-generate-notes"]')?.disabled === false);
    const { release, restore } = await startOnA();
    try {
      await WHERE[where].before();
      await begin();
      await WHERE[where].after();
      await release();
      await until(() => message() === said);
      await settle();
      expect(detailTitle()).toBe(stored("literatures").find((row) => row.id === WHERE[where].shown)?.title);
      check();
    } finally {
      restore();
    }
  }));
});

// The Literature page over stored records: statistics and list, the detail with an orphaned
// project, and creating an entry through the editor.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { publishRefreshEvent } from "../../data/refreshEvents";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { fileRefService } from "../../services/windowFileRefService";
import { ownerAuthorityUnavailable } from "../../data/authority/planningAuthority";
import { manuscriptReadinessInspector } from "../../manuscriptWindows/readiness/windowReadiness";
import { connectLiteratureReadiness, literatureContextService } from "../../services/windowLiteratureContext";
import { literatureService } from "../../services/windowLiteratureServices";
import { feedbackStore } from "../../data/feedbackStore";
import { dismissToast, getCurrentToast, toastText } from "../../data/toastStore";
import { click, type, until } from "../pageTestKit";
import { $, holdNext, listedEntry, literaturePageMount, now, seed, seedCollection, stored, withReadinessAnswered } from "./literaturePageTestKit";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));
// Trace preferences live in the backend: here a map of "project:target" to visibility, and the writes.
// `refusal`: the backend's words for the next write, refused.
const trace = vi.hoisted(() => ({ stored: new Map<string, string>(), saved: [] as unknown[][], refusal: undefined as string | undefined }));
vi.mock("../planning-kit/researchTracePreferences", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  getTracePreference: async (projectId: string, _type: string, targetId: string) => {
    const visibility = trace.stored.get(`${projectId}:${targetId}`);
    return visibility ? { visibility } : undefined;
  },
  saveTraceCheckbox: async (...args: unknown[]) => {
    const refusal = trace.refusal;
    trace.refusal = undefined;
    if (refusal) throw new Error(refusal);
    trace.saved.push(args);
  },
}));

const { mount, render } = literaturePageMount();
beforeEach(() => {
  trace.stored.clear();
  trace.saved.length = 0;
  trace.refusal = undefined;
});

// Whole-page renders are slow on a loaded machine; the waits inside stay short.
describe("literature page", { timeout: 20000 }, () => {
  it.each([["zh-CN", "Li、Wang等"], ["en-US", "Li、Wang" + "et al."]])("lists the project's entries with statistics in %s", async (language, authors) => {
    await render(language);
    expect([...document.querySelectorAll('[data-testid="literature-card"]')].map((card) => card.textContent)).toHaveLength(1);
    expect($('[data-testid="literature-stats-count"]')?.textContent).toBe("1");
    expect($('[data-testid="literature-stats-progress"]')?.textContent).toBe("0/1/0");
    expect($('[data-testid="literature-detail-authors"]')?.textContent).toBe(authors);
    expect($('[data-testid="literature-detail-project"]')?.textContent).toBe("Soil study");
  });

  it("shows an orphaned project's notice in English and keeps editing available", async () => {
    await render("en-US");
    const select = $<HTMLSelectElement>('[data-testid="literature-filter-project"]')!;
    await act(async () => {
      select.value = "";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await until(() => document.querySelectorAll('[data-testid="literature-card"]').length === 2);
    await click([...document.querySelectorAll('[data-testid="literature-card"]')].find((card) => card.textContent?.includes("Lost project")) ?? null);
    await until(() => !!$('[data-testid="literature-degradation"]'));
    expect($('[data-testid="literature-degradation"]')?.textContent).toContain("The linked project no longer exists or has been deleted.");
    expect($<HTMLButtonElement>('[data-testid="literature-edit"]')?.disabled).toBe(false);
  });

  it("lands a list reload answered after an entry was picked meanwhile, keeping the pick", async () => {
    await render("en-US", [listedEntry("lit-3", "Second root paper")]);
    const read = literatureService.queryLiteratures;
    let answer!: () => void;
    const held = new Promise<void>((resolve) => (answer = resolve));
    const spy = vi.spyOn(literatureService, "queryLiteratures").mockImplementation(async (filter) => {
      await held;
      return read(filter);
    });
    try {
      seedCollection("literatures", [...stored("literatures"), listedEntry("lit-4", "Fresh entry")]);
      await act(async () => void publishRefreshEvent({ id: "refresh-1", keys: ["literature.changed"], affectedEntities: [], affectedScopes: [], source: "test", warnings: [], errors: [], skipped: [], createdAt: now }));
      await click([...document.querySelectorAll('[data-testid="literature-card"]')].find((card) => card.textContent?.includes("Second root paper")) ?? null);
      await until(() => $('[data-testid="literature-detail-title"]')?.textContent === "Second root paper");
      answer();
      const cards = () => [...document.querySelectorAll('[data-testid="literature-card"]')].map((card) => card.textContent ?? "");
      await until(() => cards().some((text) => text.includes("Fresh entry")) && !$(".literature-list header .muted"));
      expect($('[data-testid="literature-detail-title"]')?.textContent).toBe("Second root paper");
    } finally {
      spy.mockRestore();
    }
  });

  it("shows a failed list load with a retry in place of the empty list, and the retry lists the entries", async () => {
    seed("en-US");
    vi.spyOn(literatureService, "queryLiteratures").mockRejectedValueOnce(new Error("Records unreadable."));
    await mount();
    await until(() => !!$('[data-testid="page-load-failure"]'));
    expect($('[data-testid="page-load-failure"]')?.textContent).toBe("The page's data could not be loaded.Records unreadable.Retry");
    expect($('[data-testid="literature-empty"]')).toBeNull();
    await click($('[data-testid="page-load-retry"]'));
    await until(() => document.querySelectorAll('[data-testid="literature-card"]').length === 1);
    expect($('[data-testid="page-load-failure"]')).toBeNull();
  });

  it("offers result items from an archived entry's notes but not from its outline", async () => {
    await render("en-US", [{ id: "lit-3", title: "Shelved paper", primaryProjectId: "project-1", authors: [], readingStatus: "reused", isArchived: true, archivedAt: now }]);
    await type($<HTMLSelectElement>('[data-testid="literature-filter-archive"]'), "archived");
    await until(() => $('[data-testid="literature-detail-title"]')?.textContent === "Shelved paper");
    expect($<HTMLButtonElement>('[data-testid="literature-generate-outline"]')?.disabled).toBe(true);
    expect($<HTMLButtonElement>('[data-testid="literature-generate-notes"]')?.disabled).toBe(false);
  });

  // The owner authority refuses an entry that takes no writes; the detail still shows what it stores,
  // says what is so, and says why the manuscript actions are disabled.
  // An archived entry keeps generating from its notes; an entry of a closed project generates nothing,
  // which would be stored in that project.
  it.each<[string, string, string, Record<string, unknown>, string, string, boolean[]]>([
    ["an archived entry", "zh-CN", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE", { primaryProjectId: "project-1", isArchived: true, archivedAt: now },
      "文献已归档，文稿为只读。大纲和笔记可以查看；文献恢复后才能打开编辑器或进行 AI 分析。", "文献已归档，不能打开编辑器或进行 AI 分析。", [true, false]],
    ["an entry of an archived project", "en-US", "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", { primaryProjectId: "project-1", isArchived: false },
      "The linked project is archived, so the manuscripts are read-only. The outline and notes can be viewed; once the project is restored, the manuscripts can be opened in the editor or analysed with AI. To restore it, tick “Show archived projects” on the Projects page and choose “Restore project”.",
      "The linked project is archived, so no result asset can be generated and the manuscripts cannot be opened in the editor or analysed with AI.", [true, true]],
    ["an entry of a deleted project", "zh-CN", "PLANNING_AUTHORITY_PROJECT_NOT_FOUND", { primaryProjectId: "project-gone", isArchived: false },
      "关联课题不存在或已删除。基础详情、编辑和删除仍可使用；依赖课题或文稿的功能暂不可用。", "所属课题不存在或已删除，不能生成结果资产、打开编辑器或进行 AI 分析。", [true, true]],
  ])("shows %s with its stored outline and notes, what is so and why its editors are closed (%s)", async (_label, language, code, entry, notice, why, generation) => {
    connectLiteratureReadiness(async () => { throw ownerAuthorityUnavailable(code); });
    try {
      const customFields = [{ id: "outlineMainConclusion", name: "outlineMainConclusion", value: "Roots grow deeper" }, { id: "knowledgeProjectSummary", name: "knowledgeProjectSummary", value: "Compare root depth" }];
      await render(language, [{ id: "lit-9", title: "Stored paper", authors: [], readingStatus: "reused", updatedAt: "2026-03-02T00:00:00.000Z", customFields, ...entry }]);
      if (entry.primaryProjectId === "project-1" && !entry.isArchived) {
        const stored = JSON.parse(localStorage.getItem("vorlix.planning.v1")!);
        stored.snapshot.projects[0].status = "archived";
        localStorage.setItem("vorlix.planning.v1", JSON.stringify({ ...stored, revision: "2" }));
      }
      await type($<HTMLSelectElement>('[data-testid="literature-filter-archive"]'), "all");
      await type($<HTMLSelectElement>('[data-testid="literature-filter-project"]'), "");
      const card = () => [...document.querySelectorAll('[data-testid="literature-card"]')].find((candidate) => candidate.textContent?.includes("Stored paper")) ?? null;
      await until(() => !!card());
      await click(card());
      await until(() => $('[data-testid="literature-detail-title"]')?.textContent === "Stored paper" && !!$('[data-testid="literature-readonly-reason"]'));
      expect($('[data-testid="literature-degradation"]')?.textContent).toBe(notice);
      expect($('[data-testid="literature-outline-card"]')?.textContent).toContain("Roots grow deeper");
      expect($('[data-testid="literature-notes-card"]')?.textContent).toContain("Compare root depth");
      expect([...document.querySelectorAll('[data-testid="literature-readonly-reason"]')].map((line) => line.textContent)).toEqual([why, why]);
      expect([...document.querySelectorAll<HTMLButtonElement>('[data-testid^="literature-open-editor-"]')].map((button) => button.disabled)).toEqual([true, true]);
      expect(["outline", "notes"].map((card) => $<HTMLButtonElement>(`[data-testid="literature-generate-${card}"]`)?.disabled)).toEqual(generation);
      // Its set-up cannot be retried while it takes no writes.
      expect(document.body.textContent).not.toContain("重试初始化文稿");
    } finally {
      connectLiteratureReadiness((ownerId) => manuscriptReadinessInspector.inspectLiterature({ ownerId, requestedAt: now }) as never);
    }
  });

  it("fills the edit form from the entry as stored now and saves a title change without touching what it cannot show", async () => {
    await render("en-US");
    const externalIds = [{ source: "arxiv", id: "2101.00001" }, { source: "doi", url: "https://doi.org/10.1/x", note: "kept" }];
    // Changed behind the page's back: no refresh event, so the detail shows the old entry.
    seedCollection("literatures", stored("literatures").map((row) => (row.id === "lit-1" ? { ...row, title: "Roots in dry soil", year: "2021", externalIds } : row)));
    await click($('[data-testid="literature-edit"]'));
    await until(() => !!$('[data-testid="literature-editor"]'));
    expect($<HTMLInputElement>('[data-testid="literature-title"]')?.value).toBe("Roots in dry soil");
    await type($<HTMLInputElement>('[data-testid="literature-title"]'), "Roots in damp soil");
    await click($('[data-testid="literature-save"]'));
    await until(() => !$('[data-testid="literature-editor"]'));
    const saved = stored("literatures").find((row) => row.id === "lit-1")!;
    expect(saved).toMatchObject({ title: "Roots in damp soil", year: "2021", externalIds });
  });

  it.each<[string, () => Promise<unknown>, string]>([
    ["a failed read", async () => { throw new Error("Records unreadable."); }, "文献详情加载失败：Records unreadable."],
    ["an entry gone meanwhile", async () => undefined, "所选文献不存在或已删除。"],
  ])("opens no edit form after %s and says why", async (_label, read, text) => {
    await render("zh-CN");
    const spy = vi.spyOn(literatureService, "getLiteratureById").mockImplementationOnce(read as never);
    try {
      await click($('[data-testid="literature-edit"]'));
      await until(() => $('[data-testid="literature-message"]')?.textContent === text);
      expect($('[data-testid="literature-editor"]')).toBeNull();
    } finally {
      spy.mockRestore();
    }
  });

  // Listing all projects, the page moves on to an entry of another project: the warning stays.
  it.each([
    ["zh-CN", "", "文献 · 删除 · 成功"],
    ["en-US", "", "Literature · Delete · Succeeded"],
    ["en-US", "project-1", "Literature · Delete · Succeeded"],
  ])("keeps a delete's warning on the page (%s, project filter %j)", async (language, filter, toast) => {
    const warning = "The metadata deletion was committed, but its companion recycle entry could not be recorded.";
    const real = literatureService.deleteLiterature.bind(literatureService);
    vi.spyOn(literatureService, "deleteLiterature").mockImplementation(async (id) => {
      const answer = await real(id);
      return { ...answer, warnings: [...answer.warnings, warning], messages: [...answer.messages, { severity: "warning", message: warning }] };
    });
    await render(language);
    await type($<HTMLSelectElement>('[data-testid="literature-filter-project"]'), filter);
    await until(() => document.querySelectorAll('[data-testid="literature-card"]').length === (filter ? 1 : 2) && $('[data-testid="literature-detail-title"]')?.textContent === "Roots in wet soil");
    await click($('[data-testid="literature-edit"]'));
    await until(() => !!$('[data-testid="literature-editor"]'));
    await click($('[data-testid="literature-editor"] .data-clear-toggle'));
    await click($('[data-testid="literature-editor"] .data-clear-action.danger-button'));
    await until(() => !!$(".operation-confirm-dialog"));
    await click($(".operation-confirm-dialog .danger-button"));
    await until(() => !!getCurrentToast() && !stored("literatures").some((row) => row.id === "lit-1" && !row.deletedAt));
    await until(() => $('[data-testid="literature-detail-title"]')?.textContent !== "Roots in wet soil");
    const area = $(".write-feedback-panel")?.textContent ?? "";
    const shown = toastText(getCurrentToast()!, language === "zh-CN");
    dismissToast(getCurrentToast()!.id);
    vi.restoreAllMocks();
    expect([shown, area.includes(warning)]).toEqual([toast, true]);
  });

  it("refuses a blank title and then creates the entry, keeping it listed under the project filter", async () => {
    await render("zh-CN");
    await click($('[data-testid="literature-new"]'));
    await click($('[data-testid="literature-save"]'));
    expect($('[data-testid="literature-message"]')?.textContent).toBe("请先填写文献标题。");
    expect(stored("literatures")).toHaveLength(2);
    await type($<HTMLInputElement>('[data-testid="literature-title"]'), "Salt and roots");
    await type($<HTMLInputElement>('[data-testid="literature-authors"]'), "甲；乙; Smith, John");
    await type($<HTMLInputElement>('[data-testid="literature-year"]'), "n/a");
    await click($('[data-testid="literature-save"]'));
    await until(() => !$('[data-testid="literature-editor"]') && $('[data-testid="literature-detail-title"]')?.textContent === "Salt and roots");
    const created = stored("literatures").find((row) => row.title === "Salt and roots")!;
    expect(created.authors).toEqual([{ name: "甲" }, { name: "乙" }, { name: "Smith, John" }]);
    expect(created).not.toHaveProperty("year");
    expect(document.querySelectorAll('[data-testid="literature-card"]')[0]?.textContent).toContain("Salt and roots");
    expect($('[data-testid="literature-message"]')?.textContent).toBe("文献已创建，但文稿初始化未完成；可在路径记录区重试。");
  });
});

describe("the research-trace choice of the literature editors", { timeout: 20000 }, () => {
  const box = (scope: string) => $<HTMLInputElement>(`[data-testid="${scope}"] input[type="checkbox"]`);
  const showAll = async () => {
    await type($<HTMLSelectElement>('[data-testid="literature-filter-project"]'), "");
    await until(() => [...document.querySelectorAll('[data-testid="literature-card"]')].some((card) => card.textContent?.includes("Lost project")));
  };
  const pickOrphan = async () => {
    await showAll();
    await click([...document.querySelectorAll('[data-testid="literature-card"]')].find((card) => card.textContent?.includes("Lost project")) ?? null);
    await until(() => !!$('[data-testid="literature-degradation"]'));
  };

  it("is written for the new project when a pinned entry moves there with the box still ticked", async () => {
    trace.stored.set("project-1:lit-1", "pinned");
    await render("en-US");
    await click($('[data-testid="literature-edit"]'));
    await until(() => box("literature-editor")?.checked === true);
    await type($<HTMLSelectElement>('[data-testid="literature-project"]'), "project-2");
    await click($('[data-testid="literature-save"]'));
    await until(() => !$('[data-testid="literature-editor"]'));
    expect(trace.saved).toEqual([["project-2", "literature", "lit-1", false, true]]);
  });

  it("is written for a new entry created while an orphaned entry is selected, and from the notes of an orphaned entry", async () => {
    await render("en-US");
    await pickOrphan();
    await click($('[data-testid="literature-new"]'));
    await type($<HTMLInputElement>('[data-testid="literature-title"]'), "Fresh paper");
    await type($<HTMLSelectElement>('[data-testid="literature-project"]'), "project-1");
    await click(box("literature-editor"));
    await click($('[data-testid="literature-save"]'));
    await until(() => !$('[data-testid="literature-editor"]'));
    const created = stored("literatures").find((row) => row.title === "Fresh paper")!;
    expect(trace.saved).toEqual([["project-1", "literature", created.id, false, true]]);

    await pickOrphan();
    await click($('[data-testid="literature-notes-edit"]'));
    await until(() => !!box("literature-notes-editor"));
    await click(box("literature-notes-editor"));
    await click($('[data-testid="literature-notes-save"]'));
    await until(() => trace.saved.length === 2);
    expect(trace.saved[1]).toEqual(["project-gone", "literature", "lit-2", false, true]);
    // The save goes on to reload and report; the test ends only after it did.
    await until(() => document.body.textContent?.includes("Project-specific notes saved.") ?? false);
  });
});

describe("the research-trace choice refused beside a save that went through", { timeout: 20000 }, () => {
  const LOCKED = "failed to save SQLite record: database is locked";
  // The entry's save stands and its editor closes; the page says the choice was not stored in its
  // own words, beside the save's success, and keeps the store's words in the entry's details.
  it.each<["literature-editor" | "literature-notes-editor", string, string, string]>([
    ["literature-editor", "zh-CN", "已保存，但“显示在课题研究脉络中”的选择未能保存：数据库正忙，该选择保持原样；请稍后重试。", "文献已更新。"],
    ["literature-notes-editor", "en-US", "Saved, but the choice “Show in project research trace” was not stored: The database is busy; the choice stays as it was. Please try again in a moment.", "Project-specific notes saved."],
  ])("%s (%s)", (editor, language, said, saved) => withReadinessAnswered(async () => {
    await render(language);
    await click($(editor === "literature-editor" ? '[data-testid="literature-edit"]' : '[data-testid="literature-notes-edit"]'));
    await until(() => !!$(`[data-testid="${editor}"] input[type="checkbox"]`));
    trace.refusal = LOCKED;
    await click($(`[data-testid="${editor}"] input[type="checkbox"]`));
    await click($(editor === "literature-editor" ? '[data-testid="literature-save"]' : '[data-testid="literature-notes-save"]'));
    await until(() => !$(`[data-testid="${editor}"]`) && $('[data-testid="literature-message"]')?.textContent === saved);
    const entries = feedbackStore.all().filter((entry) => entry.operation === "researchTrace.preference.save");
    expect(entries.map((entry) => [entry.summary, entry.details.includes(LOCKED)])).toEqual([[said, true]]);
    expect(feedbackStore.all().some((entry) => entry.summary === LOCKED)).toBe(false);
  }));
});

describe("the literature editors and the entry the person chose", { timeout: 20000 }, () => {
  const cards = () => [...document.querySelectorAll('[data-testid="literature-card"]')];
  const pickCard = async (title: string) => {
    await click(cards().find((card) => card.textContent?.includes(title)) ?? null);
    await until(() => $('[data-testid="literature-detail-title"]')?.textContent === title);
  };
  const fieldsOf = (id: string) => (stored("literatures").find((row) => row.id === id)!.customFields ?? []) as { name: string; value: string }[];
  const valueOf = (id: string, name: string) => fieldsOf(id).find((field) => field.name === name)?.value;
  /** The next edit read waits until `land` is called. */
  const holdNextRead = () => {
    const { release, spy } = holdNext(literatureService, "getLiteratureById");
    return { land: release, spy };
  };

  it.each<[string, () => Promise<void>, () => void]>([
    ["another entry picked", () => pickCard("Second root paper"), () => {
      expect($('[data-testid="literature-detail-title"]')?.textContent).toBe("Second root paper");
      expect($('[data-testid="literature-editor"]')).toBeNull();
    }],
    ["a new entry begun", async () => {
      await click($('[data-testid="literature-new"]'));
      await type($<HTMLInputElement>('[data-testid="literature-title"]'), "Salt and roots");
    }, () => expect($<HTMLInputElement>('[data-testid="literature-title"]')?.value).toBe("Salt and roots")],
    ["the notes editor opened", async () => {
      await click($('[data-testid="literature-notes-edit"]'));
      await until(() => !!$('[data-testid="literature-notes-editor"]'));
    }, () => expect($('[data-testid="literature-editor"]')).toBeNull()],
  ])("drops an edit read that lands after %s", async (_label, act2, check) => {
    await render("en-US", [listedEntry("lit-3", "Second root paper")]);
    const { land, spy } = holdNextRead();
    try {
      await click($('[data-testid="literature-edit"]'));
      await act2();
      await land();
      await until(() => !!$('[data-testid="literature-detail-title"]'));
      await new Promise((resolve) => setTimeout(resolve, 60));
      check();
    } finally {
      spy.mockRestore();
    }
  });

  // The path panel needs a loaded detail, which needs an answered readiness read.
  it("drops an edit read that lands after a path record begun", () => withReadinessAnswered(async () => {
    await render("en-US");
    await click($('[data-testid="literature-paths-toggle"]'));
    await until(() => $<HTMLButtonElement>('[data-testid="literature-path-add"]')?.disabled === false);
    const { land, spy } = holdNextRead();
    try {
      await click($('[data-testid="literature-edit"]'));
      await click($('[data-testid="literature-path-add"]'));
      await land();
      await new Promise((resolve) => setTimeout(resolve, 60));
      expect($('[data-testid="literature-editor"]')).toBeNull();
      expect($('[data-testid="literature-path-editor"]')).not.toBeNull();
    } finally {
      spy.mockRestore();
    }
  }));

  it("stores notes typed for the entry picked after a slow edit read on that entry only", async () => {
    await render("en-US", [listedEntry("lit-3", "Second root paper")]);
    const { land, spy } = holdNextRead();
    try {
      await click($('[data-testid="literature-edit"]'));
      await pickCard("Second root paper");
      await click($('[data-testid="literature-notes-edit"]'));
      await until(() => !!$('[data-testid="literature-notes-editor"]'));
      await type($<HTMLTextAreaElement>('[data-testid="literature-notes-other"]'), "Notes for the second paper");
      await land();
      await click($('[data-testid="literature-notes-save"]'));
      await until(() => $('[data-testid="literature-message"]')?.textContent === "Project-specific notes saved.");
      expect([valueOf("lit-3", "knowledgeOther"), valueOf("lit-1", "knowledgeOther")]).toEqual(["Notes for the second paper", undefined]);
      expect($('[data-testid="literature-detail-title"]')?.textContent).toBe("Second root paper");
    } finally {
      spy.mockRestore();
    }
  });

  it("opens the notes as stored now and writes back only the note changed, keeping other fields changed meanwhile", async () => {
    const field = (name: string, value: string) => ({ id: name, name, value, valueType: "text" });
    await render("en-US", [listedEntry("lit-3", "Second root paper", [field("outlineMainConclusion", "Wet roots rot"), field("knowledgeOther", "Old other")])]);
    await pickCard("Second root paper");
    const change = (fields: unknown[]) => seedCollection("literatures", stored("literatures").map((row) => (row.id === "lit-3" ? { ...row, customFields: fields } : row)));
    // Changed behind the page's back before the editor opens, and again while it is open.
    change([field("outlineMainConclusion", "Wet roots rot"), field("knowledgeOther", "Newer other"), field("knowledgeProjectRelevance", "Close to ours")]);
    await click($('[data-testid="literature-notes-edit"]'));
    await until(() => !!$('[data-testid="literature-notes-editor"]'));
    expect($<HTMLTextAreaElement>('[data-testid="literature-notes-projectRelevance"]')?.value).toBe("Close to ours");
    change([field("outlineMainConclusion", "Wet roots rot, unless drained"), field("knowledgeOther", "Newest other"), field("knowledgeProjectRelevance", "Close to ours")]);
    await type($<HTMLTextAreaElement>('[data-testid="literature-notes-projectSummary"]'), "Drainage matters");
    await click($('[data-testid="literature-notes-save"]'));
    await until(() => $('[data-testid="literature-message"]')?.textContent === "Project-specific notes saved.");
    expect(Object.fromEntries(fieldsOf("lit-3").map((f) => [f.name, f.value]))).toEqual({
      outlineMainConclusion: "Wet roots rot, unless drained", knowledgeOther: "Newest other", knowledgeProjectRelevance: "Close to ours", knowledgeProjectSummary: "Drainage matters",
    });
  });
});

describe("a path record pointed at another path", { timeout: 20000 }, () => {
  const ref = {
    id: "ref-1", ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "literature_outline", resourceKind: "file", fileRole: "attachment", locationMode: "external",
    fileType: "other", path: "/home/li/raw/scan-1.pdf", title: "Scans copied from /home/li/raw", description: "", source: "user", schemaVersion: 1,
  };
  afterEach(() => void vi.restoreAllMocks());
  const input = (label: string) =>
    [...document.querySelectorAll('[data-testid="literature-path-editor"] .form-field')].find((field) => field.querySelector("span")?.textContent === label)?.querySelector("input") ?? null;

  it.each([
    ["keeps a title left as shown", undefined, "Scans copied from /home/li/raw"],
    ["gives an emptied title the new path's last segment", "", "scan-2.pdf"],
  ])("%s", async (_label, title, storedTitle) => {
    seed("en-US");
    seedCollection("fileRefs", [ref]);
    // The manuscripts' readiness needs the backend; the detail here carries the entry and the
    // path records as the page's detail service summarises them.
    vi.spyOn(literatureContextService, "getLiteratureDetailContext").mockImplementation(async (id) => ({
      literature: await literatureService.getLiteratureById(id), links: [], linkSummaries: [], readContext: {},
      fileRefs: await literatureContextService.getLiteratureFileRefSummaries(id),
    }));
    // Replacing a path needs the desktop shell; what the page sends is what matters here.
    const overview = vi.spyOn(literatureContextService, "getLiteratureWorkloadOverview");
    const replaced = vi.spyOn(fileRefService, "replaceFileRefPath").mockResolvedValue({ feedback: normalizeWriteFeedback({ status: "success", operation: "fileRef.replaceFileRefPath" }) } as never);
    await mount();
    await until(() => !!$('[data-testid="literature-detail-title"]'));
    await click($('[data-testid="literature-paths-toggle"]'));
    await until(() => !!$('[data-testid="literature-path-row"]'));
    await click([...document.querySelectorAll('[data-testid="literature-path-row"] button')].find((button) => button.textContent === "Edit") ?? null);
    expect(input("Title")?.value).toBe("Scans copied from [local path redacted]");
    await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), "/home/li/raw/scan-2.pdf");
    if (title !== undefined) await type(input("Title"), title);
    // The save ends with the list's reload, whose last read is the overview: the test waits for it,
    // so that nothing of the page runs once the test is over. The first load may not have read its
    // own yet (the reload then takes its place), so the reads are counted from the save on.
    const before = overview.mock.calls.length;
    await click($('[data-testid="literature-path-save"]'));
    await until(() => $('[data-testid="literature-message"]')?.textContent === "路径记录已更新。");
    await until(() => overview.mock.calls.length > before);
    await act(async () => void (await Promise.all(overview.mock.results.map((result) => result.value))));
    // The new reference keeps the stored title unless the patch names one.
    const [id, patch] = replaced.mock.calls[0]!;
    expect([id, patch.path, patch.title ?? ref.title]).toEqual(["ref-1", "/home/li/raw/scan-2.pdf", storedTitle]);
  });
});

describe("an editor whose save fails", { timeout: 20000 }, () => {
  const FAILURES = {
    thrown: async () => {
      throw new Error("disk full");
    },
    refused: async () => undefined,
  };
  afterEach(() => vi.restoreAllMocks());
  const EDITORS = {
    entry: { open: "literature-edit", dialog: "literature-editor", field: "literature-title", save: "literature-save" },
    notes: { open: "literature-notes-edit", dialog: "literature-notes-editor", field: "literature-notes-projectSummary", save: "literature-notes-save" },
  } as const;

  // The reason stands inside the open editor in the page's language, what was typed stays, the
  // page's message still answers, and saving again goes through.
  it.each<[keyof typeof EDITORS, string, string, keyof typeof FAILURES | "none", string]>([
    ["entry", "en-US", "Roots in damp soil", "thrown", "Not saved: disk full"],
    ["entry", "zh-CN", "Roots in damp soil", "thrown", "未能保存：disk full"],
    ["entry", "zh-CN", "Roots in damp soil", "refused", "该文献已不存在或已删除，未保存任何内容。"],
    ["entry", "en-US", "", "none", "Enter a literature title first."],
    ["notes", "en-US", "Drainage matters", "thrown", "Not saved: disk full"],
    ["notes", "zh-CN", "Drainage matters", "refused", "该文献已不存在或已删除，未保存任何内容。"],
  ])("%s editor in %s, typed %j, save %s: said in the editor", async (name, language, typed, failure, said) => {
    const editor = EDITORS[name];
    await render(language);
    await click($(`[data-testid="${editor.open}"]`));
    await until(() => !!$(`[data-testid="${editor.dialog}"]`));
    await type($<HTMLInputElement>(`[data-testid="${editor.field}"]`), typed);
    if (failure !== "none") vi.spyOn(literatureService, "updateLiterature").mockImplementationOnce(FAILURES[failure] as never);
    await click($(`[data-testid="${editor.save}"]`));
    await until(() => !!$(`[data-testid="${editor.dialog}"] [role="alert"]`));
    expect({ said: $(`[data-testid="${editor.dialog}"] [role="alert"]`)?.textContent, typed: $<HTMLInputElement>(`[data-testid="${editor.field}"]`)?.value, message: !!$('[data-testid="literature-message"]')?.textContent })
      .toEqual({ said, typed, message: true });
    if (!typed) await type($<HTMLInputElement>(`[data-testid="${editor.field}"]`), "Roots again");
    // A refused entry save reloads the list before the editor takes another save.
    await until(() => !$<HTMLButtonElement>(`[data-testid="${editor.save}"]`)?.disabled);
    const overview = vi.spyOn(literatureContextService, "getLiteratureWorkloadOverview");
    await click($(`[data-testid="${editor.save}"]`));
    await until(() => !$(`[data-testid="${editor.dialog}"]`));
    // The save ends with the list's reload, whose last read is the overview: the test waits for it,
    // so that nothing of the page runs once the test is over.
    await until(() => overview.mock.calls.length >= 1);
    await act(async () => void (await Promise.all(overview.mock.results.map((result) => result.value))));
  });
});

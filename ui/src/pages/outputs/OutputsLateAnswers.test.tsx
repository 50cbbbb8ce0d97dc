// The Outputs page while its writes and reads are held: a late answer closes only the dialog it came
// from and puts its failure only there, never moves the person's pick, and is said where the person
// is; a refused write says why inside its dialog, in the page's language.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { feedbackStore } from "../../data/feedbackStore";
import { fileRefService } from "../../services/windowFileRefService";
import { normalizeWriteFeedback } from "../../data/writeFeedback";
import { collectionRepository } from "../../data/collections/repository";
import type { CollectionName } from "../../data/collections/descriptors";
import { click, storedCollection, type, until } from "../pageTestKit";
import { $, seedCollection } from "../literature/literaturePageTestKit";
import { card, deleteStored, detail, DIALOGS, openPaths, openTyped, outputsPageMount, pick, RECORDS, shownTitle, type Dialog, type Layer } from "./outputsPageTestKit";
import { CommandRejection } from "../../bridge/bridge";
import { saveTraceCheckbox } from "../planning-kit/researchTracePreferences";
import { applyRecordWrites, RecordWritesRefused } from "../../data/collections/recordWrites";

vi.mock("../../services/planningFacade", async (importOriginal) => (await import("../pageTestKit")).localPlanningFacade(await importOriginal<object>()));

// A write or read named here waits, once, until the test answers it (or refuses it).
const gate = vi.hoisted(() => ({ held: new Map<string, Promise<void>>(), asked: new Set<string>(), done: new Set<string>() }));
const gated = vi.hoisted(() => <A extends unknown[], R>(name: string, real: (...args: A) => Promise<R>) => async (...args: A): Promise<R> => {
  const held = gate.held.get(name);
  gate.held.delete(name);
  gate.asked.add(name);
  await held;
  const answer = await real(...args);
  gate.done.add(name);
  return answer;
});
vi.mock("../../services/outputConversionService", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/outputConversionService")>();
  return { ...real, createOutputRecord: gated("create", real.createOutputRecord), updateOutputRecord: gated("update", real.updateOutputRecord) };
});
vi.mock("../../services/outputLifecycleCommit", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/outputLifecycleCommit")>();
  return { ...real, softDeleteOutputEntity: gated("delete", real.softDeleteOutputEntity) };
});
vi.mock("../../services/outputDeposition", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/outputDeposition")>();
  return { ...real, executeOutputDeposition: gated("deposit", real.executeOutputDeposition) };
});
vi.mock("../../services/outputGapFeedbackCards", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/outputGapFeedbackCards")>();
  return { ...real, createOutputGapFeedbackCard: gated("card", real.createOutputGapFeedbackCard) };
});
vi.mock("../../services/outputSourceLinkService", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../services/outputSourceLinkService")>();
  return { ...real, getOutputSourceSummary: gated("sources", real.getOutputSourceSummary), createOutputSourceLink: gated("source", real.createOutputSourceLink) };
});

// A list of record writes (one action's transaction) may be refused as a whole.
vi.mock("../../data/collections/recordWrites", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../data/collections/recordWrites")>();
  return { ...real, applyRecordWrites: vi.fn(real.applyRecordWrites) };
});

vi.mock("../planning-kit/researchTracePreferences", async (importOriginal) => {
  const real = await importOriginal<typeof import("../planning-kit/researchTracePreferences")>();
  return { ...real, saveTraceCheckbox: vi.fn(real.saveTraceCheckbox) };
});
const LOCKED = "failed to save SQLite record: database is locked";
const READ_ONLY = "failed to save SQLite record: attempt to write a readonly database";

/** Holds the next call of `name`: `answer()` lets it run, `answer(failure)` refuses it. */
function hold(name: string) {
  let open!: () => void;
  let refuse!: (failure: Error) => void;
  const held = new Promise<void>((resolve, reject) => ((open = resolve), (refuse = reject)));
  held.catch(() => undefined);
  gate.held.set(name, held);
  gate.asked.delete(name);
  return { asked: () => gate.asked.has(name), answer: (failure?: Error) => act(async () => (failure ? refuse(failure) : open())) };
}

const { mountOnA } = outputsPageMount();
const scrolled: Element[] = [];
beforeEach(() => {
  gate.held.clear();
  gate.asked.clear();
  gate.done.clear();
  scrolled.length = 0;
  feedbackStore.clear({ page: "outputs", wholePage: true });
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this);
  };
  // Path records are written by the desktop backend: here each write answers success.
  vi.spyOn(fileRefService, "registerFileRef").mockImplementation(gated("path", async (input: Record<string, unknown>) => ({ fileRef: { ...input, id: "ref-new" }, state: "created" })) as never);
  vi.spyOn(fileRefService, "deleteFileRefWithAudit").mockImplementation(gated("unpath", async ({ id }: { id: string }) => normalizeWriteFeedback({
    status: "success", operation: "fileRef.deleteFileRefWithAudit", data: true,
    affectedEntities: [{ type: "fileRef", id, relation: "deleted" }, { type: "finding", id: id.replace("ref-", "finding-"), relation: "owner" }],
  })) as never);
});
afterEach(() => void vi.restoreAllMocks());

/** Once the page's reload (which disables "New") is over and drawn. */
async function settled() {
  await act(() => new Promise((resolve) => setTimeout(resolve, 60)));
  await until(() => $<HTMLButtonElement>('[data-testid="outputs-new-finding"]')?.disabled === false);
  await act(() => new Promise((resolve) => setTimeout(resolve, 60)));
}
const refusals = () => feedbackStore.all().filter((entry) => entry.severity === "error").length;
const said = (text: string) => feedbackStore.all().some((entry) => [entry.title, entry.summary, ...entry.details].includes(text));
const feedbackShown = () => $(".write-feedback-panel")?.textContent ?? "";

/** A write asked on A of `layer` and held (`gate`): `ask` fills in its dialog and confirms; `stored` reads whether it landed. */
interface LateWrite {
  layer: Layer;
  gate: string;
  ask: () => Promise<void>;
  stored: () => boolean;
}
const findingTitles = () => storedCollection("findings").filter((row) => !row.deletedAt).map((row) => row.title);
const LATE: Record<string, LateWrite> = {
  "object form save": {
    layer: "finding", gate: "update",
    ask: async () => {
      await openTyped(DIALOGS.edit, "finding", "Revised title");
      await click($('[data-testid="outputs-form-save"]'));
    },
    stored: () => findingTitles().includes("Revised title"),
  },
  "object form create": {
    layer: "finding", gate: "create",
    ask: async () => {
      await openTyped(DIALOGS.new, "finding", "Salt slows growth");
      await click($('[data-testid="outputs-form-save"]'));
    },
    stored: () => findingTitles().includes("Salt slows growth"),
  },
  "object form delete": {
    layer: "finding", gate: "delete",
    ask: async () => {
      await DIALOGS.edit.open("finding");
      await click($('[data-testid="outputs-object-form"] .data-clear-toggle'));
      await click($('[data-testid="outputs-object-form"] .danger-button'));
      await until(() => !!$(".operation-confirm-dialog"));
      await click($(".operation-confirm-dialog .danger-button"));
    },
    stored: () => !findingTitles().includes(RECORDS.finding.a),
  },
  "path record add": {
    layer: "finding", gate: "path",
    ask: async () => {
      await openTyped(DIALOGS.path, "finding", "/data/new.csv");
      await click($('[data-testid="outputs-path-save"]'));
    },
    stored: () => gate.done.has("path"),
  },
  "path record removal": {
    layer: "finding", gate: "unpath",
    ask: async () => {
      await openPaths("finding");
      await click($(`${detail("finding")} [data-testid="outputs-path-delete"]`));
      await until(() => !!$(".operation-confirm-dialog"));
      await click($(".operation-confirm-dialog .danger-button"));
    },
    stored: () => gate.done.has("unpath"),
  },
  deposition: {
    layer: "finding", gate: "deposit",
    ask: async () => {
      await DIALOGS.deposition.open("finding");
      await click($('[data-testid="outputs-deposition-submit"]'));
    },
    stored: () => storedCollection("outputConversionRelations").some((row) => row.sourceId === "finding-a"),
  },
  "feedback card save": {
    layer: "outputGap", gate: "card",
    ask: async () => {
      await openTyped(DIALOGS.card, "outputGap", "Visit the dry plots");
      await click($('[data-testid="outputs-card-save"]'));
    },
    stored: () => storedCollection("outputGapFeedbackCards").some((row) => row.title === "Visit the dry plots"),
  },
};

describe("Outputs: a late answer while the person has another dialog open with typed text", { timeout: 30000 }, () => {
  // [late write, where the person goes meanwhile, the dialog they then open and type in, the object shown at the end once it answered]
  const CASES: [string, "stays" | "picks B", keyof typeof DIALOGS, string][] = [
    ["object form save", "stays", "edit", "Revised title"],
    ["object form save", "picks B", "edit", "Leaves turn yellow"],
    ["object form save", "stays", "path", "Revised title"],
    ["object form create", "stays", "new", "Salt slows growth"],
    ["object form create", "picks B", "edit", "Leaves turn yellow"],
    ["object form delete", "picks B", "edit", "Leaves turn yellow"],
    ["object form delete", "stays", "new", "Select a finding."],
    ["path record add", "stays", "path", "Roots grow faster"],
    ["path record add", "picks B", "path", "Leaves turn yellow"],
    ["path record add", "picks B", "edit", "Leaves turn yellow"],
    ["path record removal", "picks B", "path", "Leaves turn yellow"],
    ["path record removal", "picks B", "new", "Leaves turn yellow"],
    ["deposition", "stays", "deposition", "Roots grow faster"],
    ["deposition", "picks B", "deposition", "Leaves turn yellow"],
    ["feedback card save", "stays", "card", "Dry plots"],
    ["feedback card save", "picks B", "card", "Wet plots"],
  ];
  // Refused, nothing moves: the person is where they went.
  const cases = CASES.flatMap(([write, move, dialog, shown]) => [
    [write, move, dialog, "answers", shown] as const,
    [write, move, dialog, "is refused", RECORDS[LATE[write]!.layer][move === "picks B" ? "b" : "a"]] as const,
  ]);

  it.each(cases)("%s, the person %s and opens %s, and the write %s: their dialog stays as typed, their pick stays", async (name, move, dialogName, outcome, shown) => {
    const late = LATE[name]!;
    const dialog: Dialog = DIALOGS[dialogName];
    await mountOnA();
    const { asked, answer } = hold(late.gate);
    await late.ask();
    await until(asked);
    if (move === "picks B") await pick(late.layer, "b");
    await openTyped(dialog, late.layer, "Typed by hand");
    const failures = refusals();
    await answer(outcome === "answers" ? undefined : new Error(LOCKED));
    await until(() => (outcome === "answers" ? late.stored() : refusals() > failures));
    await settled();
    expect({ typed: $<HTMLInputElement>(dialog.field)?.value, failure: $(dialog.failure)?.textContent ?? null, shown: shownTitle(late.layer), stored: late.stored() })
      .toEqual({ typed: "Typed by hand", failure: null, shown, stored: outcome === "answers" });
  });
});

describe("Outputs: where the person is", { timeout: 30000 }, () => {
  it("a pick made while a reload reads the details stays picked", async () => {
    await mountOnA();
    // The reload after the path record save reads A's sources (part of its detail) next.
    const { asked, answer } = hold("sources");
    await openTyped(DIALOGS.path, "finding", "/data/new.csv");
    await click($('[data-testid="outputs-path-save"]'));
    await until(asked);
    await pick("finding", "b");
    await answer();
    await settled();
    expect([shownTitle("finding"), card("finding", RECORDS.finding.b)?.classList.contains("is-selected")]).toEqual([RECORDS.finding.b, true]);
  });

  it("a pick of an object deleted meanwhile, made while the reload reads, is no pick once the reload lands", async () => {
    await mountOnA();
    const deleting = hold("delete");
    await LATE["object form delete"]!.ask();
    await until(deleting.asked);
    await click([...document.querySelectorAll('[data-testid="outputs-object-form"] button')].find((button) => button.textContent === "Cancel") ?? null);
    const reading = hold("sources");
    await deleting.answer();
    await until(reading.asked);
    await click(card("finding", RECORDS.finding.a));
    await reading.answer();
    await settled();
    expect([shownTitle("finding"), !!card("finding", RECORDS.finding.a), !!$(`${detail("finding")} [data-testid="outputs-edit"]`)]).toEqual(["Select a finding.", false, false]);
  });

  it("a pick of the object shown leaves its path editor open with what was typed, and the save goes to that object", async () => {
    await mountOnA();
    await openTyped(DIALOGS.path, "finding", "/data/typed.csv");
    await click(card("finding", RECORDS.finding.a));
    await settled();
    expect([$<HTMLInputElement>(DIALOGS.path.field)?.value, !!$(`${detail("finding")} [data-testid="outputs-path-add"]`)]).toEqual(["/data/typed.csv", true]);
    await click($('[data-testid="outputs-path-save"]'));
    await until(() => gate.done.has("path"));
    expect(vi.mocked(fileRefService.registerFileRef).mock.calls.map(([input]) => [input.ownerId, input.path])).toEqual([["finding-a", "/data/typed.csv"]]);
  });

  it.each(["answers", "is refused"] as const)("the sources read of an edit form closed since %s: the edit form opened since on B still waits for its own", async (outcome) => {
    await mountOnA();
    const experiments = collectionRepository("experiments");
    const list = experiments.list.bind(experiments);
    vi.spyOn(experiments, "list").mockImplementation(gated("candidates", list));
    const loading = () => $('[data-testid="outputs-source-manager"]')?.textContent?.includes("Loading available sources…") ?? false;
    const first = hold("candidates");
    await DIALOGS.edit.open("finding");
    await until(first.asked);
    await click([...document.querySelectorAll('[data-testid="outputs-object-form"] button')].find((button) => button.textContent === "Cancel") ?? null);
    await pick("finding", "b");
    const second = hold("candidates");
    await DIALOGS.edit.open("finding");
    await until(second.asked);
    await first.answer(outcome === "answers" ? undefined : new Error(LOCKED));
    await settled();
    expect([$<HTMLInputElement>(DIALOGS.edit.field)?.value, loading()]).toEqual([RECORDS.finding.b, true]);
    await second.answer();
    await until(() => !!$('[data-testid="outputs-source-object"]'));
  });

  it.each([
    ["en-US", "Output object created.", "“Salt slows growth”: Output object created."],
    ["zh-CN", "成果对象已创建。", "“Salt slows growth”：成果对象已创建。"],
  ])("in %s, an object created and shown is answered plainly", async (language, plain, named) => {
    await mountOnA(language);
    await openTyped(DIALOGS.new, "finding", "Salt slows growth");
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => !$('[data-testid="outputs-object-form"]'));
    await settled();
    expect([shownTitle("finding"), said(plain), said(named)]).toEqual(["Salt slows growth", true, false]);
  });

  // The answer about A is shown on B's page, named; while the person stays on A it is shown plain.
  it.each([
    ["path record removal", "picks B", "“Roots grow faster”: Path record deleted."],
    ["path record add", "picks B", "“Roots grow faster”: Path record added."],
    ["path record removal", "stays", "Path record deleted."],
  ])("a late %s answer, the person %s: said in the feedback area shown", async (name, move, text) => {
    const late = LATE[name]!;
    await mountOnA();
    const { asked, answer } = hold(late.gate);
    await late.ask();
    await until(asked);
    if (move === "picks B") await pick("finding", "b");
    await answer();
    await until(late.stored);
    await settled();
    expect([shownTitle("finding"), feedbackShown().includes(text)]).toEqual([move === "picks B" ? RECORDS.finding.b : RECORDS.finding.a, true]);
  });
});

describe("Outputs: a write the database refuses is said inside its dialog", { timeout: 30000 }, () => {
  const BUSY = { "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。", "en-US": "The database is busy; nothing was saved. Please try again in a moment." };
  // [dialog, the gate of its write, how it is filled in and saved, the field typed in, its failure line]
  const ROWS: [string, string, () => Promise<void>, string, string][] = [
    ["object form", "update", async () => {
      await openTyped(DIALOGS.edit, "finding", "Typed by hand");
      await click($('[data-testid="outputs-form-save"]'));
    }, DIALOGS.edit.field, DIALOGS.edit.failure],
    ["path record editor", "path", async () => {
      await openTyped(DIALOGS.path, "finding", "Typed by hand");
      await click($('[data-testid="outputs-path-save"]'));
    }, DIALOGS.path.field, DIALOGS.path.failure],
    ["deposition", "deposit", async () => {
      await openTyped(DIALOGS.deposition, "finding", "Typed by hand");
      await click($('[data-testid="outputs-deposition-submit"]'));
    }, DIALOGS.deposition.field, DIALOGS.deposition.failure],
    ["feedback card editor", "card", async () => {
      await openTyped(DIALOGS.card, "outputGap", "Typed by hand");
      await click($('[data-testid="outputs-card-save"]'));
    }, DIALOGS.card.field, DIALOGS.card.failure],
    ["object form's sources", "source", async () => {
      await DIALOGS.edit.open("finding");
      await type($<HTMLSelectElement>('[data-testid="outputs-source-type"]'), "other");
      await type($<HTMLInputElement>('[data-testid="outputs-source-manual-title"]'), "Typed by hand");
      await click($('[data-testid="outputs-source-add"]'));
    }, '[data-testid="outputs-source-manual-title"]', '[data-testid="outputs-source-error"]'],
  ];
  const cases = ROWS.flatMap((row) => (["zh-CN", "en-US"] as const).map((language) => [row[0], language, row] as const));

  it.each(cases)("%s in %s: the reason in the page's language, in view, what was typed kept, the store's words in the feedback area", async (_name, language, [, name, save, field, failure]) => {
    await mountOnA(language);
    const { asked, answer } = hold(name);
    await save();
    await until(asked);
    await answer(new Error(LOCKED));
    await until(() => !!$(failure));
    await act(() => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined))));
    expect([$(failure)?.textContent, scrolled.includes($(failure)!), $<HTMLInputElement>(field)?.value, said(LOCKED)]).toEqual([BUSY[language], true, "Typed by hand", true]);
  });
});

/** The failure entries of the page's writes named `operation` (the desktop-only reads of this window fail on their own). */
const errorEntries = (operation: string) => feedbackStore.all().filter((entry) => entry.severity === "error" && entry.operation === operation);
const lastError = (operation: string) => errorEntries(operation).at(-1);

describe("Outputs: only the person closes what they typed", { timeout: 30000 }, () => {
  // [form, how it is opened and typed in, what is deleted meanwhile, its save, the field, its failure line, what it says, whether anything was stored]
  const ROWS: [string, () => Promise<void>, () => void, string, string, string, string, () => boolean][] = [
    ["object form", () => openTyped(DIALOGS.edit, "finding", "Typed by hand"), () => deleteStored("findings", "finding-a"), '[data-testid="outputs-form-save"]',
      DIALOGS.edit.field, DIALOGS.edit.failure, "The output object was not found or could not be saved.", () => storedCollection("findings").some((row) => row.title === "Typed by hand")],
    ["path record editor", () => openTyped(DIALOGS.path, "finding", "/data/typed.csv"), () => deleteStored("findings", "finding-a"), '[data-testid="outputs-path-save"]',
      DIALOGS.path.field, DIALOGS.path.failure, "This record no longer exists or was deleted; nothing was saved.", () => vi.mocked(fileRefService.registerFileRef).mock.calls.length > 0],
    ["path record editor, on its path record", async () => {
      await openPaths("finding");
      await click($(`${detail("finding")} [data-testid="outputs-path-edit"]`));
      await until(() => !!$('[data-testid="outputs-path-title"]'));
      await type($<HTMLInputElement>('[data-testid="outputs-path-title"]'), "Typed by hand");
    }, () => deleteStored("fileRefs", "ref-a"), '[data-testid="outputs-path-save"]', '[data-testid="outputs-path-title"]', DIALOGS.path.failure,
      "This path record no longer exists or was deleted; nothing was saved.", () => storedCollection("fileRefs").some((row) => row.title === "Typed by hand")],
    ["deposition", () => openTyped(DIALOGS.deposition, "finding", "Typed by hand"), () => deleteStored("findings", "finding-a"), '[data-testid="outputs-deposition-submit"]',
      DIALOGS.deposition.field, DIALOGS.deposition.failure, "This record no longer exists or was deleted; nothing was saved.", () => storedCollection("outputCandidates").length > 0],
    ["feedback card editor", () => openTyped(DIALOGS.card, "outputGap", "Typed by hand"), () => deleteStored("outputGaps", "gap-a"), '[data-testid="outputs-card-save"]',
      DIALOGS.card.field, DIALOGS.card.failure, "The source output gap no longer exists.", () => storedCollection("outputGapFeedbackCards").length > 0],
  ];

  it.each(ROWS)("a save of form %s whose record was deleted meanwhile, with text typed: the form stays with the text and says the record is gone, nothing stored", async (_name, open, remove, save, field, failure, text, stored) => {
    await mountOnA();
    await open();
    const typed = $<HTMLInputElement>(field)?.value;
    remove();
    await click($(save));
    await until(() => !!$(failure));
    await settled();
    expect([$(failure)?.textContent, $<HTMLInputElement>(field)?.value, stored()]).toEqual([text, typed, false]);
  });

  it.each([["the source manager's add row", "en-US", "The object is being saved; its sources cannot be changed until the save is done."], ["the source manager's add row", "zh-CN", "成果对象保存中，来源暂不可修改；保存完成后再添加或修改来源。"]])(
    "the dialog's own save answering while a form inside it holds text: %s offers nothing while the object saves, in %s, and says so", async (_name, language, waiting) => {
      await mountOnA(language);
      const saving = hold("update");
      await openTyped(DIALOGS.edit, "finding", "Revised title");
      await until(() => !!$('[data-testid="outputs-source-object"]'));
      await click($('[data-testid="outputs-form-save"]'));
      await until(saving.asked);
      const controls = ['[data-testid="outputs-source-type"]', '[data-testid="outputs-source-object"]', '[data-testid="outputs-source-add"]'].map((selector) => $(selector)?.matches(":disabled"));
      expect([controls, $('[data-testid="outputs-source-saving"]')?.textContent]).toEqual([[true, true, true], waiting]);
      await saving.answer();
      await until(() => !$('[data-testid="outputs-object-form"]'));
      expect($('[data-testid="outputs-source-saving"]')).toBeNull();
    });
});

describe("Outputs: a dialog whose save runs offers no close", { timeout: 30000 }, () => {
  it.each([
    ["object form", "update", DIALOGS.edit, "finding", '[data-testid="outputs-form-save"]', "outputs-object-form"],
    ["deposition", "deposit", DIALOGS.deposition, "finding", '[data-testid="outputs-deposition-submit"]', "outputs-deposition"],
    ["feedback card editor", "card", DIALOGS.card, "outputGap", '[data-testid="outputs-card-save"]', "outputs-card-editor"],
    ["path editor", "path", DIALOGS.path, "finding", '[data-testid="outputs-path-save"]', "outputs-path-editor"],
  ] as const)("%s: while it saves, its header's Close is disabled as its Cancel is, and neither it nor the backdrop closes it", async (_name, write, dialog, layer, save, testId) => {
    await mountOnA();
    const saving = hold(write);
    await openTyped(dialog, layer, "Typed by hand");
    await click($(save));
    await until(saving.asked);
    const close = $<HTMLButtonElement>(`[data-testid="${testId}-close"]`);
    const cancel = [...document.querySelectorAll<HTMLButtonElement>(`[data-testid="${testId}"] button`)].find((button) => button.textContent === "Cancel");
    await click(close);
    await click($(".planning-dialog-backdrop"));
    expect([close?.disabled, cancel?.disabled, !!$(`[data-testid="${testId}"]`)]).toEqual([true, true, true]);
    await saving.answer();
    await until(() => !$(`[data-testid="${testId}"]`));
  });
});

describe("Outputs: a refusal said as what it is", { timeout: 30000 }, () => {
  const DELETE = {
    "zh-CN": { busy: "数据库正忙，未删除任何内容；请稍后重试。", readOnly: "数据库文件只读，无法写入，未删除任何内容。" },
    "en-US": { busy: "The database is busy; nothing was deleted. Please try again in a moment.", readOnly: "The database file is read-only and cannot be written; nothing was deleted." },
  };
  // The texts the lifecycle command sends for a database another process holds, and for a read-only file.
  const REPLIES = { busy: "OUTPUT_LIFECYCLE_TRANSACTION_BEGIN_FAILED: database is locked", readOnly: "OUTPUT_LIFECYCLE_OWNER_DELETE_FAILED: attempt to write a readonly database" };
  const cases = (["zh-CN", "en-US"] as const).flatMap((language) => (["busy", "readOnly"] as const).map((cause) => [language, cause] as const));

  it.each(cases)("a delete from the object form refused in %s (%s): said as a delete in the page's words, the object kept, code and store's words in the entry", async (language, cause) => {
    await mountOnA(language);
    const deleting = hold("delete");
    await LATE["object form delete"]!.ask();
    await until(deleting.asked);
    await deleting.answer(new CommandRejection(REPLIES[cause]));
    await until(() => !!$(DIALOGS.edit.failure));
    await settled();
    const entry = lastError("output.finding.softDelete");
    expect([$(DIALOGS.edit.failure)?.textContent, findingTitles().includes(RECORDS.finding.a), entry?.summary, entry?.details.includes(REPLIES[cause])])
      .toEqual([DELETE[language][cause], true, DELETE[language][cause], true]);
  });

  it.each([
    ["en-US", "“Roots grow faster”: The database is busy; nothing was deleted. Please try again in a moment."],
    ["zh-CN", "“Roots grow faster”：数据库正忙，未删除任何内容；请稍后重试。"],
  ])("in %s, a late delete refusal of A while B's form is open names A, and says nothing in B's form", async (language, named) => {
    await mountOnA(language);
    const deleting = hold("delete");
    await LATE["object form delete"]!.ask();
    await until(deleting.asked);
    await click($('[data-testid="outputs-object-form"] .primary-button[data-testid="outputs-form-save"] + .secondary-button'));
    await pick("finding", "b");
    await openTyped(DIALOGS.edit, "finding", "Typed by hand");
    await deleting.answer(new CommandRejection(REPLIES.busy));
    await until(() => errorEntries("output.finding.softDelete").length > 0);
    await settled();
    expect([lastError("output.finding.softDelete")?.summary, $(DIALOGS.edit.failure), $<HTMLInputElement>(DIALOGS.edit.field)?.value]).toEqual([named, null, "Typed by hand"]);
  });

  it.each([["zh-CN", "数据库正忙，未恢复任何内容；请稍后重试。"], ["en-US", "The database is busy; nothing was restored. Please try again in a moment."]])(
    "in %s, a feedback card restore refused by a busy database is said as a restore", async (language, text) => {
      await mountOnA(language, () => seedCollection("outputGapFeedbackCards", [{
        id: "card-1", outputGapId: "gap-a", projectId: "project-1", type: "route", title: "Revisit the plots", description: "", status: "pending", priority: "medium", archivedAt: "2026-03-01T10:30:00.000Z",
      }]));
      vi.spyOn(collectionRepository("outputGapFeedbackCards"), "update").mockRejectedValueOnce(new CommandRejection(LOCKED));
      const archived = () => [...document.querySelectorAll(`${detail("outputGap")} .link-button`)].find((button) => /Archived feedback 1|已归档反馈 1/.test(button.textContent ?? "")) ?? null;
      await until(() => !!archived());
      await click(archived());
      const restore = () => [...document.querySelectorAll('[data-testid="outputs-feedback-card"] button')].find((button) => /Restore|恢复/.test(button.textContent ?? "")) ?? null;
      await until(() => !!restore());
      await click(restore());
      await until(() => errorEntries("output.feedbackCard.restore").length > 0);
      expect([lastError("output.feedbackCard.restore")?.summary, lastError("output.feedbackCard.restore")?.details.includes(LOCKED)]).toEqual([text, true]);
    });

  it.each([["zh-CN", "数据库文件只读，无法写入，未保存任何内容。"], ["en-US", "The database file is read-only and cannot be written; nothing was saved."]])(
    "in %s, a deposition refused by a read-only database says so in the page's words, the store's words in the entry", async (language, text) => {
      await mountOnA(language);
      const saving = hold("deposit");
      await openTyped(DIALOGS.deposition, "finding", "Typed by hand");
      await click($('[data-testid="outputs-deposition-submit"]'));
      await until(saving.asked);
      await saving.answer(new CommandRejection(READ_ONLY));
      await until(() => !!$(DIALOGS.deposition.failure));
      expect([$(DIALOGS.deposition.failure)?.textContent, $<HTMLInputElement>(DIALOGS.deposition.field)?.value, lastError("output.deposition.createNew")?.details.includes(READ_ONLY)])
        .toEqual([text, "Typed by hand", true]);
    });
});

describe("Outputs: a delete or restore refused for a reason of the store's own", { timeout: 30000 }, () => {
  // The backend's words for a soft delete and an update it refused for a reason of the database's own.
  const DELETE_REFUSED = "failed to soft delete SQLite record: FOREIGN KEY constraint failed";
  const RESTORE_REFUSED = "failed to update SQLite record: CHECK constraint failed: archived_at";
  const seeded = () => {
    const card = (id: string, archivedAt: string | null) => ({ id, outputGapId: "gap-a", projectId: "project-1", type: "route", title: `Card ${id}`, description: "", status: "pending", priority: "medium", archivedAt });
    seedCollection("outputGapFeedbackCards", [card("card-1", "2026-03-01T10:30:00.000Z")]);
    seedCollection("outputSourceLinks", [{
      id: "link-1", projectId: "project-1", ownerType: "finding", ownerId: "finding-a", sourceType: "other", sourceId: null, sourceTitleSnapshot: "Field notes", sourceSummarySnapshot: null,
      sourceNote: null, relationType: "manual", orderIndex: 0, createdAt: "2026-03-01T10:30:00.000Z", updatedAt: "2026-03-01T10:30:00.000Z",
    }]);
  };
  const button = (scope: string, text: RegExp) => [...document.querySelectorAll(`${scope} button`)].find((each) => text.test(each.textContent ?? "")) ?? null;
  const archivedCard = async (action: RegExp) => {
    await click(button(detail("outputGap"), /Archived feedback 1|已归档反馈 1/));
    await until(() => !!button('[data-testid="outputs-feedback-card"]', action));
    await click(button('[data-testid="outputs-feedback-card"]', action));
  };
  const removeSource = async () => {
    await DIALOGS.edit.open("finding");
    await until(() => !!$('[data-testid="outputs-source-manager-card"]'));
    await click(button('[data-testid="outputs-source-manager-card"]', /^(Delete|删除)$/));
    await click(button('[data-testid="outputs-source-manager-card"]', /^(Delete|删除)$/));
  };
  const ACTIONS = {
    "card delete": {
      refuse: () => vi.mocked(applyRecordWrites).mockRejectedValueOnce(new RecordWritesRefused(0, DELETE_REFUSED)),
      ask: async () => {
        await archivedCard(/^(Delete|删除)$/);
        await until(() => !!$(".operation-confirm-dialog"));
        await click($(".operation-confirm-dialog .danger-button"));
      },
      operation: "output.feedbackCard.deleteArchived.card-1", line: undefined,
    },
    "card restore": {
      refuse: () => vi.spyOn(collectionRepository("outputGapFeedbackCards"), "update").mockRejectedValueOnce(new CommandRejection(RESTORE_REFUSED)),
      ask: () => archivedCard(/^(Restore|恢复)$/), operation: "output.feedbackCard.restore", line: undefined,
    },
    "source removal": {
      refuse: () => vi.spyOn(collectionRepository("outputSourceLinks"), "softDelete").mockRejectedValueOnce(new CommandRejection(DELETE_REFUSED)),
      ask: removeSource, operation: "output.sourceLink.change", line: '[data-testid="outputs-source-error"]',
    },
    "source removal of a link gone meanwhile": {
      refuse: () => vi.spyOn(collectionRepository("outputSourceLinks"), "softDelete").mockResolvedValueOnce(false),
      ask: removeSource, operation: "output.sourceLink.change", line: '[data-testid="outputs-source-error"]',
    },
  } as const;

  it.each([
    ["card delete", "en-US", `Not deleted: ${DELETE_REFUSED}`],
    ["card delete", "zh-CN", `未能删除：${DELETE_REFUSED}`],
    ["card restore", "en-US", `Not restored: ${RESTORE_REFUSED}`],
    ["card restore", "zh-CN", `未能恢复：${RESTORE_REFUSED}`],
    ["source removal", "en-US", `Not deleted: ${DELETE_REFUSED}`],
    ["source removal", "zh-CN", `未能删除：${DELETE_REFUSED}`],
    ["source removal of a link gone meanwhile", "en-US", "This source no longer exists or was already removed; nothing was deleted."],
    ["source removal of a link gone meanwhile", "zh-CN", "该来源已不存在或已移除，未删除任何内容。"],
  ] as const)("%s in %s is said as that act, in the page's words", async (action, language, text) => {
    await mountOnA(language, seeded);
    const { refuse, ask, operation, line } = ACTIONS[action];
    refuse();
    await ask();
    await until(() => errorEntries(operation).length > 0);
    expect([lastError(operation)?.summary, line ? $(line)?.textContent : text]).toEqual([text, text]);
  });
});

describe("Outputs: a research-trace choice refused beside a save that went through", { timeout: 30000 }, () => {
  it.each([
    ["zh-CN", "已保存，但“显示在课题研究脉络中”的选择未能保存：数据库正忙，该选择保持原样；请稍后重试。"],
    ["en-US", "Saved, but the choice “Show in project research trace” was not stored: The database is busy; the choice stays as it was. Please try again in a moment."],
  ])("in %s the object is saved and the choice not stored is said in the page's words, the store's in the entry", async (language, text) => {
    await mountOnA(language);
    vi.mocked(saveTraceCheckbox).mockRejectedValueOnce(new CommandRejection(LOCKED));
    await openTyped(DIALOGS.edit, "finding", "Typed by hand");
    await click($('[data-testid="outputs-object-form"] .checkbox-field input'));
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => !$('[data-testid="outputs-object-form"]'));
    await settled();
    const entry = lastError("researchTrace.preference.save");
    expect([entry?.summary, entry?.details.includes(LOCKED), findingTitles().some((title) => String(title).includes("Typed by hand"))]).toEqual([text, true, true]);
  });
});

describe("Outputs: a save of several records refused as a whole stores none of them", { timeout: 30000 }, () => {
  const candidate = () => seedCollection("outputCandidates", [{ id: "candidate-1", projectId: "project-1", title: "Moisture paper", description: "", status: "pending_evaluation", candidateType: "paper", structuredSummary: {} }]);
  const live = (collection: CollectionName) => storedCollection(collection).filter((row) => !row.deletedAt);
  const refuseOnce = () => vi.mocked(applyRecordWrites).mockRejectedValueOnce(new RecordWritesRefused(0, LOCKED));
  const BUSY = { "en-US": "The database is busy; nothing was saved. Please try again in a moment.", "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。" } as const;

  it.each(["en-US", "zh-CN"] as const)("in %s, a new gap and its link to the candidate refused: nothing stored and said so, the form kept; saving again stores one gap with its link", async (language) => {
    await mountOnA(language, candidate);
    refuseOnce();
    await openTyped(DIALOGS.new, "outputGap", "Missing controls");
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => !!$(DIALOGS.new.failure));
    await settled();
    expect([$(DIALOGS.new.failure)?.textContent, live("outputGaps").length, live("outputConversionRelations").length, $<HTMLInputElement>(DIALOGS.new.field)?.value, lastError("output.outputGap.create")?.details.includes(LOCKED)])
      .toEqual([BUSY[language], 2, 0, "Missing controls", true]);
    await type($<HTMLInputElement>(DIALOGS.new.field), "Missing controls, corrected");
    await click($('[data-testid="outputs-form-save"]'));
    await until(() => !$('[data-testid="outputs-object-form"]'));
    const gaps = live("outputGaps").filter((row) => String(row.title).startsWith("Missing controls"));
    expect([gaps.map((row) => row.title), live("outputConversionRelations").map((row) => `${row.sourceId === gaps[0]?.id}:${row.relationType}:${row.targetId}`)])
      .toEqual([["Missing controls, corrected"], ["true:blocks:candidate-1"]]);
  });

  // Refused under a lock, the deposition stores nothing; the person corrects what they typed and
  // confirms again, or closes the dialog and asks for it again from the source once the lock is gone.
  describe("a deposition", () => {
    const pickCandidate = async () => {
      const listed = () => [...document.querySelectorAll('[data-testid="outputs-layer-outputCandidate"] [data-testid="outputs-list-card"]')].find((each) => each.textContent?.includes("Moisture paper")) ?? null;
      await until(() => !!listed());
      await click(listed());
      await until(() => $(`[data-testid="outputs-detail-outputCandidate"] [data-testid="outputs-detail-title"]`)?.textContent === "Moisture paper");
    };
    const note = () => $<HTMLInputElement>('[data-testid="outputs-deposition-note"]');
    const ask = async (from: "finding" | "outputCandidate", to: "outputCandidate" | "outputGap", into: string | undefined, title: string, typedNote: string) => {
      if (from === "outputCandidate") await pickCandidate();
      await click($(`[data-testid="outputs-detail-${from}"] [data-testid="outputs-deposit-${to}"]`));
      await until(() => !!$(DIALOGS.deposition.field));
      if (into) {
        await click($('[data-testid="outputs-deposition-tab-addExisting"]'));
        await until(() => !!$('[data-testid="outputs-deposition-existing"]'));
        await act(async () => {
          const select = $<HTMLSelectElement>('[data-testid="outputs-deposition-existing"]')!;
          Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!.call(select, into);
          select.dispatchEvent(new Event("change", { bubbles: true }));
        });
      } else {
        await type($<HTMLInputElement>(DIALOGS.deposition.field), title);
      }
      await type(note(), typedNote);
      await click($('[data-testid="outputs-deposition-submit"]'));
    };
    /** The target's title, its source links' notes and its relations, for each target of the layer titled "Root paper…" or the one named. */
    const deposited = (layer: "outputCandidates" | "outputGaps", into: string | undefined) => live(layer)
      .filter((row) => (into ? row.id === into : String(row.title).startsWith("Root paper")))
      .map((row) => [
        row.title, live("outputSourceLinks").filter((link) => link.ownerId === row.id).map((link) => link.sourceNote),
        live("outputConversionRelations").filter((relation) => relation.sourceId === row.id || relation.targetId === row.id).map((relation) => relation.relationType).sort(),
      ]);
    const CASES = [
      { name: "finding → new candidate", from: "finding", to: "outputCandidate", layer: "outputCandidates", into: undefined, relations: ["supports"] },
      { name: "candidate → new gap", from: "outputCandidate", to: "outputGap", layer: "outputGaps", into: undefined, relations: ["blocks", "supports"] },
      { name: "finding → existing candidate", from: "finding", to: "outputCandidate", layer: "outputCandidates", into: "candidate-1", relations: ["supports"] },
    ] as const;
    const cases = CASES.flatMap((each) => (["confirmed again", "closed and asked again"] as const).flatMap((then) => (["en-US", "zh-CN"] as const).map((language) => ({ ...each, then, language }))));

    it.each(cases)("$name, refused in $language, then $then: nothing stored and said so; one whole deposition with the corrected note after", async ({ from, to, layer, into, relations, then, language }) => {
      await mountOnA(language, candidate);
      const before = deposited(layer, into);
      refuseOnce();
      await ask(from, to, into, "Root paper", "First note");
      await until(() => !!$(DIALOGS.deposition.failure));
      await settled();
      expect([$(DIALOGS.deposition.failure)?.textContent, deposited(layer, into), live("outputSourceLinks").length, note()?.value, lastError(`output.deposition.${into ? "addExisting" : "createNew"}`)?.details.includes(LOCKED)])
        .toEqual([BUSY[language], before, 0, "First note", true]);
      if (then === "confirmed again") {
        await type(note(), "Corrected note");
        await click($('[data-testid="outputs-deposition-submit"]'));
      } else {
        await click([...document.querySelectorAll('[data-testid="outputs-deposition"] .dialog-actions button')].at(-1) ?? null);
        await until(() => !$('[data-testid="outputs-deposition"]'));
        await ask(from, to, into, "Root paper", "Corrected note");
      }
      await until(() => !$('[data-testid="outputs-deposition"]'));
      await settled();
      expect(deposited(layer, into)).toEqual([[into ? "Moisture paper" : "Root paper", ["Corrected note"], relations]]);
    });
  });

  it.each([["en-US", "The database is busy; nothing was deleted. Please try again in a moment."], ["zh-CN", "数据库正忙，未删除任何内容；请稍后重试。"]])(
    "in %s, an archived feedback card's delete refused: nothing deleted and said so; deleting again removes it for good", async (language, text) => {
      await mountOnA(language, () => seedCollection("outputGapFeedbackCards", [{
        id: "card-1", outputGapId: "gap-a", projectId: "project-1", type: "route", title: "Revisit the plots", description: "", status: "pending", priority: "medium", archivedAt: "2026-03-01T10:30:00.000Z",
      }]));
      const button = (scope: string, label: RegExp) => [...document.querySelectorAll(`${scope} button`)].find((each) => label.test(each.textContent ?? "")) ?? null;
      const remove = async () => {
        await until(() => !!button('[data-testid="outputs-feedback-card"]', /^(Delete|删除)$/));
        await click(button('[data-testid="outputs-feedback-card"]', /^(Delete|删除)$/));
        await until(() => !!$(".operation-confirm-dialog"));
        await click($(".operation-confirm-dialog .danger-button"));
      };
      refuseOnce();
      await click(button(detail("outputGap"), /Archived feedback 1|已归档反馈 1/));
      await remove();
      await until(() => errorEntries("output.feedbackCard.deleteArchived.card-1").length > 0);
      expect([lastError("output.feedbackCard.deleteArchived.card-1")?.summary, storedCollection("outputGapFeedbackCards").map((row) => [row.id, row.deletedAt ?? null])])
        .toEqual([text, [["card-1", null]]]);
      await remove();
      await until(() => storedCollection("outputGapFeedbackCards").length === 0);
    });
});

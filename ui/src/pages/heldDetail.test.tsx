// Pages with a list and a detail, with record B picked while A is shown and B's detail held: the
// detail being replaced names B and offers nothing, and every action taken around that moment
// writes to the record it names, which is B once B's detail has landed.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { normalizeWriteFeedback } from "../data/writeFeedback";
import { fileRefService } from "../services/windowFileRefService";
import { literatureContextService } from "../services/windowLiteratureContext";
import { literatureService } from "../services/windowLiteratureServices";
import { resultItemGenerationService } from "../services/resultItems/windowResultItemGeneration";
import { click, pageMountPoint, storedCollection, type, until } from "./pageTestKit";
import { I18nProvider } from "../i18n/I18nProvider";
import { MemoryRouter } from "react-router";
import { OutputsPage } from "./outputs/OutputsPage";
import { $, holdNext, listedEntry, literaturePageMount, seed, seedCollection, withReadinessAnswered } from "./literature/literaturePageTestKit";

vi.mock("../services/planningFacade", async (importOriginal) => (await import("./pageTestKit")).localPlanningFacade(await importOriginal<object>()));

// The next read of an Outputs object's source summary, part of its detail, may be held.
const outputsHold = vi.hoisted(() => ({ next: undefined as Promise<void> | undefined }));
vi.mock("../services/outputSourceLinkService", async (importOriginal) => {
  const real = await importOriginal<typeof import("../services/outputSourceLinkService")>();
  return {
    ...real,
    getOutputSourceSummary: async (...args: Parameters<typeof real.getOutputSourceSummary>) => {
      const held = outputsHold.next;
      outputsHold.next = undefined;
      await held;
      return real.getOutputSourceSummary(...args);
    },
  };
});

const literature = literaturePageMount();
const drawn = () => act(() => new Promise((resolve) => setTimeout(resolve, 60)));
const readingTitle = () => $('[data-testid="record-being-read-title"]')?.textContent;
const button = (scope: string, label: string) => [...document.querySelectorAll<HTMLButtonElement>(`${scope} button`)].find((each) => each.textContent === label) ?? null;
// Path records are written by the desktop backend: here each write answers success.
const written = (operation: string) => async () => ({ feedback: normalizeWriteFeedback({ status: "success", operation }) });

/**
 * One action of a page. `open` starts it from `control` on the detail drawn (it may open nothing);
 * `finish` fills in and saves what `isOpen` shows open, and answers the id of the record written to.
 */
interface Action {
  control: string;
  open: () => Promise<void>;
  isOpen: () => boolean;
  finish: () => Promise<string | undefined>;
}

const LITERATURE: Record<string, Action> = {
  edit: {
    control: '[data-testid="literature-edit"]',
    open: () => click($('[data-testid="literature-edit"]')),
    isOpen: () => !!$('[data-testid="literature-title"]'),
    finish: async () => {
      const update = vi.spyOn(literatureService, "updateLiterature");
      await type($<HTMLInputElement>('[data-testid="literature-title"]'), "Revised title");
      await click($('[data-testid="literature-save"]'));
      await until(() => update.mock.calls.length === 1 && !$('[data-testid="literature-editor"]'));
      return update.mock.calls[0]?.[0];
    },
  },
  "path record add": {
    control: '[data-testid="literature-paths-toggle"]',
    open: async () => {
      await click($('[data-testid="literature-paths-toggle"]'));
      await until(() => $<HTMLButtonElement>('[data-testid="literature-path-add"]')?.disabled === false);
      await click($('[data-testid="literature-path-add"]'));
    },
    isOpen: () => !!$('[data-testid="literature-path-editor"]'),
    finish: async () => {
      const register = vi.spyOn(fileRefService, "registerFileRef").mockImplementation(written("fileRef.registerFileRef") as never);
      await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), "/data/new.pdf");
      await click($('[data-testid="literature-path-save"]'));
      await until(() => register.mock.calls.length === 1 && !$('[data-testid="literature-path-editor"]'));
      return register.mock.calls[0]?.[0].ownerId as string;
    },
  },
  "path record edit": {
    control: '[data-testid="literature-paths-toggle"]',
    open: async () => {
      await click($('[data-testid="literature-paths-toggle"]'));
      await until(() => !!button('[data-testid="literature-path-row"]', "Edit"));
      await click(button('[data-testid="literature-path-row"]', "Edit"));
    },
    isOpen: () => !!$('[data-testid="literature-path-editor"]'),
    finish: async () => {
      const replace = vi.spyOn(fileRefService, "replaceFileRefPath").mockImplementation(written("fileRef.replaceFileRefPath") as never);
      await type($<HTMLInputElement>('[data-testid="literature-path-input"]'), "/data/moved.pdf");
      await click($('[data-testid="literature-path-save"]'));
      await until(() => replace.mock.calls.length === 1);
      return { "ref-a": "lit-1", "ref-b": "lit-3" }[replace.mock.calls[0]![0]];
    },
  },
  notes: {
    control: '[data-testid="literature-notes-edit"]',
    open: () => click($('[data-testid="literature-notes-edit"]')),
    isOpen: () => !!$('[data-testid="literature-notes-editor"]'),
    finish: async () => {
      const update = vi.spyOn(literatureService, "updateLiterature");
      await type($<HTMLTextAreaElement>('[data-testid="literature-notes-other"]'), "Notes");
      await click($('[data-testid="literature-notes-save"]'));
      await until(() => update.mock.calls.length === 1 && !$('[data-testid="literature-notes-editor"]'));
      return update.mock.calls[0]?.[0];
    },
  },
  generation: {
    control: '[data-testid="literature-generate-notes"]',
    open: () => click($('[data-testid="literature-generate-notes"]')),
    isOpen: () => !!$('[data-testid="literature-result-dialog"]'),
    finish: async () => {
      const create = vi.spyOn(resultItemGenerationService, "createResultItemFromLiteratureProjectNote").mockResolvedValue({ resultItem: { id: "item-1", title: "Notes result" } } as never);
      await click($('[data-testid="literature-result-confirm"]'));
      await until(() => create.mock.calls.length === 1 && !$('[data-testid="literature-result-dialog"]'));
      return create.mock.calls[0]?.[0].sourceId;
    },
  },
  "delete from a form": {
    control: '[data-testid="literature-edit"]',
    open: () => click($('[data-testid="literature-edit"]')),
    isOpen: () => !!$('[data-testid="literature-editor"]'),
    finish: async () => {
      const remove = vi.spyOn(literatureService, "deleteLiterature");
      await click($('[data-testid="literature-editor"] .data-clear-toggle'));
      await click($('[data-testid="literature-editor"] .danger-button'));
      await until(() => !!$(".operation-confirm-dialog"));
      // The question names the record the form edits.
      expect($(".operation-confirm-dialog")?.textContent).toContain("Second root paper");
      await click($(".operation-confirm-dialog .danger-button"));
      await until(() => remove.mock.calls.length === 1);
      return remove.mock.calls[0]?.[0];
    },
  },
};

/**
 * Picks B with B's detail held and starts the action on what is drawn if it offers it; then lets
 * B's detail land, finishes what stayed open (or starts it again on B's detail) and answers whether
 * the detail being replaced offered it, what it showed meanwhile, and where the write landed.
 */
async function heldPick(page: { pickB: () => Promise<void>; hold: () => { release: () => Promise<unknown>; restore: () => void }; landed: () => boolean }, action: Action) {
  expect($(action.control)).not.toBeNull();
  const { release, restore } = page.hold();
  try {
    await page.pickB();
    const shown = readingTitle();
    const offered = !!$(action.control);
    if (offered) await action.open().catch(() => undefined);
    await release();
    await until(page.landed);
    if (!action.isOpen()) {
      await action.open();
      await until(action.isOpen);
    }
    return { offered, shown, landed: await action.finish() };
  } finally {
    restore();
  }
}

const literatureCase = {
  pickB: async () => {
    await click([...document.querySelectorAll('[data-testid="literature-card"]')].find((card) => card.textContent?.includes("Second root paper")) ?? null);
    await drawn();
  },
  hold: () => {
    const { release, spy } = holdNext(literatureContextService, "getLiteratureDetailContext");
    return { release, restore: () => spy.mockRestore() };
  },
  landed: () => $('[data-testid="literature-detail-title"]')?.textContent === "Second root paper",
};

const OUTPUT_DETAIL = '[data-testid="outputs-detail-finding"]';
const OUTPUTS: Record<string, Action> = {
  edit: {
    control: `${OUTPUT_DETAIL} [data-testid="outputs-edit"]`,
    open: () => click($(`${OUTPUT_DETAIL} [data-testid="outputs-edit"]`)),
    isOpen: () => !!$('[data-testid="outputs-form-title"]'),
    finish: async () => {
      await type($<HTMLInputElement>('[data-testid="outputs-form-title"]'), "Revised finding");
      await click($('[data-testid="outputs-form-save"]'));
      await until(() => !$('[data-testid="outputs-object-form"]'));
      return storedCollection("findings").find((row) => row.title === "Revised finding")?.id as string;
    },
  },
  "path record add": {
    control: `${OUTPUT_DETAIL} [data-testid="outputs-path-toggle"]`,
    open: async () => {
      await click($(`${OUTPUT_DETAIL} [data-testid="outputs-path-toggle"]`));
      await click($(`${OUTPUT_DETAIL} [data-testid="outputs-path-add"]`));
    },
    isOpen: () => !!$('[data-testid="outputs-path-editor"]'),
    finish: async () => {
      const register = vi.spyOn(fileRefService, "registerFileRef").mockImplementation((async (input: Record<string, unknown>) => ({ fileRef: { ...input, id: "ref-new" }, state: "created" })) as never);
      await type($<HTMLInputElement>('[data-testid="outputs-path-input"]'), "/data/new.csv");
      await click($('[data-testid="outputs-path-editor"] .primary-button'));
      await until(() => register.mock.calls.length === 1 && !$('[data-testid="outputs-path-editor"]'));
      return register.mock.calls[0]?.[0].ownerId as string;
    },
  },
  "delete from a form": {
    control: `${OUTPUT_DETAIL} [data-testid="outputs-edit"]`,
    open: () => click($(`${OUTPUT_DETAIL} [data-testid="outputs-edit"]`)),
    isOpen: () => !!$('[data-testid="outputs-object-form"]'),
    finish: async () => {
      await click($('[data-testid="outputs-object-form"] .data-clear-toggle'));
      await click($('[data-testid="outputs-object-form"] .danger-button'));
      await until(() => !!$(".operation-confirm-dialog"));
      // The question names the record the form edits.
      expect($(".operation-confirm-dialog")?.textContent).toContain("Leaves turn yellow");
      await click($(".operation-confirm-dialog .danger-button"));
      await until(() => !$('[data-testid="outputs-object-form"]'));
      return storedCollection("findings").find((row) => row.deletedAt)?.id as string;
    },
  },
  deposition: {
    control: `${OUTPUT_DETAIL} [data-testid="outputs-deposit-outputCandidate"]`,
    open: () => click($(`${OUTPUT_DETAIL} [data-testid="outputs-deposit-outputCandidate"]`)),
    isOpen: () => !!$('[data-testid="outputs-deposition"]'),
    finish: async () => {
      await click($('[data-testid="outputs-deposition-submit"]'));
      await until(() => !$('[data-testid="outputs-deposition"]'));
      return storedCollection("outputConversionRelations")[0]?.sourceId as string;
    },
  },
};

const outputs = pageMountPoint();
const findingCard = (title: string) => [...document.querySelectorAll('[data-testid="outputs-layer-finding"] [data-testid="outputs-list-card"]')].find((card) => card.textContent?.includes(title)) ?? null;
const outputsCase = {
  pickB: async () => {
    await click(findingCard("Leaves turn yellow"));
    await drawn();
  },
  hold: () => {
    let release!: () => void;
    outputsHold.next = new Promise<void>((resolve) => (release = resolve));
    return { release: () => act(async () => release()), restore: () => void (outputsHold.next = undefined) };
  },
  landed: () => $(`${OUTPUT_DETAIL} [data-testid="outputs-detail-title"]`)?.textContent === "Leaves turn yellow",
};

describe("a detail being replaced while the picked record's detail is read", { timeout: 30000 }, () => {
  afterEach(() => void vi.restoreAllMocks());

  it.each(Object.keys(LITERATURE))("Literature, %s: offered only on the entry picked, and written there", (name) => withReadinessAnswered(async () => {
    const ref = (id: string, ownerId: string) => ({
      id, ownerType: "literature", ownerId, resourceKind: "file", fileRole: "attachment", locationMode: "external", fileType: "other", path: `/data/${id}.pdf`, title: id, description: "", source: "user", schemaVersion: 1,
    });
    seedCollection("fileRefs", [ref("ref-a", "lit-1"), ref("ref-b", "lit-3")]);
    await literature.render("en-US", [listedEntry("lit-3", "Second root paper")]);
    await until(() => $<HTMLButtonElement>('[data-testid="literature-generate-notes"]')?.disabled === false);
    expect(await heldPick(literatureCase, LITERATURE[name]!)).toEqual({ offered: false, shown: "Second root paper", landed: "lit-3" });
  }));

  it.each(Object.keys(OUTPUTS))("Outputs, %s: offered only on the object picked, and written there", async (name) => {
    seed("en-US");
    const finding = (id: string, title: string) => ({ id, projectId: "project-1", title, summary: "", status: "validated", structuredSummary: {}, createdAt: "2026-03-01T10:00:00.000Z", updatedAt: "2026-03-01T10:00:00.000Z", deletedAt: null });
    seedCollection("findings", [finding("finding-a", "Roots grow faster"), finding("finding-b", "Leaves turn yellow")]);
    await outputs.mount(<I18nProvider><MemoryRouter initialEntries={["/outputs"]}><OutputsPage /></MemoryRouter></I18nProvider>);
    await until(() => !!findingCard("Roots grow faster"));
    await click(findingCard("Roots grow faster"));
    await until(() => $(`${OUTPUT_DETAIL} [data-testid="outputs-detail-title"]`)?.textContent === "Roots grow faster");
    expect(await heldPick(outputsCase, OUTPUTS[name]!)).toEqual({ offered: false, shown: "Leaves turn yellow", landed: "finding-b" });
  });
});

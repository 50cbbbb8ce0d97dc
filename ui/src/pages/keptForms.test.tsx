// Every form the pages keep open, with its text, when its record is deleted meanwhile by another
// writer, and every control such a form offers. Its save says the record is gone and the form stays;
// each control pressed then acts on the record the form names (a question about it) or says it is
// gone: none is silent, and none changes what is stored.
import { act, type ReactNode } from "react";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { COLLECTIONS, type CollectionName } from "../data/collections/descriptors";
import { I18nProvider } from "../i18n/I18nProvider";
import { feedbackStore } from "../data/feedbackStore";
import { deleteElsewhere as deleteExperimentsRow, experimentsPage, seed as seedExperiments } from "./experiments/experimentsPageTestKit";
import { listedEntry, literaturePageMount, now, seedCollection, stored, withReadinessAnswered } from "./literature/literaturePageTestKit";
import { deleteStored, detail, DIALOGS, openPaths, openTyped, outputsPageMount } from "./outputs/outputsPageTestKit";
import { click, pageMountPoint, reviewStructuredStatesIn, storedCollection, type, until } from "./pageTestKit";
import { deleteElsewhere as deletePlanningRecord, seedWithCheckpoints } from "./planningPageTestKit";
import { ProjectsPage } from "./projects/ProjectsPage";
import { usePageHarness } from "./reviews/pageHarness";
import { ReviewsPage } from "./reviews/ReviewsPage";
import { deleteElsewhere as deleteReview, openEditor, openPath, openResult, REVIEW_IDS, seedReviews } from "./reviews/reviewsPageTestKit";
import { RoutesPage } from "./routes/RoutesPage";
import { TasksPage } from "./tasks/TasksPage";

// Reviews' structured states, kept by review id as the backend keeps them.
const states = vi.hoisted(() => new Map<string, unknown>());
vi.mock("../services/planningFacade", async (importOriginal) => (await import("./pageTestKit")).localPlanningFacadeWithReviews(await importOriginal<object>(), states));
vi.mock("../services/reviews/windowReviewServices", async () => (await import("./reviews/reviewServicesFake")).reviewServicesOver(async () => undefined, async (id) => (await import("../services/planningFacade")).planningService.getReviewById(id)));
vi.mock("../manuscriptWindows/review/windowReviewManuscripts", async () => ({ windowReviewManuscripts: (await import("./reviews/pageHarness")).noReviewManuscripts }));

const LANGUAGE = "zh-CN";
const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 80)));
const press = (selector: string) => async () => click($(selector));
const pressLabelled = (root: string, label: string) => async () => click([...document.querySelectorAll(`${root} button`)].find((button) => button.textContent?.trim() === label) ?? null);
/** The data-clearing region's clear or delete, opened first. */
const dataClear = (root: string, action: "clear" | "delete") => async () => {
  await click($(`${root} .data-clear-toggle`));
  await click($(`${root} .data-clear-action.${action === "delete" ? "danger-button" : "secondary-button"}`));
};
const fill = (selector: string, value: string) => async () => type($<HTMLInputElement>(selector), value);
const steps = (...each: (() => Promise<unknown>)[]) => async () => {
  for (const step of each) await step();
};

// ---- the pages, each over its own stored records, in Chinese

const experiments = pageMountPoint();
const literature = literaturePageMount();
const outputs = outputsPageMount();
const reviews = usePageHarness(() => undefined);
const planning = pageMountPoint();

const mountExperiments = async () => {
  seedExperiments(LANGUAGE);
  await experiments.mount(experimentsPage);
  await until(() => $('[data-testid="run-detail-title"]')?.textContent === "Four minutes" && !!$('[data-testid="metric-card"]'));
};
const mountLiterature = () => literature.render(LANGUAGE, [listedEntry("lit-3", "Second root paper")]);
const mountOutputs = () => outputs.mountOnA(LANGUAGE);
const mountReviews = async () => {
  seedReviews();
  localStorage.setItem("tessary.language", LANGUAGE);
  const ports = await reviewStructuredStatesIn(states);
  for (const reviewId of REVIEW_IDS) await ports.provisionReviewStructuredState({ reviewId });
  await reviews.mount(<ReviewsPage />, "/reviews");
  await until(() => $('[data-testid="reviews-detail-title"]')?.textContent === "Newer review" && $<HTMLButtonElement>('[data-testid="reviews-edit"]')?.disabled === false);
};
const mountPlanning = (element: ReactNode, path: string, shown: string) => async () => {
  await seedWithCheckpoints(LANGUAGE);
  await planning.mount(<I18nProvider><MemoryRouter initialEntries={[path]}>{element}</MemoryRouter></I18nProvider>);
  await until(() => !!planning.container.textContent?.includes(shown));
};

// ---- the forms

interface KeptForm {
  mount: () => Promise<void>;
  /** Opens the form on its record and types in it. */
  open: () => Promise<unknown>;
  /** The form's element, and its field with what was typed. */
  root: string;
  typed: [string, string];
  /** Another writer deletes the form's record. */
  gone: () => unknown;
  save: () => Promise<unknown>;
  /** What else the form offers. */
  controls: Record<string, () => Promise<unknown>>;
  /** How the form says its record is gone, when not in these words. */
  said?: RegExp;
  /** Controls whose question about the record the form names answers instead (what it names). */
  asks?: Record<string, string>;
}
const GONE = /已不存在/;

/** A path record of the experiment or run shown: its own (`edit`, deleted meanwhile) or a new one (its owner deleted meanwhile). */
const experimentPath = (owner: "experiment" | "run", action: "edit" | "add"): Pick<KeptForm, "open" | "root" | "typed" | "gone" | "save"> => {
  const field = `[data-testid="${owner}-paths-${action === "edit" ? "title" : "path"}"]`;
  const opens = action === "edit" ? `[data-testid="${owner}-paths"] [data-testid="path-record-edit"]` : `[data-testid="${owner}-paths-add"]`;
  return {
    open: steps(
      async () => $(`[data-testid="${owner}-paths"] .route-group__toggle`)?.getAttribute("aria-expanded") === "false" && click($(`[data-testid="${owner}-paths"] .route-group__toggle`)),
      press(opens), fill(field, "/data/输入的.csv"),
    ),
    root: `[data-testid="${owner}-paths-editor"]`, typed: [field, "/data/输入的.csv"], save: press(`[data-testid="${owner}-paths-save"]`),
    gone: action === "edit" ? deleteExperimentsRow("fileRefs", owner === "experiment" ? "ref-a" : "ref-run") : deleteExperimentsRow(owner === "experiment" ? "experiments" : "experimentRuns", owner === "experiment" ? "experiment-a" : "run-a1"),
  };
};
const literatureGone = () => seedCollection("literatures", stored("literatures").map((row) => (row.id === "lit-1" ? { ...row, deletedAt: now } : row)));
const planningForm = (element: ReactNode, path: string, shown: string, form: string, list: string, title: string, opens: string[], titleField: string): Omit<KeptForm, "controls"> => ({
  mount: mountPlanning(element, path, shown),
  open: steps(...opens.map((selector) => async () => {
    await until(() => !!$(selector));
    await click($(selector));
  }), fill(`[data-testid="${titleField}"]`, "输入的标题")),
  root: `[data-testid="${form}"]`, typed: [`[data-testid="${titleField}"]`, "输入的标题"], gone: () => deletePlanningRecord(list, title), save: press(`[data-testid="${form.replace("-editor", "-form")}-save"]`),
});
/** A new checkpoint typed and saved in the dialog of a route or task gone. */
const newCheckpoint = steps(press('[data-testid="checkpoint-create"]'), fill('[data-testid="checkpoint-form-title"]', "新检查点"), press('[data-testid="checkpoint-form-save"]'));

const FORMS: Record<string, KeptForm> = {
  "Experiments: experiment form": {
    mount: mountExperiments, open: steps(press('[data-testid="experiment-edit"]'), fill('[data-testid="experiment-form-title"]', "输入的标题")),
    root: '[data-testid="experiment-form"]', typed: ['[data-testid="experiment-form-title"]', "输入的标题"], gone: deleteExperimentsRow("experiments", "experiment-a"), save: press('[data-testid="experiment-form-save"]'),
    controls: { delete: dataClear('[data-testid="experiment-form"]', "delete"), clear: dataClear('[data-testid="experiment-form"]', "clear") },
  },
  "Experiments: run form": {
    mount: mountExperiments, open: steps(press('[data-testid="run-edit"]'), fill('[data-testid="run-form-title"]', "输入的标题")),
    root: '[data-testid="run-form"]', typed: ['[data-testid="run-form-title"]', "输入的标题"], gone: deleteExperimentsRow("experimentRuns", "run-a1"), save: press('[data-testid="run-form-save"]'),
    controls: { delete: dataClear('[data-testid="run-form"]', "delete"), clear: dataClear('[data-testid="run-form"]', "clear") },
  },
  "Experiments: metric form": {
    mount: mountExperiments, open: steps(press('[data-testid="metric-card"] .button-row button'), fill('[data-testid="metric-form-value"]', "9")),
    root: '[data-testid="metric-editor"]', typed: ['[data-testid="metric-form-value"]', "9"], gone: deleteExperimentsRow("resultMetrics", "metric-a1"), save: press('[data-testid="metric-form-save"]'), controls: {},
  },
  "Experiments: experiment path form": { mount: mountExperiments, ...experimentPath("experiment", "edit"), controls: {} },
  "Experiments: experiment path form, a path added": { mount: mountExperiments, ...experimentPath("experiment", "add"), controls: {} },
  "Experiments: run path form": { mount: mountExperiments, ...experimentPath("run", "edit"), controls: {} },
  "Experiments: run path form, a path added": { mount: mountExperiments, ...experimentPath("run", "add"), controls: {} },
  "Experiments: result item generated from the experiment": {
    mount: mountExperiments, open: steps(press('[data-testid="experiment-generate"]'), async () => until(() => !!$('[data-testid="result-item-title"]')), fill('[data-testid="result-item-title"]', "输入的标题")),
    root: '[data-testid="result-item-dialog"]', typed: ['[data-testid="result-item-title"]', "输入的标题"], gone: deleteExperimentsRow("experiments", "experiment-a"), save: press('[data-testid="result-item-confirm"]'), controls: {},
  },
  "Literature: entry editor": {
    mount: mountLiterature, open: steps(press('[data-testid="literature-edit"]'), fill('[data-testid="literature-title"]', "输入的标题")),
    root: '[data-testid="literature-editor"]', typed: ['[data-testid="literature-title"]', "输入的标题"], gone: literatureGone, save: press('[data-testid="literature-save"]'),
    controls: { delete: dataClear('[data-testid="literature-editor"]', "delete"), archive: pressLabelled('[data-testid="literature-editor"]', "归档"), clear: dataClear('[data-testid="literature-editor"]', "clear") },
  },
  "Literature: notes editor": {
    mount: mountLiterature, open: steps(press('[data-testid="literature-notes-edit"]'), fill('[data-testid="literature-notes-other"]', "输入的笔记")),
    root: '[data-testid="literature-notes-editor"]', typed: ['[data-testid="literature-notes-other"]', "输入的笔记"], gone: literatureGone, save: press('[data-testid="literature-notes-save"]'),
    controls: { delete: dataClear('[data-testid="literature-notes-editor"]', "delete"), clear: dataClear('[data-testid="literature-notes-editor"]', "clear") },
  },
  "Literature: path editor": {
    mount: mountLiterature,
    open: steps(press('[data-testid="literature-paths-toggle"]'), async () => until(() => $<HTMLButtonElement>('[data-testid="literature-path-add"]')?.disabled === false),
      press('[data-testid="literature-path-add"]'), fill('[data-testid="literature-path-input"]', "/data/new.pdf")),
    root: '[data-testid="literature-path-editor"]', typed: ['[data-testid="literature-path-input"]', "/data/new.pdf"], gone: literatureGone, save: press('[data-testid="literature-path-save"]'), controls: {},
  },
  "Literature: result item generated from the entry's notes": {
    mount: mountLiterature,
    open: steps(async () => until(() => $<HTMLButtonElement>('[data-testid="literature-generate-notes"]')?.disabled === false), press('[data-testid="literature-generate-notes"]'),
      async () => until(() => !!$('[data-testid="literature-result-title"]')), fill('[data-testid="literature-result-title"]', "输入的标题")),
    root: '[data-testid="literature-result-dialog"]', typed: ['[data-testid="literature-result-title"]', "输入的标题"], gone: literatureGone, save: press('[data-testid="literature-result-confirm"]'), controls: {},
  },
  "Outputs: object form": {
    mount: mountOutputs, open: () => openTyped(DIALOGS.edit, "finding", "输入的标题"),
    root: '[data-testid="outputs-object-form"]', typed: [DIALOGS.edit.field, "输入的标题"], gone: () => deleteStored("findings", "finding-a"), save: press('[data-testid="outputs-form-save"]'),
    controls: {
      delete: dataClear('[data-testid="outputs-object-form"]', "delete"), clear: dataClear('[data-testid="outputs-object-form"]', "clear"),
      "add source": steps(async () => type($<HTMLSelectElement>('[data-testid="outputs-source-type"]'), "other"), fill('[data-testid="outputs-source-manual-title"]', "手填来源"), press('[data-testid="outputs-source-add"]')),
    },
    // Its delete asks about the object the form names; the question says it cannot be deleted and cannot be confirmed.
    asks: { delete: "finding-a" },
    said: /成果对象不存在|已不存在/,
  },
  "Outputs: path editor": {
    mount: mountOutputs, open: () => openTyped(DIALOGS.path, "finding", "/data/typed.csv"),
    root: '[data-testid="outputs-path-editor"]', typed: [DIALOGS.path.field, "/data/typed.csv"], gone: () => deleteStored("findings", "finding-a"), save: press('[data-testid="outputs-path-save"]'), controls: {},
  },
  "Outputs: path editor on its path record": {
    mount: mountOutputs,
    open: steps(() => openPaths("finding"), press(`${detail("finding")} [data-testid="outputs-path-edit"]`), fill('[data-testid="outputs-path-title"]', "输入的标题")),
    root: '[data-testid="outputs-path-editor"]', typed: ['[data-testid="outputs-path-title"]', "输入的标题"], gone: () => deleteStored("fileRefs", "ref-a"), save: press('[data-testid="outputs-path-save"]'), controls: {},
  },
  "Outputs: deposition": {
    mount: mountOutputs, open: () => openTyped(DIALOGS.deposition, "finding", "输入的标题"),
    root: '[data-testid="outputs-deposition"]', typed: [DIALOGS.deposition.field, "输入的标题"], gone: () => deleteStored("findings", "finding-a"), save: press('[data-testid="outputs-deposition-submit"]'), controls: {},
  },
  "Outputs: feedback card form": {
    mount: mountOutputs, open: () => openTyped(DIALOGS.card, "outputGap", "输入的标题"),
    root: '[data-testid="outputs-card-editor"]', typed: [DIALOGS.card.field, "输入的标题"], gone: () => deleteStored("outputGaps", "gap-a"), save: press('[data-testid="outputs-card-save"]'), controls: {},
  },
  "Reviews: editor": {
    mount: mountReviews, open: () => openEditor("输入的标题"), root: '[data-testid="review-editor"]', typed: ['[data-testid="review-title"]', "输入的标题"],
    gone: () => deleteReview("review-a"), save: press('[data-testid="review-save"]'),
    controls: { delete: dataClear('[data-testid="review-editor"]', "delete"), clear: dataClear('[data-testid="review-editor"]', "clear") },
    // Its delete asks about the review the form names; confirmed, the review's lifecycle answers (here
    // without the desktop's durable store).
    asks: { delete: "Newer review" },
  },
  "Reviews: path dialog": {
    mount: mountReviews, open: () => openPath("/data/typed.txt"), root: '[data-testid="review-path-dialog"]', typed: ['[data-testid="review-path-input"]', "/data/typed.txt"],
    gone: () => deleteReview("review-a"), save: press('[data-testid="review-path-save"]'), controls: {},
  },
  "Reviews: result-item dialog": {
    mount: mountReviews, open: () => openResult("输入的标题"), root: '[data-testid="review-result-dialog"]', typed: ['[data-testid="review-result-dialog"] input', "输入的标题"],
    gone: () => deleteReview("review-a"), save: press('[data-testid="review-result-dialog"] button[type="submit"]'), controls: {},
  },
  "Planning: project editor": {
    ...planningForm(<ProjectsPage />, "/projects", "Soil study", "project-editor", "projects", "Soil study", ['[data-testid="project-edit"]'], "project-form-name"),
    controls: { delete: dataClear('[data-testid="project-editor"]', "delete"), clear: dataClear('[data-testid="project-editor"]', "clear") },
  },
  "Planning: route editor": {
    ...planningForm(<RoutesPage />, "/routes?projectId=project-1", "Sampling", "route-editor", "routeNodes", "Sampling", ['[data-testid="route-card"]'], "route-form-title"),
    controls: { delete: dataClear('[data-testid="route-editor"]', "delete"), clear: dataClear('[data-testid="route-editor"]', "clear"), "new checkpoint": newCheckpoint },
  },
  "Planning: task editor": {
    ...planningForm(<TasksPage />, "/tasks", "Label tubes", "task-editor", "tasks", "Label tubes", ['[data-testid="task-card"]'], "task-form-title"),
    controls: { delete: press('[data-testid="task-delete"]'), clear: pressLabelled('[data-testid="task-editor"]', "清除数据"), "new checkpoint": newCheckpoint },
  },
  "Planning: routine form": {
    ...planningForm(<TasksPage />, "/tasks", "Read papers", "routine-editor", "researchRoutines", "Read papers", ['[data-testid="routine-item"] .secondary-button'], "routine-form-title"),
    controls: { delete: press('[data-testid="routine-delete"]') },
  },
  "Planning: route checkpoint form": {
    ...planningForm(<RoutesPage />, "/routes?projectId=project-1", "Sampling", "checkpoint-form", "routeCheckpoints", "First batch", ['[data-testid="route-card"]', '[data-testid="checkpoint-edit"]'], "checkpoint-form-title"),
    controls: { delete: press('[data-testid="checkpoint-delete"]') },
  },
  "Planning: task checkpoint form": {
    ...planningForm(<TasksPage />, "/tasks", "Label tubes", "checkpoint-form", "taskCheckpoints", "First batch", ['[data-testid="task-card"]', '[data-testid="checkpoint-edit"]'], "checkpoint-form-title"),
    controls: { delete: press('[data-testid="checkpoint-delete"]') },
  },
};

// ---- what a press leaves behind

/** Everything the window says, once per place: the lines in and beside the forms, and the feedback entries. */
const saidNow = () => [
  ...[...document.querySelectorAll('[role="alert"], [role="status"], .planning-error')].map((node) => node.textContent?.trim() ?? ""),
  ...feedbackStore.all().flatMap((entry) => [entry.title, entry.summary]),
].filter((text): text is string => !!text);
/** What `after` says beyond `before`: a line said again in a new place counts. */
const beyond = (before: string[], after: string[]) => {
  const left = [...before];
  return after.filter((text) => {
    const at = left.indexOf(text);
    if (at < 0) return true;
    left.splice(at, 1);
    return false;
  });
};
/** The stored records: the planning store's and the collections'. */
const storedNow = () => ({
  planning: (JSON.parse(localStorage.getItem("vorlix.planning.v1") ?? "{}") as { snapshot?: unknown }).snapshot,
  ...Object.fromEntries(Object.keys(COLLECTIONS).map((name) => [name, storedCollection(name as CollectionName)])),
});
const question = () => $(".operation-confirm-dialog")?.textContent ?? "";

/**
 * Presses and waits until something new is said; a question asked meanwhile is about the record the
 * form names, and is confirmed unless `ask` (then it is left open). Returns what is new.
 */
async function pressAndHear(control: () => Promise<unknown>, ask = false) {
  const before = saidNow();
  await control();
  for (let i = 0; i < 40 && beyond(before, saidNow()).length === 0; i++) {
    if (question()) {
      if (ask) break;
      await click($(".operation-confirm-dialog .danger-button"));
    }
    await settle();
  }
  await settle();
  return beyond(before, saidNow());
}

describe("a form kept for its record deleted meanwhile", { timeout: 30000 }, () => {
  const rows = Object.entries(FORMS).flatMap(([name, form]) => ["save", ...Object.keys(form.controls)].map((control) => [name, control] as const));

  it.each(rows)("%s, %s", (name, control) => withReadinessAnswered(async () => {
    const form = FORMS[name]!;
    await form.mount();
    await form.open();
    await until(() => !!$(form.root));
    await form.gone();
    // Its save finds the record gone: the form stays over it while the page moves on.
    if (control !== "save") {
      await pressAndHear(form.save);
      // Its reload and entries land before the control is pressed, so that what it says is its own.
      for (let i = 0; i < 3; i++) await settle();
      feedbackStore.all().forEach((entry) => feedbackStore.dismiss(entry.id));
    }
    const stored = storedNow();
    const asks = form.asks?.[control];
    const entries = new Set(feedbackStore.all().map((entry) => entry.id));
    const said = await pressAndHear(control === "save" ? form.save : form.controls[control] as () => Promise<unknown>, !!asks);
    // The feedback area says it in the same words as the form, never as a save that merely failed.
    const entered = feedbackStore.all().filter((entry) => !entries.has(entry.id) && entry.severity === "error").map((entry) => entry.summary);
    const typed = $<HTMLInputElement>(form.typed[0])?.value;
    expect({ open: !!$(form.root), asked: asks ? question().includes(asks) : question(), stored: storedNow() }).toEqual({ open: true, asked: asks ? true : "", stored });
    // A clear empties the form; every other press leaves the text and says the record is gone, unless it asked.
    if (control === "clear") expect(typed).not.toBe(form.typed[1]);
    else if (!asks) {
      expect({ typed, said: said.some((text) => (form.said ?? GONE).test(text)) ? "gone" : said }).toEqual({ typed: form.typed[1], said: "gone" });
      expect(entered.filter((text) => !(form.said ?? GONE).test(text ?? ""))).toEqual([]);
    }
  }));
});

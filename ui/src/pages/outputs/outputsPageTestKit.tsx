// Shared setup of the Outputs page tests: findings A and B with a path record each and gaps A and B,
// A of each picked, and the page's dialogs opened on the object a layer shows.
import { MemoryRouter } from "react-router";
import { I18nProvider } from "../../i18n/I18nProvider";
import { click, pageMountPoint, storedCollection, type, until } from "../pageTestKit";
import { $, seed, seedCollection } from "../literature/literaturePageTestKit";
import { OutputsPage } from "./OutputsPage";

export type Layer = "finding" | "outputGap";
export const RECORDS: Record<Layer, { a: string; b: string }> = { finding: { a: "Roots grow faster", b: "Leaves turn yellow" }, outputGap: { a: "Dry plots", b: "Wet plots" } };
export const detail = (layer: Layer) => `[data-testid="outputs-detail-${layer}"]`;
export const shownTitle = (layer: Layer) => $(`${detail(layer)} [data-testid="outputs-detail-title"]`)?.textContent ?? $(`[data-testid="outputs-layer-${layer}"] .outputs-detail-pane`)?.textContent;
export const card = (layer: Layer, title: string) => [...document.querySelectorAll(`[data-testid="outputs-layer-${layer}"] [data-testid="outputs-list-card"]`)].find((each) => each.textContent?.includes(title)) ?? null;
export async function pick(layer: Layer, which: "a" | "b") {
  const title = RECORDS[layer][which];
  await until(() => !!card(layer, title));
  await click(card(layer, title));
  await until(() => shownTitle(layer) === title);
}
/** A mount point for each test; `mountOnA` seeds findings A and B with a path record each, gaps A and B, picks A of each; `extra` seeds more. */
export function outputsPageMount() {
  const page = pageMountPoint();
  const mountOnA = async (language = "en-US", extra: () => void = () => undefined) => {
    seed(language);
    extra();
    const finding = (id: string, title: string) => ({ id, projectId: "project-1", title, summary: "", status: "validated", structuredSummary: {} });
    seedCollection("findings", [finding("finding-a", RECORDS.finding.a), finding("finding-b", RECORDS.finding.b)]);
    seedCollection("outputGaps", [["gap-a", RECORDS.outputGap.a], ["gap-b", RECORDS.outputGap.b]].map(([id, title]) => ({ id, projectId: "project-1", title, status: "pending", gapType: "analysis", structuredSummary: {} })));
    const ref = (id: string, ownerId: string) => ({ id, ownerType: "finding", ownerId, resourceKind: "file", fileRole: "attachment", locationMode: "external", fileType: "other", path: `/data/${id}.csv`, title: id, description: "", source: "user", schemaVersion: 1 });
    seedCollection("fileRefs", [ref("ref-a", "finding-a"), ref("ref-b", "finding-b")]);
    await page.mount(<I18nProvider><MemoryRouter initialEntries={["/outputs"]}><OutputsPage /></MemoryRouter></I18nProvider>);
    await pick("finding", "a");
    await pick("outputGap", "a");
  };
  return { page, mountOnA };
}

/** A dialog of the page: how it opens on the object shown in `layer`, and the field the person types into. */
export interface Dialog {
  open: (layer: Layer) => Promise<void>;
  field: string;
  failure: string;
}
export const openPaths = async (layer: Layer) => {
  if (!$(`${detail(layer)} [data-testid="outputs-path-add"]`)) await click($(`${detail(layer)} [data-testid="outputs-path-toggle"]`));
};
export const DIALOGS = {
  edit: { open: (layer: Layer) => click($(`${detail(layer)} [data-testid="outputs-edit"]`)), field: '[data-testid="outputs-form-title"]', failure: '[data-testid="outputs-form-error"]' },
  new: { open: (layer: Layer) => click($(`[data-testid="outputs-new-${layer}"]`)), field: '[data-testid="outputs-form-title"]', failure: '[data-testid="outputs-form-error"]' },
  path: {
    open: async (layer: Layer) => {
      await openPaths(layer);
      await click($(`${detail(layer)} [data-testid="outputs-path-add"]`));
    },
    field: '[data-testid="outputs-path-input"]', failure: '[data-testid="outputs-path-error"]',
  },
  deposition: { open: (layer: Layer) => click($(`${detail(layer)} [data-testid="outputs-deposit-outputCandidate"]`)), field: '[data-testid="outputs-deposition-title"]', failure: '[data-testid="outputs-deposition-error"]' },
  card: { open: (layer: Layer) => click($(`${detail(layer)} [data-testid="outputs-card-create-route"]`)), field: '[data-testid="outputs-card-title"]', failure: '[data-testid="outputs-card-error"]' },
} satisfies Record<string, Dialog>;

export async function openTyped(dialog: Dialog, layer: Layer, text: string) {
  await dialog.open(layer);
  await until(() => !!$(dialog.field));
  await type($<HTMLInputElement>(dialog.field), text);
}

/** Another writer deletes a stored record (its `deletedAt` set), as the sqlite3 command line would. */
export function deleteStored(collection: "findings" | "outputGaps" | "fileRefs", id: string) {
  seedCollection(collection, storedCollection(collection).map((row) => (row.id === id ? { ...row, deletedAt: "2026-03-01T11:00:00.000Z" } : row)));
}

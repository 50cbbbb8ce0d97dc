// Gap feedback cards as the Outputs page manages them: create, edit, archive, restore and delete
// the route and task reminders of one output gap, and the gap's card summary.
import type { Row } from "../data/row";
import { collectionRepository } from "../data/collections/repository";
import { listMatchingTogether } from "../data/collections/matchingTogether";
import { applyRecordWrites, RecordWrites } from "../data/collections/recordWrites";
import { nowIso } from "../data/clock";
import { trimWhiteSpace } from "../data/paths/text";
import { publishServiceWrite } from "../data/refreshEvents";
import { successFeedback, type WriteFeedback } from "../data/writeFeedback";
import type { OutputGapFeedbackCard } from "./outputGapFeedbackCardService";

export { setOutputGapFeedbackCardStatus } from "./outputGapFeedbackCardService";

const cards = () => collectionRepository<OutputGapFeedbackCard>("outputGapFeedbackCards");

export interface OutputGapFeedbackCardSummary {
  outputGapId: string;
  cards: OutputGapFeedbackCard[];
  activeCards: OutputGapFeedbackCard[];
  archivedCards: OutputGapFeedbackCard[];
  routeCards: OutputGapFeedbackCard[];
  taskCards: OutputGapFeedbackCard[];
  counts: { total: number; active: number; archived: number; pending: number; resolved: number; route: number; task: number };
}

const TYPES = ["route", "task"];
const STATUSES = ["pending", "resolved"];
const PRIORITIES = ["high", "medium", "low"];

function check(input: Row): void {
  if ("type" in input && !TYPES.includes(String(input.type))) throw new Error(`Unsupported OutputGapFeedbackCard type: ${String(input.type)}.`);
  if ("status" in input && !STATUSES.includes(String(input.status))) throw new Error(`Unsupported OutputGapFeedbackCard status: ${String(input.status)}.`);
  if ("priority" in input && !PRIORITIES.includes(String(input.priority))) throw new Error(`Unsupported OutputGapFeedbackCard priority: ${String(input.priority)}.`);
  if ("title" in input && (typeof input.title !== "string" || trimWhiteSpace(input.title) === "")) throw new Error("title is required.");
}

function announce(operation: string, card: OutputGapFeedbackCard, relation: string): WriteFeedback {
  const feedback = successFeedback({
    operation, data: card,
    affectedEntities: [{ type: "outputGapFeedbackCard", id: card.id, relation }, { type: "outputGap", id: card.outputGapId }],
    affectedScopes: [{ module: "outputConversion", projectId: card.projectId, outputGapId: card.outputGapId, reason: `${operation} changed a gap feedback card.` }],
    refreshKeys: ["output.gap.changed"],
  });
  return publishServiceWrite(feedback) ?? feedback;
}

/** Every live card; one read can serve the summaries of several gaps of the same moment. */
export const listLiveOutputGapFeedbackCards = (): Promise<OutputGapFeedbackCard[]> => cards().list();

/** A gap's card summary, its cards read alone; `allCards` (listLiveOutputGapFeedbackCards) answers it from a read already begun. */
export async function getOutputGapFeedbackCardSummary(outputGapId: string, allCards?: Promise<readonly OutputGapFeedbackCard[]>): Promise<OutputGapFeedbackCardSummary> {
  const all = (await (allCards ?? listMatchingTogether(cards(), "outputGapId", outputGapId))).filter((card) => card.outputGapId === outputGapId).sort((a, b) => b.updatedAt.localeCompare(a.updatedAt));
  const activeCards = all.filter((card) => !card.archivedAt);
  const archivedCards = all.filter((card) => !!card.archivedAt);
  const routeCards = all.filter((card) => card.type === "route");
  const taskCards = all.filter((card) => card.type === "task");
  return {
    outputGapId, cards: all, activeCards, archivedCards, routeCards, taskCards,
    counts: {
      total: all.length, active: activeCards.length, archived: archivedCards.length, pending: all.filter((card) => card.status === "pending").length,
      resolved: all.filter((card) => card.status === "resolved").length, route: routeCards.length, task: taskCards.length,
    },
  };
}

export async function createOutputGapFeedbackCard(input: { outputGapId: string; type: string; title: string; description?: string | null; status?: string; priority?: string }): Promise<OutputGapFeedbackCard> {
  const record: Row = { type: input.type, title: input.title, status: input.status ?? "pending", priority: input.priority ?? "medium" };
  check(record);
  const gap = await collectionRepository("outputGaps").getById(input.outputGapId);
  if (!gap) throw new Error(`OutputGap not found: ${input.outputGapId}.`);
  const description = typeof input.description === "string" && trimWhiteSpace(input.description) !== "" ? input.description : `来源成果缺口：${String(gap.title ?? "")}`;
  const store = cards();
  const created = await store.create({ ...record, title: trimWhiteSpace(input.title), description, projectId: gap.projectId, outputGapId: gap.id, archivedAt: null });
  const stored = await store.getById(created.id);
  if (!stored) throw new Error("OutputGapFeedbackCard was created but could not be read back.");
  announce("output.feedbackCard.create", stored, "created");
  return stored;
}

async function patchCard(id: string, patch: Row, operation: string, relation: string): Promise<OutputGapFeedbackCard> {
  check(patch);
  const updated = await cards().update(id, patch);
  if (!updated) throw new Error("OutputGapFeedbackCard update failed.");
  announce(operation, updated, relation);
  return updated;
}

export function updateOutputGapFeedbackCard(id: string, patch: { title?: string; description?: string | null; status?: string; priority?: string }): Promise<OutputGapFeedbackCard> {
  const next: Row = { ...patch };
  if (typeof patch.title === "string") next.title = trimWhiteSpace(patch.title);
  return patchCard(id, next, "output.feedbackCard.update", "updated");
}

export const archiveOutputGapFeedbackCard = (id: string): Promise<OutputGapFeedbackCard> => patchCard(id, { archivedAt: nowIso() }, "output.feedbackCard.archive", "archived");
export const restoreOutputGapFeedbackCard = (id: string): Promise<OutputGapFeedbackCard> => patchCard(id, { archivedAt: null }, "output.feedbackCard.restore", "restored");

/** The generic soft delete, then the card gone for good, in one transaction: both or neither. */
export async function deleteOutputGapFeedbackCard(id: string): Promise<boolean> {
  const card = await cards().getById(id);
  if (!card) return false;
  const writes = new RecordWrites();
  writes.softDelete("outputGapFeedbackCards", id);
  writes.hardDelete("outputGapFeedbackCards", id);
  await applyRecordWrites(writes);
  announce("output.feedbackCard.delete", card, "deleted");
  return true;
}

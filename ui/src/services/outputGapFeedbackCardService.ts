// Gap feedback cards as the planning pages see them: the reminders a project's output gaps left for
// its routes or tasks, and the pending/resolved switch on one card.
import type { Row } from "../data/row";
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository, type EntityRecord } from "../data/collections/repository";
import { publishServiceWrite } from "../data/refreshEvents";
import { successFeedback, type WriteFeedback } from "../data/writeFeedback";

export type FeedbackCardOwnerKind = "route" | "task";
export type FeedbackCardStatus = "pending" | "resolved";

export interface OutputGapFeedbackCard extends EntityRecord {
  projectId: string;
  outputGapId: string;
  type: FeedbackCardOwnerKind;
  title: string;
  description?: string | null;
  status: FeedbackCardStatus;
  priority: "high" | "medium" | "low";
  archivedAt?: string | null;
}

export interface PlanningFeedbackCardSummary {
  projectId: string;
  ownerKind: FeedbackCardOwnerKind;
  cards: OutputGapFeedbackCard[];
}

export interface FeedbackCardWriteResult {
  status: WriteFeedback["status"];
  data: OutputGapFeedbackCard;
  feedback: WriteFeedback;
}

const STATUSES: readonly string[] = ["pending", "resolved"];

const cards = () => new EntityCollectionRepository<OutputGapFeedbackCard>(COLLECTIONS.outputGapFeedbackCards);

const isActive = (card: Row): boolean => !card.archivedAt && !card.deletedAt;

/** The project's live cards for one owner kind, newest update first. */
export async function getPlanningFeedbackCardSummary(projectId: string, ownerKind: FeedbackCardOwnerKind): Promise<PlanningFeedbackCardSummary> {
  const listed = (await cards().list()).filter((card) => card.projectId === projectId && card.type === ownerKind && isActive(card));
  const newestFirst = listed.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  return { projectId, ownerKind, cards: newestFirst };
}

/** Sets a card's status, checks the stored record and announces the change to the gap's watchers. */
export async function setOutputGapFeedbackCardStatus(
  cardId: string,
  status: string,
  options: { operation: string },
): Promise<FeedbackCardWriteResult> {
  if (!STATUSES.includes(status)) throw new Error(`Unsupported OutputGapFeedbackCard status: ${status}.`);
  const store = cards();
  const updated = await store.update(cardId, { status });
  if (!updated) throw new Error("OutputGapFeedbackCard update failed.");
  const stored = await store.getById(cardId);
  if (!stored || stored.status !== status || stored.updatedAt !== updated.updatedAt) {
    throw new Error("OutputGapFeedbackCard was updated but could not be read back.");
  }
  const feedback = successFeedback({
    operation: options.operation,
    data: stored,
    affectedEntities: [
      { type: "outputGapFeedbackCard", id: stored.id, relation: "updated" },
      { type: "outputGap", id: stored.outputGapId },
    ],
    affectedScopes: [{ module: "outputConversion", projectId: stored.projectId, outputGapId: stored.outputGapId, reason: `${options.operation} changed a gap feedback card.` }],
    refreshKeys: ["output.gap.changed"],
  });
  const published = publishServiceWrite(feedback) ?? feedback;
  return { status: published.status, data: stored, feedback: published };
}

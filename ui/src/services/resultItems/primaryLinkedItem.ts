// A generated result item and its primary source link, made as one confirmed step: when the link or
// a read-back fails after the item was stored, what this call made is removed before the failure
// is raised, so the failure the dialog shows is true and confirming again leaves one item, not two.
// An item that could not be removed is named in the failure, and confirming again finishes it.
import { errorText } from "../../data/writeFeedback";
import type { Row } from "../../data/row";

export interface PrimaryLinkedItemPorts {
  createResultItem(input: Row): Promise<Row>;
  createSourceLink(input: Row): Promise<Row>;
  /** Remove an item or a link this call created (the store's ordinary delete). */
  discardResultItem(id: string): Promise<unknown>;
  discardSourceLink(id: string): Promise<unknown>;
}

/** An item a refused create left stored: the retry writes its link when `linkId` is missing, then reads it back. */
export interface UnfinishedItem {
  itemId: string;
  linkId?: string;
}

/** A create that failed after its item was stored: whether the item is still there, and why it failed. */
export class StoredItemFailure extends Error {
  constructor(readonly reason: string, readonly title: string, readonly kept: boolean, readonly removalReason = "", readonly unfinished?: UnfinishedItem) {
    super(!kept
      ? `${reason} The result item was not kept.`
      : removalReason ? `${reason} The result item "${title}" was stored and could not be removed: ${removalReason}` : `${reason} The result item "${title}" stays stored.`);
    this.name = "StoredItemFailure";
  }
}

/**
 * Removes the item a failed create stored, then raises the failure saying whether the item is gone
 * or still stored, so a person knows whether confirming again would make a second one.
 */
export async function failAfterStoredItem(failure: unknown, title: string, removeItem: () => Promise<unknown>, kept?: UnfinishedItem): Promise<never> {
  let removalFailure: unknown;
  try {
    await removeItem();
  } catch (error) {
    removalFailure = error;
  }
  const reason = errorText(failure);
  throw removalFailure === undefined ? new StoredItemFailure(reason, title, false) : new StoredItemFailure(reason, title, true, errorText(removalFailure), kept);
}

/**
 * Creates the item, then its link from `linkOf(itemId)`, then answers `readBack(itemId, link)`.
 * Any failure after the item was stored removes the link and the item, then is raised. With
 * `finishing` (an item an earlier call left stored), only what that item lacks is written.
 */
export async function createPrimaryLinkedResultItem<T>(
  ports: PrimaryLinkedItemPorts, item: Row, linkOf: (itemId: string) => Row, readBack: (itemId: string, link: Row) => Promise<T>, finishing?: UnfinishedItem,
): Promise<T> {
  if (finishing) return finishItem(ports, String(item.title ?? ""), finishing, linkOf, readBack);
  // The create takes back its own item when a step after its write fails (its read-back, its
  // relation) and says so; a failure before the write leaves nothing to take back.
  const created = await ports.createResultItem(item);
  const itemId = String(created.id);
  let link: Row | undefined;
  try {
    link = await ports.createSourceLink(linkOf(itemId));
    return await readBack(itemId, link);
  } catch (error) {
    // A link left on a removed item is never shown; on a kept item it is named, so a retry keeps it.
    const linkKept = link && !(await ports.discardSourceLink(String(link.id)).then(() => true, () => false));
    return failAfterStoredItem(error, String(item.title ?? ""), () => ports.discardResultItem(itemId), { itemId, ...(linkKept ? { linkId: String(link!.id) } : {}) });
  }
}

/** The kept item is the person's now: a refusal here leaves it stored, with what this call added. */
async function finishItem<T>(
  ports: PrimaryLinkedItemPorts, title: string, unfinished: UnfinishedItem, linkOf: (itemId: string) => Row, readBack: (itemId: string, link: Row) => Promise<T>,
): Promise<T> {
  const { itemId } = unfinished;
  let linkId = unfinished.linkId;
  try {
    if (linkId === undefined) linkId = String((await ports.createSourceLink(linkOf(itemId))).id);
    return await readBack(itemId, { id: linkId });
  } catch (error) {
    throw new StoredItemFailure(errorText(error), title, true, "", { itemId, ...(linkId !== undefined ? { linkId } : {}) });
  }
}

// A generated result item and its primary source link, made as one confirmed step: when the link or
// a read-back fails after the item was stored, what this call made is removed before the failure
// is raised, so the failure the dialog shows is true and confirming again leaves one item, not two.
import { errorText } from "../../data/writeFeedback";
import type { Row } from "../../data/row";

export interface PrimaryLinkedItemPorts {
  createResultItem(input: Row): Promise<Row>;
  createSourceLink(input: Row): Promise<Row>;
  /** Remove an item or a link this call created (the store's ordinary delete). */
  discardResultItem(id: string): Promise<unknown>;
  discardSourceLink(id: string): Promise<unknown>;
}

/** A create that failed after its item was stored: whether the item is still there, and why it failed. */
export class StoredItemFailure extends Error {
  constructor(readonly reason: string, readonly title: string, readonly kept: boolean, readonly removalReason = "") {
    super(kept
      ? `${reason} The result item "${title}" was stored and could not be removed: ${removalReason}`
      : `${reason} The result item was not kept.`);
    this.name = "StoredItemFailure";
  }
}

/**
 * Removes the item a failed create stored, then raises the failure saying whether the item is gone
 * or still stored, so a person knows whether confirming again would make a second one.
 */
export async function failAfterStoredItem(failure: unknown, title: string, removeItem: () => Promise<unknown>): Promise<never> {
  let removalFailure: unknown;
  try {
    await removeItem();
  } catch (error) {
    removalFailure = error;
  }
  const reason = errorText(failure);
  throw removalFailure === undefined ? new StoredItemFailure(reason, title, false) : new StoredItemFailure(reason, title, true, errorText(removalFailure));
}

/**
 * Creates the item, then its link from `linkOf(itemId)`, then answers `readBack(itemId, link)`.
 * Any failure after the item was stored removes the link and the item, then is raised.
 */
export async function createPrimaryLinkedResultItem<T>(
  ports: PrimaryLinkedItemPorts, item: Row, linkOf: (itemId: string) => Row, readBack: (itemId: string, link: Row) => Promise<T>,
): Promise<T> {
  // The create takes back its own item when a step after its write fails (its read-back, its
  // relation) and says so; a failure before the write leaves nothing to take back.
  const created = await ports.createResultItem(item);
  const itemId = String(created.id);
  let link: Row | undefined;
  try {
    link = await ports.createSourceLink(linkOf(itemId));
    return await readBack(itemId, link);
  } catch (error) {
    // A link left on a removed item is never shown; only the item's removal decides what is said.
    if (link) await ports.discardSourceLink(String(link.id)).catch(() => undefined);
    return failAfterStoredItem(error, String(item.title ?? ""), () => ports.discardResultItem(itemId));
  }
}

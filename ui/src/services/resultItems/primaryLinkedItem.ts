// A generated result item and its primary source link, made as one confirmed step: when the link or
// a read-back fails after the item was stored, what this call made is removed before the failure
// is raised, so the failure the dialog shows is true and confirming again leaves one item, not two.
import type { Row } from "../../data/row";

export interface PrimaryLinkedItemPorts {
  createResultItem(input: Row): Promise<Row>;
  createSourceLink(input: Row): Promise<Row>;
  /** Remove an item or a link this call created (the store's ordinary delete). */
  discardResultItem(id: string): Promise<unknown>;
  discardSourceLink(id: string): Promise<unknown>;
}

/**
 * Creates the item, then its link from `linkOf(itemId)`, then answers `readBack(itemId, link)`.
 * Any failure after the item was stored removes the link and the item, then is raised unchanged.
 */
export async function createPrimaryLinkedResultItem<T>(
  ports: PrimaryLinkedItemPorts, item: Row, linkOf: (itemId: string) => Row, readBack: (itemId: string, link: Row) => Promise<T>,
): Promise<T> {
  const created = await ports.createResultItem(item);
  const itemId = String(created.id);
  let link: Row | undefined;
  try {
    link = await ports.createSourceLink(linkOf(itemId));
    return await readBack(itemId, link);
  } catch (error) {
    // The person is told the first failure; a removal that fails as well must not hide it.
    if (link) await ports.discardSourceLink(String(link.id)).catch(() => undefined);
    await ports.discardResultItem(itemId).catch(() => undefined);
    throw error;
  }
}

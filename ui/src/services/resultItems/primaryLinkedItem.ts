// A generated result item and its primary source link, made as one confirmed step: both are written
// in one list, so both are stored or neither is, and confirming again after a refusal makes the one
// item with what is typed then. What follows outside the list (an experiment's "derived_from" link in
// the planning store) is said on its own when it is refused.
import { RecordWrites } from "../../data/collections/recordWrites";
import type { EntityRecord } from "../../data/collections/repository";
import { errorText } from "../../data/writeFeedback";
import type { Row } from "../../data/row";

export interface PrimaryLinkedItemPorts {
  /** The new item as it is stored, checked; nothing is written. */
  newResultItem(input: Row): Promise<Row>;
  /** The new source link as it is stored, checked; nothing is written. */
  newSourceLink(input: Row): Promise<Row>;
  /** Stores every write of the list, or none, and announces what it stored; answers each write's record as stored. */
  applyWrites(writes: RecordWrites): Promise<(EntityRecord | null)[]>;
  /** What follows the stored item outside the list: an experiment source's relation. */
  itemStored(item: EntityRecord): Promise<void>;
}

/**
 * A result item stored with its source link while what follows it outside the list (its relation to
 * its experiment) was refused: the item stays, and confirming again would make a second one.
 */
export class StoredItemFailure extends Error {
  constructor(readonly refusal: unknown, readonly title: string) {
    super(`${errorText(refusal)} The result item "${title}" stays stored.`);
    this.name = "StoredItemFailure";
  }
}

/** Writes the item and its link from `linkOf(itemId)` together, then what follows them; answers both as stored. */
export async function createPrimaryLinkedResultItem(
  ports: PrimaryLinkedItemPorts, item: Row, linkOf: (itemId: string) => Row,
): Promise<{ resultItem: EntityRecord; sourceLink: EntityRecord }> {
  const writes = new RecordWrites();
  const built = writes.create("resultItems", await ports.newResultItem(item));
  writes.create("outputSourceLinks", await ports.newSourceLink(linkOf(built.id)));
  const [resultItem, sourceLink] = (await ports.applyWrites(writes)) as [EntityRecord, EntityRecord];
  await ports.itemStored(resultItem);
  return { resultItem, sourceLink };
}

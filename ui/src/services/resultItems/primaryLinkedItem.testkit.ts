// The ports of a generated result item over two arrays: each list is applied whole, or refused whole
// with the next of `refusals` (the store's words), leaving both arrays as they were.
import { RecordWritesRefused, type RecordWrites } from "../../data/collections/recordWrites";
import type { Row } from "../../data/row";
import type { PrimaryLinkedItemPorts } from "./primaryLinkedItem";

export function linkedItemStore(refusals: string[] = []) {
  const items: Row[] = [];
  const links: Row[] = [];
  const ports: PrimaryLinkedItemPorts = {
    newResultItem: async (input) => input,
    newSourceLink: async (input) => input,
    applyWrites: async (writes: RecordWrites) => {
      const refusal = refusals.shift();
      if (refusal) throw new RecordWritesRefused(0, refusal);
      return writes.queued.map((write) => {
        if (write.op !== "save") throw new Error(`not in this store: ${write.op}`);
        (write.name === "resultItems" ? items : links).push(write.record);
        return write.record;
      });
    },
    itemStored: async () => undefined,
  };
  return { ports, items, links };
}

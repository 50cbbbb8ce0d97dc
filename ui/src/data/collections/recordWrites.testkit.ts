// Page tests refuse a list of record writes as the store does, whole and in its own words:
//   vi.mock("…/data/collections/recordWrites", async (importOriginal) =>
//     (await import("…/data/collections/recordWrites.testkit")).refusableLists(importOriginal));
// then push the words of each next refusal onto `listRefusals`.
import type * as RecordWritesModule from "./recordWrites";

export const listRefusals: string[] = [];

export async function refusableLists(importOriginal: () => Promise<typeof RecordWritesModule>): Promise<typeof RecordWritesModule> {
  const real = await importOriginal();
  return {
    ...real,
    applyRecordWrites: async (writes) => {
      const words = listRefusals.shift();
      if (words !== undefined) throw new real.RecordWritesRefused(0, words);
      return real.applyRecordWrites(writes);
    },
  };
}

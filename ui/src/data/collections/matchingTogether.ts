// Reads of one collection's rows whose field holds one value, asked for in the same moment, go out
// as one listMatching: a page showing the chosen object of each of its lists reads what hangs off
// them with one command per collection rather than one per object. The asks of one moment are those
// made before the microtasks already queued have run, so callers following the same chain of awaits
// side by side share a read. Each asker gets the rows holding its own value, in the read's order.
import type { Row } from "../row";

interface MatchingStore<T> {
  listMatching(field: string, values: readonly string[]): Promise<T[]>;
}

interface Ask<T> {
  value: string;
  resolve: (rows: T[]) => void;
  reject: (reason: unknown) => void;
}

const gathering = new Map<MatchingStore<unknown>, Map<string, Ask<never>[]>>();

/** What `store.listMatching(field, [value])` answers, read together with the asks of the same moment. */
export function listMatchingTogether<T extends Row>(store: MatchingStore<T>, field: string, value: string): Promise<T[]> {
  return new Promise<T[]>((resolve, reject) => {
    let fields = gathering.get(store as MatchingStore<unknown>);
    if (!fields) gathering.set(store as MatchingStore<unknown>, (fields = new Map()));
    const asks = fields.get(field);
    if (asks) {
      asks.push({ value, resolve, reject } as Ask<never>);
      return;
    }
    const first: Ask<T>[] = [{ value, resolve, reject }];
    fields.set(field, first as Ask<never>[]);
    queueMicrotask(() => {
      fields.delete(field);
      if (fields.size === 0) gathering.delete(store as MatchingStore<unknown>);
      store.listMatching(field, [...new Set(first.map((ask) => ask.value))]).then(
        (rows) => {
          for (const ask of first) ask.resolve(rows.filter((row) => row[field] === ask.value));
        },
        (reason: unknown) => {
          for (const ask of first) ask.reject(reason);
        },
      );
    });
  });
}

// Backend commands that do not depend on each other's answers are sent several at a time, so one
// command's round trip over the bridge overlaps the backend's work on the next.

/** How many of one scan's commands are on their way at once. */
export const SCAN_COMMANDS_IN_FLIGHT = 8;

/**
 * Runs `task` for every item, at most `limit` at once, started in list order (so their first
 * commands are sent in that order); answers the results in list order. After a failure no further
 * item starts, and once the started ones have settled the failure of the earliest item is raised,
 * as a loop over the items would have raised it.
 */
export async function mapInOrder<T, R>(items: readonly T[], limit: number, task: (item: T, index: number) => Promise<R>): Promise<R[]> {
  const results = new Array<R>(items.length);
  let next = 0;
  // The earliest failed item so far; a loop would have stopped there.
  const failed: { index: number; error: unknown }[] = [];
  const worker = async (): Promise<void> => {
    while (next < items.length && failed.length === 0) {
      const index = next++;
      try {
        results[index] = await task(items[index]!, index);
      } catch (error) {
        if (failed.length === 0 || index < failed[0]!.index) failed[0] = { index, error };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(Math.max(1, limit), items.length) }, worker));
  if (failed.length > 0) throw failed[0]!.error;
  return results;
}

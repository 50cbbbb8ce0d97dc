// Which entry the Literature page is on, and the person's latest choice there. Every answer that
// comes back late asks here before it opens, selects or closes anything: a read an editor was to
// open from, a list load, a save of the entry the person has since left.
import { useMemo, useRef } from "react";
import { useLatestLoad } from "../../shell/useLatestLoad";

/**
 * One choice of the person: true while no later one was made (another entry, a filter, another
 * editor begun) and the page is still there. An editor keeps the turn it was opened with, which
 * names it: a save closes only the editor it was made from.
 */
export type Turn = () => boolean;

export interface CurrentEntry {
  /** The entry the person is on: the one picked last or settled on by a list load. */
  id(): string | undefined;
  /** Whether `id` names the entry the person is on; a late answer selects its entry only then. */
  is(id: string | undefined): boolean;
  /** The person picked `id` (again, perhaps): earlier turns end and the entry's editors close. */
  pick(id: string): void;
  /** A list load settled on `id`: when it is another entry, as a pick. */
  settle(id: string | undefined): void;
  /** `id` was deleted: when the person is on it, as a move to no entry. */
  gone(id: string): void;
  /** A choice that keeps the entry, such as a filter change: earlier turns end. */
  drop(): void;
  /** Begins a turn: for a read an editor opens from, an editor opened at once, or a save that moves the filters only while the person stays. */
  begin(): Turn;
}

/** Closes the editor `own` opened, and leaves one opened since as it is. */
export const closingOwn = (own: Turn | undefined) => <T extends { turn: Turn }>(open: T | undefined): T | undefined => (open && open.turn === own ? undefined : open);

/** `onMove` closes what belongs to the entry left. */
export function useCurrentEntry(onMove: () => void): CurrentEntry {
  const turns = useLatestLoad();
  const entry = useRef<string | undefined>(undefined);
  const moved = useRef(onMove);
  moved.current = onMove;
  return useMemo(() => {
    const pick = (id: string | undefined) => {
      entry.current = id;
      turns.drop();
      moved.current();
    };
    return {
      id: () => entry.current,
      is: (id) => id !== undefined && id !== "" && id === entry.current,
      pick,
      settle: (id) => {
        if (id !== entry.current) pick(id);
      },
      gone: (id) => {
        if (id === entry.current) pick(undefined);
      },
      drop: turns.drop,
      begin: turns.begin,
    };
  }, [turns]);
}

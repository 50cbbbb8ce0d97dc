// Which record a list-and-detail page is on, and the person's latest choice there. Every page with
// a list and a detail keeps one of these (Experiments keeps one for its experiment and one for its
// run) and holds to these rules:
//
// - A pick makes the picked record the page's record at once. Until its detail lands, the detail
//   still drawn is being replaced (`isReplaced`): it shows so (the picked record's title or a
//   reading state, as RecordBeingRead draws them) and offers no action.
// - Every form, editor, dialog and draft is bound when it opens to the record it names (`Bound`)
//   and carries the turn it was opened with: it either closes when the page's record changes
//   (`onMove`) or keeps naming its record and saves to it. Nothing saves to whatever detail happens
//   to be drawn at save time.
// - A late answer (a save, a delete, a toggle, a reload) changes nothing the person did since: it
//   closes only the form it came from (`closingOwn`), says a failure only in that form, selects its
//   record again only while `is` says the person is still there, never moves the filters, and its
//   message names its record when that is not the one shown (`answerFor`). Only the person closes
//   what they typed.
// - A delete asked from a form asks about the form's record.
//
// What counts as a move (earlier turns end; with another record, its editors close):
// - `pick` and `settle` of another record, `gone` of the record the person is on;
// - `drop`: a choice that keeps the record, such as another filter.
// Not a move: a pick or settle of the record already current (a click on the card shown, a reload
// that lands where the person is), a reload's answer, an editor opened or closed.
//
// Every late answer asks here before it opens, selects or closes anything: a read an editor was to
// open from, a list load, a save of a record the person has since left.
import { useMemo, useReducer, useRef } from "react";
import { useLatestLoad } from "./useLatestLoad";

/**
 * One choice of the person: true while no later one was made (another record, a filter, another
 * editor begun) and the page is still there. An editor keeps the turn it was opened with, which
 * names it: a save closes only the editor it was made from.
 */
export type Turn = () => boolean;

/** What a form, editor or dialog carries from its opening: the record it writes to and its turn. */
export interface Bound {
  recordId: string;
  turn: Turn;
  /** The record's title as drawn at the opening, for an answer that comes once the person has left it. */
  title?: string;
}

export interface CurrentRecord {
  /** The record the person is on: the one picked last or settled on by a list load. */
  id(): string | undefined;
  /** Whether `id` names the record the person is on; a late answer selects its record only then. */
  is(id: string | undefined): boolean;
  /** The person picked `id`: when it is another record, earlier turns end and the record's editors close; the record already current is no move. */
  pick(id: string): void;
  /** A list load settled on `id`: as a pick, so a load that lands where the person is changes nothing. */
  settle(id: string | undefined): void;
  /** `id` was deleted: when the person is on it, as a move to no record. */
  gone(id: string): void;
  /** A choice that keeps the record, such as a filter change: earlier turns end. */
  drop(): void;
  /** Begins a turn: for a read an editor opens from, an editor opened at once, or a save that moves the filters only while the person stays. */
  begin(): Turn;
  /** Binds what opens now to `recordId` (the record it names), with a turn of its own. */
  bind(recordId: string, title?: string): Bound;
}

/** Closes the editor `own` opened, and leaves one opened since as it is. */
export const closingOwn = (own: Turn | undefined) => <T extends { turn: Turn }>(open: T | undefined): T | undefined => (open && open.turn === own ? undefined : open);

/**
 * Changes the editor `own` opened (a late answer's failure said inside it, what a read it asked for
 * brought), and leaves one opened since, or none, as it is.
 */
export const changingOwn = <T extends { turn: Turn }>(own: Turn | undefined, change: (open: T) => T) => (open: T | undefined): T | undefined =>
  (open && open.turn === own ? change(open) : open);

/** Whether the detail drawn is being replaced: another record was picked and its detail has not landed. */
export const isReplaced = (pickedId: string | undefined, shownId: string | undefined): boolean =>
  shownId !== undefined && shownId !== "" && pickedId !== shownId;

/**
 * An answer's message for `bound`'s record: as it is while the person is on that record, else with
 * the record's title before it, so that it is not taken for the record shown.
 */
export const answerFor = (t: (key: "answerOfRecord") => string, current: Pick<CurrentRecord, "is">, bound: Pick<Bound, "recordId" | "title">, message: string): string =>
  current.is(bound.recordId) ? message : t("answerOfRecord").replace("{title}", bound.title ?? bound.recordId).replace("{message}", message);

/** `onMove` closes what belongs to the record left. */
export function useCurrentRecord(onMove: () => void): CurrentRecord {
  const turns = useLatestLoad();
  const current = useRef<string | undefined>(undefined);
  const moved = useRef(onMove);
  moved.current = onMove;
  // A page draws from `id` (the list's mark, the detail being replaced): a move draws it again.
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  return useMemo(() => {
    const pick = (id: string | undefined) => {
      if (id === current.current) return;
      current.current = id;
      turns.drop();
      moved.current();
      redraw();
    };
    return {
      id: () => current.current,
      is: (id) => id !== undefined && id !== "" && id === current.current,
      pick,
      settle: pick,
      gone: (id) => {
        if (id === current.current) pick(undefined);
      },
      drop: turns.drop,
      begin: turns.begin,
      bind: (recordId, title) => ({ recordId, turn: turns.begin(), ...(title === undefined ? {} : { title }) }),
    };
  }, [turns]);
}

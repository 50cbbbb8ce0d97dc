// A planning dialog or form carries the turn it was opened with (a `Turn` begun when it opens): the
// late answer of its save or delete closes it (`closingOwn`) or says why inside it only while it is
// still the one open, never in one the person opened since; and it moves the person's choices only
// while the turn holds, that is while no other dialog was opened and nothing else was picked.
import type { Turn } from "../../shell/currentRecord";

/** Puts `text` into field `key` of the dialog `own` opened, and leaves one opened since (or none) as it is. */
export const sayingInOwn = <K extends string>(own: Turn, key: K, text: string | undefined) =>
  <T extends { turn: Turn } & { [P in K]?: string }>(open: T | undefined): T | undefined =>
    (open && open.turn === own ? { ...open, [key]: text } : open);

// What a record form sends and what an update stores. A field the person emptied is named in the
// patch with no value (`undefined`), which every store reads as "clear this field"; a field the
// patch does not name is kept as stored. Creating leaves blank fields out.
//
// Form side:    `{ ...required, ...optionalFields({ doi, venue, ... }, mode) }`.
// Service side: `normalize(applyEdit(stored, patch))`, then write `clearingWrite(normalized, patch)`.
// A patch that crosses the bridge as JSON loses its `undefined` fields: map them to null first.
import { trimWhiteSpace } from "./paths/text";
import type { Row } from "./row";

export type FormMode = "create" | "edit";

const blank = (value: unknown): boolean => value === undefined || value === null || (typeof value === "string" && trimWhiteSpace(value) === "");

/** Whether the patch clears `field`: it names the field with no value. */
export const clears = (patch: Row, field: string): boolean => Object.hasOwn(patch, field) && patch[field] === undefined;

/**
 * A form's optional fields as a patch: texts trimmed; a blank (empty text, null or undefined) is left
 * out when creating and named as cleared when editing.
 */
export function optionalFields(values: Row, mode: FormMode): Row {
  const patch: Row = {};
  for (const [field, value] of Object.entries(values)) {
    if (!blank(value)) patch[field] = typeof value === "string" ? trimWhiteSpace(value) : value;
    else if (mode === "edit") patch[field] = undefined;
  }
  return patch;
}

/**
 * An edit's patch without the fields the person left as the form showed them. Each such field stays
 * as stored, in its stored type, instead of coming back as the form re-encodes it: a number as text,
 * an object as JSON text, a trimmed text, a re-joined list, a date cut to its day, an unknown choice
 * replaced. `opened` holds the form's fields as they were filled (one it lacks counts as changed);
 * `sources` names the form fields a patch field is made from where the names differ. A patch field
 * with neither is kept, and so is every field of a create (no `opened`).
 */
export function touchedFields<F extends object>(patch: Row, form: F, opened: Partial<F> | undefined, sources: Readonly<Record<string, readonly (keyof F)[]>> = {}): Row {
  if (!opened) return patch;
  const touched = (key: keyof F) => JSON.stringify(form[key]) !== JSON.stringify(opened[key]);
  return Object.fromEntries(Object.entries(patch).filter(([field]) => {
    const from = sources[field] ?? (field in form ? [field as keyof F] : undefined);
    return !from || from.some(touched);
  }));
}

/** The stored record with an edit applied: fields the patch clears are removed, fields it does not name kept. */
export function applyEdit<T extends Row>(stored: T, patch: Row): T {
  const edited: Row = { ...stored, ...patch };
  for (const field of Object.keys(patch)) if (clears(patch, field)) delete edited[field];
  return edited as T;
}

/**
 * What to write once the edited record is normalised: the record, plus every field the patch named
 * that normalisation left without a value, named as cleared so the store does not keep the old one.
 */
export function clearingWrite(normalized: Row, patch: Row): Row {
  const write: Row = { ...normalized };
  for (const field of Object.keys(patch)) if (write[field] === undefined) write[field] = undefined;
  return write;
}

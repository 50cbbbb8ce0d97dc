// An edit stores only what the person changed in the form: a record field goes into the update
// only when one of the form fields it comes from differs from what the form opened with. Fields
// the form cannot show (or shows only as a derived value) then stay as stored.
import { touchedFields } from "../../data/editPatch";
import type { Row } from "../../data/row";

/** form field → the record fields it writes. */
export type RecordFieldsOfForm<F> = { readonly [K in keyof F]-?: readonly string[] };

/** The part of `record` that the changed form fields write; a named field may be `undefined` (cleared). */
export function editedRecord<F extends object>(record: Row, form: F, opened: F, fieldsOf: RecordFieldsOfForm<F>): Row {
  const sources: Record<string, (keyof F)[]> = {};
  for (const key of Object.keys(fieldsOf) as (keyof F)[]) for (const field of fieldsOf[key]) (sources[field] ??= []).push(key);
  const named: Row = Object.fromEntries(Object.keys(sources).map((field) => [field, record[field]]));
  return touchedFields(named, form, opened, sources);
}

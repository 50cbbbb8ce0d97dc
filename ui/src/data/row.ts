// A record as read from storage or the bridge: field names to values not yet checked.
export type Row = Record<string, unknown>;

/** The field's text when it holds a string, else "". */
export const textField = (value: unknown): string => (typeof value === "string" ? value : "");

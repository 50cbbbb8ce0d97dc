// Import v1 preflight: checks one file's text mechanically and yields either every issue found or a
// preview of what would be created. It writes nothing and never throws on file content.

import { isCalendarDay } from "../data/clock";
import { trimWhiteSpace } from "../data/paths/text";
import { utf8Bytes } from "../data/hashes";
import { byteDigest } from "../manuscript/byteDigest";
import { isValidDay, parseIsoDateTime } from "../services/planningDates";
import {
  IMPORT_BOOLEAN_FIELDS, IMPORT_COLLECTIONS, IMPORT_DATE_FIELDS, IMPORT_DATE_TIME_FIELDS, IMPORT_ENTITY_DESCRIPTORS,
  IMPORT_ENUMERATIONS, IMPORT_MAX_BYTES, IMPORT_OUTLINE_KEYS, IMPORT_REF_FIELDS, IMPORT_RELATION_TYPES, IMPORT_SCHEMA,
  IMPORT_SUMMARY_KEYS, IMPORT_SYSTEM_FIELDS, IMPORT_TEXT_FIELDS, IMPORT_VERSION, RESULT_ITEM_SOURCE_TYPES,
  RESULT_ITEM_USABLE_FOR, REVIEW_TARGET_TYPES, TEMP_REF, TEMP_REF_PATTERN,
  type ImportEntityDescriptor, type ImportEntityKind,
} from "./importFormat";

export type ImportIssueCode =
  | "INVALID_JSON" | "INVALID_FIELD_TYPE" | "INVALID_FIELD_VALUE" | "UNKNOWN_FIELD" | "FORBIDDEN_SYSTEM_FIELD"
  | "MISSING_REQUIRED_FIELD" | "UNSUPPORTED_SCHEMA" | "UNSUPPORTED_VERSION" | "INVALID_RELATION" | "DUPLICATE_RELATION"
  | "DUPLICATE_TEMP_REF" | "UNRESOLVED_TEMP_REF" | "WRONG_TEMP_REF_TYPE" | "DEPENDENCY_CYCLE" | "OPTIONAL_FIELD_SKIPPED";

export interface ImportIssue {
  code: ImportIssueCode;
  path: string;
  message: string;
}

type Obj = Record<string, unknown>;

export interface ProjectImportV1 {
  schema: string;
  version: number;
  project: Obj;
  objects: Record<string, Obj[]>;
  relations: Obj[];
}

export interface ImportPreview {
  projectCount: 1;
  projectTitle: string;
  objectCounts: Record<ImportEntityKind, number>;
  relationCount: number;
  totalObjectCount: number;
  skippedCounts: { fields: number; objects: 0; relations: 0 };
  warnings: string[];
}

export interface ImportInputIdentity {
  byteLength: number;
  contentHash: string;
  selectedMode: string;
  effectiveMode: string;
  schema: string;
  version: number;
  targetIdentity: string;
}

export type ImportPreflightResult =
  | { ok: false; issues: ImportIssue[] }
  | { ok: true; document: ProjectImportV1; preview: ImportPreview; inputIdentity: ImportInputIdentity; warnings: ImportIssue[]; issues: [] };

export interface PreflightOptions {
  selectedMode?: string;
  effectiveMode?: string;
}

const isObj = (value: unknown): value is Obj => typeof value === "object" && value !== null && !Array.isArray(value);
const has = (o: Obj, key: string): boolean => Object.hasOwn(o, key);
const isRef = (value: unknown): value is string => typeof value === "string" && TEMP_REF.test(value);
const isNonEmptyText = (value: unknown): boolean => typeof value === "string" && trimWhiteSpace(value) !== "";
const isDateTime = (value: unknown): boolean =>
  typeof value === "string" && (isValidDay(value) || parseIsoDateTime(value) !== undefined);
// Exactly YYYY-MM-DD naming a real day.
const isImportDay = (value: unknown): boolean =>
  typeof value === "string" && /^\d{4}-\d{2}-\d{2}$/.test(value) &&
  isCalendarDay(Number(value.slice(0, 4)), Number(value.slice(5, 7)), Number(value.slice(8, 10)));

const REFERENCE_KIND: Readonly<Record<string, ImportEntityKind>> = {
  parentRef: "route", routeRef: "route", experimentRef: "experiment", experimentRunRef: "experimentRun", outputCandidateRef: "outputCandidate",
};
const PERIOD_LABEL_SKIPPED =
  "Optional periodLabel was omitted because the Review has no periodStart/periodEnd; the remaining Review was accepted.";

class Checker {
  readonly issues: ImportIssue[] = [];

  add(code: ImportIssueCode, path: string, message: string): void {
    this.issues.push({ code, path, message });
  }

  /** The object-shape check; false when the value is not an object (its other checks are skipped). */
  shape(value: unknown, path: string, allowed: readonly string[], required: readonly string[], allowedSet?: ReadonlySet<string>): value is Obj {
    if (!isObj(value)) {
      this.add("INVALID_FIELD_TYPE", path, `${path} must be one JSON object.`);
      return false;
    }
    for (const key of Object.keys(value)) {
      if (allowedSet ? allowedSet.has(key) : allowed.includes(key)) continue;
      const at = `${path}.${key}`;
      if (IMPORT_SYSTEM_FIELDS.has(key)) this.add("FORBIDDEN_SYSTEM_FIELD", at, `${at} is service-owned or outside Import v1.`);
      else this.add("UNKNOWN_FIELD", at, `${at} is not defined by the Import v1 machine authority.`);
    }
    for (const key of required) if (!has(value, key)) this.add("MISSING_REQUIRED_FIELD", `${path}.${key}`, `${path}.${key} is required.`);
    return true;
  }

  ref(value: unknown, path: string): void {
    if (!isRef(value)) this.add("INVALID_FIELD_VALUE", path, `${path} must be a temporary ref matching ${TEMP_REF_PATTERN}.`);
  }

  text(o: Obj, key: string, path: string): void {
    if (has(o, key) && typeof o[key] !== "string") this.add("INVALID_FIELD_TYPE", `${path}.${key}`, `${path}.${key} must be a string.`);
  }

  structuredSummary(o: Obj, kind: ImportEntityKind, p: string): void {
    if (!has(o, "structuredSummary")) return;
    const at = `${p}.structuredSummary`;
    const keys = IMPORT_SUMMARY_KEYS[kind] ?? [];
    if (!this.shape(o.structuredSummary, at, keys, [])) return;
    for (const key of Object.keys(o.structuredSummary)) if (keys.includes(key)) this.text(o.structuredSummary, key, at);
  }

  refList(o: Obj, key: string, p: string): void {
    if (!has(o, key)) return;
    const at = `${p}.${key}`;
    const list = o[key];
    if (!Array.isArray(list)) return this.add("INVALID_FIELD_TYPE", at, `${at} must be an array.`);
    const seen = new Set<unknown>();
    list.forEach((ref, i) => {
      const element = `${at}[${i}]`;
      this.ref(ref, element);
      if (seen.has(ref)) this.add("INVALID_FIELD_VALUE", element, `${at} contains duplicate ref ${String(ref)}.`);
      seen.add(ref);
    });
  }
}

/** What the field checks of one kind look at, in the order they report: worked out once per kind. */
interface FieldPlan {
  allowed: readonly string[];
  allowedSet: ReadonlySet<string>;
  texts: readonly string[];
  refs: readonly string[];
  booleans: readonly string[];
  dates: readonly string[];
  dateTimes: readonly string[];
  lists: readonly string[];
  enumerations: readonly (readonly [string, readonly string[]])[];
}

const plans = new Map<ImportEntityDescriptor, FieldPlan>();

function fieldPlan(d: ImportEntityDescriptor): FieldPlan {
  const known = plans.get(d);
  if (known) return known;
  const allowed = [...d.requiredFields, ...d.optionalFields];
  const allowedSet = new Set(allowed);
  const pick = (keys: readonly string[]) => keys.filter((key) => allowedSet.has(key));
  const plan: FieldPlan = {
    allowed, allowedSet, texts: pick(IMPORT_TEXT_FIELDS),
    // A run's experimentRef is required and checked on its own.
    refs: pick(IMPORT_REF_FIELDS).filter((key) => !(d.type === "experimentRun" && key === "experimentRef")),
    booleans: pick(IMPORT_BOOLEAN_FIELDS), dates: pick(IMPORT_DATE_FIELDS), dateTimes: pick(IMPORT_DATE_TIME_FIELDS), lists: pick(["tags", "keywords"]),
    enumerations: Object.entries(IMPORT_ENUMERATIONS).flatMap(([field, values]) => {
      const [owner, key] = field.split(".") as [string, string];
      return owner === d.type ? [[key, values] as const] : [];
    }),
  };
  plans.set(d, plan);
  return plan;
}

function entityChecks(c: Checker, o: unknown, d: ImportEntityDescriptor, p: string): void {
  const plan = fieldPlan(d);
  if (!c.shape(o, p, plan.allowed, d.requiredFields, plan.allowedSet)) return;
  const kind = d.type;
  c.ref(o.ref, `${p}.ref`);
  const titleKey = kind === "researchOutput" ? "outputName" : "title";
  if (!isNonEmptyText(o[titleKey])) c.add("INVALID_FIELD_TYPE", `${p}.${titleKey}`, `${p}.${titleKey} must be a non-empty string.`);
  for (const key of plan.texts) c.text(o, key, p);
  for (const key of plan.refs) if (has(o, key)) c.ref(o[key], `${p}.${key}`);
  for (const key of plan.booleans) {
    if (has(o, key) && typeof o[key] !== "boolean") c.add("INVALID_FIELD_TYPE", `${p}.${key}`, `${p}.${key} must be a boolean.`);
  }
  for (const key of plan.dates) {
    if (has(o, key) && !isImportDay(o[key])) c.add("INVALID_FIELD_VALUE", `${p}.${key}`, `${p}.${key} must be a YYYY-MM-DD date.`);
  }
  for (const key of plan.dateTimes) {
    if (has(o, key) && !isDateTime(o[key])) {
      c.add("INVALID_FIELD_VALUE", `${p}.${key}`, `${p}.${key} must be an ISO-compatible date-time.`);
    }
  }
  for (const key of plan.lists) {
    if (!has(o, key)) continue;
    const list = o[key];
    if (!Array.isArray(list) || !list.every(isNonEmptyText)) {
      c.add("INVALID_FIELD_TYPE", `${p}.${key}`, `${p}.${key} must be an array of non-empty strings.`);
    }
  }
  for (const [key, values] of plan.enumerations) {
    if (!has(o, key)) continue;
    if (!values.includes(o[key] as string)) c.add("INVALID_FIELD_VALUE", `${p}.${key}`, `${p}.${key} must be one of: ${values.join(", ")}.`);
  }
  switch (kind) {
    case "literature": return literatureChecks(c, o, p);
    case "review": return reviewChecks(c, o, p);
    case "resultItem": return resultItemChecks(c, o, p);
    case "finding":
      c.structuredSummary(o, kind, p);
      return c.refList(o, "resultItemRefs", p);
    case "outputCandidate":
      c.structuredSummary(o, kind, p);
      c.refList(o, "findingRefs", p);
      return c.refList(o, "resultItemRefs", p);
    case "outputGap":
    case "researchOutput":
      return c.structuredSummary(o, kind, p);
    case "experimentRun":
      return c.ref(o.experimentRef, `${p}.experimentRef`);
    case "project":
      return orderedDates(c, o, p, "startDate", "targetDate");
    case "route":
      return orderedDates(c, o, p, "startDate", "endDate");
    default:
      return;
  }
}

function orderedDates(c: Checker, o: Obj, p: string, start: string, end: string): void {
  const [a, b] = [o[start], o[end]];
  if (typeof a === "string" && typeof b === "string" && a > b) {
    c.add("INVALID_FIELD_VALUE", `${p}.${end}`, `${p}.${end} must not precede ${start}.`);
  }
}

function literatureChecks(c: Checker, o: Obj, p: string): void {
  if (has(o, "authors")) {
    const at = `${p}.authors`;
    if (!Array.isArray(o.authors)) c.add("INVALID_FIELD_TYPE", at, `${at} must be an array.`);
    else {
      o.authors.forEach((author, i) => {
        const a = `${at}[${i}]`;
        if (!c.shape(author, a, ["name", "affiliation", "orcid"], ["name"])) return;
        if (has(author, "name") && !isNonEmptyText(author.name)) c.add("INVALID_FIELD_TYPE", `${a}.name`, `${a}.name must be a non-empty string.`);
        c.text(author, "affiliation", a);
        c.text(author, "orcid", a);
      });
    }
  }
  if (has(o, "year") && !(Number.isInteger(o.year) && (o.year as number) >= 0 && (o.year as number) <= 9999)) {
    c.add("INVALID_FIELD_VALUE", `${p}.year`, `${p}.year must be an integer from 0 to 9999.`);
  }
}

const ALL_OUTLINE_KEYS = new Set(Object.values(IMPORT_OUTLINE_KEYS).flat());

function reviewChecks(c: Checker, o: Obj, p: string): void {
  const reviewTypes = IMPORT_ENUMERATIONS["review.reviewType"]!;
  const effectiveType = reviewTypes.includes(o.reviewType as string) ? (o.reviewType as string) : "stage";
  if (has(o, "outlineSections")) {
    const at = `${p}.outlineSections`;
    if (!Array.isArray(o.outlineSections)) c.add("INVALID_FIELD_TYPE", at, `${at} must be an array.`);
    else {
      const seen = new Set<string>();
      o.outlineSections.forEach((section, i) => {
        const s = `${at}[${i}]`;
        if (!c.shape(section, s, ["key", "content"], ["key", "content"])) return;
        if (has(section, "key")) {
          const key = section.key;
          if (!isNonEmptyText(key)) c.add("INVALID_FIELD_TYPE", `${s}.key`, `${s}.key must be a non-empty string.`);
          else if (!ALL_OUTLINE_KEYS.has(key as string)) c.add("INVALID_FIELD_VALUE", `${s}.key`, `${s}.key is not a supported Review outline key.`);
          else if (!IMPORT_OUTLINE_KEYS[effectiveType]!.includes(key as string)) {
            c.add("INVALID_FIELD_VALUE", `${s}.key`, `${s}.key does not belong to the ${effectiveType} Review structured outline.`);
          } else if (seen.has(key as string)) c.add("INVALID_FIELD_VALUE", `${s}.key`, `${s}.key is duplicated.`);
          if (typeof key === "string") seen.add(key);
        }
        if (has(section, "content") && typeof section.content !== "string") {
          c.add("INVALID_FIELD_TYPE", `${s}.content`, `${s}.content must be a string.`);
        }
      });
    }
  }
  if (has(o, "targets")) {
    const at = `${p}.targets`;
    if (!Array.isArray(o.targets)) c.add("INVALID_FIELD_TYPE", at, `${at} must be an array.`);
    else {
      const pairs = new Set<string>();
      o.targets.forEach((target, i) => {
        const t = `${at}[${i}]`;
        if (!c.shape(target, t, ["type", "ref", "description"], ["type", "ref"])) return;
        if (has(target, "type") && !REVIEW_TARGET_TYPES.includes(target.type as string)) {
          c.add("INVALID_FIELD_VALUE", `${t}.type`, `${t}.type is not a supported Review target type.`);
        }
        c.ref(target.ref, `${t}.ref`);
        c.text(target, "description", t);
        if (typeof target.type === "string" && typeof target.ref === "string") {
          const pair = `${target.type}:${target.ref}`;
          if (pairs.has(pair)) c.add("INVALID_FIELD_VALUE", t, `${t} duplicates Review target ${pair}.`);
          pairs.add(pair);
        }
      });
    }
  }
  const hasStart = has(o, "periodStart");
  if (hasStart !== has(o, "periodEnd")) c.add("INVALID_FIELD_VALUE", p, `${p}.periodStart and periodEnd must be supplied together.`);
  if (typeof o.periodStart === "string" && typeof o.periodEnd === "string" && o.periodStart > o.periodEnd) {
    c.add("INVALID_FIELD_VALUE", `${p}.periodEnd`, `${p}.periodEnd must not precede periodStart.`);
  }
  if (has(o, "periodLabel") && !hasStart) c.add("INVALID_FIELD_VALUE", `${p}.periodLabel`, `${p}.periodLabel requires periodStart and periodEnd.`);
}

function resultItemChecks(c: Checker, o: Obj, p: string): void {
  if (has(o, "source")) {
    const at = `${p}.source`;
    if (c.shape(o.source, at, ["type", "ref"], ["type", "ref"])) {
      if (has(o.source, "type") && !RESULT_ITEM_SOURCE_TYPES.includes(o.source.type as string)) {
        c.add("INVALID_FIELD_VALUE", `${at}.type`, `${at}.type is not a supported ResultItem source type.`);
      }
      c.ref(o.source.ref, `${at}.ref`);
    }
  }
  c.structuredSummary(o, "resultItem", p);
  if (has(o, "value") && !["string", "number", "boolean"].includes(typeof o.value)) {
    c.add("INVALID_FIELD_TYPE", `${p}.value`, `${p}.value must be a string, number, or boolean.`);
  }
  if (has(o, "usableFor") && !(Array.isArray(o.usableFor) && o.usableFor.every((v) => RESULT_ITEM_USABLE_FOR.includes(v as string)))) {
    c.add("INVALID_FIELD_VALUE", `${p}.usableFor`, `${p}.usableFor contains an unsupported value.`);
  }
}

function relationChecks(c: Checker, r: unknown, at: string, seen: Set<string>): void {
  if (!c.shape(r, at, ["source", "target", "relationType", "description"], ["source", "target", "relationType"])) return;
  const ends: Obj[] = [];
  for (const side of ["source", "target"] as const) {
    if (!has(r, side)) continue;
    const e = `${at}.${side}`;
    if (!c.shape(r[side], e, ["type", "ref"], ["type", "ref"])) continue;
    const end = r[side] as Obj;
    if (has(end, "type") && !IMPORT_ENTITY_DESCRIPTORS.some((d) => d.type === end.type)) {
      c.add("INVALID_FIELD_VALUE", `${e}.type`, `${e}.type is not in the supported manifest.`);
    }
    c.ref(end.ref, `${e}.ref`);
    ends.push(end);
  }
  if (has(r, "relationType") && !IMPORT_RELATION_TYPES.includes(r.relationType as string)) {
    c.add("INVALID_RELATION", `${at}.relationType`, `${at}.relationType is unsupported.`);
  }
  c.text(r, "description", at);
  if (isObj(r.source) && isObj(r.target)) {
    const key = `${String(r.source.type)}:${String(r.source.ref)}>${String(r.relationType)}>${String(r.target.type)}:${String(r.target.ref)}`;
    if (seen.has(key)) c.add("DUPLICATE_RELATION", at, `${at} duplicates relation ${key}.`);
    seen.add(key);
    if (r.source.type === "review" && r.relationType === "summarizes") {
      c.add("INVALID_RELATION", at, "Review summarizes relations must use review.targets, not the generic relations array.");
    }
  }
}

interface Entity {
  kind: ImportEntityKind;
  path: string;
  o: Obj;
}

/** Every element of the file that is an object, in table order, with its path. */
function entitiesOf(project: unknown, objects: unknown): Entity[] {
  const out: Entity[] = [];
  if (isObj(project)) out.push({ kind: "project", path: "$.project", o: project });
  if (!isObj(objects)) return out;
  for (const d of IMPORT_COLLECTIONS) {
    const list = objects[d.collection];
    if (!has(objects, d.collection) || !Array.isArray(list)) continue;
    list.forEach((o, i) => {
      if (isObj(o)) out.push({ kind: d.type, path: `$.objects.${d.collection}[${i}]`, o });
    });
  }
  return out;
}

function resolveReferences(c: Checker, entities: Entity[], relations: unknown[]): void {
  const registered = new Map<string, { kind: ImportEntityKind; path: string }>();
  for (const { kind, path, o } of entities) {
    if (typeof o.ref !== "string") continue;
    const first = registered.get(o.ref);
    if (first) c.add("DUPLICATE_TEMP_REF", `${path}.ref`, `${path}.ref duplicates ${first.path}; temporary refs are file-local and unique.`);
    else registered.set(o.ref, { kind, path: `${path}.ref` });
  }
  const resolve = (ref: unknown, expected: readonly string[], path: string) => {
    if (!isRef(ref)) return;
    const found = registered.get(ref);
    if (!found) c.add("UNRESOLVED_TEMP_REF", path, `${path} does not resolve within this import file.`);
    else if (!expected.includes(found.kind)) c.add("WRONG_TEMP_REF_TYPE", path, `${path} resolves to ${found.kind}, expected ${expected.join(" or ")}.`);
  };
  const single = (e: Entity, key: string) => resolve(e.o[key], [REFERENCE_KIND[key]!], `${e.path}.${key}`);
  const list = (e: Entity, key: string, kind: ImportEntityKind) => {
    const refs = e.o[key];
    if (Array.isArray(refs)) refs.forEach((ref, i) => resolve(ref, [kind], `${e.path}.${key}[${i}]`));
  };
  const ofKind = (kind: ImportEntityKind) => entities.filter((e) => e.kind === kind);
  for (const e of ofKind("route")) single(e, "parentRef");
  for (const e of ofKind("task")) single(e, "routeRef");
  for (const e of ofKind("experimentRun")) single(e, "experimentRef");
  for (const e of ofKind("review")) {
    if (!Array.isArray(e.o.targets)) continue;
    e.o.targets.forEach((t, i) => {
      if (isObj(t)) resolve(t.ref, [String(t.type)], `${e.path}.targets[${i}].ref`);
    });
  }
  for (const e of ofKind("resultItem")) {
    if (isObj(e.o.source)) resolve(e.o.source.ref, [String(e.o.source.type)], `${e.path}.source.ref`);
    single(e, "experimentRef");
    single(e, "experimentRunRef");
  }
  for (const e of ofKind("finding")) {
    single(e, "experimentRef");
    list(e, "resultItemRefs", "resultItem");
  }
  for (const e of ofKind("outputCandidate")) {
    list(e, "findingRefs", "finding");
    list(e, "resultItemRefs", "resultItem");
  }
  for (const e of ofKind("outputGap")) single(e, "outputCandidateRef");
  for (const e of ofKind("researchOutput")) single(e, "experimentRef");
  relations.forEach((r, i) => {
    if (!isObj(r)) return;
    const at = `$.relations[${i}]`;
    const { source, target } = r;
    if (isObj(source)) resolve(source.ref, [String(source.type)], `${at}.source.ref`);
    if (isObj(target)) resolve(target.ref, [String(target.type)], `${at}.target.ref`);
    if (isObj(source) && isObj(target) && isRef(source.ref) && source.ref === target.ref) {
      c.add("INVALID_RELATION", at, "A relation cannot target the same temporary object ref.");
    }
  });
}

/**
 * Routes in an order where every parent comes before its children: repeatedly the first remaining
 * route whose parent is absent or already taken. Undefined when some routes can never be taken.
 */
export function routeCreationOrder<T extends Obj>(routes: readonly T[]): T[] | undefined {
  const remaining = [...routes];
  const taken = new Set<unknown>();
  const order: T[] = [];
  while (remaining.length > 0) {
    const index = remaining.findIndex((r) => r.parentRef === undefined || r.parentRef === "" || taken.has(r.parentRef));
    if (index < 0) return undefined;
    const [route] = remaining.splice(index, 1) as [T];
    taken.add(route.ref);
    order.push(route);
  }
  return order;
}

function normalisePeriodLabels(root: unknown, warnings: ImportIssue[]): void {
  if (!isObj(root) || !isObj(root.objects) || !Array.isArray(root.objects.reviews)) return;
  root.objects.reviews.forEach((review, i) => {
    if (!isObj(review) || !has(review, "periodLabel") || has(review, "periodStart") || has(review, "periodEnd")) return;
    delete review.periodLabel;
    warnings.push({ code: "OPTIONAL_FIELD_SKIPPED", path: `$.objects.reviews[${i}].periodLabel`, message: PERIOD_LABEL_SKIPPED });
  });
}

function parse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export function preflight(text: string, options: PreflightOptions = {}): ImportPreflightResult {
  const bytes = utf8Bytes(text);
  if (bytes.length > IMPORT_MAX_BYTES) {
    return { ok: false, issues: [{ code: "INVALID_FIELD_VALUE", path: "$", message: `Import v1 JSON exceeds ${IMPORT_MAX_BYTES} bytes.` }] };
  }
  const parsed = parse(text);
  if (!parsed.ok) return { ok: false, issues: [{ code: "INVALID_JSON", path: "$", message: "The selected file is not valid JSON." }] };
  const root = parsed.value;
  const warnings: ImportIssue[] = [];
  normalisePeriodLabels(root, warnings);

  const c = new Checker();
  if (!c.shape(root, "$", ["schema", "version", "project", "objects", "relations"], ["schema", "version", "project", "objects"])) {
    return { ok: false, issues: c.issues };
  }
  if (has(root, "schema") && root.schema !== IMPORT_SCHEMA) c.add("UNSUPPORTED_SCHEMA", "$.schema", `$.schema must equal ${IMPORT_SCHEMA}.`);
  if (has(root, "version") && root.version !== IMPORT_VERSION) c.add("UNSUPPORTED_VERSION", "$.version", `$.version must equal ${IMPORT_VERSION}.`);
  if (has(root, "project")) entityChecks(c, root.project, IMPORT_ENTITY_DESCRIPTORS[0]!, "$.project");

  const objects = root.objects;
  const collections: Record<string, Obj[]> = {};
  const objectsIsObject = has(root, "objects") && c.shape(objects, "$.objects", IMPORT_COLLECTIONS.map((d) => d.collection), []);
  for (const d of IMPORT_COLLECTIONS) {
    collections[d.collection] = [];
    if (!objectsIsObject || !has(objects as Obj, d.collection)) continue;
    const list = (objects as Obj)[d.collection];
    if (!Array.isArray(list)) {
      c.add("INVALID_FIELD_TYPE", `$.objects.${d.collection}`, `$.objects.${d.collection} must be an array.`);
      continue;
    }
    collections[d.collection] = list as Obj[];
    list.forEach((o, i) => entityChecks(c, o, d, `$.objects.${d.collection}[${i}]`));
  }

  let relations: unknown[] = [];
  if (has(root, "relations")) {
    if (!Array.isArray(root.relations)) c.add("INVALID_FIELD_TYPE", "$.relations", "$.relations must be an array.");
    else relations = root.relations;
  }
  const seenRelations = new Set<string>();
  relations.forEach((r, i) => relationChecks(c, r, `$.relations[${i}]`, seenRelations));

  if (!isObj(root.project)) return { ok: false, issues: c.issues };
  const project = root.project;
  resolveReferences(c, entitiesOf(project, objectsIsObject ? objects : undefined), relations);
  if (!routeCreationOrder(collections.routes!.filter(isObj))) {
    c.add("DEPENDENCY_CYCLE", "$.objects.routes", "Route parentRef dependencies contain a cycle.");
  }
  if (c.issues.length > 0) return { ok: false, issues: c.issues };

  const document: ProjectImportV1 = {
    schema: IMPORT_SCHEMA,
    version: IMPORT_VERSION,
    project,
    objects: collections,
    relations: relations as Obj[],
  };
  const objectCounts = Object.fromEntries(
    IMPORT_ENTITY_DESCRIPTORS.map((d) => [d.type, d.type === "project" ? 1 : collections[d.collection]!.length]),
  ) as Record<ImportEntityKind, number>;
  const preview: ImportPreview = {
    projectCount: 1,
    projectTitle: project.title as string,
    objectCounts,
    relationCount: relations.length,
    totalObjectCount: Object.values(objectCounts).reduce((sum, n) => sum + n, 0),
    skippedCounts: { fields: warnings.length, objects: 0, relations: 0 },
    warnings: warnings.map((w) => `${w.path}: ${w.message}`),
  };
  const inputIdentity: ImportInputIdentity = {
    byteLength: bytes.length,
    contentHash: byteDigest(bytes),
    selectedMode: options.selectedMode ?? "unspecified",
    effectiveMode: options.effectiveMode ?? "unspecified",
    schema: IMPORT_SCHEMA,
    version: IMPORT_VERSION,
    targetIdentity: `new-project:${project.ref as string}`,
  };
  return { ok: true, document, preview, inputIdentity, warnings, issues: [] };
}

// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  IMPORT_ENTITY_DESCRIPTORS, IMPORT_ENUMERATIONS, IMPORT_OUTLINE_KEYS, IMPORT_RELATION_TYPES, IMPORT_SUMMARY_KEYS,
} from "./importFormat";

// The document outside AI tools follow to write Import v1 files. Whatever it states about the file's form must agree
// with what the import accepts, so its machine block, tables and example are checked against the format written here.

const DOC = readFileSync(
  fileURLToPath(new URL("../../public/marlune-project-import-v1-external-ai-data-organization-constraint.md", import.meta.url)),
  "utf8",
);

// The format's own tables: the document must state exactly what the import accepts.
const KINDS = IMPORT_ENTITY_DESCRIPTORS;
const RELATION_TYPES = IMPORT_RELATION_TYPES;
const ENUMS = IMPORT_ENUMERATIONS;
const OUTLINE_KEYS = IMPORT_OUTLINE_KEYS;
const SUMMARY_KEYS = IMPORT_SUMMARY_KEYS as Record<string, readonly string[]>;

// ---- reading the document ----

function section(number: number): string {
  const start = DOC.search(new RegExp(`^## ${number}\\. `, "m"));
  expect(start, `section ${number}`).toBeGreaterThanOrEqual(0);
  const rest = DOC.slice(start + 3);
  const next = rest.search(/^## /m);
  return next < 0 ? rest : rest.slice(0, next);
}

// Rows of the form "| `name` | `a`, `b`, ... |" inside one section, as name -> values.
function codeTable(text: string): Record<string, string[]> {
  const rows: Record<string, string[]> = {};
  for (const [, name, cell] of text.matchAll(/^\| `([^`]+)` \| (.*) \|$/gm)) {
    rows[name!] = [...cell!.matchAll(/`([^`]+)`/g)].map((m) => m[1]!);
  }
  return rows;
}

const jsonBlock = (text: string): unknown => JSON.parse(/```json\n([\s\S]*?)```/.exec(text)![1]!);

function manifest(): unknown {
  const match = /<!-- IMPORT_V1_MACHINE_DERIVATION_START -->\n([\s\S]*?)<!-- IMPORT_V1_MACHINE_DERIVATION_END -->/.exec(DOC);
  expect(match, "manifest markers").not.toBeNull();
  return jsonBlock(match![1]!);
}

// ---- a form check of an import file, limited to what the example must show ----

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const REF = /^[A-Za-z][A-Za-z0-9._-]{0,63}$/;
const DATE_FIELDS = ["startDate", "targetDate", "endDate", "dueDate", "scheduledDate", "periodStart", "periodEnd"];
const REVIEW_TARGET_TYPES = ["route", "task", "experiment", "experimentRun", "literature"];
const SOURCE_TYPES = ["experiment", "experimentRun", "review", "literature"];
const REF_FIELDS: Record<string, Record<string, string>> = {
  route: { parentRef: "route" },
  task: { routeRef: "route" },
  experimentRun: { experimentRef: "experiment" },
  resultItem: { experimentRef: "experiment", experimentRunRef: "experimentRun" },
  finding: { experimentRef: "experiment", resultItemRefs: "resultItem" },
  outputCandidate: { findingRefs: "finding", resultItemRefs: "resultItem" },
  outputGap: { outputCandidateRef: "outputCandidate" },
  researchOutput: { experimentRef: "experiment" },
};

function isDay(v: unknown): boolean {
  if (typeof v !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(v)) return false;
  return new Date(`${v}T00:00:00.000Z`).toISOString().startsWith(v);
}

function problemsOf(file: unknown): string[] {
  const out: string[] = [];
  if (!isObj(file)) return ["root is not an object"];
  if (file.schema !== "marlune.project-import" || file.version !== 1) out.push("schema/version");
  const objects = isObj(file.objects) ? file.objects : {};
  const entities: Array<{ kind: string; path: string; o: Obj }> = [];
  for (const k of KINDS) {
    const list = k.type === "project" ? [file.project] : ((objects[k.collection] as unknown[] | undefined) ?? []);
    list.forEach((o, i) => {
      const path = k.type === "project" ? "$.project" : `$.objects.${k.collection}[${i}]`;
      if (!isObj(o)) return void out.push(`${path} not an object`);
      entities.push({ kind: k.type, path, o });
    });
  }
  for (const key of Object.keys(objects)) if (!KINDS.some((k) => k.collection === key && k.type !== "project")) out.push(`$.objects.${key} unknown`);

  const registered = new Map<string, string>();
  for (const { kind: k, path, o } of entities) {
    const d = KINDS.find((x) => x.type === k)!;
    for (const key of Object.keys(o)) if (![...d.requiredFields, ...d.optionalFields].includes(key)) out.push(`${path}.${key} not allowed`);
    for (const key of d.requiredFields) if (!(key in o)) out.push(`${path}.${key} missing`);
    if (typeof o.ref !== "string" || !REF.test(o.ref)) out.push(`${path}.ref malformed`);
    else if (registered.has(o.ref)) out.push(`${path}.ref duplicated`);
    else registered.set(o.ref, k);
    for (const [field, values] of Object.entries(ENUMS)) {
      const [owner, name] = field.split(".");
      if (owner === k && name! in o && !values.includes(o[name!] as string)) out.push(`${path}.${name} not enumerated`);
    }
    for (const f of DATE_FIELDS) if (f in o && !isDay(o[f])) out.push(`${path}.${f} not a day`);
    for (const f of ["startedAt", "completedAt"]) if (k === "experimentRun" && f in o && Number.isNaN(Date.parse(String(o[f])))) out.push(`${path}.${f} not a date-time`);
    const end = k === "project" ? "targetDate" : k === "route" ? "endDate" : k === "review" ? "periodEnd" : "";
    if (end && typeof o.startDate === "string" && typeof o[end] === "string" && o.startDate > (o[end] as string)) out.push(`${path}.${end} precedes start`);
    if (k === "review") {
      if (("periodStart" in o) !== ("periodEnd" in o) || ("periodLabel" in o && !("periodStart" in o))) out.push(`${path} period incomplete`);
      if (typeof o.periodStart === "string" && typeof o.periodEnd === "string" && o.periodStart > o.periodEnd) out.push(`${path}.periodEnd precedes start`);
      const keys = OUTLINE_KEYS[(o.reviewType as string) ?? "stage"] ?? [];
      for (const s of (o.outlineSections as Obj[] | undefined) ?? []) if (!keys.includes(s.key as string)) out.push(`${path} outline key ${String(s.key)}`);
    }
    if (isObj(o.structuredSummary)) {
      for (const key of Object.keys(o.structuredSummary)) if (!SUMMARY_KEYS[k]?.includes(key)) out.push(`${path}.structuredSummary.${key}`);
    }
  }

  const expect_ = (ref: unknown, kinds: string[], at: string) => {
    const found = typeof ref === "string" ? registered.get(ref) : undefined;
    if (!found || !kinds.includes(found)) out.push(`${at} resolves to ${found ?? "nothing"}, expected ${kinds.join(" or ")}`);
  };
  for (const { kind: k, path, o } of entities) {
    for (const [field, target] of Object.entries(REF_FIELDS[k] ?? {})) {
      if (!(field in o)) continue;
      const refs = Array.isArray(o[field]) ? (o[field] as unknown[]) : [o[field]];
      refs.forEach((r, i) => expect_(r, [target], `${path}.${field}${Array.isArray(o[field]) ? `[${i}]` : ""}`));
    }
    if (k === "resultItem" && isObj(o.source)) {
      if (!SOURCE_TYPES.includes(o.source.type as string)) out.push(`${path}.source.type unsupported`);
      expect_(o.source.ref, [o.source.type as string], `${path}.source.ref`);
    }
    if (k === "review") {
      for (const [i, t] of ((o.targets as Obj[] | undefined) ?? []).entries()) {
        if (!REVIEW_TARGET_TYPES.includes(t.type as string)) out.push(`${path}.targets[${i}].type unsupported`);
        expect_(t.ref, [t.type as string], `${path}.targets[${i}].ref`);
      }
    }
  }

  const seen = new Set<string>();
  for (const [i, r] of ((file.relations as Obj[] | undefined) ?? []).entries()) {
    const at = `$.relations[${i}]`;
    const source = r.source as Obj;
    const target = r.target as Obj;
    if (!RELATION_TYPES.includes(r.relationType as string)) out.push(`${at}.relationType unsupported`);
    if (source.type === "review" && r.relationType === "summarizes") out.push(`${at} review summarizes`);
    expect_(source.ref, [source.type as string], `${at}.source.ref`);
    expect_(target.ref, [target.type as string], `${at}.target.ref`);
    if (source.ref === target.ref) out.push(`${at} targets itself`);
    const key = `${String(source.type)}:${String(source.ref)}>${String(r.relationType)}>${String(target.type)}:${String(target.ref)}`;
    if (seen.has(key)) out.push(`${at} duplicated`);
    seen.add(key);
  }
  return out;
}

// ---- tests ----

describe("machine manifest", () => {
  it("repeats schema, version and the twelve kinds with their fields exactly", () => {
    expect(manifest()).toEqual({ schema: "marlune.project-import", version: 1, kinds: KINDS });
  });
});

describe("rule tables", () => {
  it("lists every enumeration with exactly the accepted values in order", () => {
    expect(codeTable(section(9))).toEqual(ENUMS);
  });

  it("lists the 22 relation types", () => {
    expect(Object.keys(codeTable(section(10)))).toEqual(RELATION_TYPES);
  });

  it("lists the outline keys per review type and the structured summary keys per kind", () => {
    const tables = codeTable(section(7));
    expect(Object.fromEntries(Object.keys(OUTLINE_KEYS).map((t) => [t, tables[t]]))).toEqual(OUTLINE_KEYS);
    expect(Object.fromEntries(Object.keys(SUMMARY_KEYS).map((t) => [t, tables[t]]))).toEqual(SUMMARY_KEYS);
  });
});

describe("minimal example", () => {
  const example = jsonBlock(section(11)) as Obj;

  it("holds one project with one route, task, experiment, experiment run, review and relation", () => {
    const objects = example.objects as Record<string, unknown[]>;
    expect(isObj(example.project)).toBe(true);
    expect(Object.fromEntries(Object.entries(objects).map(([k, v]) => [k, v.length]))).toEqual({
      routes: 1, tasks: 1, experiments: 1, experimentRuns: 1, reviews: 1,
    });
    expect(example.relations).toHaveLength(1);
  });

  it("passes every form rule: fields, refs, reference kinds, values and relations", () => {
    expect(problemsOf(example)).toEqual([]);
  });

  // The check above is only worth something if it notices faults; each case breaks the example in one place.
  it.each([
    ["an id on the project", (f: Obj) => ((f.project as Obj).id = "x"), "$.project.id not allowed"],
    ["a task pointing at the experiment", (f: Obj) => (task(f).routeRef = "exp_park_transect"), "routeRef resolves to experiment, expected route"],
    ["a ref used twice", (f: Obj) => (task(f).ref = "project_main"), "$.objects.tasks[0].ref duplicated"],
    ["an unknown relation type", (f: Obj) => (relation(f).relationType = "causes"), "relationType unsupported"],
    ["a self relation", (f: Obj) => (relation(f).target = relation(f).source), "targets itself"],
    ["a status outside the list", (f: Obj) => (task(f).status = "finished"), "status not enumerated"],
    ["a day that does not exist", (f: Obj) => (task(f).dueDate = "2024-02-30"), "dueDate not a day"],
  ])("notices %s", (_name, breakIt, problem) => {
    const file = structuredClone(example);
    breakIt(file);
    expect(problemsOf(file).join("\n")).toContain(problem);
  });
});

const task = (f: Obj) => ((f.objects as Obj).tasks as Obj[])[0]!;
const relation = (f: Obj) => (f.relations as Obj[])[0]!;

// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// The document outside AI tools follow to write Import v1 files. Whatever it states about the file's form must agree
// with what the import accepts, so its machine block, tables and example are checked against the format written here.

const DOC = readFileSync(
  fileURLToPath(new URL("../../public/marlune-project-import-v1-external-ai-data-organization-constraint.md", import.meta.url)),
  "utf8",
);

type Kind = { type: string; collection: string; requiredFields: string[]; optionalFields: string[] };
const kind = (type: string, collection: string, required: string, optional: string): Kind => ({
  type, collection, requiredFields: required.split(", "), optionalFields: optional.split(", "),
});

const KINDS: Kind[] = [
  kind("project", "project", "ref, title", "description, background, objective, scope, researchQuestion, status, priority, startDate, targetDate, tags"),
  kind("route", "routes", "ref, title", "parentRef, description, objective, expectedOutput, nodeType, status, startDate, endDate, timeLabel, timePrecision, showInGantt, captureState, resultNote, tags"),
  kind("task", "tasks", "ref, title", "routeRef, description, taskType, status, priority, dueDate, scheduledDate, timeLabel, timeBucket, timePrecision, captureState, acceptanceCriteria, resultNote, blockedReason, tags"),
  kind("experiment", "experiments", "ref, title", "purposeAndQuestion, conditionSummary, methodSummary, resultSummary, conclusionAndNextSteps, other, status, rating, usableForPaper, usableForReport, usableForPatent, tags"),
  kind("experimentRun", "experimentRuns", "ref, experimentRef, title", "runLabel, status, startedAt, completedAt, conditionSummary, variableParameterSummary, methodSummary, resultSummary, conclusion, summaryOther, rating, tags"),
  kind("literature", "literature", "ref, title", "authors, year, venue, publicationType, abstract, keywords, doi, url, readingStatus, importance, tags"),
  kind("review", "reviews", "ref, title", "description, reviewType, periodStart, periodEnd, periodLabel, outlineSections, targets, tags"),
  kind("resultItem", "resultItems", "ref, title, resultType, source", "experimentRef, experimentRunRef, status, structuredSummary, summary, value, unit, tags, isAsset, assetReason, assetQuality, usableFor"),
  kind("finding", "findings", "ref, title", "experimentRef, summary, status, structuredSummary, findingType, confidence, maturity, tags, resultItemRefs"),
  kind("outputCandidate", "outputCandidates", "ref, title, candidateType", "description, status, structuredSummary, maturity, priority, tags, findingRefs, resultItemRefs"),
  kind("outputGap", "outputGaps", "ref, title, gapType, outputCandidateRef", "description, status, structuredSummary, priority"),
  kind("researchOutput", "researchOutputs", "ref, outputName, outputType", "status, structuredSummary, usableForPaper, description, experimentRef"),
];

const RELATION_TYPES = (
  "belongs_to depends_on blocks supports supported_by produces references cites derived_from evidence_for contradicts uses " +
  "requires supplements extends converted_to generates_finding supports_output needs_followup_task adjusts summarizes related_to"
).split(" ");

const ENUMS: Record<string, string> = {
  "project.status": "planning active paused completed archived",
  "project.priority": "high medium low",
  "route.nodeType": "literature experiment algorithm analysis writing output review other",
  "route.status": "planned active completed paused adjusted archived",
  "route.timePrecision": "day week month quarter phase free",
  "route.captureState": "scheduled unscheduled idea pending someday archived",
  "task.taskType": "reading experiment coding writing analysis meeting idea review other",
  "task.status": "todo doing done delayed blocked cancelled archived",
  "task.priority": "high medium low",
  "task.timeBucket": "today this_week this_month long_term none",
  "task.timePrecision": "day week month free",
  "task.captureState": "scheduled unscheduled idea pending someday archived",
  "experiment.status": "planned running completed paused failed archived",
  "experiment.rating": "excellent good usable inconclusive failed",
  "experimentRun.status": "planned running completed paused failed cancelled",
  "experimentRun.rating": "excellent good usable inconclusive failed",
  "literature.publicationType": "journal_article conference_paper review book book_chapter thesis patent standard technical_report preprint dataset software webpage other",
  "literature.readingStatus": "unread skimmed reading intensive_read summarized reused discarded archived",
  "literature.importance": "core important useful background low uncertain",
  "review.reviewType": "stage periodic experiment_comparison literature_comparison custom",
  "resultItem.resultType": "data figure table metric code model log text sample case document other",
  "resultItem.status": "pending_review marked ignored",
  "resultItem.assetQuality": "high medium low uncertain",
  "finding.status": "pending_confirmation confirmed needs_evidence abandoned",
  "finding.findingType": "phenomenon comparison method limitation evidence hypothesis negative_result other",
  "finding.confidence": "high medium low uncertain",
  "finding.maturity": "high medium low uncertain",
  "outputCandidate.candidateType": "paper patent report dataset software method model caseStudy presentation futureProject other",
  "outputCandidate.status": "pending_evaluation needs_gap_resolution ready_for_formal converted",
  "outputCandidate.maturity": "low medium high",
  "outputCandidate.priority": "high medium low",
  "outputGap.gapType": "data analysis validation figure theory literature writing experiment code other",
  "outputGap.status": "pending task_created route_feedback_created resolved abandoned",
  "outputGap.priority": "high medium low",
  "researchOutput.outputType": "figure table dataset result note report paper_draft presentation code other",
  "researchOutput.status": "draft organizing archived",
};

const OUTLINE_KEYS: Record<string, string> = {
  stage: "stage_summary key_progress completed_items major_problems cause_analysis next_plan other",
  periodic: "period_summary period_completed period_pending major_problems cause_analysis next_period_plan other",
  experiment_comparison: "comparison_summary comparison_targets key_differences main_conclusions anomalies_and_problems next_experiment_plan other",
  literature_comparison: "literature_overview literature_scope method_differences consensus_and_divergence research_gaps_and_references next_reading_or_research_plan other",
  custom: "custom_summary completed_items major_problems cause_analysis next_plan other",
};

const SUMMARY_KEYS: Record<string, string> = {
  resultItem: "keyPhenomenon conditionBrief initialJudgement conversionValue other",
  finding: "supportingEvidence noveltyDifference reliabilityJudgement boundaryOrMissingEvidence other",
  outputCandidate: "outputType innovationContribution evidenceSummary risksAndGaps other",
  outputGap: "gapType affectedObject strengtheningPlan completionCriteria other",
  researchOutput: "outputType coreContribution sourceChainSummary archiveUsage other",
};

const words = (table: Record<string, string>) => Object.fromEntries(Object.entries(table).map(([k, v]) => [k, v.split(" ")]));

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
      if (owner === k && name! in o && !values.split(" ").includes(o[name!] as string)) out.push(`${path}.${name} not enumerated`);
    }
    for (const f of DATE_FIELDS) if (f in o && !isDay(o[f])) out.push(`${path}.${f} not a day`);
    for (const f of ["startedAt", "completedAt"]) if (k === "experimentRun" && f in o && Number.isNaN(Date.parse(String(o[f])))) out.push(`${path}.${f} not a date-time`);
    const end = k === "project" ? "targetDate" : k === "route" ? "endDate" : k === "review" ? "periodEnd" : "";
    if (end && typeof o.startDate === "string" && typeof o[end] === "string" && o.startDate > (o[end] as string)) out.push(`${path}.${end} precedes start`);
    if (k === "review") {
      if (("periodStart" in o) !== ("periodEnd" in o) || ("periodLabel" in o && !("periodStart" in o))) out.push(`${path} period incomplete`);
      if (typeof o.periodStart === "string" && typeof o.periodEnd === "string" && o.periodStart > o.periodEnd) out.push(`${path}.periodEnd precedes start`);
      const keys = OUTLINE_KEYS[(o.reviewType as string) ?? "stage"]?.split(" ") ?? [];
      for (const s of (o.outlineSections as Obj[] | undefined) ?? []) if (!keys.includes(s.key as string)) out.push(`${path} outline key ${String(s.key)}`);
    }
    if (isObj(o.structuredSummary)) {
      for (const key of Object.keys(o.structuredSummary)) if (!SUMMARY_KEYS[k]?.split(" ").includes(key)) out.push(`${path}.structuredSummary.${key}`);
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
    expect(codeTable(section(9))).toEqual(words(ENUMS));
  });

  it("lists the 22 relation types", () => {
    expect(Object.keys(codeTable(section(10)))).toEqual(RELATION_TYPES);
  });

  it("lists the outline keys per review type and the structured summary keys per kind", () => {
    const tables = codeTable(section(7));
    expect(Object.fromEntries(Object.keys(OUTLINE_KEYS).map((t) => [t, tables[t]]))).toEqual(words(OUTLINE_KEYS));
    expect(Object.fromEntries(Object.keys(SUMMARY_KEYS).map((t) => [t, tables[t]]))).toEqual(words(SUMMARY_KEYS));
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

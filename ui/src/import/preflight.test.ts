// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { preflight, routeCreationOrder, type ImportIssue } from "./preflight";

type Obj = Record<string, unknown>;

// A small valid file; each case below changes it in one place.
function base(): Obj {
  return {
    schema: "marlune.project-import",
    version: 1,
    project: { ref: "p", title: "项目", startDate: "2026-01-01", targetDate: "2026-06-30" },
    objects: {
      routes: [{ ref: "r1", title: "路线一" }, { ref: "r2", title: "路线二", parentRef: "r1" }],
      tasks: [{ ref: "t1", title: "任务", routeRef: "r1", status: "todo" }],
      experiments: [{ ref: "e1", title: "实验" }],
      experimentRuns: [{ ref: "run1", experimentRef: "e1", title: "运行", completedAt: "2026-02-01T08:00:00Z" }],
      literature: [{ ref: "l1", title: "文献", authors: [{ name: "作者甲" }], year: 2020 }],
      reviews: [{ ref: "v1", title: "复盘", reviewType: "stage", targets: [{ type: "experiment", ref: "e1" }], outlineSections: [{ key: "stage_summary", content: "…" }] }],
      resultItems: [{ ref: "ri1", title: "结果", resultType: "data", source: { type: "experiment", ref: "e1" }, value: 3.5 }],
      findings: [{ ref: "f1", title: "发现", resultItemRefs: ["ri1"] }],
      outputCandidates: [{ ref: "oc1", title: "候选", candidateType: "paper", findingRefs: ["f1"] }],
      outputGaps: [{ ref: "g1", title: "缺口", gapType: "data", outputCandidateRef: "oc1" }],
      researchOutputs: [{ ref: "ro1", outputName: "成果", outputType: "report" }],
    },
    relations: [{ source: { type: "finding", ref: "f1" }, target: { type: "experiment", ref: "e1" }, relationType: "derived_from" }],
  };
}

const at = (file: Obj, path: string): Obj => path.split(".").reduce<any>((o, k) => (/^\d+$/.test(k) ? o[Number(k)] : o[k]), file);
const issuesOf = (file: unknown): ImportIssue[] => {
  const result = preflight(JSON.stringify(file));
  return result.ok ? [] : result.issues;
};
const codesAndPaths = (issues: ImportIssue[]) => issues.map((i) => `${i.code} ${i.path}`);

describe("preflight accepts", () => {
  it("the base file with a preview counting every kind and an FNV-1a identity", () => {
    const text = JSON.stringify(base());
    const result = preflight(text, { selectedMode: "desktop", effectiveMode: "desktop" });
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(result.preview.objectCounts).toEqual({
      project: 1, route: 2, task: 1, experiment: 1, experimentRun: 1, literature: 1, review: 1,
      resultItem: 1, finding: 1, outputCandidate: 1, outputGap: 1, researchOutput: 1,
    });
    expect(result.preview.totalObjectCount).toBe(13);
    expect(result.preview.relationCount).toBe(1);
    expect(result.inputIdentity).toMatchObject({
      byteLength: new TextEncoder().encode(text).length, selectedMode: "desktop", targetIdentity: "new-project:p",
    });
    expect(result.inputIdentity.contentHash).toMatch(/^fnv1a64:[0-9a-f]{16}$/);
  });

  it("hashes the bytes with 64-bit FNV-1a", () => {
    const result = preflight('{"schema":"marlune.project-import","version":1,"project":{"ref":"p","title":"a"},"objects":{}}');
    expect(result.ok && result.inputIdentity.contentHash).toBe(`fnv1a64:${fnvReference(result.ok ? result.inputIdentity.byteLength : 0)}`);
  });

  it("an empty objects and absent relations as a project alone, with all eleven collections present", () => {
    const result = preflight(JSON.stringify({ schema: "marlune.project-import", version: 1, project: { ref: "p", title: "x" }, objects: {} }));
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(Object.keys(result.document.objects)).toHaveLength(11);
    expect(result.document.relations).toEqual([]);
    expect(result.preview.totalObjectCount).toBe(1);
  });

  it("drops a period label without period dates, with one warning counted as a skipped field", () => {
    const file = base();
    at(file, "objects.reviews.0").periodLabel = "第一季度";
    const result = preflight(JSON.stringify(file));
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(result.document.objects.reviews![0]).not.toHaveProperty("periodLabel");
    expect(result.warnings.map((w) => `${w.code} ${w.path}`)).toEqual(["OPTIONAL_FIELD_SKIPPED $.objects.reviews[0].periodLabel"]);
    expect(result.preview.skippedCounts.fields).toBe(1);
  });

  it("a child route listed before its parent, created after it", () => {
    const order = routeCreationOrder([{ ref: "b", parentRef: "a" }, { ref: "a" }]);
    expect(order?.map((r) => r.ref)).toEqual(["a", "b"]);
  });
});

describe("size and parsing", () => {
  it("accepts exactly 2,097,152 bytes and refuses one more with only the size issue", () => {
    const json = JSON.stringify(base());
    const padded = (n: number) => json + " ".repeat(n - new TextEncoder().encode(json).length);
    expect(preflight(padded(2_097_152)).ok).toBe(true);
    expect(preflight(`${padded(2_097_152)}x`)).toEqual({
      ok: false, issues: [{ code: "INVALID_FIELD_VALUE", path: "$", message: "Import v1 JSON exceeds 2097152 bytes." }],
    });
  });

  it.each([["not json", "{"], ["deep nesting", "[".repeat(200_000)]])("turns %s into exactly one issue", (_n, text) => {
    expect(preflight(text)).toEqual({ ok: false, issues: [{ code: "INVALID_JSON", path: "$", message: "The selected file is not valid JSON." }] });
  });

  it("ends at a root that is not an object", () => {
    expect(issuesOf([1])).toEqual([{ code: "INVALID_FIELD_TYPE", path: "$", message: "$ must be one JSON object." }]);
  });

  it("reports __proto__ keys as unknown fields without touching prototypes", () => {
    const text = JSON.stringify(base()).replace('"ref":"p"', '"__proto__":{"x":1},"ref":"p"');
    const result = preflight(text);
    expect(result.ok ? [] : codesAndPaths(result.issues)).toEqual(["UNKNOWN_FIELD $.project.__proto__"]);
  });
});

describe("preflight refuses with exact issues", () => {
  const cases: Array<[string, (f: Obj) => void, string[], string?]> = [
    ["version as text", (f) => (f.version = "1"), ["UNSUPPORTED_VERSION $.version"], "$.version must equal 1."],
    ["another schema", (f) => (f.schema = "x"), ["UNSUPPORTED_SCHEMA $.schema"], "$.schema must equal marlune.project-import."],
    ["an id on the project", (f) => (at(f, "project").id = "x"), ["FORBIDDEN_SYSTEM_FIELD $.project.id"], "$.project.id is service-owned or outside Import v1."],
    ["an undeclared key", (f) => (at(f, "project").colour = "x"), ["UNKNOWN_FIELD $.project.colour"], "$.project.colour is not defined by the Import v1 machine authority."],
    ["completedAt outside a run", (f) => (at(f, "objects.experiments.0").completedAt = "2026-01-01"), ["FORBIDDEN_SYSTEM_FIELD $.objects.experiments[0].completedAt"]],
    ["the project's ref on a route", (f) => (at(f, "objects.routes.0").ref = "p"),
      ["DUPLICATE_TEMP_REF $.objects.routes[0].ref", "UNRESOLVED_TEMP_REF $.objects.routes[1].parentRef", "UNRESOLVED_TEMP_REF $.objects.tasks[0].routeRef", "DEPENDENCY_CYCLE $.objects.routes"],
      "$.objects.routes[0].ref duplicates $.project.ref; temporary refs are file-local and unique."],
    ["a task whose routeRef names an experiment", (f) => (at(f, "objects.tasks.0").routeRef = "e1"),
      ["WRONG_TEMP_REF_TYPE $.objects.tasks[0].routeRef"], "$.objects.tasks[0].routeRef resolves to experiment, expected route."],
    ["two routes parenting each other", (f) => (at(f, "objects.routes.0").parentRef = "r2"), ["DEPENDENCY_CYCLE $.objects.routes"], "Route parentRef dependencies contain a cycle."],
    ["an undeclared parent", (f) => (at(f, "objects.routes.1").parentRef = "nowhere"),
      ["UNRESOLVED_TEMP_REF $.objects.routes[1].parentRef", "DEPENDENCY_CYCLE $.objects.routes"], "$.objects.routes[1].parentRef does not resolve within this import file."],
    ["a run without experimentRef", (f) => delete at(f, "objects.experimentRuns.0").experimentRef,
      ["MISSING_REQUIRED_FIELD $.objects.experimentRuns[0].experimentRef", "INVALID_FIELD_VALUE $.objects.experimentRuns[0].experimentRef"]],
    ["a number as parentRef, tested as text and then as a ref", (f) => (at(f, "objects.routes.1").parentRef = 5),
      ["INVALID_FIELD_TYPE $.objects.routes[1].parentRef", "INVALID_FIELD_VALUE $.objects.routes[1].parentRef", "DEPENDENCY_CYCLE $.objects.routes"],
      "$.objects.routes[1].parentRef must be a string."],
    ["a number as a run's experimentRef", (f) => (at(f, "objects.experimentRuns.0").experimentRef = 5),
      ["INVALID_FIELD_TYPE $.objects.experimentRuns[0].experimentRef", "INVALID_FIELD_VALUE $.objects.experimentRuns[0].experimentRef"], "$.objects.experimentRuns[0].experimentRef must be a string."],
    ["a blank title", (f) => (at(f, "objects.tasks.0").title = " \u3000"), ["INVALID_FIELD_TYPE $.objects.tasks[0].title"], "$.objects.tasks[0].title must be a non-empty string."],
    ["a day that does not exist", (f) => (at(f, "objects.tasks.0").dueDate = "2026-02-30"), ["INVALID_FIELD_VALUE $.objects.tasks[0].dueDate"], "$.objects.tasks[0].dueDate must be a YYYY-MM-DD date."],
    ["a bad date-time", (f) => (at(f, "objects.experimentRuns.0").startedAt = "yesterday"), ["INVALID_FIELD_VALUE $.objects.experimentRuns[0].startedAt"]],
    ["a status outside the list", (f) => (at(f, "objects.tasks.0").status = "finished"),
      ["INVALID_FIELD_VALUE $.objects.tasks[0].status"], "$.objects.tasks[0].status must be one of: todo, doing, done, delayed, blocked, cancelled, archived."],
    ["a blank tag", (f) => (at(f, "project").tags = ["a", " "]), ["INVALID_FIELD_TYPE $.project.tags"], "$.project.tags must be an array of non-empty strings."],
    ["a target date before the start", (f) => (at(f, "project").targetDate = "2025-12-31"), ["INVALID_FIELD_VALUE $.project.targetDate"], "$.project.targetDate must not precede startDate."],
    ["an author without a name and a fractional year", (f) => Object.assign(at(f, "objects.literature.0"), { authors: ["甲"], year: 2020.5 }),
      ["INVALID_FIELD_TYPE $.objects.literature[0].authors[0]", "INVALID_FIELD_VALUE $.objects.literature[0].year"]],
    ["an outline key of another type", (f) => (at(f, "objects.reviews.0").reviewType = "periodic"),
      ["INVALID_FIELD_VALUE $.objects.reviews[0].outlineSections[0].key"], "$.objects.reviews[0].outlineSections[0].key does not belong to the periodic Review structured outline."],
    ["an invalid review type, keys judged against stage", (f) => (at(f, "objects.reviews.0").reviewType = "weekly"), ["INVALID_FIELD_VALUE $.objects.reviews[0].reviewType"]],
    ["a repeated review target", (f) => (at(f, "objects.reviews.0").targets = [{ type: "experiment", ref: "e1" }, { type: "experiment", ref: "e1" }]),
      ["INVALID_FIELD_VALUE $.objects.reviews[0].targets[1]"], "$.objects.reviews[0].targets[1] duplicates Review target experiment:e1."],
    ["periodEnd alone with a label", (f) => Object.assign(at(f, "objects.reviews.0"), { periodEnd: "2026-03-31", periodLabel: "Q1" }),
      ["INVALID_FIELD_VALUE $.objects.reviews[0]", "INVALID_FIELD_VALUE $.objects.reviews[0].periodLabel"]],
    ["a result item source of an unsupported type", (f) => (at(f, "objects.resultItems.0").source = { type: "task", ref: "t1" }),
      ["INVALID_FIELD_VALUE $.objects.resultItems[0].source.type"]],
    ["an object value and an unknown usage", (f) => Object.assign(at(f, "objects.resultItems.0"), { value: {}, usableFor: ["paper", "blog"] }),
      ["INVALID_FIELD_TYPE $.objects.resultItems[0].value", "INVALID_FIELD_VALUE $.objects.resultItems[0].usableFor"]],
    ["a summary key of another kind", (f) => (at(f, "objects.findings.0").structuredSummary = { keyPhenomenon: "x" }),
      ["UNKNOWN_FIELD $.objects.findings[0].structuredSummary.keyPhenomenon"]],
    ["a repeated ref in a list", (f) => (at(f, "objects.findings.0").resultItemRefs = ["ri1", "ri1"]),
      ["INVALID_FIELD_VALUE $.objects.findings[0].resultItemRefs[1]"], "$.objects.findings[0].resultItemRefs contains duplicate ref ri1."],
    ["a review summarizing through relations", (f) => ((f.relations as Obj[])[0] = { source: { type: "review", ref: "v1" }, target: { type: "experiment", ref: "e1" }, relationType: "summarizes" }),
      ["INVALID_RELATION $.relations[0]"], "Review summarizes relations must use review.targets, not the generic relations array."],
    ["the same relation twice", (f) => (f.relations as Obj[]).push(structuredClone((f.relations as Obj[])[0]!)), ["DUPLICATE_RELATION $.relations[1]"],
      "$.relations[1] duplicates relation finding:f1>derived_from>experiment:e1."],
    ["a relation to itself", (f) => ((f.relations as Obj[])[0] = { source: { type: "finding", ref: "f1" }, target: { type: "finding", ref: "f1" }, relationType: "related_to" }),
      ["INVALID_RELATION $.relations[0]"], "A relation cannot target the same temporary object ref."],
    ["an unknown relation type and end kind", (f) => ((f.relations as Obj[])[0] = { source: { type: "thing", ref: "f1" }, target: { type: "experiment", ref: "e1" }, relationType: "causes" }),
      ["INVALID_FIELD_VALUE $.relations[0].source.type", "INVALID_RELATION $.relations[0].relationType", "WRONG_TEMP_REF_TYPE $.relations[0].source.ref"]],
    ["a collection that is not an array", (f) => (at(f, "objects").tasks = {}), ["INVALID_FIELD_TYPE $.objects.tasks"], "$.objects.tasks must be an array."],
  ];

  it.each(cases)("%s", (_name, change, expected, message) => {
    const file = base();
    change(file);
    const issues = issuesOf(file);
    expect(codesAndPaths(issues)).toEqual(expected);
    if (message) expect(issues[0]!.message).toBe(message);
  });
});

describe("the bundled demo project", () => {
  it("passes with the demo's counts and no warning", () => {
    const text = readFileSync(fileURLToPath(new URL("../../../resources/demo/west-lake-vinegar-fish/project-import.json", import.meta.url)), "utf8");
    const result = preflight(text);
    expect(result.ok ? [] : result.issues).toEqual([]);
    if (!result.ok) return;
    expect(result.preview.projectTitle).toBe("西湖醋鱼关键工艺参数与品质稳定性优化研究");
    expect(result.document.project.tags).toEqual(expect.arrayContaining(["Marlune Demo", "合成示例"]));
    expect(result.preview.objectCounts).toEqual({
      project: 1, route: 8, task: 11, experiment: 5, experimentRun: 6, literature: 4, review: 3,
      resultItem: 4, finding: 4, outputCandidate: 2, outputGap: 3, researchOutput: 1,
    });
    expect(result.preview.relationCount).toBe(30);
    expect(result.warnings).toEqual([]);
  });
});

// A straightforward BigInt FNV-1a over the same bytes, to check the two-halves version used in the page.
function fnvReference(_length: number): string {
  const bytes = new TextEncoder().encode('{"schema":"marlune.project-import","version":1,"project":{"ref":"p","title":"a"},"objects":{}}');
  let hash = 0xcbf29ce484222325n;
  for (const b of bytes) hash = ((hash ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return hash.toString(16).padStart(16, "0");
}

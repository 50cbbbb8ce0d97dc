// Import v1 execution: creates every object of an accepted preflight through the ordinary create
// services, in dependency order, reading each one back before going on. It stops at the first
// failure and keeps what it created; there is no rollback.

import { IMPORT_ENTITY_KINDS, IMPORT_SUMMARY_KEYS, type ImportEntityKind } from "./importFormat";
import { routeCreationOrder, type ImportPreflightResult } from "./preflight";

type Obj = Record<string, unknown>;
type Created = { id: string } & Obj;
type Create = (input: Obj) => Promise<unknown>;
type Read = (id: string) => Promise<Obj | undefined | null>;

/** The create and read-back operations an import calls; each page's services bind them by default. */
export interface ImportServiceRegistry {
  createProject: Create; getProjectById: Read;
  createRoute: Create; getRouteById: Read;
  createTask: Create; getTaskById: Read;
  /** Answers the created review with `provisioning.completionState`. */
  createReview: Create; getReviewById: Read;
  createExperiment: Create; getExperimentById: Read;
  createExperimentRun: Create; getExperimentRunById: Read;
  /** Answers {status, literature?, errors}. */
  createLiterature: Create; getLiteratureById: Read;
  createResultItem: Create; getResultItemById: Read;
  createFinding: Create; getFindingById: Read;
  createOutputCandidate: Create; getOutputCandidateById: Read;
  createOutputGap: Create; getOutputGapById: Read;
  createResearchOutput: Create; getResearchOutputById: Read;
  createEntityLink: (input: Obj) => Promise<unknown>;
  queryLinksBetween: (query: { sourceType: string; sourceId: string; targetType: string; targetId: string; relationType: string }) => Promise<unknown[]>;
}

export type ImportExecutionStatus = "success" | "partial" | "failed" | "canceled";

export interface ImportExecutionResult {
  status: ImportExecutionStatus;
  project?: { id: string; ref: string; title: string };
  createdCounts: Record<ImportEntityKind, number>;
  createdRelationCount: number;
  created: Array<{ type: ImportEntityKind; ref: string; id: string; label: string }>;
  skippedCounts: { fields: number; objects: number; relations: number };
  warnings: string[];
  failedAt?: { type: string; ref?: string; message: string };
}

export interface ExecuteOptions {
  confirmed?: boolean;
  selectedMode?: string;
  effectiveMode?: string;
}

/** Entity-link kind names of the import's kinds. */
const LINK_KIND: Readonly<Record<ImportEntityKind, string>> = {
  project: "project", route: "routeNode", task: "task", experiment: "experiment", experimentRun: "experimentRun",
  literature: "literature", review: "review", resultItem: "resultItem", finding: "finding", outputCandidate: "outputCandidate",
  outputGap: "outputGap", researchOutput: "output",
};

const KIND_LABEL: Readonly<Record<ImportEntityKind, string>> = {
  project: "Project", route: "Route", task: "Task", experiment: "Experiment", experimentRun: "ExperimentRun", literature: "Literature",
  review: "Review", resultItem: "ResultItem", finding: "Finding", outputCandidate: "OutputCandidate", outputGap: "OutputGap",
  researchOutput: "ResearchOutput",
};

/** A create failure that still carries the object it made (its manuscript provisioning did not finish). */
export interface CarriesCreated {
  experiment?: Created;
  run?: Created;
}

class StepFailure extends Error {}

let executionActive = false;

const isObj = (value: unknown): value is Obj => typeof value === "object" && value !== null && !Array.isArray(value);
const pick = (o: Obj, keys: string): Obj => Object.fromEntries(keys.split(" ").filter((k) => Object.hasOwn(o, k)).map((k) => [k, o[k]]));

/** A structured summary as the services store it: every key of the kind, in order, from order 2. */
export function convertStructuredSummary(kind: ImportEntityKind, summary: unknown): Array<{ key: string; value: string; order: number }> | undefined {
  if (!isObj(summary)) return undefined;
  return (IMPORT_SUMMARY_KEYS[kind] ?? []).map((key, index) => ({
    key, value: typeof summary[key] === "string" ? (summary[key] as string) : "", order: index + 2,
  }));
}

function emptyCounts(): Record<ImportEntityKind, number> {
  return Object.fromEntries(IMPORT_ENTITY_KINDS.map((k) => [k, 0])) as Record<ImportEntityKind, number>;
}

export async function execute(
  accepted: Extract<ImportPreflightResult, { ok: true }>,
  options: ExecuteOptions,
  registry: ImportServiceRegistry,
): Promise<ImportExecutionResult> {
  const result: ImportExecutionResult = {
    status: "success",
    createdCounts: emptyCounts(),
    createdRelationCount: 0,
    created: [],
    skippedCounts: { ...accepted.preview.skippedCounts },
    warnings: [...accepted.preview.warnings],
  };
  if (options.confirmed !== true) return { ...result, status: "canceled" };
  if (executionActive) {
    return { ...result, status: "failed", failedAt: { type: "execution", message: "Another Project Import v1 execution is already active in this session." } };
  }
  const identity = accepted.inputIdentity;
  if ((options.selectedMode !== undefined && options.selectedMode !== identity.selectedMode) ||
      (options.effectiveMode !== undefined && options.effectiveMode !== identity.effectiveMode)) {
    return {
      ...result, status: "failed",
      failedAt: { type: "preflight", message: "The data-source mode changed after preflight; select the file again before importing." },
    };
  }
  executionActive = true;
  try {
    return await run(accepted, registry, result);
  } finally {
    executionActive = false;
  }
}

async function run(
  accepted: Extract<ImportPreflightResult, { ok: true }>,
  registry: ImportServiceRegistry,
  result: ImportExecutionResult,
): Promise<ImportExecutionResult> {
  const { document } = accepted;
  const refs = new Map<string, { kind: ImportEntityKind; id: string }>();
  let current: { type: string; ref?: string } = { type: "project", ref: document.project.ref as string };

  const register = (kind: ImportEntityKind, ref: string, created: Created) => {
    refs.set(ref, { kind, id: created.id });
    result.createdCounts[kind] += 1;
    const label = typeof created.title === "string" ? created.title : typeof created.outputName === "string" ? created.outputName : created.id;
    result.created.push({ type: kind, ref, id: created.id, label });
  };
  const idOf = (ref: unknown, kind: ImportEntityKind): string => {
    const entry = typeof ref === "string" ? refs.get(ref) : undefined;
    if (!entry || entry.kind !== kind) throw new StepFailure(`Temporary ref ${String(ref)} is not mapped to a created ${kind}.`);
    return entry.id;
  };
  const optionalId = (ref: unknown, kind: ImportEntityKind): string | null =>
    ref === undefined || ref === null || ref === "" ? null : idOf(ref, kind);
  const projectId = () => result.project!.id;

  /** Creates one object, registers it and reads it back; answers the read-back. */
  const step = async (kind: ImportEntityKind, o: Obj, create: () => Promise<unknown>, read: Read, extract = (v: unknown) => v as Created | undefined) => {
    current = { type: kind, ref: o.ref as string };
    const created = extract(await create());
    const lost = () => new StepFailure(`${kind} ${String(o.ref)} was created but canonical readback did not return the created identity.`);
    if (!isObj(created) || typeof created.id !== "string") throw lost();
    register(kind, o.ref as string, created);
    const stored = await read(created.id);
    if (!isObj(stored) || stored.id !== created.id) throw lost();
    return stored;
  };
  const inProject = (stored: Obj, kind: ImportEntityKind, field = "projectId") => {
    if (stored[field] !== projectId()) throw new StepFailure(`${KIND_LABEL[kind]} canonical readback project mismatch.`);
  };
  const imported = { source: "imported" };

  try {
    const p = document.project;
    const project = await step("project", p, () => registry.createProject({
      ...pick(p, "title description background"),
      ...(Object.hasOwn(p, "background") ? { customFields: { significance: p.background } } : {}),
      ...pick(p, "objective scope researchQuestion status priority startDate targetDate tags"),
      ...imported,
    }), registry.getProjectById);
    if (project.title !== p.title) throw new StepFailure("Project canonical readback title differs from the confirmed import preview.");
    result.project = { id: project.id as string, ref: p.ref as string, title: project.title as string };

    const routes = routeCreationOrder(document.objects.routes!);
    if (!routes) {
      current = { type: "route" };
      throw new StepFailure("Route dependency order could not be resolved after preflight.");
    }
    for (const r of routes) {
      inProject(await step("route", r, () => registry.createRoute({
        projectId: projectId(), ...idField("parentNodeId", optionalId(r.parentRef, "route")),
        ...pick(r, "title description objective expectedOutput nodeType status startDate endDate timeLabel timePrecision showInGantt captureState resultNote tags"),
        ...imported,
      }), registry.getRouteById), "route");
    }
    for (const t of document.objects.tasks!) {
      inProject(await step("task", t, () => registry.createTask({
        projectId: projectId(), ...idField("routeNodeId", optionalId(t.routeRef, "route")),
        ...pick(t, "title description taskType status priority dueDate scheduledDate timeLabel timeBucket timePrecision captureState acceptanceCriteria resultNote blockedReason tags"),
        ...imported,
      }), registry.getTaskById), "task");
    }
    for (const e of document.objects.experiments!) {
      inProject(await step("experiment", e, () => registry.createExperiment({
        projectId: projectId(), routeId: null, taskId: null,
        ...pick(e, "title purposeAndQuestion conditionSummary methodSummary resultSummary conclusionAndNextSteps other status rating usableForPaper usableForReport usableForPatent tags"),
        ...imported,
      }), registry.getExperimentById), "experiment");
    }
    for (const r of document.objects.experimentRuns!) {
      inProject(await step("experimentRun", r, () => registry.createExperimentRun({
        experimentId: idOf(r.experimentRef, "experiment"),
        ...pick(r, "title runLabel status startedAt completedAt conditionSummary variableParameterSummary methodSummary resultSummary conclusion summaryOther rating tags"),
        ...imported,
      }), registry.getExperimentRunById), "experimentRun");
    }
    for (const l of document.objects.literature!) await createLiterature(l);
    for (const v of document.objects.reviews!) {
      let provisioning: unknown;
      const stored = await step("review", v, () => registry.createReview({
        projectId: projectId(),
        ...pick(v, "title description reviewType periodStart periodEnd periodLabel"),
        ...(Array.isArray(v.outlineSections) ? { outlineSections: (v.outlineSections as Obj[]).map((s) => ({ key: s.key, content: s.content })) } : {}),
        ...(Array.isArray(v.targets) ? {
          targets: (v.targets as Obj[]).map((t) => ({
            targetType: t.type === "route" ? "routeNode" : t.type,
            targetId: idOf(t.ref, t.type as ImportEntityKind),
            relationType: "summarizes",
            ...(Object.hasOwn(t, "description") ? { description: t.description } : {}),
          })),
        } : {}),
        ...pick(v, "tags"),
        ...imported,
      }), registry.getReviewById, (answer) => {
        if (!isObj(answer)) return undefined;
        provisioning = answer.provisioning;
        return (isObj(answer.review) ? answer.review : answer) as Created;
      });
      inProject(stored, "review");
      const state = isObj(provisioning) && typeof provisioning.completionState === "string" ? provisioning.completionState : "unknown";
      if (state !== "complete") throw new StepFailure(`Review was created, but canonical Provisioning is ${state}.`);
    }
    for (const ri of document.objects.resultItems!) {
      const source = ri.source as Obj;
      const sourceKind = source.type as ImportEntityKind;
      const sourceId = idOf(source.ref, sourceKind);
      const linked = (ref: unknown, kind: ImportEntityKind) => optionalId(ref, kind) ?? (sourceKind === kind ? sourceId : null);
      inProject(await step("resultItem", ri, () => registry.createResultItem({
        projectId: projectId(), sourceType: sourceKind, sourceId, title: ri.title, resultType: ri.resultType, routeId: null, taskId: null,
        experimentId: linked(ri.experimentRef, "experiment"), experimentRunId: linked(ri.experimentRunRef, "experimentRun"),
        ...pick(ri, "status"),
        ...summaryOf("resultItem", ri),
        ...pick(ri, "summary value unit tags isAsset assetReason assetQuality usableFor"),
      }), registry.getResultItemById), "resultItem");
    }
    for (const f of document.objects.findings!) {
      inProject(await step("finding", f, () => registry.createFinding({
        projectId: projectId(), title: f.title, routeId: null, taskId: null, experimentId: optionalId(f.experimentRef, "experiment"),
        ...pick(f, "summary status"),
        ...summaryOf("finding", f),
        ...pick(f, "findingType confidence maturity tags"),
        resultItemIds: idsOf(f.resultItemRefs, "resultItem"),
      }), registry.getFindingById), "finding");
    }
    for (const c of document.objects.outputCandidates!) {
      inProject(await step("outputCandidate", c, () => registry.createOutputCandidate({
        projectId: projectId(), title: c.title, candidateType: c.candidateType, routeId: null, taskId: null,
        ...pick(c, "description status"),
        ...summaryOf("outputCandidate", c),
        ...pick(c, "maturity priority tags"),
        findingIds: idsOf(c.findingRefs, "finding"), resultItemIds: idsOf(c.resultItemRefs, "resultItem"),
      }), registry.getOutputCandidateById), "outputCandidate");
    }
    for (const g of document.objects.outputGaps!) {
      inProject(await step("outputGap", g, () => registry.createOutputGap({
        projectId: projectId(), title: g.title, gapType: g.gapType, outputCandidateId: idOf(g.outputCandidateRef, "outputCandidate"),
        confirmedByUser: true,
        ...pick(g, "description status"),
        ...summaryOf("outputGap", g),
        ...pick(g, "priority"),
        relatedTaskId: null, relatedRouteNodeId: null,
      }), registry.getOutputGapById), "outputGap");
    }
    for (const o of document.objects.researchOutputs!) {
      const experimentId = optionalId(o.experimentRef, "experiment");
      inProject(await step("researchOutput", o, () => registry.createResearchOutput({
        projectId: projectId(), outputName: o.outputName, outputType: o.outputType,
        ...pick(o, "status"),
        ...summaryOf("researchOutput", o),
        usableForPaper: o.usableForPaper ?? false,
        description: o.description ?? "",
        ...idField("experimentId", experimentId),
      }), registry.getResearchOutputById), "researchOutput");
    }
    for (const r of document.relations) {
      const [source, target] = [r.source as Obj, r.target as Obj];
      current = { type: "relation", ref: `${String(source.ref)}>${String(target.ref)}` };
      const ends = {
        sourceType: LINK_KIND[source.type as ImportEntityKind], sourceId: idOf(source.ref, source.type as ImportEntityKind),
        targetType: LINK_KIND[target.type as ImportEntityKind], targetId: idOf(target.ref, target.type as ImportEntityKind),
        relationType: r.relationType as string,
      };
      await registry.createEntityLink({ ...ends, ...(Object.hasOwn(r, "description") ? { description: r.description } : {}) });
      const found = await registry.queryLinksBetween(ends);
      if (!Array.isArray(found) || found.length !== 1) throw new StepFailure("Canonical EntityLink readback did not return exactly one created relation.");
      result.createdRelationCount += 1;
    }
    return result;
  } catch (error) {
    const carried = isObj(error) ? (error as CarriesCreated) : {};
    const carry = current.type === "experiment" ? carried.experiment : current.type === "experimentRun" ? carried.run : undefined;
    if (carry && typeof carry.id === "string" && current.ref !== undefined && !refs.has(current.ref)) {
      register(current.type as ImportEntityKind, current.ref, carry);
    }
    const message = error instanceof Error ? error.message : String(error);
    const anything = result.created.length > 0;
    if (anything) {
      result.warnings.push(
        "Import stopped immediately after the unexpected canonical service failure.",
        "Already-created business objects were preserved; do not blindly retry the same file.",
      );
    }
    return { ...result, status: anything ? "partial" : "failed", failedAt: { ...current, message } };
  }

  async function createLiterature(l: Obj): Promise<void> {
    let answer: Obj = {};
    await step("literature", l, () => registry.createLiterature({
      ...pick(l, "title authors year venue publicationType abstract keywords doi url readingStatus importance"),
      primaryProjectId: projectId(),
      ...pick(l, "tags"),
      ...imported,
    }), async (id) => {
      const read = await registry.getLiteratureById(id);
      if (!isObj(read) || read.primaryProjectId !== projectId()) throw new StepFailure("Literature canonical readback project mismatch.");
      return read;
    }, (value) => {
      answer = isObj(value) ? value : {};
      if (!isObj(answer.literature)) {
        const errors = Array.isArray(answer.errors) ? (answer.errors as unknown[]).map(String) : [];
        throw new StepFailure(errors.length > 0 ? errors.join("; ") : "Literature canonical CREATE returned no entity.");
      }
      return answer.literature as Created;
    });
    if (answer.status !== "success" && answer.status !== "skipped") {
      const errors = Array.isArray(answer.errors) ? (answer.errors as unknown[]).map(String).join("; ") : "";
      throw new StepFailure(`Literature was created, but canonical Provisioning ended ${String(answer.status)}: ${errors}`);
    }
  }

  function summaryOf(kind: ImportEntityKind, o: Obj): Obj {
    const summary = convertStructuredSummary(kind, o.structuredSummary);
    return summary ? { structuredSummary: summary } : {};
  }

  function idField(key: string, id: string | null): Obj {
    return id === null ? {} : { [key]: id };
  }

  function idsOf(list: unknown, kind: ImportEntityKind): string[] {
    return Array.isArray(list) ? list.map((ref) => idOf(ref, kind)) : [];
  }
}

/** The preview's label of each kind, the same in both languages. */
export const importKindLabel = (kind: ImportEntityKind): string => KIND_LABEL[kind];

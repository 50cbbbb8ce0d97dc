// The window's literature context service. The readiness of a channel is read from its binding and
// the presence of its files until the shared readiness inspector is part of this build.
import type { CollectionName } from "../data/collections/descriptors";
import { collectionRepository } from "../data/collections/repository";
import { defaultEntityLinkPorts, ENTITY_REFERENCE_TARGETS, resolveEntityReference } from "./entityLinkService";
import { LITERATURE_CHANNELS } from "../manuscript/literature/literatureCodec";
import { createLiteratureContextService } from "./literatureContextService";
import { fileRefService } from "./windowFileRefService";
import { literatureManuscriptService } from "./windowLiteratureManuscripts";
import { manuscriptBindingService } from "./windowManuscriptBindings";
import type { BindingIdentity } from "./manuscriptBindingService";
import type { Row } from "../data/row";

const live = async (name: CollectionName) => (await collectionRepository(name).list()) as Row[];
const binding = (literatureId: string, channel: string) => manuscriptBindingService.resolveIdentity({ ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel });

// "ready", "missing" (a named file is gone) or "blocked" for one slot of a binding.
async function slotReadiness(identity: BindingIdentity, slot: "defaultManuscriptFileRefId" | "currentFileRefId"): Promise<{ state: string; code?: string }> {
  const found = identity.slots.find((candidate) => candidate.slot === slot);
  if (!found || found.status !== "resolved" || !found.fileRefId) return { state: "blocked", code: identity.status === "not-found" ? "MANUSCRIPT_BINDING_MISSING" : "MANUSCRIPT_BINDING_INVALID" };
  const inspected = await fileRefService.inspectFileRefResource(found.fileRefId);
  if (inspected.status === "available" || inspected.status === "not_verified") return { state: "ready" };
  if (inspected.status === "missing") return { state: "missing", code: "MANUSCRIPT_RESOURCE_MISSING" };
  return { state: "blocked", code: "MANUSCRIPT_RESOURCE_UNAVAILABLE" };
}

async function channelReadiness(literatureId: string): Promise<Row> {
  const channels: Row = {};
  const blockers: Row[] = [];
  for (const channel of LITERATURE_CHANNELS) {
    const identity = await binding(literatureId, channel);
    const [defaults, current] = await Promise.all([slotReadiness(identity, "defaultManuscriptFileRefId"), slotReadiness(identity, "currentFileRefId")]);
    channels[channel] = { readiness: { defaultResourceReady: defaults.state, currentResourceReady: current.state } };
    for (const answer of [defaults, current]) if (answer.code) blockers.push({ code: answer.code, channel });
  }
  const all = Object.values(channels).map((entry) => (entry as { readiness: Row }).readiness);
  const overall = (key: string) => (all.every((readiness) => readiness[key] === "ready") ? "ready" : all.some((readiness) => readiness[key] === "missing") ? "missing" : "blocked");
  return { readiness: { defaultResourceReady: overall("defaultResourceReady"), currentResourceReady: overall("currentResourceReady") }, channels, blockers };
}

// The resolver of entity references, keeping the record it found.
async function resolveTarget(targetType: string, targetId: string) {
  let record: Row | undefined;
  const kind = ENTITY_REFERENCE_TARGETS[targetType === "route" ? "routeNode" : targetType];
  const resolution = await resolveEntityReference({ targetType, targetId }, {
    ...defaultEntityLinkPorts,
    readPlanning: async () => {
      const snapshot = await defaultEntityLinkPorts.readPlanning();
      const list = kind?.planningList ? snapshot[kind.planningList] : undefined;
      record = Array.isArray(list) ? (list as Row[]).find((item) => item.id === targetId) : undefined;
      return snapshot;
    },
    readCollection: async (name, id) => (record = await defaultEntityLinkPorts.readCollection(name, id)),
  });
  return { resolution, record };
}

const idsWhere = (rows: readonly Row[], test: (row: Row) => boolean, type: string) => rows.filter(test).map((row) => ({ type, id: String(row.id) }));

export const literatureContextService = createLiteratureContextService({
  getLiterature: (id) => collectionRepository("literatures").getById(id),
  listLiteratures: () => live("literatures"),
  listLinks: () => live("literatureLinks"),
  linksOf: async (literatureId) => (await collectionRepository("literatureLinks").listMatching("literatureId", [literatureId])) as Row[],
  fileRefsOf: (literatureId) => fileRefService.getFileRefsByOwner("literature", literatureId),
  bindingIdentity: binding,
  manuscriptStatus: (literatureId, channel) => literatureManuscriptService.getStatus(literatureId, channel),
  readiness: channelReadiness,
  resolveTarget,
  experimentScope: async (experimentId) => {
    const [runs, metrics, fileRefs, resultItems, findings] = await Promise.all([
      live("experimentRuns"), live("resultMetrics"), live("fileRefs"), live("resultItems"), live("findings"),
    ]);
    const runIds = new Set(runs.filter((run) => run.experimentId === experimentId).map((run) => String(run.id)));
    const ofExperiment = (row: Row, idField: string, runField: string) => row[idField] === experimentId || runIds.has(String(row[runField]));
    return {
      targets: [
        ...[...runIds].map((id) => ({ type: "experimentRun", id })),
        ...idsWhere(metrics, (metric) => runIds.has(String(metric.runId)) || metric.experimentId === experimentId, "resultMetric"),
        ...idsWhere(fileRefs, (ref) => (ref.ownerType === "experiment" && ref.ownerId === experimentId) || (ref.ownerType === "experimentRun" && runIds.has(String(ref.ownerId))), "fileRef"),
        ...idsWhere(resultItems, (item) => (item.sourceType === "experiment" && item.sourceId === experimentId) || (item.sourceType === "experimentRun" && runIds.has(String(item.sourceId))) || ofExperiment(item, "experimentId", "runId"), "resultItem"),
        ...idsWhere(findings, (finding) => finding.experimentId === experimentId, "finding"),
      ],
    };
  },
  outputCandidateScope: async (candidateId) => {
    const relations = (await live("outputConversionRelations")) as Row[];
    const supporting = relations.filter((relation) => relation.targetId === candidateId && ["supports", "uses"].includes(String(relation.relationType)));
    const findingIds = new Set(supporting.filter((relation) => relation.sourceType === "finding").map((relation) => String(relation.sourceId)));
    const items = relations.filter((relation) => relation.sourceType === "resultItem" && (
      (relation.targetId === candidateId && relation.relationType === "uses") || (relation.relationType === "evidence_for" && findingIds.has(String(relation.targetId)))));
    return { targets: [...[...findingIds].map((id) => ({ type: "finding", id })), ...items.map((relation) => ({ type: "resultItem", id: String(relation.sourceId) }))] };
  },
});

// The window's literature context service. The readiness of an entry's manuscripts is the window's
// shared readiness inspector's answer, connected here by the layer that builds the inspector.
import type { CollectionName } from "../data/collections/descriptors";
import { collectionRepository } from "../data/collections/repository";
import { inspectOwnerReadiness } from "../data/authority/notWritable";
import { resolveEntityReferenceWithRecord } from "./entityLinkService";
import { createLiteratureContextService, outputCandidateTargets } from "./literatureContextService";
import { fileRefService } from "./windowFileRefService";
import { literatureManuscriptService } from "./windowLiteratureManuscripts";
import { manuscriptBindingService } from "./windowManuscriptBindings";
import type { Row } from "../data/row";

const live = async (name: CollectionName) => (await collectionRepository(name).list()) as Row[];
const binding = (literatureId: string, channel: string) => manuscriptBindingService.resolveIdentity({ ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel });

type InspectLiterature = (literatureId: string) => Promise<Row>;
let inspectLiterature: InspectLiterature | undefined;

/** The window's readiness inspector answers for the literature detail from now on. */
export function connectLiteratureReadiness(inspect: InspectLiterature): void {
  inspectLiterature = inspect;
}

/**
 * The inspection of an entry's manuscripts. One the owner authority refuses because the entry or its
 * project takes no writes answers "not verified", so the detail still shows the stored outline and
 * notes; any other authority failure fails, and with it the detail load. One that cannot run for
 * another reason is an answer too: nothing is ready, and the detail says why.
 */
export async function readLiteratureReadiness(literatureId: string): Promise<Row> {
  const answer = await inspectOwnerReadiness(async () => {
    if (!inspectLiterature) throw new Error("MANUSCRIPT_READINESS_INSPECTOR_UNAVAILABLE");
    return inspectLiterature(literatureId);
  }, (error) => (error instanceof Error && error.message ? error.message : "MANUSCRIPT_READINESS_INSPECTION_FAILED"));
  // An answer without an inspection has no channel reports: neither channel is ready.
  return { channels: {}, ...answer };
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
  readiness: readLiteratureReadiness,
  resolveTarget: (targetType, targetId) => resolveEntityReferenceWithRecord({ targetType, targetId }),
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
    // A deleted finding or result item keeps its relations; only live ones count.
    const [relations, findings, resultItems] = await Promise.all([live("outputConversionRelations"), live("findings"), live("resultItems")]);
    const ids = (rows: readonly Row[]) => new Set(rows.map((row) => String(row.id)));
    return { targets: outputCandidateTargets(candidateId, relations, ids(findings), ids(resultItems)) };
  },
});

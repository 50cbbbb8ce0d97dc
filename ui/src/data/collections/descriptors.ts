// The eighteen generic record collections and where each one lives in either store.

export interface EntityCollectionDescriptor {
  entityName?: string;
  idPrefix: string;
  storageKey: string;
  tableName: string;
  seedData: readonly Record<string, unknown>[];
}

const d = (idPrefix: string, storageKey: string, tableName: string, entityName?: string): EntityCollectionDescriptor =>
  entityName === undefined ? { idPrefix, storageKey, tableName, seedData: [] } : { entityName, idPrefix, storageKey, tableName, seedData: [] };

export const COLLECTIONS = {
  milestones: d("milestone", "tessary.milestones", "milestones"),
  tasks: d("task", "tessary.tasks", "tasks"),
  experiments: d("experiment", "tessary.experiments", "experiments"),
  experimentRuns: d("experiment-run", "tessary.experimentRuns", "experiment_runs"),
  resultMetrics: d("result-metric", "tessary.resultMetrics", "result_metrics"),
  fileRefs: d("file-ref", "tessary.fileRefs", "file_refs"),
  outputs: d("output", "tessary.outputs", "outputs", "output"),
  resultItems: d("result-item", "tessary.resultItems", "result_items", "resultItem"),
  findings: d("finding", "tessary.findings", "findings", "finding"),
  outputCandidates: d("output-candidate", "tessary.outputCandidates", "output_candidates", "outputCandidate"),
  outputGaps: d("output-gap", "tessary.outputGaps", "output_gaps", "outputGap"),
  outputGapFeedbackCards: d("output-gap-feedback-card", "tessary.outputGapFeedbackCards", "output_gap_feedback_cards"),
  outputConversionRelations: d("output-relation", "tessary.outputConversionRelations", "output_conversion_relations"),
  outputSourceLinks: d("output-source-link", "tessary.outputSourceLinks", "output_source_links"),
  literatures: d("literature", "tessary.literatures", "literatures"),
  literatureLinks: d("literature-link", "tessary.literatureLinks", "literature_links"),
  operationLogs: d("operation-log", "tessary.operationLogs", "operation_logs"),
  recycleEntries: d("recycle-entry", "tessary.recycleEntries", "recycle_entries"),
} as const satisfies Record<string, EntityCollectionDescriptor>;

export type CollectionName = keyof typeof COLLECTIONS;

/** Stored next to each local collection; a collection under any other version text is discarded. */
export const COLLECTION_DATASET_VERSION = "empty-initial-dataset-v4";

// Links from a literature entry to the project's other objects: validated together, targets
// resolved, identical links reused, soft-deleted with an operation log and a recycle entry.
import { nowIso } from "../data/clock";
import { RecordWrites } from "../data/collections/recordWrites";
import { trimWhiteSpace } from "../data/paths/text";
import { normalizeWriteFeedback, type WriteFeedback } from "../data/writeFeedback";
import type { ReferenceResolution } from "./entityLinkService";
import { textOf } from "./literatureRecords";
import { queueOperationLog } from "./operationLogService";
import { queueRecycleEntry } from "./recycleBinService";
import type { Row } from "../data/row";

type LinkRecord = Row & { id: string };

export const LITERATURE_LINK_TARGET_TYPES = [
  "project", "route", "task", "experiment", "experimentRun", "resultMetric", "fileRef", "resultItem", "finding", "outputCandidate", "outputGap", "output", "review", "aiContext", "other",
] as const;
export const LITERATURE_RELATION_TYPES = [
  "background_support", "core_related_work", "method_reference", "theory_support", "problem_source", "baseline", "parameter_reference", "data_processing_reference",
  "evaluation_metric_reference", "experiment_comparison", "result_interpretation", "related_work", "writing_support", "patent_background", "contradicts", "extends", "inspired_by", "other",
] as const;
// Target types without a concrete object to resolve.
export const UNRESOLVED_TARGET_TYPES = new Set(["aiContext", "other"]);

export interface LinkValidationIssue {
  code: "invalid_source" | "unsupported_target_type" | "invalid_target" | "invalid_relation_type";
  message: string;
}

export class LiteratureLinkValidationError extends Error {
  constructor(readonly issues: LinkValidationIssue[]) {
    super(`LiteratureLink validation failed: ${issues.map((issue) => `${issue.code}: ${issue.message}`).join("; ")}`);
    this.name = "LiteratureLinkValidationError";
  }
}

export interface LiteratureLinkPorts {
  links: {
    list(): Promise<LinkRecord[]>;
    getById(id: string): Promise<LinkRecord | undefined>;
    create(record: Row): Promise<LinkRecord>;
    update(id: string, patch: Row): Promise<LinkRecord | undefined>;
  };
  getLiterature(id: string): Promise<Row | undefined>;
  resolveTarget(targetType: string, targetId: string): Promise<ReferenceResolution>;
  /** Stores the writes of one action together, or none of them. */
  applyWrites(writes: RecordWrites): Promise<unknown>;
  publish(feedback: WriteFeedback): WriteFeedback;
}

export const LITERATURE_LINK_REFRESH_KEYS = ["literatureLink.changed", "literature.changed", "reviewContext.changed", "aiContext.changed"];
const TEXT_FIELDS = ["literatureId", "targetType", "targetId", "relationType", "role", "description", "note", "strength", "confidence"] as const;

export interface LiteratureLinkFilter {
  literatureId?: string;
  targetType?: string;
  targetId?: string;
  relationType?: string;
  projectId?: string;
}

const trimmedFields = (input: Row): Row => {
  const out: Row = { ...input };
  for (const field of TEXT_FIELDS) if (typeof out[field] === "string") out[field] = trimWhiteSpace(out[field] as string);
  return out;
};

const sameLink = (a: Row, b: Row): boolean => (["literatureId", "targetType", "targetId", "relationType"] as const).every((field) => a[field] === b[field]);

export function createLiteratureLinkService(ports: LiteratureLinkPorts) {
  async function validate(link: Row): Promise<void> {
    const issues: LinkValidationIssue[] = [];
    const literatureId = textOf(link.literatureId);
    const targetType = textOf(link.targetType);
    const targetId = textOf(link.targetId);
    const relationType = textOf(link.relationType);
    const knownType = (LITERATURE_LINK_TARGET_TYPES as readonly string[]).includes(targetType);
    if (!literatureId) issues.push({ code: "invalid_source", message: "LiteratureLink literatureId is required." });
    if (!knownType) issues.push({ code: "unsupported_target_type", message: `LiteratureLink targetType is not supported: ${targetType}` });
    if (!targetId) issues.push({ code: "invalid_target", message: "LiteratureLink targetId is required." });
    if (!(LITERATURE_RELATION_TYPES as readonly string[]).includes(relationType)) issues.push({ code: "invalid_relation_type", message: `LiteratureLink relationType is not supported: ${relationType}` });
    if (literatureId && !(await ports.getLiterature(literatureId))) issues.push({ code: "invalid_source", message: `Literature not found: ${literatureId}` });
    if (knownType && targetId && !UNRESOLVED_TARGET_TYPES.has(targetType)) {
      const resolved = await ports.resolveTarget(targetType, targetId);
      if (!resolved.valid) issues.push({ code: "invalid_target", message: resolved.missingReference?.message ?? `LiteratureLink target could not be resolved: ${targetType}:${targetId}` });
    }
    if (issues.length > 0) throw new LiteratureLinkValidationError(issues);
  }

  function publish(status: "success" | "skipped", operation: string, link: LinkRecord, relation: string, extra: Partial<WriteFeedback> = {}): WriteFeedback {
    return ports.publish(normalizeWriteFeedback({
      status, operation, data: link, ...extra,
      affectedEntities: [{ type: "literatureLink", id: link.id, relation }, { type: "literature", id: textOf(link.literatureId), relation: "linked" }],
      affectedScopes: [{ module: "literature", literatureId: textOf(link.literatureId), reason: "Literature links changed." }],
      refreshKeys: [...LITERATURE_LINK_REFRESH_KEYS, ...(extra.refreshKeys ?? [])],
    }));
  }

  async function createLiteratureLink(input: Row): Promise<{ link: LinkRecord; feedback: WriteFeedback }> {
    const link = trimmedFields(input);
    await validate(link);
    const existing = (await ports.links.list()).find((other) => sameLink(other, link));
    if (existing) return { link: existing, feedback: publish("skipped", "literature.createLiteratureLink", existing, "reused", { skipped: ["literature_link_already_exists"] }) };
    const created = await ports.links.create({
      projectId: null, role: "", description: "", note: "", tags: [], customFields: [], aiMetadata: {}, ...link, schemaVersion: 2,
    });
    const back = await ports.links.getById(created.id);
    if (!back) throw new Error("LiteratureLink was not readable after create.");
    return { link: back, feedback: publish("success", "literature.createLiteratureLink", back, "created") };
  }

  async function updateLiteratureLink(id: string, patch: Row): Promise<LinkRecord | undefined> {
    const stored = await ports.links.getById(id);
    if (!stored) return undefined;
    const merged = trimmedFields({ ...stored, ...patch, id });
    await validate(merged);
    if ((await ports.links.list()).some((other) => other.id !== id && sameLink(other, merged))) {
      throw new Error(`LiteratureLink already exists for ${textOf(merged.literatureId)} -> ${textOf(merged.targetType)}:${textOf(merged.targetId)} (${textOf(merged.relationType)}).`);
    }
    const { id: _id, createdAt: _created, updatedAt: _updated, deletedAt: _deleted, ...fields } = merged;
    const updated = await ports.links.update(id, fields);
    const back = updated ? await ports.links.getById(id) : undefined;
    if (back) publish("success", "literature.updateLiteratureLink", back, "updated");
    return back;
  }

  async function deleteLiteratureLink(id: string): Promise<WriteFeedback> {
    const stored = await ports.links.getById(id);
    const operation = "literature.deleteLiteratureLink";
    if (!stored) return ports.publish(normalizeWriteFeedback({ status: "skipped", operation, skipped: ["literature_link_not_found"] }));
    const title = textOf(stored.description) || `${textOf(stored.targetType)}: ${textOf(stored.targetId)}`;
    const notes = ["The literature link is moved to the recycle area.", "The literature record and target object are not deleted.", "No target object content is read or uploaded."];
    const refreshKeys = ["operationLog.changed", "recycleBin.changed"];
    // The delete, its log and its recycle entry: all three stored, or none.
    const writes = new RecordWrites();
    writes.softDelete("literatureLinks", id);
    const log = queueOperationLog(writes, {
      operationType: "delete", source: "user", module: "literature", status: "success", riskLevel: "medium", target: { entityType: "literatureLink", entityId: id, title },
      summary: `${title} moved to the literature recycle area.`, impactSummary: notes, confirmation: { required: true, confirmedByUser: true }, isRecoverable: true,
      refreshKeys: [...LITERATURE_LINK_REFRESH_KEYS, ...refreshKeys],
    });
    queueRecycleEntry(writes, {
      entityType: "literatureLink", entityId: id, title, module: "literature", entityDeletedAt: nowIso(), deletedBy: "user",
      operationLogId: log.id, canRestore: true, knownImpactSummary: notes, refreshKeys: [...LITERATURE_LINK_REFRESH_KEYS, ...refreshKeys],
    });
    await ports.applyWrites(writes);
    return publish("success", operation, stored, "deleted", { refreshKeys, messages: notes.map((message) => ({ severity: "info" as const, message })) });
  }

  async function queryLiteratureLinks(filter: LiteratureLinkFilter = {}): Promise<LinkRecord[]> {
    const rows = (await ports.links.list()).filter((link) =>
      (Object.keys(filter) as (keyof LiteratureLinkFilter)[]).every((key) => filter[key] === undefined || filter[key] === "" || link[key] === filter[key]));
    return rows.sort((a, b) => textOf(b.updatedAt).localeCompare(textOf(a.updatedAt)) || textOf(b.createdAt).localeCompare(textOf(a.createdAt)));
  }

  return {
    createLiteratureLink,
    updateLiteratureLink,
    deleteLiteratureLink,
    queryLiteratureLinks,
    getLinksByLiterature: (literatureId: string) => queryLiteratureLinks({ literatureId }),
    getLinksByTarget: (targetType: string, targetId: string) => queryLiteratureLinks({ targetType, targetId }),
  };
}

export type LiteratureLinkService = ReturnType<typeof createLiteratureLinkService>;

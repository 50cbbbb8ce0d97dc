// Building the context of the selected objects: a readable Markdown summary of each object, more
// of it the higher the context detail, and with "include" the availability of its current manuscript.
import type { EntitySummary, RelationSummary } from "../../services/entityContextService";
import { categoryLabel, type ObjectCategory } from "./objectSelection";
import { ENTITY_TYPES } from "./panelObjects";
import type { AiBuiltContext, AiContextDetail, AiSelectedObject } from "./slotContract";

export type AssociatedDocuments = "exclude" | "include";

export interface ContextBuilderPorts {
  summary(entityType: string, id: string, fallbackTitle: string): Promise<EntitySummary>;
  linked(entityType: string, id: string): Promise<RelationSummary[]>;
  /** The current manuscript's file reference id; null when the owner has none; undefined for types without manuscripts. */
  currentManuscript(category: ObjectCategory, id: string): Promise<string | null | undefined>;
}

export interface ContextBuildRequest {
  projectTitle: string;
  contextDetail: AiContextDetail;
  associatedDocuments: AssociatedDocuments;
  objects: readonly AiSelectedObject[];
}

export interface ContextBuildResult {
  context: AiBuiltContext;
  /** Current manuscripts found and missing among the selected objects (both 0 with "exclude"). */
  associated: { included: number; missing: number };
}

const LINKED_LIMIT = 8;

function objectSection(object: AiSelectedObject, summary: EntitySummary, detail: AiContextDetail, linked: readonly RelationSummary[], manuscript: string | null | undefined): string {
  const lines = [`## ${categoryLabel(object.type)}：${summary.title || object.label}`];
  if (!summary.sourceAvailable) lines.push("", "- 当前无法读取此对象。");
  if (detail !== "MINIMAL") {
    if (summary.status) lines.push(`- 状态：${summary.status}`);
    if (detail !== "BRIEF") {
      if (summary.subtitle) lines.push(`- 说明：${summary.subtitle}`);
      if (summary.updatedAt) lines.push(`- 更新时间：${summary.updatedAt}`);
    }
  }
  if (detail === "DETAILED" && linked.length > 0) {
    lines.push("- 关联对象：");
    for (const relation of linked.slice(0, LINKED_LIMIT)) lines.push(`  - ${relation.relationType}：${relation.target.title || relation.target.entityId}`);
  }
  if (manuscript !== undefined) lines.push(`- 当前文稿：${manuscript ? "可用" : "未找到"}`);
  return lines.join("\n");
}

export async function buildPanelContext(ports: ContextBuilderPorts, request: ContextBuildRequest): Promise<ContextBuildResult> {
  const include = request.associatedDocuments === "include";
  const sections = await Promise.all(request.objects.map(async (object) => {
    const category = object.type as ObjectCategory;
    const entityType = ENTITY_TYPES[category] ?? object.type;
    const [summary, linked, manuscript] = await Promise.all([
      ports.summary(entityType, object.id, object.label),
      request.contextDetail === "DETAILED" ? ports.linked(entityType, object.id) : Promise.resolve([]),
      include ? ports.currentManuscript(category, object.id) : Promise.resolve(undefined),
    ]);
    return { text: objectSection(object, summary, request.contextDetail, linked, manuscript), manuscript };
  }));
  const materialFileRefIds = sections.flatMap((section) => (section.manuscript ? [section.manuscript] : []));
  const missing = sections.filter((section) => section.manuscript === null).length;
  const markdown = [`# 课题：${request.projectTitle}`, ...sections.map((section) => section.text)].join("\n\n");
  return {
    context: { contextDetail: request.contextDetail, markdown, objects: [...request.objects], materialFileRefIds: [...new Set(materialFileRefIds)] },
    associated: { included: materialFileRefIds.length, missing },
  };
}

/** "已纳入 N 份当前关联文档。", naming the missing ones before the closing mark. */
export function associatedDocumentsLine(associated: { included: number; missing: number }): string {
  const missing = associated.missing > 0 ? `，另有 ${associated.missing} 项未找到可用当前文稿` : "";
  return `已纳入 ${associated.included} 份当前关联文档${missing}。`;
}

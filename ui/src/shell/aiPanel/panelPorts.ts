// What the AI panel reads and writes outside itself, as one port object: the backend's AI commands,
// the planning repository and the entity services. Tests pass their own.
import { COLLECTIONS } from "../../data/collections/descriptors";
import { EntityCollectionRepository } from "../../data/collections/repository";
import { nowIso } from "../../data/clock";
import { newId } from "../../data/ids";
import { ContextView, type ContextCollection, type ContextRecordReader } from "../../services/entityContextService";
import { entityContextService, planningService } from "../../services/planningFacade";
import { selectProjects } from "../../services/planningService";
import { getResearcherProfile } from "../../services/planningResearcherProfile";
import { manuscriptBindingService } from "../../services/windowManuscriptBindings";
import { call } from "../../bridge/bridge";
import { readAttachmentList, type AttachmentList } from "./attachmentChecks";
import { buildPanelContext, type ContextBuildRequest, type ContextBuildResult } from "./contextBuilder";
import type { ObjectCategory } from "./objectSelection";
import { listProjectObjects, type ProjectObjects } from "./panelObjects";
import type { ScopeProject } from "./projectScope";
import type { ProviderStatusFacts } from "./sendGate";
import type { Row } from "../../data/row";

export interface ProviderStatus extends ProviderStatusFacts { provider: string; model: string }

export interface AiPanelPorts {
  providerStatus(): Promise<ProviderStatus>;
  nickname(): Promise<string | undefined>;
  listAttachments(): Promise<AttachmentList>;
  listProjects(): Promise<ScopeProject[]>;
  listConversations(): Promise<Row[]>;
  readConversation(conversationId: string): Promise<Row>;
  createConversation(): Promise<Row>;
  listObjects(projectId: string): Promise<ProjectObjects>;
  buildContext(request: ContextBuildRequest): Promise<ContextBuildResult>;
}

const readCollection = (name: ContextCollection) => new EntityCollectionRepository(COLLECTIONS[name]).list() as Promise<Row[]>;
const reader: ContextRecordReader = { planning: () => planningService.snapshot(), list: readCollection };

// Which owners keep a current manuscript, and on which channel (literature keeps its outline there).
const MANUSCRIPT_OWNERS: Partial<Record<ObjectCategory, { ownerType: string; channel?: string }>> = {
  experiment: { ownerType: "experiment" },
  run: { ownerType: "experimentRun" },
  literature: { ownerType: "literature", channel: "literature_outline" },
  review: { ownerType: "review" },
};

export function createConversationInput(now: string = nowIso()): { id: string; stableKey: string; createdAt: string } {
  const id = newId("ai-conversation");
  return { id, stableKey: `global-ai-chat/${id}`, createdAt: now };
}

export const windowPanelPorts: AiPanelPorts = {
  providerStatus: () => call<ProviderStatus>("get_ai_provider_configuration_status", { provider: null }),
  nickname: async () => getResearcherProfile()?.nickname?.trim() || undefined,
  listAttachments: async () => readAttachmentList(await call("db_list_ai_attachment_file_refs")),
  listProjects: async () => {
    // One read of the planning data for both lists (each query would read every planning collection).
    const data = await planningService.snapshot();
    const [all, active] = [selectProjects(data, { includeArchived: true }), selectProjects(data)];
    const activeIds = new Set(active.map((project) => project.id));
    return all.map((project) => ({
      id: project.id,
      title: typeof project.title === "string" ? project.title : project.id,
      updatedAt: typeof project.updatedAt === "string" ? project.updatedAt : "",
      active: activeIds.has(project.id),
    }));
  },
  listConversations: async () => {
    const list = await call<unknown>("db_list_ai_conversations");
    return Array.isArray(list) ? (list as Row[]) : [];
  },
  readConversation: (conversationId) => call<Row>("db_read_ai_conversation", { conversationId }),
  createConversation: () => call<Row>("db_create_ai_conversation", { input: createConversationInput() }),
  listObjects: (projectId) => listProjectObjects(new ContextView(reader), projectId),
  buildContext: (request) =>
    buildPanelContext({
      summary: (type, id, fallback) => entityContextService.getEntityTargetSummary(type, id, fallback),
      linked: (type, id) => entityContextService.getLinkedEntitySummaries(type, id),
      currentManuscript: async (category, id) => {
        const owner = MANUSCRIPT_OWNERS[category];
        if (!owner) return undefined;
        try {
          const binding = await manuscriptBindingService.getBindingByOwner(owner.ownerType, id, owner.channel);
          const current = binding?.currentFileRefId;
          return typeof current === "string" && current !== "" ? current : null;
        } catch {
          return null;
        }
      },
    }, request),
};

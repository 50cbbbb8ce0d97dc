// A literature entry's two manuscripts through the provisioning mainline: one workspace folder
// with "literature-outline.md" and "dedicated-notes.md", both channels bound to that one folder.
// The mainline creates them empty; an empty one then receives the entry's literature form.
import type { ManagedPathError } from "../data/paths/managedPaths";
import { managedPlacement } from "../data/paths/managedPaths";
import { renderManuscriptBlocks } from "../manuscript/blockCodec";
import {
  LITERATURE_CHANNELS, literatureMetaValuesFromRecord, renderLiteratureChannelOutline, renderLiteratureMeta, type LiteratureChannel,
} from "../manuscript/literature/literatureCodec";
import { LITERATURE_CHANNEL_FILES, type LiteratureProvisioningResult } from "./literatureManuscriptService";
import { knowledgeTexts, outlineTexts, textOf } from "./literatureRecords";
import type { MainlineProvisioningAnswer, MainlineProvisioningRequest } from "./provisioning/mainlineClient";
import type { Row } from "../data/row";

export interface LiteratureMainlinePorts {
  provision(request: MainlineProvisioningRequest): Promise<MainlineProvisioningAnswer>;
  getLiterature(id: string): Promise<Row | undefined>;
  readManagedRoot(): Promise<{ root?: string; problem?: string }>;
  /** The channel binding's default folder and default manuscript references, when there is a binding. */
  readBindingDefaults(literatureId: string, channel: LiteratureChannel): Promise<{ defaultFolderFileRefId?: string; defaultManuscriptFileRefId?: string } | undefined>;
  /** Writes `content` into the referenced manuscript only while it is still empty. */
  fillEmptyManuscript(fileRefId: string, content: string): Promise<void>;
}

/** The first content of a channel's manuscript: the entry's META and structured texts, an empty body. */
export function initialLiteratureManuscript(literature: Row, channel: LiteratureChannel): string {
  const values = channel === "literature_outline" ? { abstract: textOf(literature.abstract), ...outlineTexts(literature) } : knowledgeTexts(literature);
  return renderManuscriptBlocks({ metaSnapshot: renderLiteratureMeta(literatureMetaValuesFromRecord(literature)), outline: renderLiteratureChannelOutline(channel, values), body: "" });
}

const failed = (code: string, message: string, failedStep: string, retryable: boolean): LiteratureProvisioningResult =>
  ({ status: "error", completedSteps: [], failedStep, retryable, errors: [{ code, message }], warnings: [] });

export function createLiteratureMainlineProvisioning(ports: LiteratureMainlinePorts) {
  return async function provision(literatureId: string): Promise<LiteratureProvisioningResult> {
    const literature = await ports.getLiterature(literatureId);
    if (!literature || textOf(literature.deletedAt)) return failed("LITERATURE_NOT_FOUND", `Literature not found or inactive: ${literatureId}.`, "owner-validation", false);
    const root = await ports.readManagedRoot();
    if (!root.root) return failed(root.problem === "managed_root_unconfigured" ? "PROVISIONING_ROOT_MISSING" : "PROVISIONING_ROOT_INVALID", "The managed manuscript root is not ready.", "placement", true);
    let directory: string;
    try {
      // Owner-scoped, so the folder stays where it is when the entry's project changes.
      directory = managedPlacement({ root: root.root, createdAt: textOf(literature.createdAt), ownerType: "literature", ownerId: literatureId, ownerTitle: literature.title, projectId: null }).absolutePath;
    } catch (error) {
      return failed((error as ManagedPathError).code ?? "PROVISIONING_PATH_INVALID", error instanceof Error ? error.message : String(error), "placement", false);
    }
    const bodyPath = (channel: LiteratureChannel) => `${directory}/${LITERATURE_CHANNEL_FILES[channel].fileName}`;
    const physical = await Promise.all(LITERATURE_CHANNELS.map(async (channel) => ({
      manuscriptChannel: channel, command: "provision_managed_entry",
      args: {
        ownerType: "literature", manuscriptChannel: channel, configuredRoot: root.root, targetDirectory: directory, bodyPath: bodyPath(channel),
        // Provisioning creates literature manuscripts empty; their first content is written below.
        initialContent: "", allowCreateBody: !(await ports.readBindingDefaults(literatureId, channel))?.defaultManuscriptFileRefId,
      },
    })));
    let answer: MainlineProvisioningAnswer;
    try {
      answer = await ports.provision({
        scope: { ownerType: "literature", ownerId: literatureId, scopeKind: "literature-aggregate", manuscriptChannel: null },
        authorityRequest: { intent: "provisioningWrite", requestId: `literature-provisioning-${literatureId}`, ownerType: "literature", ownerId: literatureId, scope: "literature-aggregate" },
        expectedDirectoryPath: directory,
        expectedManuscriptPaths: LITERATURE_CHANNELS.map((channel) => ({ manuscriptChannel: channel, path: bodyPath(channel) })),
        physical,
        label: "Literature manuscript",
        manuscriptTitles: Object.fromEntries(LITERATURE_CHANNELS.map((channel) => [channel, LITERATURE_CHANNEL_FILES[channel].displayName])),
      });
    } catch (error) {
      return failed("PROVISIONING_UNEXPECTED", error instanceof Error ? error.message : String(error), "provisioning", true);
    }
    const result: LiteratureProvisioningResult = {
      status: answer.status, completedSteps: answer.completedSteps, failedStep: answer.stage ?? null, retryable: answer.retryable, errors: answer.errors, warnings: answer.warnings,
    };
    if (answer.status !== "success") return result;
    const [outline, notes] = await Promise.all(LITERATURE_CHANNELS.map((channel) => ports.readBindingDefaults(literatureId, channel)));
    if (!outline?.defaultFolderFileRefId || outline.defaultFolderFileRefId !== notes?.defaultFolderFileRefId) {
      return { ...result, status: "partial", retryable: true, failedStep: "binding", errors: [{ code: "LITERATURE_WORKSPACE_SPLIT", message: "Literature child channels resolved to different aggregate workspaces." }] };
    }
    try {
      for (const [index, channel] of LITERATURE_CHANNELS.entries()) {
        const manuscript = [outline, notes][index]?.defaultManuscriptFileRefId;
        if (manuscript) await ports.fillEmptyManuscript(manuscript, initialLiteratureManuscript(literature, channel));
      }
    } catch (error) {
      return {
        ...result, status: "partial", retryable: true, failedStep: "initial-content",
        errors: [{ code: "LITERATURE_MANUSCRIPT_INITIAL_WRITE_FAILED", message: error instanceof Error ? error.message : String(error) }],
      };
    }
    return result;
  };
}

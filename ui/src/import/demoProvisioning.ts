// Demo project provisioning, run by the first-launch gate: an empty workspace receives the bundled
// demo project through the ordinary import; a workspace holding exactly the demo gets it selected;
// anything else is left alone. It never blocks the application.

import { trimWhiteSpace } from "../data/paths/text";
import { utf8Bytes } from "../data/hashes";
import type { ExecuteOptions, ImportExecutionResult } from "./execute";
import { IMPORT_ENTITY_KINDS, type ImportEntityKind } from "./importFormat";
import type { ImportPreflightResult, PreflightOptions } from "./preflight";

declare const __MARLUNE_DEMO_SHA256__: string;

export const DEMO_RESOURCE_PATH = "demo/west-lake-vinegar-fish/project-import.json";
export const DEMO_PROJECT_TITLE = "西湖醋鱼关键工艺参数与品质稳定性优化研究";
export const DEMO_TAGS = ["Marlune Demo", "合成示例"] as const;
export const DEMO_RELATION_COUNT = 30;
export const DEMO_OBJECT_COUNTS: Readonly<Record<ImportEntityKind, number>> = Object.freeze({
  project: 1, route: 8, task: 11, experiment: 5, experimentRun: 6, literature: 4, review: 3,
  resultItem: 4, finding: 4, outputCandidate: 2, outputGap: 3, researchOutput: 1,
});

export type DemoProvisioningStatus = "IMPORTED" | "EXISTING_DEMO_SELECTED" | "SKIPPED_NONEMPTY" | "SKIPPED_UNKNOWN" | "FAILED";
export type BusinessDataState = "EMPTY" | "EXACT_DEMO_PRESENT" | "NONEMPTY_OTHER" | "UNKNOWN";

export interface DemoResource {
  content: string;
  byteLength: number;
  sha256: string;
  relativePath: string;
  readMode: string;
}

export interface DemoProvisioningResult {
  status: DemoProvisioningStatus;
  businessDataState: BusinessDataState;
  importAttemptCount: 0 | 1;
  canContinue: true;
  technicalCode?: string;
  projectId?: string;
  resource?: Omit<DemoResource, "content">;
  preflightAcceptedCounts?: Record<ImportEntityKind, number>;
  executeAcceptedCounts?: Record<ImportEntityKind, number>;
  relationCount?: number;
}

export interface WorkspaceInventory {
  projects: ReadonlyArray<Record<string, unknown>>;
  objectCounts: Record<ImportEntityKind, number>;
  relationCount: number;
  auxiliaryObjectCount: number;
  deletedBusinessObjectCount: number;
}

export interface DemoProvisioningPorts {
  readWorkspaceInventory: () => Promise<WorkspaceInventory>;
  readBundledDemoResource: () => Promise<DemoResource>;
  getDataSourceSnapshot: () => { selectedMode: string; effectiveMode: string };
  preflight: (text: string, options: PreflightOptions) => ImportPreflightResult;
  execute: (accepted: Extract<ImportPreflightResult, { ok: true }>, options: ExecuteOptions) => Promise<ImportExecutionResult>;
  selectProject: (projectId: string) => void;
}

const sameCounts = (a: Record<string, number>, b: Record<string, number>) => IMPORT_ENTITY_KINDS.every((k) => a[k] === b[k]);

export function isDemoProject(project: Record<string, unknown>): boolean {
  const tags = Array.isArray(project.tags) ? project.tags : [];
  return !project.deletedAt && project.source === "imported" && project.title === DEMO_PROJECT_TITLE && DEMO_TAGS.every((t) => tags.includes(t));
}

export function classifyInventory(inventory: WorkspaceInventory): BusinessDataState {
  const objects = IMPORT_ENTITY_KINDS.reduce((sum, k) => sum + (inventory.objectCounts[k] ?? 0), 0);
  const total = objects + inventory.relationCount + inventory.auxiliaryObjectCount + inventory.deletedBusinessObjectCount;
  if (total === 0) return "EMPTY";
  const exact = inventory.projects.length === 1 && isDemoProject(inventory.projects[0]!) &&
    sameCounts(inventory.objectCounts, DEMO_OBJECT_COUNTS) && inventory.relationCount === DEMO_RELATION_COUNT &&
    inventory.auxiliaryObjectCount === 0 && inventory.deletedBusinessObjectCount === 0;
  return exact ? "EXACT_DEMO_PRESENT" : "NONEMPTY_OTHER";
}

/** A failure's text, trimmed and cut to 240 characters; a fixed code when nothing is left. */
export function technicalCodeOf(error: unknown): string {
  const text = trimWhiteSpace(error instanceof Error ? error.message : String(error ?? "")).slice(0, 240);
  return text === "" ? "VX15_B2_UNKNOWN_FAILURE" : text;
}

class DemoFailure extends Error {}

export class DemoProjectProvisioning {
  private pending: Promise<DemoProvisioningResult> | undefined;
  private attempts: 0 | 1 = 0;

  constructor(
    private readonly ports: DemoProvisioningPorts,
    private readonly expectedDigest: string = __MARLUNE_DEMO_SHA256__,
  ) {}

  /** Starts on the first call; every later call answers the same provisioning. */
  run(): Promise<DemoProvisioningResult> {
    this.pending ??= this.provision();
    return this.pending;
  }

  private async provision(): Promise<DemoProvisioningResult> {
    let inventory: WorkspaceInventory;
    try {
      inventory = await this.ports.readWorkspaceInventory();
    } catch (error) {
      return this.result("SKIPPED_UNKNOWN", "UNKNOWN", { technicalCode: technicalCodeOf(error) });
    }
    const state = classifyInventory(inventory);
    if (state === "EXACT_DEMO_PRESENT") {
      const projectId = inventory.projects[0]!.id as string;
      this.ports.selectProject(projectId);
      return this.result("EXISTING_DEMO_SELECTED", state, { projectId });
    }
    if (state === "NONEMPTY_OTHER") return this.result("SKIPPED_NONEMPTY", state);
    try {
      return await this.importDemo();
    } catch (error) {
      return this.result("FAILED", "EMPTY", { technicalCode: technicalCodeOf(error) });
    }
  }

  private async importDemo(): Promise<DemoProvisioningResult> {
    const resource = await this.ports.readBundledDemoResource();
    if (resource.relativePath !== DEMO_RESOURCE_PATH) throw new DemoFailure("VX15_B2_DEMO_RESOURCE_PATH_MISMATCH");
    if (String(resource.sha256).toUpperCase() !== this.expectedDigest) throw new DemoFailure("VX15_B2_DEMO_RESOURCE_HASH_MISMATCH");
    if (resource.byteLength <= 0 || resource.byteLength !== utf8Bytes(resource.content).length) {
      throw new DemoFailure("VX15_B2_DEMO_RESOURCE_LENGTH_MISMATCH");
    }
    const snapshot = this.ports.getDataSourceSnapshot();
    const modes = { selectedMode: snapshot.selectedMode, effectiveMode: snapshot.effectiveMode };
    const accepted = this.ports.preflight(resource.content, modes);
    if (!accepted.ok) throw new DemoFailure(accepted.issues[0]?.code ?? "VX15_B2_DEMO_PREFLIGHT_FAILED");
    const { preview } = accepted;
    const skipped = preview.skippedCounts;
    if (!sameCounts(preview.objectCounts, DEMO_OBJECT_COUNTS) || preview.relationCount !== DEMO_RELATION_COUNT ||
        skipped.fields + skipped.objects + skipped.relations !== 0) {
      throw new DemoFailure("VX15_B2_DEMO_PREFLIGHT_COUNT_MISMATCH");
    }
    this.attempts = 1;
    const outcome = await this.ports.execute(accepted, { confirmed: true, ...modes });
    if (outcome.status !== "success" || !outcome.project || !sameCounts(outcome.createdCounts, DEMO_OBJECT_COUNTS) ||
        outcome.createdRelationCount !== DEMO_RELATION_COUNT) {
      throw new DemoFailure(outcome.failedAt?.message ?? "VX15_B2_DEMO_EXECUTE_COUNT_MISMATCH");
    }
    this.ports.selectProject(outcome.project.id);
    const { content: _content, ...described } = resource;
    return this.result("IMPORTED", "EMPTY", {
      projectId: outcome.project.id,
      resource: described,
      preflightAcceptedCounts: preview.objectCounts,
      executeAcceptedCounts: outcome.createdCounts,
      relationCount: outcome.createdRelationCount,
    });
  }

  private result(status: DemoProvisioningStatus, businessDataState: BusinessDataState, extra: Partial<DemoProvisioningResult> = {}): DemoProvisioningResult {
    return { status, businessDataState, importAttemptCount: this.attempts, canContinue: true, ...extra };
  }
}

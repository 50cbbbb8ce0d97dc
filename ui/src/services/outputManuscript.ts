// The managed primary manuscript of each output layer record: the contract row, the owner and
// project checks, the "outputs" collection placement and its provisioning through the mainline.
// Every answer is published, so the page's file reference views refresh.
import { isCalendarDay, parseIsoInstant } from "../data/clock";
import { managedPlacement, type ManagedPathError } from "../data/paths/managedPaths";
import { trimWhiteSpace } from "../data/paths/text";
import { normalizeWriteFeedback, type WriteFeedback } from "../data/writeFeedback";
import { isOutputLayer, OUTPUT_LAYER_SPECS, type OutputLayer } from "./outputLayers";
import type { MainlineProvisioningAnswer, MainlineProvisioningRequest, WorkspaceFacts } from "./provisioning/mainlineClient";
import type { Row } from "../data/row";

export interface OutputManuscriptContract {
  fileName: string;
  copyLabel: string;
  entityKind: string;
  briefField: string;
}

export const OUTPUT_MANUSCRIPT_CONTRACT: Readonly<Record<OutputLayer, OutputManuscriptContract>> = {
  resultItem: { fileName: "result-item.md", copyLabel: "结果资产文稿副本", entityKind: "result-item", briefField: "summary" },
  finding: { fileName: "finding.md", copyLabel: "关键发现文稿副本", entityKind: "finding", briefField: "summary" },
  outputCandidate: { fileName: "output-candidate.md", copyLabel: "候选成果文稿副本", entityKind: "output-candidate", briefField: "description" },
  outputGap: { fileName: "output-gap.md", copyLabel: "成果缺口文稿副本", entityKind: "output-gap", briefField: "description" },
  researchOutput: { fileName: "research-output.md", copyLabel: "正式成果文稿副本", entityKind: "research-output", briefField: "description" },
};

export const OUTPUT_MANUSCRIPT_COLLECTION_FOLDER = "outputs";

export interface OutputManuscriptDescriptor extends OutputManuscriptContract {
  ownerType: OutputLayer;
  ownerId: string;
  projectId: string;
  createdAt: string;
  displayTitle: string;
  active: boolean;
  workspaceIdentityInput: { ownerType: OutputLayer; ownerId: string; ownerTitle: string; projectId: string; createdAt: string; collectionFolder: string };
}

export interface OutputManuscriptAnswer {
  completionState: "complete" | "partial" | "failed";
  ownerType: string;
  ownerId: string;
  descriptor?: OutputManuscriptDescriptor;
  step?: string;
  retryable: boolean;
  automaticRetry: boolean;
  errors: { code: string; message: string; step?: string }[];
  warnings: string[];
  workspace?: WorkspaceFacts;
  feedback: WriteFeedback;
}

export interface OutputManuscriptPorts {
  provision(request: MainlineProvisioningRequest): Promise<MainlineProvisioningAnswer>;
  /** The record, active or soft-deleted; undefined when there is none. */
  readOwner(layer: OutputLayer, id: string): Promise<{ record: Row; deleted: boolean } | undefined>;
  /** The planning project; throws when it cannot be read. */
  readProject(projectId: string): Promise<Row | undefined>;
  readManagedRoot(): Promise<{ root?: string; problem?: string }>;
  /** Whether the owner's primary binding already names a default manuscript: an existing body is then only reused. */
  hasDefaultManuscript(layer: OutputLayer, id: string): Promise<boolean>;
  publish(feedback: WriteFeedback): WriteFeedback;
}

const OPERATION = "outputManuscript.ensureProvisioning";

/** The local calendar date of a createdAt: a real YYYY-MM-DD date as it is, a timestamp reduced to its local date. */
export function outputCreatedLocalDate(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const date = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  if (date) return isCalendarDay(Number(date[1]), Number(date[2]), Number(date[3])) ? value : undefined;
  const instant = parseIsoInstant(value);
  if (instant === undefined) return undefined;
  const local = new Date(instant);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${local.getFullYear()}-${pad(local.getMonth() + 1)}-${pad(local.getDate())}`;
}

class ContractFailure extends Error {
  constructor(readonly code: string, message: string, readonly step: string, readonly retryable = false) {
    super(message);
  }
}

export function createOutputManuscriptService(ports: OutputManuscriptPorts) {
  function answer(ownerType: string, ownerId: string, body: Omit<OutputManuscriptAnswer, "feedback" | "ownerType" | "ownerId">): OutputManuscriptAnswer {
    const complete = body.completionState === "complete";
    const feedback = ports.publish(normalizeWriteFeedback({
      status: complete ? "success" : body.completionState === "partial" ? "partial" : "error",
      operation: OPERATION,
      data: { ownerType, ownerId, completionState: body.completionState, workspace: body.workspace },
      affectedEntities: [{ type: ownerType, id: ownerId, relation: "manuscript" }],
      refreshKeys: ["fileRef.changed"],
      errors: body.errors.map((error) => `${error.code}: ${error.message}`),
      warnings: body.warnings,
      messages: body.errors.map((error) => ({ severity: "error" as const, message: error.message, code: error.code })),
    }));
    return { ...body, ownerType, ownerId, feedback };
  }

  async function describe(ownerType: OutputLayer, ownerId: string, channel: string): Promise<{ descriptor: OutputManuscriptDescriptor; projectTitle: unknown }> {
    const owner = await ports.readOwner(ownerType, ownerId);
    const name = `${ownerType}/${ownerId}`;
    if (!owner || owner.record.id !== ownerId) throw new ContractFailure("OUTPUT_MANUSCRIPT_OWNER_NOT_FOUND", `Outputs manuscript owner not found: ${name}.`, "owner-validation");
    if (owner.deleted) throw new ContractFailure("OUTPUT_MANUSCRIPT_OWNER_DELETED", `Outputs manuscript owner is deleted: ${name}.`, "owner-validation");
    const projectId = typeof owner.record.projectId === "string" ? trimWhiteSpace(owner.record.projectId) : "";
    if (!projectId) throw new ContractFailure("OUTPUT_MANUSCRIPT_PROJECT_MISSING", `Outputs manuscript owner has no direct projectId: ${name}.`, "owner-validation");
    const createdAt = outputCreatedLocalDate(owner.record.createdAt);
    if (!createdAt) throw new ContractFailure("OUTPUT_MANUSCRIPT_CREATED_AT_INVALID", `Outputs manuscript owner has invalid createdAt: ${String(owner.record.createdAt)}.`, "owner-validation");
    if (channel !== "primary") throw new ContractFailure("OUTPUT_MANUSCRIPT_CHANNEL_INVALID", `${ownerType} manuscript operations must explicitly use primary.`, "descriptor");
    let project: Row | undefined;
    try {
      project = await ports.readProject(projectId);
    } catch (error) {
      throw new ContractFailure("OUTPUT_MANUSCRIPT_PROJECT_READ_FAILED", error instanceof Error ? error.message : String(error), "project-validation", true);
    }
    if (!project) throw new ContractFailure("OUTPUT_MANUSCRIPT_PROJECT_NOT_FOUND", `Outputs manuscript Project not found: ${projectId}.`, "project-validation");
    if (project.deletedAt) throw new ContractFailure("OUTPUT_MANUSCRIPT_PROJECT_INACTIVE", `Outputs manuscript Project is inactive: ${projectId}.`, "project-validation");
    const title = owner.record[OUTPUT_LAYER_SPECS[ownerType].titleField];
    const displayTitle = typeof title === "string" && trimWhiteSpace(title) !== "" ? title : `${ownerType}-${ownerId}`;
    return {
      projectTitle: project.title ?? project.name,
      descriptor: {
        ...OUTPUT_MANUSCRIPT_CONTRACT[ownerType], ownerType, ownerId, projectId, createdAt, displayTitle, active: true,
        workspaceIdentityInput: { ownerType, ownerId, ownerTitle: displayTitle, projectId, createdAt, collectionFolder: OUTPUT_MANUSCRIPT_COLLECTION_FOLDER },
      },
    };
  }

  /** Gives an output layer record its managed primary manuscript; never throws. */
  async function ensureOutputManuscript(ownerType: string, ownerId: string, channel = "primary"): Promise<OutputManuscriptAnswer> {
    const refused = (failure: ContractFailure, descriptor?: OutputManuscriptDescriptor) =>
      answer(ownerType, ownerId, {
        completionState: "failed", step: failure.step, retryable: failure.retryable, automaticRetry: false, warnings: [],
        errors: [{ code: failure.code, message: failure.message, step: failure.step }], ...(descriptor ? { descriptor } : {}),
      });
    if (!isOutputLayer(ownerType)) {
      return refused(new ContractFailure("OUTPUT_MANUSCRIPT_OWNER_UNSUPPORTED", `Unsupported Outputs manuscript owner type: ${ownerType}.`, "descriptor"));
    }
    let described: Awaited<ReturnType<typeof describe>>;
    try {
      described = await describe(ownerType, ownerId, channel);
    } catch (error) {
      if (error instanceof ContractFailure) return refused(error);
      throw error;
    }
    const { descriptor } = described;
    const root = await ports.readManagedRoot();
    if (!root.root) {
      const code = root.problem === "managed_root_unconfigured" ? "PROVISIONING_ROOT_MISSING" : "PROVISIONING_ROOT_INVALID";
      return refused(new ContractFailure(code, "The managed manuscript root is not ready.", "placement", true), descriptor);
    }
    let directory: string;
    try {
      directory = managedPlacement({
        root: root.root, createdAt: descriptor.createdAt, ownerType, ownerId, ownerTitle: descriptor.displayTitle,
        projectId: descriptor.projectId, projectTitle: described.projectTitle, collectionFolder: OUTPUT_MANUSCRIPT_COLLECTION_FOLDER,
      }).absolutePath;
    } catch (error) {
      return refused(new ContractFailure((error as ManagedPathError).code ?? "PROVISIONING_PATH_INVALID", error instanceof Error ? error.message : String(error), "placement"), descriptor);
    }
    const bodyPath = `${directory}/${descriptor.fileName}`;
    let provisioned: MainlineProvisioningAnswer;
    try {
      provisioned = await ports.provision({
        scope: { ownerType, ownerId, scopeKind: "channel", manuscriptChannel: "primary" },
        authorityRequest: { intent: "provisioningWrite", requestId: `${descriptor.entityKind}-provisioning-${ownerId}`, ownerType, ownerId, scope: "primary" },
        expectedDirectoryPath: directory,
        expectedManuscriptPaths: [{ manuscriptChannel: "primary", path: bodyPath }],
        physical: [{
          manuscriptChannel: "primary", command: "provision_managed_entry",
          args: {
            ownerType, manuscriptChannel: "primary", configuredRoot: root.root, targetDirectory: directory, bodyPath, initialContent: "",
            allowCreateBody: !(await ports.hasDefaultManuscript(ownerType, ownerId)),
          },
        }],
        label: "Outputs manuscript",
      });
    } catch (error) {
      return refused(new ContractFailure("OUTPUT_MANUSCRIPT_PROVISIONING_FAILED", error instanceof Error ? error.message : String(error), "provisioning", true), descriptor);
    }
    return answer(ownerType, ownerId, {
      completionState: provisioned.status === "success" ? "complete" : provisioned.status === "partial" ? "partial" : "failed",
      descriptor, ...(provisioned.stage ? { step: provisioned.stage } : {}), retryable: provisioned.retryable, automaticRetry: provisioned.automaticRetry,
      errors: provisioned.errors, warnings: provisioned.warnings, workspace: provisioned.workspace,
    });
  }

  return { ensureOutputManuscript };
}

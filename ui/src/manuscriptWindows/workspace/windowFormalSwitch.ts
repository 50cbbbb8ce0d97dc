// The window's formal switch drivers for experiments: the landed owner adapter over the window's
// repositories, sessions and backend bridge. The consumer id is the page's, so the session the
// switch activates is the one the page then shows.
import { collectionRepository } from "../../data/collections/repository";
import { resolveMountedManuscriptLifecycleDecision } from "../../data/lifecycle/mountedManuscript";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { nowIso } from "../../data/clock";
import { ownerLifecycleReaders } from "../../services/authority";
import { fileRefRepository } from "../../services/fileRefRepository";
import { createOperationLog } from "../../services/operationLogService";
import { planningService } from "../../services/planningFacade";
import { windowFormalSwitchBridge } from "../../manuscript/formalSwitch/bridgeClient";
import { FormalSwitchDriver } from "../../manuscript/formalSwitch/driver";
import { resolveExperimentCurrent, type CurrentResolution, type ServiceError } from "../../manuscript/experimentCurrentManuscript";
import { experimentPorts, windowSessionRuntime } from "../windowManuscripts";
import { readArchiveOutline } from "../../manuscript/workspace/archiveOutline";
import { parseManuscriptBlocks } from "../../manuscript/blockCodec";
import { outlineValueName, parseLiteratureOutlineBlock, type LiteratureChannel } from "../../manuscript/literature/literatureCodec";
import { resolveLiteratureCurrent, type LiteratureWorkspacePorts } from "../../manuscript/literature/literatureChannelWorkspace";
import { findOutlineDescriptor, type OutlineDescriptor } from "../../data/outline/descriptors";
import { readReviewStructuredStates } from "../../data/review/structuredState";
import { resolveReviewSessionTarget } from "../../manuscript/review/reviewManuscriptSessions";
import { reviewManuscriptPorts } from "../review/windowReviewManuscripts";
import { readOwnerRecord } from "../../services/authority";
import { resolveOutputSessionTarget } from "../../manuscript/outputs/outputManuscriptSessions";
import { outputManuscriptSessions, outputSessionPorts, windowOutputWorkspacePorts } from "../outputs/windowOutputManuscripts";
import { OUTPUT_SETTLE_TEXTS } from "../../manuscript/outputs/outputStandardHeader";
import { experimentFormalSwitchAdapter, literatureFormalSwitchAdapter, outputFormalSwitchAdapter, reviewFormalSwitchAdapter, runFormalSwitchAdapter, type FormalSwitchOwnerAdapter, type FormalSwitchOwnerPorts, type SwitchSnapshot } from "../../manuscript/workspace/formalSwitchAdapters";

type Row = Record<string, unknown>;

/** How an owner's switch publishes its refresh and keeps a failure that came before the backend held anything. */
export function switchEffects(ownerType: string, ownerId: string): Pick<FormalSwitchOwnerPorts, "publish" | "logFailure"> {
  return {
    publish: ({ operation, refreshKeys, id, affectedEntities, scope, reason, warnings }) => void publishRefreshEvent({
      id: id ?? newRefreshEventId(), keys: refreshKeys, affectedEntities: affectedEntities ?? [{ type: ownerType, id: ownerId }], affectedScopes: scope ? [scope] : [],
      source: "service.write", operation, ...(reason ? { reason } : {}), writeFeedbackStatus: "success", warnings, errors: [], skipped: [], createdAt: nowIso(),
    }),
    logFailure: async ({ operation, summary, errorLines, feedback, module, id, status, recoverable }) => {
      await createOperationLog({
        ...(id ? { id } : {}), operationType: "custom", source: "user", module, status, riskLevel: "medium", target: { entityType: ownerType, entityId: ownerId, title: ownerId },
        summary, feedback: { status: "failed", operation, errors: errorLines, messages: feedback ? [{ severity: "error", message: feedback }] : [] }, isRecoverable: recoverable,
      });
    },
  };
}

const readProject = async (projectId: unknown): Promise<Row | undefined> =>
  typeof projectId === "string" && projectId ? ((await planningService.getProjectById(projectId)) as Row | undefined) : undefined;

function ownerDriver(owner: { ownerType: string; channel: string; ownerSubtype?: string }, ownerId: string, consumerId: string,
  ports: Pick<FormalSwitchOwnerPorts, "readOwner" | "resolveCurrent"> & Partial<Pick<FormalSwitchOwnerPorts, "parseOutline" | "settleCurrent">>,
  adapterOf: (ports: FormalSwitchOwnerPorts) => FormalSwitchOwnerAdapter): FormalSwitchDriver<SwitchSnapshot> {
  const full: FormalSwitchOwnerPorts = {
    parseOutline: (raw, descriptor) => readArchiveOutline(raw, descriptor),
    ...ports,
    lifecycle: (id) => resolveMountedManuscriptLifecycleDecision(ownerLifecycleReaders, { ownerType: owner.ownerType, ownerId: id, manuscriptChannel: owner.channel }),
    getFileRef: (id) => fileRefRepository.getById(id),
    sessions: windowSessionRuntime,
    consumerId,
    ...switchEffects(owner.ownerType, ownerId),
  };
  return new FormalSwitchDriver({ ownerType: owner.ownerType, manuscriptChannel: owner.channel, ...(owner.ownerSubtype ? { ownerSubtype: owner.ownerSubtype } : {}) }, adapterOf(full),
    { getSession: (handle) => windowSessionRuntime.getSession(handle), consumerId }, windowFormalSwitchBridge);
}

const EXPERIMENT_OWNER = { ownerType: "experiment", channel: "primary" };

export function experimentSwitchDriver(experimentId: string, consumerId: string): FormalSwitchDriver<SwitchSnapshot> {
  return ownerDriver(EXPERIMENT_OWNER, experimentId, consumerId, {
    readOwner: async (id) => {
      const owner = await collectionRepository("experiments").getById(id);
      if (!owner) return undefined;
      const project = await readProject(owner.projectId);
      return { owner, ...(project ? { project } : {}) };
    },
    resolveCurrent: (id) => resolveExperimentCurrent(experimentPorts, id),
  }, experimentFormalSwitchAdapter);
}

/** The run's driver; its current manuscript is resolved by the run page's service. */
export function runSwitchDriver(runId: string, consumerId: string, resolveCurrent: (runId: string) => Promise<CurrentResolution | ServiceError>): FormalSwitchDriver<SwitchSnapshot> {
  return ownerDriver({ ...EXPERIMENT_OWNER, ownerType: "experimentRun" }, runId, consumerId, {
    readOwner: async (id) => {
      const owner = await collectionRepository("experimentRuns").getById(id);
      if (!owner) return undefined;
      const parent = typeof owner.experimentId === "string" ? await collectionRepository("experiments").getById(owner.experimentId) : undefined;
      const project = await readProject(owner.projectId ?? parent?.projectId);
      return { owner, ...(parent ? { parent } : {}), ...(project ? { project } : {}) };
    },
    resolveCurrent,
  }, runFormalSwitchAdapter);
}

/**
 * A literature target's outline: its archive block when it has one (an earlier current of the
 * entry), else the channel's outline block of its standard form.
 */
export function readLiteratureTargetOutline(channel: LiteratureChannel, raw: string, descriptor: Pick<OutlineDescriptor, "fields">): ReturnType<FormalSwitchOwnerPorts["parseOutline"]> {
  const archived = readArchiveOutline(raw, descriptor);
  if (!archived.ok || archived.hasBlock) return archived;
  const blocks = parseManuscriptBlocks(raw);
  if (blocks.status !== "valid" && blocks.status !== "valid-empty") return { ok: true, values: {} };
  try {
    const parsed = parseLiteratureOutlineBlock(blocks.outline ?? "", channel) as unknown as Record<string, unknown>;
    const values: Record<string, string> = {};
    for (const field of descriptor.fields) {
      const value = parsed[outlineValueName(channel, field.stableKey) ?? ""];
      if (typeof value === "string" && value.trim()) values[field.stableKey] = value;
    }
    return { ok: true, values };
  } catch {
    return { ok: false, stage: "LITERATURE", code: "OUTLINE_INVALID" };
  }
}

export function literatureSwitchDriver(literatureId: string, channel: LiteratureChannel, consumerId: string, ports: LiteratureWorkspacePorts): FormalSwitchDriver<SwitchSnapshot> {
  return ownerDriver({ ownerType: "literature", channel }, literatureId, consumerId, {
    readOwner: async (id) => {
      const owner = await collectionRepository("literatures").getById(id);
      return owner ? { owner } : undefined;
    },
    resolveCurrent: async (id) => {
      const resolved = await resolveLiteratureCurrent(ports, id, channel);
      if ("code" in resolved) return { status: "error", error: { code: resolved.code, retryable: false, recoveryRequired: false } };
      const binding = await ports.readBinding(id, channel);
      const fileRef = await ports.getFileRef(resolved.target.expectedCurrentFileRefId ?? "");
      if (!binding || !fileRef) return { status: "error", error: { code: "LITERATURE_MANUSCRIPT_BINDING_MISSING", retryable: false, recoveryRequired: false } };
      return { status: "success", target: resolved.target as CurrentResolution["target"], fileRef, binding, displayLabel: resolved.target.file.fileName };
    },
    parseOutline: (raw, descriptor) => readLiteratureTargetOutline(channel, raw, descriptor),
  }, (full) => literatureFormalSwitchAdapter(channel, full));
}

/** A review of one type: the present values and the evidence come from its structured state. */
export function reviewSwitchDriver(reviewId: string, reviewType: string, consumerId: string): FormalSwitchDriver<SwitchSnapshot> {
  const failure = (code: string) => ({ status: "error" as const, error: { code, retryable: false as const, recoveryRequired: false as const } });
  return ownerDriver({ ownerType: "review", channel: "primary", ownerSubtype: reviewType }, reviewId, consumerId, {
    readOwner: async (id) => {
      const review = await reviewManuscriptPorts.getReviewById(id);
      if (!review) return undefined;
      const [state] = await readReviewStructuredStates([id]);
      return { owner: { ...review, ...(state ?? {}) } };
    },
    resolveCurrent: async (id) => {
      const resolved = await resolveReviewSessionTarget(reviewManuscriptPorts, id, "current");
      if (resolved.status !== "success") return failure(resolved.error.code);
      const binding = await reviewManuscriptPorts.readBinding(id);
      if (!binding) return failure("REVIEW_MANUSCRIPT_BINDING_MISSING");
      return { status: "success", target: resolved.target, fileRef: resolved.fileRef, binding, displayLabel: resolved.target.file.fileName };
    },
  }, (full) => reviewFormalSwitchAdapter(reviewType, full));
}

/** An output layer's primary manuscript. */
export function outputSwitchDriver(layer: string, ownerId: string, consumerId: string): FormalSwitchDriver<SwitchSnapshot> {
  const failure = (code: string) => ({ status: "error" as const, error: { code, retryable: false as const, recoveryRequired: false as const } });
  return ownerDriver({ ownerType: layer, channel: "primary" }, ownerId, consumerId, {
    readOwner: async (id) => {
      const found = await readOwnerRecord(layer, id);
      if (!found || found.deleted) return undefined;
      const project = await readProject(found.record.projectId);
      return { owner: found.record, ...(project ? { project } : {}) };
    },
    settleCurrent: async (id, handle, expectedFileRefId) => {
      const facts = await windowOutputWorkspacePorts.readSnapshot({ ownerType: layer, ownerId: id }).catch(() => undefined);
      if (!facts) return { ok: false, message: OUTPUT_SETTLE_TEXTS.blocks };
      return outputManuscriptSessions.settleCurrentForFormalSwitch(handle, expectedFileRefId, findOutlineDescriptor({ ownerType: layer, channel: "primary" }), facts);
    },
    resolveCurrent: async (id) => {
      const resolved = await resolveOutputSessionTarget(outputSessionPorts, { ownerType: layer, ownerId: id }, "current");
      if (resolved.status !== "success") return failure(resolved.error.code);
      const binding = await outputSessionPorts.readBinding(layer, id);
      if (!binding) return failure("OUTPUT_MANUSCRIPT_BINDING_MISSING");
      return { status: "success", target: resolved.target, fileRef: resolved.fileRef, binding, displayLabel: resolved.target.file.fileName };
    },
  }, (full) => outputFormalSwitchAdapter(layer, full));
}

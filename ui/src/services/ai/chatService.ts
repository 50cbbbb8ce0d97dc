// The chat's calls to the backend: a new question, a retry or regeneration of the latest turn, and
// the follow-up of an approved context request. Each prepares its durable attempt first and only
// then opens the provider stream, after the start-up settlement of earlier attempts has finished.
import { newId } from "../../data/ids";
import { awaitProviderAdmission } from "../aiCallAttemptLifecycle";
import { readThreadSnapshot, historyBefore, type ThreadAttempt, type ThreadContextRequest, type ThreadSnapshot } from "./conversationSnapshot";
import { contextRequestInterpreter } from "./contextRequestAnswer";
import { APPROVED_FOLLOWUP_STATE, approvedContextSection } from "./contextRequestFollowup";
import { buildContextRequestOffer, contextRequestContract, offerFromSources, offerSourceEntry, type ContextRequestOffer, type OfferObject } from "./contextRequestOffer";
import {
  buildPromptEnvelope, carriesContextRequestPolicy, descriptorFromSources, descriptorSourceEntry, normalQaDescriptor, type ConstraintDescriptor, type OneShotAttachment,
} from "./promptEnvelope";
import { readSafeAiError, type SafeAiError } from "./safeAiError";
import { bridgeStreamPorts, startStream, type RunningStream, type StreamPorts } from "./streamRunner";
import type { StreamState } from "./streamState";

export interface ChatPorts extends StreamPorts {
  admission: () => Promise<unknown>;
  newId: (prefix: string) => string;
}

export const bridgeChatPorts: ChatPorts = { ...bridgeStreamPorts, admission: awaitProviderAdmission, newId };

/** A refusal before any stream opened; its message is the one to show. */
export class AiChatError extends Error {
  readonly error: SafeAiError;
  constructor(error: SafeAiError) {
    super(error.message || error.code);
    this.name = "AiChatError";
    this.error = error;
  }
}

export interface SendInput {
  conversationId: string;
  question: string;
  answerDetail: string;
  researchContext: string;
  selectedObjects: readonly { type: string; id: string }[];
  authorizedFileRefIds: readonly string[];
  attachment: OneShotAttachment | null;
  /** The asking view's own record of its selection, kept with the call's context sources. */
  frozenSelection?: Record<string, unknown>;
  /** With a project and its objects the model may ask for more of them (one round, the user decides). */
  contextRequests?: { projectId: string | null; contextDetail: string; projectObjects: readonly OfferObject[]; typeLabel?: (type: string) => string };
}

export interface StartedTurn {
  readback: ThreadSnapshot;
  stream: RunningStream;
}

interface ProviderTuple {
  provider: string;
  model: string;
  revision: number;
}

const CONTEXT_PACKAGE_VERSION = "chat-context-v1";

export async function guarded<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (rejection) {
    if (rejection instanceof AiChatError) throw rejection;
    throw new AiChatError(readSafeAiError(rejection));
  }
}

/** Registers a call from its start until its answer has settled (or it failed before streaming). */
export function tracked(ports: ChatPorts, work: () => Promise<StartedTurn>): Promise<StartedTurn> {
  const turn = work();
  ports.registerExecution?.(ports.newId("ai-execution"), turn.then((started) => started.stream.done, () => undefined));
  return turn;
}

export async function providerTuple(ports: ChatPorts): Promise<ProviderTuple> {
  const status = await ports.call<Record<string, unknown>>("get_ai_provider_configuration_status", {});
  const provider = typeof status?.activeProvider === "string" ? status.activeProvider : "";
  const model = typeof status?.activeModel === "string" ? status.activeModel : "";
  const revision = typeof status?.configurationRevision === "number" ? status.configurationRevision : -1;
  if (!provider || !model || revision < 0) {
    throw new AiChatError({ code: "invalid_provider_configuration", message: "No usable AI provider is selected.", retryable: false });
  }
  return { provider, model, revision };
}

/** The freshness receipts of the files the call authorizes, as the attachment list offers them. */
async function freshnessReceipts(ids: readonly string[], ports: ChatPorts): Promise<unknown[]> {
  if (ids.length === 0) return [];
  const listing = await ports.call<{ fileRefs?: { fileRefId?: string; materialFreshnessReceipt?: unknown }[] }>("db_list_ai_attachment_file_refs", {});
  const receipts = new Map((listing?.fileRefs ?? []).map((entry) => [entry.fileRefId, entry.materialFreshnessReceipt]));
  return [...ids].sort().map((id) => {
    const receipt = receipts.get(id);
    if (!receipt) throw new AiChatError({ code: "material_unavailable", message: "An authorized material is no longer available.", retryable: false });
    return receipt;
  });
}

function sourceRefs(descriptor: ConstraintDescriptor, input: SendInput, offer: ContextRequestOffer | null): unknown[] {
  const objects = input.selectedObjects.map((object) => ({ field: "selectedObject", objectType: object.type, objectId: object.id }));
  return [descriptorSourceEntry(descriptor), ...objects, ...(input.frozenSelection ? [input.frozenSelection] : []), ...(offer ? [offerSourceEntry(offer)] : [])];
}

function offerFor(input: SendInput): ContextRequestOffer | null {
  const options = input.contextRequests;
  if (!options) return null;
  return buildContextRequestOffer({
    projectId: options.projectId, contextDetail: options.contextDetail, selectedObjects: input.selectedObjects.map((object) => ({ label: object.id, ...object })),
    projectObjects: options.projectObjects, authorizedFileRefIds: input.authorizedFileRefIds, typeLabel: options.typeLabel,
  });
}

export function requireAuthorized(result: { providerInvocationAuthorized?: unknown }): void {
  if (result?.providerInvocationAuthorized !== true) {
    throw new AiChatError({ code: "material_attempt_already_owned_or_replayed", message: "This canonical AI call attempt has already been started.", retryable: false });
  }
}

/** A new question: the user message and its attempt are stored, then the answer streams. */
export function sendQuestion(input: SendInput, onUpdate: (state: StreamState) => void, ports: ChatPorts = bridgeChatPorts): Promise<StartedTurn> {
  return tracked(ports, () => guarded(async () => {
    await ports.admission();
    const tuple = await providerTuple(ports);
    const receipts = await freshnessReceipts(input.authorizedFileRefIds, ports);
    const attemptId = ports.newId("ai-call-attempt");
    const userMessage = { id: ports.newId("ai-message-user"), content: input.question, createdAt: ports.now() };
    const offer = offerFor(input);
    const descriptor = normalQaDescriptor(offer !== null);
    const result = await ports.call<{ providerInvocationAuthorized?: unknown; readback?: unknown }>("db_prepare_ai_call_attempt", {
      input: {
        conversationId: input.conversationId, attemptId, requestId: attemptId, purpose: "chat_response", userMessage,
        provider: tuple.provider, model: tuple.model, contextPackageId: ports.newId("ai-context-package"), contextPackageVersion: CONTEXT_PACKAGE_VERSION,
        contextSourceRefs: sourceRefs(descriptor, input, offer), warnings: [],
        promptPackageId: ports.newId("ai-prompt-package"), promptCreatedAt: userMessage.createdAt, startedAt: userMessage.createdAt,
        authorizedFileRefIds: [...input.authorizedFileRefIds],
      },
    });
    requireAuthorized(result);
    const readback = readThreadSnapshot(result.readback);
    const envelope = buildPromptEnvelope({
      descriptor, researchContext: input.researchContext, history: historyBefore(readback, userMessage.id), userQuestion: input.question,
      outputDetailPreference: input.answerDetail, authorizedFileRefIds: input.authorizedFileRefIds, attachment: input.attachment,
      contextRequestResponseContract: offer ? contextRequestContract(offer) : null,
    });
    const stream = startStream({
      callAttemptId: attemptId, conversationId: input.conversationId, triggerMessageId: userMessage.id, promptEnvelope: envelope,
      materialFreshnessReceipts: receipts, expectedConfigurationRevision: tuple.revision, interpretAnswer: contextRequestInterpreter(offer, attemptId, ports.now),
      keepUnsavedAnswer: true,
    }, onUpdate, ports);
    return { readback, stream };
  }));
}

export type RepeatIntent = "retry" | "regenerate";

export interface RepeatInput {
  snapshot: ThreadSnapshot;
  intent: RepeatIntent;
  answerDetail: string;
  researchContext: string;
}

/**
 * The question a turn answers: its own text, or, when the turn is the approval of a context request,
 * the question of the answer that asked (with the approved request).
 */
function turnQuestion(snapshot: ThreadSnapshot, turnId: string | undefined, source: ThreadAttempt | undefined): { question?: string; approved?: ThreadContextRequest; questionId?: string } {
  const turn = snapshot.messages.find((message) => message.id === turnId);
  if (!turn || turn.messageKind !== "context_request_action") return { question: turn?.content, questionId: turnId };
  const asking = snapshot.attempts.find((attempt) => attempt.id === source?.triggerCallAttemptId);
  const approved = snapshot.contextRequests.find((request) => request.state === "APPROVED" && request.sourceCallAttemptId === asking?.id);
  const question = snapshot.messages.find((message) => message.id === asking?.triggerMessageId && message.messageKind === "text")?.content;
  return approved ? { question, approved, questionId: asking?.triggerMessageId } : {};
}

/** Retry of a failed latest turn, or a new answer for the latest effective one, under the source's constraint. */
export function repeatLatestTurn(input: RepeatInput, onUpdate: (state: StreamState) => void, ports: ChatPorts = bridgeChatPorts): Promise<StartedTurn> {
  return tracked(ports, () => guarded(async () => {
    const { snapshot, intent } = input;
    const turnId = snapshot.latestTurnId;
    const sourceId = intent === "retry" ? snapshot.latestAttemptId : snapshot.effectiveSourceAttemptId;
    const source = snapshot.attempts.find((attempt) => attempt.id === sourceId);
    const { question, approved, questionId } = turnQuestion(snapshot, turnId, source);
    const descriptor = descriptorFromSources(source?.contextSourceRefs);
    // The source's offer is repeated with its policy; a policy without a readable offer cannot be repeated.
    const offer = descriptor && carriesContextRequestPolicy(descriptor) ? offerFromSources(source?.contextSourceRefs) : null;
    if (!turnId || !source || question === undefined || !descriptor || (carriesContextRequestPolicy(descriptor) && !offer)) {
      throw new AiChatError({ code: "retry_regenerate_not_eligible", message: "This answer can no longer be retried or regenerated.", retryable: false });
    }
    await ports.admission();
    const tuple = await providerTuple(ports);
    const attemptId = ports.newId("ai-call-attempt");
    const startedAt = ports.now();
    const result = await ports.call<{ providerInvocationAuthorized?: unknown; readback?: unknown }>("db_prepare_ai_retry_regenerate_attempt", {
      input: {
        conversationId: snapshot.conversationId, attemptId, requestId: attemptId, actionIntent: intent, triggerMessageId: turnId,
        expectedSourceAttemptId: source.id, ...(intent === "regenerate" ? { expectedEffectiveMessageId: snapshot.effectiveAssistantMessageId } : {}),
        provider: tuple.provider, model: tuple.model, contextPackageId: ports.newId("ai-context-package"), contextPackageVersion: CONTEXT_PACKAGE_VERSION,
        contextSourceRefs: source.contextSourceRefs, warnings: [], promptPackageId: ports.newId("ai-prompt-package"), promptCreatedAt: startedAt, startedAt,
      },
    });
    requireAuthorized(result);
    const readback = readThreadSnapshot(result.readback);
    // A repeated follow-up stays the one exhausted round, with the refs the researcher approved.
    const researchContext = approved ? [input.researchContext, approvedContextSection(approved)].filter((part) => part !== "").join("\n\n") : input.researchContext;
    const envelope = buildPromptEnvelope({
      descriptor, researchContext, history: historyBefore(readback, questionId), userQuestion: question,
      outputDetailPreference: input.answerDetail, authorizedFileRefIds: [], contextRequestResponseContract: offer ? contextRequestContract(offer) : null,
      contextRequestFollowupState: approved ? { ...APPROVED_FOLLOWUP_STATE } : null,
    });
    const stream = startStream({
      callAttemptId: attemptId, conversationId: snapshot.conversationId, triggerMessageId: turnId, promptEnvelope: envelope,
      materialFreshnessReceipts: [], expectedConfigurationRevision: tuple.revision, interpretAnswer: contextRequestInterpreter(offer, attemptId, ports.now),
      keepUnsavedAnswer: true,
    }, onUpdate, ports);
    return { readback, stream };
  }));
}

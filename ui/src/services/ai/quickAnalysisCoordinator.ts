// Quick analysis: one run per owner and channel turns the owner's current manuscript into a
// candidate manuscript beside it. The answer is published as a new file (never over the
// manuscript), registered, and read back before the run counts as a success.
import { FNV1A32_STANDARD_OFFSET, fnv1a32Text } from "../../data/hashes";
import { AiChatError, type ChatPorts } from "./chatService";
import { buildPromptEnvelope, descriptorSourceEntry, quickAnalysisDescriptor } from "./promptEnvelope";
import { READBACK_CONFIRMED, type QuickAnalysisRunSnapshot } from "./quickAnalysisFeed";
import { readSafeAiError } from "./safeAiError";
import { payloadFingerprint } from "./standardResults";
import { startStream } from "./streamRunner";

export interface QuickAnalysisOwner {
  ownerType: string;
  ownerId: string;
  channel: string;
  /** The project the page shows the owner in. */
  projectId?: string;
}

/** Where the owner's current manuscript lives, as the window's manuscript services know it. */
export interface OwnerManuscript {
  projectId?: string;
  fileRefId: string;
  directoryFileRefId: string;
  configuredRoot: string;
  workspaceDirectory: string;
}

export interface CandidateCreateResult {
  status: string;
  fileName?: string;
  path?: string;
  errorCode?: string | null;
  errorMessage?: string | null;
}

export interface QuickAnalysisPorts extends ChatPorts {
  resolveManuscript(owner: QuickAnalysisOwner): Promise<OwnerManuscript>;
  createCandidate(input: Record<string, string>): Promise<CandidateCreateResult>;
  /** Registers the candidate's file reference and reads it back; answers its id. */
  registerCandidate(input: Record<string, string>): Promise<{ id: string }>;
}

/** What the pages' button and the AI panel call a run: the same label in both languages. */
export const QUICK_ANALYSIS_LABEL = "AI分析";

// Each run keeps its call in a conversation of its own, keyed by the run; the AI panel lists it as a run.
const RUN_CONVERSATION_KEY = "quick-analysis:";
export const isQuickAnalysisConversation = (stableKey: unknown): boolean => typeof stableKey === "string" && stableKey.startsWith(RUN_CONVERSATION_KEY);

export const QUICK_ANALYSIS_QUESTION =
  "Analyse the authorized manuscript and write a candidate manuscript for review: keep its facts, tighten its structure, and mark gaps and open questions.";

const LABELS: Record<string, string> = {
  review: "review", experiment: "experiment", finding: "finding", outputGap: "output-gap", resultItem: "result-item",
  experimentRun: "experiment-run", researchOutput: "research-output", outputCandidate: "output-candidate",
};

/** The candidate's file name, rebuilt by the backend from the same contract. */
export function candidateFileName(owner: QuickAnalysisOwner, occurredAt: string, requestId: string): string {
  const label = owner.ownerType === "literature" ? (owner.channel === "literature_outline" ? "literature-outline" : "dedicated-notes") : LABELS[owner.ownerType] ?? owner.ownerType;
  const time = occurredAt.slice(11, 19).replaceAll(":", "");
  // Request ids are ASCII, so their UTF-16 units are their bytes.
  return `${label}_ai_${occurredAt.slice(0, 10)}_${time}_${fnv1a32Text(requestId, FNV1A32_STANDARD_OFFSET)}.md`;
}

const ownerKey = (owner: QuickAnalysisOwner): string => `${owner.ownerType}:${owner.ownerId}:${owner.channel}`;

class RunFailure extends Error {
  constructor(readonly code: string, message: string, readonly outcomeUnknown = false) {
    super(message);
  }
}

function failureOf(error: unknown): RunFailure {
  const code = (error as { code?: unknown } | null)?.code;
  if (error instanceof Error && typeof code === "string" && code !== "") return new RunFailure(code, error.message);
  const safe = readSafeAiError(error);
  return new RunFailure(safe.code, safe.message);
}

export function createQuickAnalysisCoordinator(ports: QuickAnalysisPorts) {
  const listeners = new Set<(run: QuickAnalysisRunSnapshot) => void>();
  const latest = new Map<string, QuickAnalysisRunSnapshot>();
  const running = new Map<string, Promise<QuickAnalysisRunSnapshot>>();

  const publish = (run: QuickAnalysisRunSnapshot): QuickAnalysisRunSnapshot => {
    latest.set(ownerKey(run), run);
    listeners.forEach((listener) => listener(run));
    return run;
  };

  async function execute(owner: QuickAnalysisOwner, runId: string): Promise<QuickAnalysisRunSnapshot> {
    let run = publish({ runId, ...owner, phase: "PREPARING", quickAnalysisCallAttemptIds: [] });
    const update = (patch: Partial<QuickAnalysisRunSnapshot>) => (run = publish({ ...run, ...patch }));
    try {
      const manuscript = await ports.resolveManuscript(owner);
      if (!manuscript.projectId) throw new RunFailure("QUICK_ANALYSIS_SCOPE_UNAVAILABLE", "The owner has no project for this analysis.");
      update({ projectId: manuscript.projectId });
      const createdAt = ports.now();
      const conversationId = ports.newId("ai-conversation-quick-analysis");
      await ports.call("db_create_ai_conversation", { input: { id: conversationId, stableKey: `${RUN_CONVERSATION_KEY}${runId}`, createdAt } });
      update({ conversationId });
      await ports.admission();
      const status = await ports.call<Record<string, unknown>>("get_ai_provider_configuration_status", {});
      const listing = await ports.call<{ fileRefs?: Record<string, unknown>[] }>("db_list_ai_attachment_file_refs", {});
      const receipt = (listing?.fileRefs ?? []).find((entry) => entry.fileRefId === manuscript.fileRefId)?.materialFreshnessReceipt;
      if (!receipt) throw new RunFailure("material_unavailable", "The current manuscript is not available as authorized material.");

      const literatureOutline = owner.ownerType === "literature" && owner.channel === "literature_outline";
      const descriptor = quickAnalysisDescriptor(literatureOutline);
      const authorization = {
        field: "quickAnalysisRunAuthorization", quickAnalysisRunId: runId, quickAnalysisAutoContextBudgetRemaining: 1, quickAnalysisContextCapabilityState: "CONTEXT_ALLOWED",
        quickAnalysisAuthorizationSource: "USER_CLICKED_AI_ANALYSIS", quickAnalysisProjectId: manuscript.projectId, quickAnalysisOwnerType: owner.ownerType,
        quickAnalysisOwnerId: owner.ownerId, quickAnalysisChannel: owner.channel, quickAnalysisSourceFileRefId: manuscript.fileRefId,
        quickAnalysisSourceDirectoryFileRefId: manuscript.directoryFileRefId, quickAnalysisWhitelistFingerprint: payloadFingerprint([manuscript.fileRefId]),
        module: "ai", entityType: "system", entityId: runId, sourceKind: "systemGenerated", isVerified: true, quickAnalysisAutoContextBudgetLimit: 1,
      };
      const attemptId = ports.newId("ai-call-attempt");
      const startedAt = ports.now();
      const userMessage = { id: ports.newId("ai-message-user"), content: QUICK_ANALYSIS_QUESTION, createdAt: startedAt };
      const prepared = await ports.call<{ providerInvocationAuthorized?: unknown }>("db_prepare_ai_call_attempt", {
        input: {
          conversationId, attemptId, requestId: attemptId, purpose: "chat_response", userMessage, provider: String(status?.activeProvider ?? ""), model: String(status?.activeModel ?? ""),
          contextPackageId: ports.newId("ai-context-package"), contextPackageVersion: "quick-analysis-v1", contextSourceRefs: [descriptorSourceEntry(descriptor), authorization],
          warnings: [], promptPackageId: ports.newId("ai-prompt-package"), promptCreatedAt: startedAt, startedAt, authorizedFileRefIds: [manuscript.fileRefId],
        },
      });
      if (prepared?.providerInvocationAuthorized !== true) throw new RunFailure("material_attempt_already_owned_or_replayed", "This canonical AI call attempt has already been started.");
      update({ phase: "STREAMING", quickAnalysisCallAttemptIds: [attemptId] });
      const envelope = {
        ...buildPromptEnvelope({
          descriptor, researchContext: "", history: [], userQuestion: QUICK_ANALYSIS_QUESTION, outputDetailPreference: "STANDARD", authorizedFileRefIds: [manuscript.fileRefId],
        }),
        quickAnalysisContextCapability: { runId, wholeRunBudgetLimit: 1, remaining: 1, state: "CONTEXT_ALLOWED" },
      };
      const stream = startStream({
        callAttemptId: attemptId, conversationId, triggerMessageId: userMessage.id, promptEnvelope: envelope, materialFreshnessReceipts: [receipt],
        expectedConfigurationRevision: typeof status?.configurationRevision === "number" ? status.configurationRevision : -1,
      }, () => {}, ports);
      const outcome = await stream.done;
      if (outcome.state.phase !== "completed" || outcome.state.text.trim() === "") {
        const error = outcome.state.error ?? { code: "invalid_response", message: "The AI provider returned an empty answer." };
        throw new RunFailure(error.code, error.message);
      }
      update({ phase: "PUBLISHING", outputIncompleteNotice: outcome.state.truncated || undefined });

      const occurredAt = ports.now();
      const fileName = candidateFileName(owner, occurredAt, runId);
      const created = await ports.createCandidate({
        configuredRoot: manuscript.configuredRoot, workspaceDirectory: manuscript.workspaceDirectory, layout: "workspaceRoot", ownerType: owner.ownerType,
        manuscriptChannel: owner.channel, source: "ai", occurredAt, requestId: runId, expectedFileName: fileName, content: outcome.state.text,
      });
      if (created.status !== "success" && created.status !== "skipped") {
        throw new RunFailure(created.errorCode ?? "CANDIDATE_CREATE_FAILED", created.errorMessage ?? "The candidate manuscript could not be created.");
      }
      let registered: { id: string };
      try {
        registered = await ports.registerCandidate({
          ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: owner.channel, resourceKind: "file", fileRole: "manuscript",
          locationMode: "managed", fileType: "markdown", path: created.path ?? "", candidateRequestId: runId, candidateOccurredAt: occurredAt, source: "ai",
        });
      } catch (error) {
        // The file is on disk; whether its reference was stored is not known.
        throw new RunFailure("TERMINAL_EFFECT_OUTCOME_UNKNOWN", error instanceof Error ? error.message : String(error), true);
      }
      return update({ phase: "TERMINAL", terminalState: "SUCCEEDED", candidateFileRefId: registered.id, candidateTerminalCommitState: READBACK_CONFIRMED });
    } catch (error) {
      const failure = error instanceof RunFailure ? error : error instanceof AiChatError ? new RunFailure(error.error.code, error.error.message) : failureOf(error);
      return update({
        phase: "TERMINAL", terminalState: failure.outcomeUnknown ? "TERMINAL_EFFECT_OUTCOME_UNKNOWN" : "FAILED", errorCode: failure.code, errorMessage: failure.message,
      });
    }
  }

  return {
    /** Starts a run, or answers the one already running for this owner and channel. */
    start(owner: QuickAnalysisOwner): Promise<QuickAnalysisRunSnapshot> {
      const key = ownerKey(owner);
      const active = running.get(key);
      if (active) return active;
      const runId = ports.newId("quick-analysis-run");
      const run = execute(owner, runId).finally(() => running.delete(key));
      running.set(key, run);
      // The run's candidate is written after the answer: a reload waits for the whole run.
      ports.registerExecution?.(runId, run);
      return run;
    },
    isRunning: (owner: QuickAnalysisOwner): boolean => running.has(ownerKey(owner)),
    subscribe(listener: (run: QuickAnalysisRunSnapshot) => void): () => void {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    snapshots: (): QuickAnalysisRunSnapshot[] => [...latest.values()],
  };
}

export type QuickAnalysisCoordinator = ReturnType<typeof createQuickAnalysisCoordinator>;

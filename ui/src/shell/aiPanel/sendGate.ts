// When the panel lets a question go out: the send gate in its fixed order, the provider boundary
// read from the configuration status, and the notice shown under the composer.
import { trimWhiteSpace } from "../../data/paths/text";
import type { TextKey } from "../../i18n/types";
import type { AiProviderBoundaryCode, AiSendGateCode } from "./slotContract";

export interface SendGateInput {
  conversationId: string | null;
  loadedConversationId: string | null;
  /** True for the "other" scope, or no project while the project list has projects (or is not loaded). */
  scopeMissing: boolean;
  question: string;
  contextDirty: boolean;
  busy: boolean;
  contextRequestReviewActive: boolean;
  blockingPromptWarning: boolean;
}

/** The first code that holds, in the order the user can resolve them. */
export function sendGate(input: SendGateInput): AiSendGateCode {
  if (!input.conversationId) return "conversation_missing";
  if (input.loadedConversationId !== input.conversationId) return "conversation_readback_mismatch";
  if (input.scopeMissing) return "project_scope_missing";
  if (trimWhiteSpace(input.question) === "") return "question_missing";
  if (input.contextDirty) return "context_editor_dirty";
  if (input.busy) return "busy";
  if (input.contextRequestReviewActive) return "context_request_review_active";
  if (input.blockingPromptWarning) return "blocking_prompt_warning";
  return "ready";
}

/** Whether the scope blocks sending: "other" always, no project only when projects exist or are still unknown. */
export function scopeMissing(scopeIsOther: boolean, projectId: string | null, projectCount: number | null): boolean {
  if (scopeIsOther) return true;
  if (projectId) return false;
  return projectCount !== 0;
}

export interface ProviderStatusFacts {
  eligibility?: string;
  effectiveConfigured?: boolean | "unknown";
  configuredSource?: string;
  localConfigurationState?: string;
}

/** The boundary from the configuration status; null stands for a status that could not be read. */
export function providerBoundary(status: ProviderStatusFacts | null): AiProviderBoundaryCode {
  if (!status) return "provider_status_unavailable";
  if (status.eligibility === "eligible") return "eligible";
  if (status.localConfigurationState === "secure_store_unavailable") return "secure_store_unavailable";
  if (status.localConfigurationState === "invalid_shape") return "invalid_provider_configuration";
  if (status.effectiveConfigured === false || status.configuredSource === "none") return "missing_api_key";
  return "provider_configuration_blocked";
}

const BOUNDARY_NOTICES: Record<AiProviderBoundaryCode, TextKey | null> = {
  eligible: null,
  missing_api_key: "aiSendBoundaryMissingApiKey",
  invalid_provider_configuration: "aiSendBoundaryInvalidConfiguration",
  secure_store_unavailable: "aiSendBoundarySecureStoreUnavailable",
  provider_status_unavailable: "aiSendBoundaryConfigurationUnavailable",
  provider_configuration_blocked: "aiSendBoundaryConfigurationUnavailable",
};

const GATE_NOTICES: Record<Exclude<AiSendGateCode, "ready">, TextKey | null> = {
  blocking_prompt_warning: "aiSendGateBlockingWarning",
  context_editor_dirty: "aiUnsavedContextGateMessage",
  busy: null,
  project_scope_missing: "aiSendGateProjectScopeRequired",
  context_request_review_active: "aiSendGateOtherReviewActive",
  conversation_missing: "aiPreviewRequiredMessage",
  conversation_readback_mismatch: "aiPreviewRequiredMessage",
  question_missing: "aiPreviewRequiredMessage",
};

/** The notice under the composer: the provider's state when ready, else the gate's reason once a question is typed. */
export function sendStatusNoticeKey(gate: AiSendGateCode, boundary: AiProviderBoundaryCode, question: string): TextKey | null {
  if (gate === "ready") return BOUNDARY_NOTICES[boundary];
  if (trimWhiteSpace(question) === "") return null;
  return GATE_NOTICES[gate];
}

// The wire forms of the two mainline commands and of the provision commands' reply.
import type { AuthorityLeaseRequest } from "../../data/authority/leaseRequests";
import type { ExpectedManuscriptPath, ProvisioningStepKind, ProvisioningStepScope } from "../../data/provisioning/identity";

export const BEGIN_COMMAND = "provisioning_mainline_begin";
export const FINISH_COMMAND = "provisioning_mainline_finish";

export interface MainlineAuthority {
  token: string;
  requests: AuthorityLeaseRequest[];
}

export interface MainlineStepEvidence {
  stepKind: ProvisioningStepKind;
  stepScope: ProvisioningStepScope;
  boundary: "intended" | "started" | "effect-observed" | "readback-verified" | "converged";
  effectOutcome: string;
  observedIdentityHash: string | null;
  resourceRecordId: string | null;
}

export interface MainlineOperationResult {
  operationId: string;
  rootOperationId: string;
  intent: string;
  operationStatus: string;
  resultClassification: string | null;
  nextAction: string | null;
  ready: boolean;
  resumed: boolean;
  canonicalResourceIdentityHash: string;
  canonicalPlacementIdentityHash: string;
  steps: MainlineStepEvidence[];
}

export interface MainlineBeginInput {
  ownerType: string;
  ownerId: string;
  scopeKind: string;
  manuscriptChannel: string | null;
  canonicalResourceIdentityHash: string;
  canonicalPlacementIdentityHash: string;
  parentSharedIdentityHash: string | null;
  expectedDirectoryPath: string;
  expectedManuscriptPaths: ExpectedManuscriptPath[];
  authority: MainlineAuthority;
}

export type EffectOutcome = "created" | "reused" | "updated" | "preserved";

export interface ObservedStep {
  stepKind: ProvisioningStepKind;
  stepScope: ProvisioningStepScope;
  effectOutcome: EffectOutcome;
  observedIdentityHash: string;
  resourceRecordId: string | null;
  readbackPath: string | null;
}

export interface MainlineFinishInput {
  operationId: string;
  ready: boolean;
  effectOutcomeUnknown: boolean;
  causeCode: string | null;
  steps: ObservedStep[];
  expectedDirectoryPath: string;
  expectedManuscriptPaths: ExpectedManuscriptPath[];
  authority: MainlineAuthority;
}

/** The reply of provision_experiment_manuscript, provision_experiment_run_manuscript and provision_managed_entry. */
export interface ProvisionReply {
  status: string;
  directoryPath?: string;
  bodyPath?: string;
  createdDirectory?: boolean;
  reusedDirectory?: boolean;
  createdBody?: boolean;
  reusedBody?: boolean;
  errorCode?: string | null;
  errorMessage?: string | null;
  retryable?: boolean;
}

// The provisioning identities the interface sends and the backend recomputes byte for byte:
// resource, placement, step evidence and parent hashes over the mainline path key. SHA-256 comes
// from Web Crypto. tests/vectors/provisioning_identity.json holds the cases both sides must meet.
import { trimWhiteSpace } from "../paths/text";
import { writeCanonicalJson, type CanonicalValue } from "../canonicalJson";
import { sha256Hex } from "../hashes";

export type ProvisioningOwnerType =
  | "experiment" | "experimentRun" | "literature" | "review" | "resultItem"
  | "finding" | "outputCandidate" | "outputGap" | "researchOutput";
export type ProvisioningScopeKind = "channel" | "literature-aggregate" | "literature-child";
export type ManuscriptChannel = "primary" | "literature_outline" | "dedicated_notes";
export type ProvisioningStepKind =
  | "ensure-directory" | "ensure-manuscript" | "register-folder-fileref" | "register-manuscript-fileref"
  | "establish-binding" | "converge-default-current" | "converge-owner-metadata";
export type ProvisioningStepScope = "primary" | "literature-aggregate" | "literature_outline" | "dedicated_notes";

export interface ProvisioningScope {
  ownerType: ProvisioningOwnerType;
  ownerId: string;
  scopeKind: ProvisioningScopeKind;
  manuscriptChannel: ManuscriptChannel | null;
}

export interface ExpectedManuscriptPath {
  manuscriptChannel: string;
  path: string;
}

/** A refusal with the backend's bare code. */
export class ProvisioningIdentityError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "ProvisioningIdentityError";
  }
}

const PATH_INVALID = "PROVISIONING_MAINLINE_PATH_INVALID";
const CHANNEL_RANK: Record<string, number> = { primary: 0, literature_outline: 1, dedicated_notes: 2 };

/**
 * The mainline path key of a path exactly as it is sent: trim White_Space; refuse an empty text,
 * U+0000 and anything not starting with exactly one "/"; collapse "/" runs, drop "." segments and
 * the trailing "/". Case, "\" and ".." stay (unlike the general path identity, which resolves "..").
 */
export function mainlinePathKey(path: string): string {
  const text = trimWhiteSpace(path);
  if (text === "" || text.includes("\u0000") || !text.startsWith("/") || text.startsWith("//")) {
    throw new ProvisioningIdentityError(PATH_INVALID);
  }
  const segments = text.split("/").filter((segment) => segment !== "" && segment !== ".");
  return `/${segments.join("/")}`;
}

export function resourceIdentityObject(scope: ProvisioningScope): CanonicalValue {
  return {
    domain: "vorlix.manuscript-provisioning-resource-v1",
    manuscriptChannel: scope.manuscriptChannel,
    ownerId: scope.ownerId,
    ownerType: scope.ownerType,
    scope: scope.scopeKind === "literature-aggregate" ? "literature-aggregate" : "primary",
  };
}

export const canonicalResourceIdentityHash = (scope: ProvisioningScope): Promise<string> =>
  sha256Hex(writeCanonicalJson(resourceIdentityObject(scope)));

function parentKey(key: string): string {
  const slash = key.lastIndexOf("/");
  if (key === "/" || slash < 0) throw new ProvisioningIdentityError(PATH_INVALID);
  return slash === 0 ? "/" : key.slice(0, slash);
}

/** The directory key, then each manuscript key in channel order, joined with "|". */
export function placementIdentityText(
  scopeKind: ProvisioningScopeKind,
  manuscriptChannel: ManuscriptChannel | null,
  expectedDirectoryPath: string,
  expectedManuscriptPaths: readonly ExpectedManuscriptPath[],
): string {
  const directoryKey = mainlinePathKey(expectedDirectoryPath);
  const rank = (channel: string) => CHANNEL_RANK[channel] ?? 3;
  const sorted = [...expectedManuscriptPaths].sort((a, b) => rank(a.manuscriptChannel) - rank(b.manuscriptChannel));
  const seen = new Set<string>();
  const parts = [directoryKey];
  for (const entry of sorted) {
    if (!(entry.manuscriptChannel in CHANNEL_RANK)) throw new ProvisioningIdentityError("enum-decode-invalid");
    if (seen.has(entry.manuscriptChannel)) throw new ProvisioningIdentityError("PROVISIONING_MAINLINE_PATH_IDENTITY_CONFLICT");
    seen.add(entry.manuscriptChannel);
    const key = mainlinePathKey(entry.path);
    if (mainlinePathKey(parentKey(key)) !== directoryKey) {
      throw new ProvisioningIdentityError("PROVISIONING_MAINLINE_PATH_IDENTITY_CONFLICT");
    }
    parts.push(key);
  }
  const expected = scopeKind === "literature-aggregate" ? ["literature_outline", "dedicated_notes"] : [manuscriptChannel ?? "primary"];
  if (seen.size !== expected.length || !expected.every((channel) => seen.has(channel))) {
    throw new ProvisioningIdentityError("PROVISIONING_MAINLINE_PATH_CHANNEL_CONFLICT");
  }
  return parts.join("|");
}

export const canonicalPlacementIdentityHash = (
  scopeKind: ProvisioningScopeKind,
  manuscriptChannel: ManuscriptChannel | null,
  expectedDirectoryPath: string,
  expectedManuscriptPaths: readonly ExpectedManuscriptPath[],
): Promise<string> =>
  sha256Hex(placementIdentityText(scopeKind, manuscriptChannel, expectedDirectoryPath, expectedManuscriptPaths));

export function stepEvidenceText(
  scope: ProvisioningScope,
  stepKind: ProvisioningStepKind,
  stepScope: ProvisioningStepScope,
  observedIdentity: string,
  resourceRecordId: string | null,
): string {
  return writeCanonicalJson({
    domain: "vorlix.manuscript-provisioning-effect-v1",
    observedIdentity,
    resource: resourceIdentityObject(scope),
    resourceRecordId,
    stepKind,
    stepScope,
  });
}

/** The observedIdentityHash of one step as finish checks it. */
export const stepEvidenceHash = (...args: Parameters<typeof stepEvidenceText>): Promise<string> =>
  sha256Hex(stepEvidenceText(...args));

/** The parent shared identity hash over the parent workspace's mainline path key. */
export const parentSharedIdentityText = (parentWorkspacePath: string): string =>
  writeCanonicalJson({ domain: "vorlix.manuscript-provisioning-parent-v1", identity: mainlinePathKey(parentWorkspacePath) });

export const parentSharedIdentityHash = (parentWorkspacePath: string): Promise<string> =>
  sha256Hex(parentSharedIdentityText(parentWorkspacePath));

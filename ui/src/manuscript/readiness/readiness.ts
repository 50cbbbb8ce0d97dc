// Whether an owner's manuscript workspace is whole, from metadata alone: the binding, its file
// references, the managed root and path inspections become named facts, folded into four
// verdicts. Nothing here reads Markdown or writes anything.
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import { isInsideOrEqual, isStrictlyInside } from "../../data/paths/managedPaths";
import type { BindingIdentity, BindingKey, SlotName } from "../../services/manuscriptBindingService";
import type { ManagedRootStatus } from "../../services/managedRoot";
import { type Row, textField } from "../../data/row";

export type ReadinessState = "ready" | "not-ready" | "not-verified";
type FactSource = "binding-resolver" | "file-ref-metadata" | "native-path-metadata" | "path-placement-metadata" | "capability-not-proven-by-metadata" | "external-lifecycle-input";

export interface ReadinessFact {
  kind: string;
  state: ReadinessState;
  checkedAt: string;
  provenance: { source: FactSource; mode: "authoritative-read-only"; contentReadScope: "metadata-only"; markdownBytesRead: 0 };
  blockerCode?: string;
}

export const READINESS_BLOCKERS = {
  bindingUnavailable: "MANUSCRIPT_BINDING_IDENTITY_NOT_VERIFIED",
  identityMissing: "MANUSCRIPT_FILE_REF_IDENTITY_MISSING",
  identityChanged: "MANUSCRIPT_FILE_REF_METADATA_CHANGED_AFTER_IDENTITY_RESOLUTION",
  rootUnavailable: "MANUSCRIPT_MANAGED_ROOT_NOT_VERIFIED",
  missing: "MANUSCRIPT_RESOURCE_MISSING",
  wrongType: "MANUSCRIPT_RESOURCE_WRONG_TYPE",
  physicalNotVerified: "MANUSCRIPT_RESOURCE_NOT_VERIFIED",
  outsideRoot: "MANUSCRIPT_RESOURCE_OUTSIDE_MANAGED_ROOT",
  escape: "MANUSCRIPT_RESOURCE_SYMLINK_JUNCTION_REPARSE_ESCAPE",
  canonicalPlacement: "MANUSCRIPT_PROVISIONING_CANONICAL_PLACEMENT_MISMATCH",
  readPermission: "MANUSCRIPT_READ_PERMISSION_NOT_VERIFIED",
  writePermission: "MANUSCRIPT_WRITE_PERMISSION_NOT_VERIFIED",
  parentActive: "MANUSCRIPT_RUN_PARENT_ACTIVE_NOT_VERIFIED",
  parentDeleted: "MANUSCRIPT_RUN_PARENT_DELETED",
  parentMissing: "MANUSCRIPT_RUN_PARENT_INPUT_MISSING",
  childPlacement: "MANUSCRIPT_RUN_CHILD_PLACEMENT_NOT_UNIQUE",
  sharedFolder: "LITERATURE_SHARED_FOLDER_IDENTITY_MISMATCH",
} as const;
const B = READINESS_BLOCKERS;

const FACT_SUFFIXES = ["identity", "exists", "actual-type", "contained", "no-escape"] as const;
const group = (prefix: string): string[] => FACT_SUFFIXES.map((suffix) => `${prefix}-${suffix}`);
const DEFAULT_FOLDER = group("default-folder");
const DEFAULT_MANUSCRIPT = group("default-manuscript");
const CURRENT_MANUSCRIPT = group("current-manuscript");
const PARENT_FOLDER = group("parent-default-folder");
const RUN_PARENT = ["parent-experiment-active", ...PARENT_FOLDER, "child-placement-unique"];

export interface MandatoryFacts { readReady: readonly string[]; writeReady: readonly string[]; defaultResourceReady: readonly string[]; currentResourceReady: readonly string[] }

const STANDARD: MandatoryFacts = Object.freeze({
  readReady: Object.freeze([...CURRENT_MANUSCRIPT, "current-binding", "read-permission"]),
  writeReady: Object.freeze([...DEFAULT_FOLDER, "write-permission"]),
  defaultResourceReady: Object.freeze([...DEFAULT_FOLDER, ...DEFAULT_MANUSCRIPT, "default-binding"]),
  currentResourceReady: Object.freeze([...CURRENT_MANUSCRIPT, "current-binding"]),
});
const RUN_SET: MandatoryFacts = Object.freeze({ ...STANDARD, defaultResourceReady: Object.freeze([...RUN_PARENT, ...STANDARD.defaultResourceReady]) });

export interface ManuscriptOwnerChannelDescriptor {
  ownerType: string;
  manuscriptChannel: string;
  defaultFilename: string;
  migrationOrder: number;
  parentPlacement: "none" | "experiment-default-folder";
  sharedFolderGroup: "none" | "literature";
  trigger: "create-time";
  repairableMissingResources: readonly string[];
  mandatoryFacts: MandatoryFacts;
}

const row = (ownerType: string, manuscriptChannel: string, defaultFilename: string, migrationOrder: number, extra: Partial<ManuscriptOwnerChannelDescriptor> = {}): ManuscriptOwnerChannelDescriptor =>
  Object.freeze({
    ownerType, manuscriptChannel, defaultFilename, migrationOrder, parentPlacement: "none", sharedFolderGroup: "none", trigger: "create-time",
    repairableMissingResources: Object.freeze(["default-folder", "default-manuscript"]), mandatoryFacts: STANDARD, ...extra,
  });

export const MANUSCRIPT_OWNER_CHANNELS: readonly ManuscriptOwnerChannelDescriptor[] = Object.freeze([
  row("experiment", "primary", "experiment.md", 1),
  row("experimentRun", "primary", "experiment-run.md", 2, { parentPlacement: "experiment-default-folder", mandatoryFacts: RUN_SET }),
  row("review", "primary", "review.md", 3),
  row("resultItem", "primary", "result-item.md", 4),
  row("finding", "primary", "finding.md", 4),
  row("outputCandidate", "primary", "output-candidate.md", 4),
  row("outputGap", "primary", "output-gap.md", 4),
  row("researchOutput", "primary", "research-output.md", 4),
  row("literature", "literature_outline", "literature-outline.md", 5, { sharedFolderGroup: "literature" }),
  row("literature", "dedicated_notes", "dedicated-notes.md", 5, { sharedFolderGroup: "literature" }),
]);

export function findOwnerChannelDescriptor(ownerType: string, manuscriptChannel: string): ManuscriptOwnerChannelDescriptor {
  const found = MANUSCRIPT_OWNER_CHANNELS.find((d) => d.ownerType === ownerType && d.manuscriptChannel === manuscriptChannel);
  if (!found) throw new Error("MANUSCRIPT_PROVISIONING_OWNER_CHANNEL_NOT_SUPPORTED");
  return found;
}

/** One state for a list of facts or states: any not-ready wins, then anything unproven. */
export function aggregateReadiness(items: readonly (ReadinessFact | ReadinessState | undefined | null)[]): ReadinessState {
  if (items.length === 0) return "not-verified";
  const states = items.map((item) => (typeof item === "string" ? item : item?.state));
  if (states.includes("not-ready")) return "not-ready";
  return states.every((state) => state === "ready") ? "ready" : "not-verified";
}

export interface ReadinessVerdicts { intent: "inspect-readiness"; readReady: ReadinessState; writeReady: ReadinessState; defaultResourceReady: ReadinessState; currentResourceReady: ReadinessState }

function verdicts(values: Omit<ReadinessVerdicts, "intent">, intent = "inspect-readiness"): ReadinessVerdicts {
  if (intent !== "inspect-readiness") throw new Error("MANUSCRIPT_READINESS_INSPECTION_INTENT_MISMATCH");
  return Object.freeze({ intent, ...values });
}

export interface RecoveryClassification { classification: string; code: string; originalCauseCode: string; retryable: boolean; nextAction: string }

const RECOVERY: Record<string, [string, boolean, string]> = {
  transient: ["retryable", true, "retry"],
  "canonical-resource-missing": ["repair-required", false, "repair"],
  ...Object.fromEntries(["physical-only-partial", "file-ref-registered-partial", "binding-written-not-verified", "multi-channel-partial", "parent-ready-child-failed"]
    .map((kind) => [kind, ["provisioning-recovery-required", false, "recover"]])),
  ...Object.fromEntries(["deleted-file-ref-identity", "owner-deleted", "parent-deleted", "identity-conflict"].map((kind) => [kind, ["lifecycle-decision-required", false, "lifecycle-decision"]])),
  ...Object.fromEntries(["wrong-type", "path-conflict", "symlink-escape", "unknown-existing-file", "non-empty-existing-file", "ownership-unconfirmed", "non-canonical-artifact"]
    .map((kind) => [kind, ["blocked", false, "stop"]])),
};

/** The recovery a provisioning failure offers; an unknown kind is blocked. */
export function classifyProvisioningRecovery(input: { kind: string; causeCode: string }): RecoveryClassification {
  const [classification, retryable, nextAction] = RECOVERY[input.kind] ?? ["blocked", false, "stop"];
  return Object.freeze({ classification, code: input.causeCode, originalCauseCode: input.causeCode, retryable, nextAction });
}

// ---- inspection ----

export interface ReadinessKey { ownerType: string; ownerId: string; manuscriptChannel: string }

export interface OwnerAuthorityContext {
  ownerScope: { status: "active" | "deleted"; source: "planning-owner-authority-port"; verifiedAt: string };
  eligibility: { authority: "owner-lifecycle-eligibility"; status: string; allowedIntents: readonly string[]; checkedAt: string; provenance: readonly string[] };
}

export interface PathAvailability { status: string; actualKind?: string; canonicalPath?: string | null; isSymlink?: boolean; errorCode?: string; [member: string]: unknown }

export interface ReadinessPorts {
  resolveBindingIdentity(key: ReadinessKey): Promise<BindingIdentity>;
  readActiveFileRef(fileRefId: string): Promise<Row | undefined | null>;
  getManagedRootStatus(): Promise<ManagedRootStatus>;
  inspectPathMetadata(input: { path: string; resourceKind: string; locationMode: string; configuredRoot: string | null }): Promise<PathAvailability>;
  withOwnerAuthority<T>(key: ReadinessKey, body: (context: OwnerAuthorityContext) => Promise<T>): Promise<T>;
  now(): string;
}

const PROVENANCE = Object.freeze({ source: "native-path-metadata", mode: "authoritative-read-only", contentReadScope: "metadata-only", markdownBytesRead: 0 } as const);

export interface ManuscriptReadinessReport {
  authority: "resource-ready";
  key: ReadinessKey;
  descriptor: ManuscriptOwnerChannelDescriptor;
  identity: BindingIdentity | (Omit<BindingIdentity, "ownerScope"> & { ownerScope: OwnerAuthorityContext["ownerScope"] });
  identityFact: Row;
  eligibility: OwnerAuthorityContext["eligibility"];
  facts: Record<string, ReadinessFact>;
  readiness: ReadinessVerdicts;
  blockers: { factKind: string; state: ReadinessState; code: string }[];
  parentPlacementReadiness?: ReadinessState;
  inspectedAt: string;
  provenance: typeof PROVENANCE;
}

export interface LiteratureReadinessReport {
  authority: "resource-ready";
  ownerId: string;
  channels: { literature_outline: ManuscriptReadinessReport; dedicated_notes: ManuscriptReadinessReport };
  sharedFolderIdentity: ReadinessFact;
  readiness: ReadinessVerdicts;
  blockers: { factKind: string; state: ReadinessState; code: string }[];
  inspectedAt: string;
  provenance: typeof PROVENANCE;
}

/** The facts of one inspection, in the order they were first written. */
class FactMap {
  readonly facts: Record<string, ReadinessFact> = {};
  constructor(private readonly checkedAt: string) {}
  put(kind: string, state: ReadinessState, source: FactSource, blockerCode?: string): void {
    this.facts[kind] = Object.freeze({
      kind, state, checkedAt: this.checkedAt, provenance: Object.freeze({ source, mode: "authoritative-read-only", contentReadScope: "metadata-only", markdownBytesRead: 0 } as const),
      ...(state === "ready" ? {} : { blockerCode: blockerCode ?? B.physicalNotVerified }),
    });
  }
  state(kind: string): ReadinessState | undefined {
    return this.facts[kind]?.state;
  }
  all(kinds: readonly string[]): ReadinessState {
    return aggregateReadiness(kinds.map((kind) => this.facts[kind]));
  }
}

const errorIdentity = (key: ReadinessKey): BindingIdentity => ({
  status: "error", identityResolved: false, key: { ...key },
  ownerScope: { status: "unknown", source: "not-provided" },
  slots: (["defaultFolderFileRefId", "defaultManuscriptFileRefId", "currentFileRefId"] as SlotName[]).map((slot) => ({ slot, fileRefId: null, status: "missing" as const, errors: [] })),
  provenance: { binding: "sqlite.manuscript_bindings", fileRefs: "sqlite.file_refs.metadata", readMode: "authoritative-read-only", availability: "not-checked", fallback: "none" },
  warnings: [], errors: ["MANUSCRIPT_BINDING_READ_FAILED"],
});

const UNCONFIGURED_ROOT: ManagedRootStatus = {
  status: "unconfigured", configuredRoot: null, managedRoot: null, access: "unavailable", durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE", errorCode: "MANAGED_ROOT_UNCONFIGURED",
};

const deleted = (record: Row): boolean => record.deletedAt !== undefined && record.deletedAt !== null && record.deletedAt !== "";

function samePathIdentity(path: string, stored: unknown): boolean {
  try {
    return normalizePathIdentity(path) === normalizePathIdentity(textField(stored));
  } catch {
    return false;
  }
}

interface SlotOutcome { fileRef?: Row; canonicalPath?: string }

/** Writes the five facts of one binding slot. */
async function inspectSlot(
  ports: ReadinessPorts, facts: FactMap, prefix: string, key: ReadinessKey, identity: BindingIdentity, slotName: SlotName, kind: "folder" | "file", root: ManagedRootStatus,
): Promise<SlotOutcome> {
  const [identityKind, existsKind, typeKind, containedKind, escapeKind] = group(prefix) as [string, string, string, string, string];
  const rest = (state: ReadinessState, code: string, source: FactSource = "native-path-metadata") => {
    for (const kindName of [existsKind, typeKind, containedKind, escapeKind]) facts.put(kindName, state, source, code);
  };
  const slot = identity.slots.find((s) => s.slot === slotName);
  if (!slot || slot.status !== "resolved" || !slot.fileRefId) {
    const code = slot?.errors[0] ?? identity.errors[0] ?? B.identityMissing;
    facts.put(identityKind, identity.status === "error" ? "not-verified" : "not-ready", "binding-resolver", code);
    rest("not-verified", code);
    return {};
  }
  let record: Row | undefined | null;
  try {
    record = await ports.readActiveFileRef(slot.fileRefId);
  } catch {
    facts.put(identityKind, "not-verified", "file-ref-metadata", B.bindingUnavailable);
    rest("not-verified", B.bindingUnavailable);
    return {};
  }
  const defaultSlot = slotName !== "currentFileRefId";
  const mode = textField(record?.locationMode);
  const describes = !!record && !deleted(record) && record.ownerType === key.ownerType && record.ownerId === key.ownerId && record.resourceKind === kind
    && record.fileRole === (kind === "folder" ? "defaultFolder" : "manuscript")
    && (defaultSlot ? mode === "managed" : mode === "managed" || mode === "external")
    && (kind === "folder" || (textField(record.manuscriptChannel) || "primary") === key.manuscriptChannel)
    && samePathIdentity(textField(record.path), record.pathIdentityKey);
  if (!describes) {
    const code = record ? B.identityChanged : B.identityMissing;
    facts.put(identityKind, "not-ready", "file-ref-metadata", code);
    rest("not-verified", code);
    return record ? { fileRef: record } : {};
  }
  const fileRef = record!;
  facts.put(identityKind, "ready", "file-ref-metadata");
  const managedRoot = root.status === "configured" && root.managedRoot ? root.managedRoot : null;
  if (mode === "managed" && !managedRoot) {
    facts.put(existsKind, "not-verified", "native-path-metadata", B.rootUnavailable);
    facts.put(typeKind, "not-verified", "native-path-metadata", B.rootUnavailable);
    facts.put(containedKind, "not-ready", "path-placement-metadata", root.status === "invalid" ? root.errorCode ?? B.rootUnavailable : B.rootUnavailable);
    facts.put(escapeKind, "not-verified", "path-placement-metadata", B.rootUnavailable);
    return { fileRef };
  }
  let availability: PathAvailability;
  try {
    availability = await ports.inspectPathMetadata({ path: textField(fileRef.path), resourceKind: kind, locationMode: mode, configuredRoot: managedRoot });
  } catch {
    availability = { status: "not_verified", errorCode: B.physicalNotVerified };
  }
  const own = availability.errorCode || undefined;
  const canonical = textField(availability.canonicalPath) || undefined;
  const actual = textField(availability.actualKind) || undefined;
  const external = mode === "external";
  switch (availability.status) {
    case "available": {
      facts.put(existsKind, "ready", "native-path-metadata");
      facts.put(typeKind, actual === kind ? "ready" : "not-ready", "native-path-metadata", B.wrongType);
      const inside = canonical !== undefined && isInsideOrEqual(managedRoot ?? "", canonical);
      const contained: ReadinessState = external || inside ? "ready" : canonical !== undefined ? "not-ready" : "not-verified";
      facts.put(containedKind, contained, "path-placement-metadata", canonical !== undefined ? B.outsideRoot : B.physicalNotVerified);
      const noEscape: ReadinessState = external || (inside && !availability.isSymlink) ? "ready" : inside || canonical !== undefined ? "not-ready" : "not-verified";
      facts.put(escapeKind, noEscape, "path-placement-metadata", B.escape);
      return { fileRef, ...(canonical !== undefined ? { canonicalPath: canonical } : {}) };
    }
    case "missing":
      facts.put(existsKind, "not-ready", "native-path-metadata", own ?? B.missing);
      for (const kindName of [typeKind, containedKind, escapeKind]) facts.put(kindName, "not-verified", "native-path-metadata", B.missing);
      return { fileRef };
    case "wrong_type":
      facts.put(existsKind, "ready", "native-path-metadata");
      facts.put(typeKind, "not-ready", "native-path-metadata", own ?? B.wrongType);
      facts.put(containedKind, "not-verified", "native-path-metadata", B.wrongType);
      facts.put(escapeKind, "not-verified", "native-path-metadata", B.wrongType);
      return { fileRef };
    case "managed_placement_invalid":
      facts.put(existsKind, actual ? "ready" : "not-verified", "native-path-metadata", B.physicalNotVerified);
      facts.put(typeKind, actual === kind ? "ready" : actual ? "not-ready" : "not-verified", "native-path-metadata", B.wrongType);
      facts.put(containedKind, "not-ready", "path-placement-metadata", own ?? B.outsideRoot);
      facts.put(escapeKind, "not-ready", "path-placement-metadata", availability.isSymlink ? B.escape : own ?? B.outsideRoot);
      return { fileRef, ...(canonical !== undefined ? { canonicalPath: canonical } : {}) };
    default:
      rest("not-verified", own ?? B.physicalNotVerified);
      return { fileRef };
  }
}

async function resolveIdentity(ports: ReadinessPorts, key: ReadinessKey, ownerScope: OwnerAuthorityContext["ownerScope"]) {
  let identity: BindingIdentity;
  try {
    identity = await ports.resolveBindingIdentity(key);
  } catch {
    identity = errorIdentity(key);
  }
  return { ...identity, ownerScope } as unknown as BindingIdentity;
}

async function readRoot(ports: ReadinessPorts): Promise<ManagedRootStatus> {
  try {
    return await ports.getManagedRootStatus();
  } catch {
    return UNCONFIGURED_ROOT;
  }
}

function blockersOf(facts: Record<string, ReadinessFact>) {
  return Object.values(facts).filter((fact) => fact.state !== "ready").map((fact) => ({ factKind: fact.kind, state: fact.state, code: fact.blockerCode ?? B.physicalNotVerified }));
}

function identityFactOf(identity: BindingIdentity, checkedAt: string): Row {
  const provenance = identity.provenance as Row;
  return {
    authority: "identity-resolved", status: identity.status, identityResolved: identity.status === "resolved", availability: "not-checked", checkedAt,
    provenance: [provenance.binding, provenance.fileRefs, provenance.readMode, `fallback:${textField(provenance.fallback)}`],
    ...(identity.status === "resolved" || !identity.errors[0] ? {} : { causeCode: identity.errors[0] }),
  };
}

export interface InspectOwnerChannelInput {
  request: { intent: string; requestedAt: string; key: ReadinessKey };
  parentExperiment?: { ownerId: string };
}

export function createManuscriptReadinessInspector(ports: ReadinessPorts) {
  async function inspectOwnerChannel(input: InspectOwnerChannelInput): Promise<ManuscriptReadinessReport> {
    const { key } = input.request;
    // The parent's permit is taken only after the run's is released: both permits lease the managed
    // root (and often the project), and the backend refuses a window a second lease on a key it holds.
    const own = await ports.withOwnerAuthority(key, async (context) => {
      if (input.request.intent !== "inspect-readiness") throw new Error("MANUSCRIPT_READINESS_INSPECTION_INTENT_REQUIRED");
      const descriptor = findOwnerChannelDescriptor(key.ownerType, key.manuscriptChannel);
      const checkedAt = ports.now();
      const facts = new FactMap(checkedAt);
      const identity = await resolveIdentity(ports, key, context.ownerScope);
      const root = await readRoot(ports);
      const folder = await inspectSlot(ports, facts, "default-folder", key, identity, "defaultFolderFileRefId", "folder", root);
      const manuscript = await inspectSlot(ports, facts, "default-manuscript", key, identity, "defaultManuscriptFileRefId", "file", root);
      await inspectSlot(ports, facts, "current-manuscript", key, identity, "currentFileRefId", "file", root);
      const bindingCode = identity.errors[0] ?? B.bindingUnavailable;
      const bindingFact = (kind: string, identityKinds: string[]) => {
        const state: ReadinessState = identity.status === "error" ? "not-verified"
          : identity.binding && identityKinds.every((k) => facts.state(k) === "ready") ? "ready" : "not-ready";
        facts.put(kind, state, "binding-resolver", bindingCode);
      };
      bindingFact("default-binding", ["default-folder-identity", "default-manuscript-identity"]);
      bindingFact("current-binding", ["current-manuscript-identity"]);
      if (folder.fileRef && manuscript.fileRef) {
        let placed = false;
        try {
          const folderPath = textField(folder.fileRef.path).replace(/[\\/]+$/, "");
          placed = normalizePathIdentity(textField(manuscript.fileRef.path)) === normalizePathIdentity(`${folderPath}/${descriptor.defaultFilename}`);
        } catch {
          placed = false;
        }
        if (!placed) facts.put("default-manuscript-contained", "not-ready", "path-placement-metadata", B.canonicalPlacement);
      }
      facts.put("read-permission", "not-verified", "capability-not-proven-by-metadata", B.readPermission);
      facts.put("write-permission", "not-verified", "capability-not-proven-by-metadata", B.writePermission);
      return { context, descriptor, checkedAt, facts, identity, root, folder };
    });
    const { context, descriptor, checkedAt, facts, identity, root, folder } = own;
    let parentPlacementReadiness: ReadinessState | undefined;
    if (key.ownerType === "experimentRun") {
      if (input.parentExperiment) {
        const parentKey = { ownerType: "experiment", ownerId: input.parentExperiment.ownerId, manuscriptChannel: "primary" };
        await ports.withOwnerAuthority(parentKey, async (parentContext) => {
          const scope = parentContext.ownerScope.status;
          facts.put("parent-experiment-active", scope === "active" ? "ready" : scope === "deleted" ? "not-ready" : "not-verified", "external-lifecycle-input",
            scope === "deleted" ? B.parentDeleted : B.parentActive);
          const parentIdentity = await resolveIdentity(ports, parentKey, parentContext.ownerScope);
          const parentFolder = await inspectSlot(ports, facts, "parent-default-folder", parentKey, parentIdentity, "defaultFolderFileRefId", "folder", root);
          const tenReady = [...PARENT_FOLDER, ...DEFAULT_FOLDER].every((k) => facts.state(k) === "ready");
          const known = parentFolder.canonicalPath !== undefined && folder.canonicalPath !== undefined;
          const state: ReadinessState = !tenReady || !known ? "not-verified" : isStrictlyInside(parentFolder.canonicalPath!, folder.canonicalPath!) ? "ready" : "not-ready";
          facts.put("child-placement-unique", state, "path-placement-metadata", B.childPlacement);
        });
      } else {
        for (const kind of RUN_PARENT) facts.put(kind, "not-verified", "external-lifecycle-input", B.parentMissing);
      }
      parentPlacementReadiness = facts.all(RUN_PARENT);
    }
    const mandatory = descriptor.mandatoryFacts;
    const readiness = verdicts({
      readReady: facts.all(mandatory.readReady), writeReady: facts.all(mandatory.writeReady),
      defaultResourceReady: facts.all(mandatory.defaultResourceReady), currentResourceReady: facts.all(mandatory.currentResourceReady),
    }, input.request.intent);
    return {
      authority: "resource-ready", key: { ...key }, descriptor, identity, identityFact: identityFactOf(identity, checkedAt), eligibility: context.eligibility,
      facts: facts.facts, readiness, blockers: blockersOf(facts.facts), ...(parentPlacementReadiness ? { parentPlacementReadiness } : {}), inspectedAt: checkedAt, provenance: PROVENANCE,
    };
  }

  async function inspectLiterature(input: { ownerId: string; requestedAt: string }): Promise<LiteratureReadinessReport> {
    const channel = (manuscriptChannel: string) => inspectOwnerChannel({ request: { intent: "inspect-readiness", requestedAt: input.requestedAt, key: { ownerType: "literature", ownerId: input.ownerId, manuscriptChannel } } });
    const outline = await channel("literature_outline");
    const notes = await channel("dedicated_notes");
    const checkedAt = ports.now();
    const shared = new FactMap(checkedAt);
    const folderIdentities = [outline.facts["default-folder-identity"], notes.facts["default-folder-identity"]];
    const folderId = (report: ManuscriptReadinessReport) => report.identity.slots.find((s) => s.slot === "defaultFolderFileRefId")?.fileRefId;
    if (folderIdentities.some((fact) => fact?.state !== "ready")) shared.put("shared-folder-identity-match", aggregateReadiness(folderIdentities), "file-ref-metadata", B.sharedFolder);
    else shared.put("shared-folder-identity-match", folderId(outline) === folderId(notes) ? "ready" : "not-ready", "file-ref-metadata", B.sharedFolder);
    const sharedFact = shared.facts["shared-folder-identity-match"]!;
    const readiness = verdicts({
      readReady: aggregateReadiness([outline.readiness.readReady, notes.readiness.readReady]),
      writeReady: aggregateReadiness([outline.readiness.writeReady, notes.readiness.writeReady, sharedFact]),
      defaultResourceReady: aggregateReadiness([outline.readiness.defaultResourceReady, notes.readiness.defaultResourceReady, sharedFact]),
      currentResourceReady: aggregateReadiness([outline.readiness.currentResourceReady, notes.readiness.currentResourceReady]),
    });
    const blockers = [...outline.blockers, ...notes.blockers,
      ...(sharedFact.state === "ready" ? [] : [{ factKind: sharedFact.kind, state: sharedFact.state, code: sharedFact.blockerCode ?? B.sharedFolder }])];
    return {
      authority: "resource-ready", ownerId: input.ownerId, channels: { literature_outline: outline, dedicated_notes: notes }, sharedFolderIdentity: sharedFact,
      readiness, blockers, inspectedAt: checkedAt, provenance: PROVENANCE,
    };
  }

  return Object.freeze({ inspectOwnerChannel, inspectLiterature });
}

export type ManuscriptReadinessInspector = ReturnType<typeof createManuscriptReadinessInspector>;
export type { BindingKey };

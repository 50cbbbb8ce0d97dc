// The window's one readiness inspector: the binding and file reference services, the managed-root
// status and an owner authority permit ("provisioningRead") held for each inspection.
import { ownerAuthorityUnavailable } from "../../data/authority/planningAuthority";
import { nowIso } from "../../data/clock";
import { errorText } from "../../data/writeFeedback";
import { planningAuthorityPort } from "../../services/authority";
import { managedRootClient } from "../../services/managedRoot";
import { connectLiteratureReadiness } from "../../services/windowLiteratureContext";
import { fileRefService } from "../../services/windowFileRefService";
import { manuscriptBindingService } from "../../services/windowManuscriptBindings";
import { createManuscriptReadinessInspector, type OwnerAuthorityContext, type ReadinessKey } from "../../manuscript/readiness/readiness";

type Port = Pick<typeof planningAuthorityPort, "acquireWhenFree" | "release">;

/**
 * Runs `body` under an owner permit acquired for it and released afterwards. Inspections are read
 * only and may start while the window provisions or inspects: the permit waits its turn.
 */
export function ownerAuthorityRunner(port: Port, now: () => string = nowIso) {
  return async <T,>(key: ReadinessKey, body: (context: OwnerAuthorityContext) => Promise<T>): Promise<T> => {
    const acquired = await port.acquireWhenFree({
      intent: "provisioningRead", requestId: `readiness-${key.ownerType}-${key.ownerId}-${key.manuscriptChannel}`, ownerType: key.ownerType, ownerId: key.ownerId, scope: key.manuscriptChannel,
    } as Parameters<Port["acquireWhenFree"]>[0]).catch((error: unknown) => {
      throw ownerAuthorityUnavailable(errorText(error));
    });
    if (acquired.status !== "Validated") throw ownerAuthorityUnavailable(acquired.code);
    try {
      const at = now();
      const { authority } = acquired;
      return await body({
        ownerScope: { status: authority.ownerLifecycle === "deleted" ? "deleted" : "active", source: "planning-owner-authority-port", verifiedAt: at },
        eligibility: {
          authority: "owner-lifecycle-eligibility", status: authority.derivedEligibility, allowedIntents: ["create-default", "retry", "repair", "recover"], checkedAt: at,
          provenance: ["planning-owner-authority-port", `evidence:${authority.evidenceDigest}`],
        },
      });
    } finally {
      await port.release(acquired.handle).catch(() => undefined);
    }
  };
}

export const manuscriptReadinessInspector = createManuscriptReadinessInspector({
  resolveBindingIdentity: (key) => manuscriptBindingService.resolveIdentity(key),
  readActiveFileRef: (id) => fileRefService.getById(id),
  getManagedRootStatus: () => managedRootClient.getStatus(),
  inspectPathMetadata: (input) => fileRefService.inspectFileRefAvailability(input) as never,
  withOwnerAuthority: ownerAuthorityRunner(planningAuthorityPort),
  now: nowIso,
});

connectLiteratureReadiness((ownerId) => manuscriptReadinessInspector.inspectLiterature({ ownerId, requestedAt: nowIso() }) as never);

// Diagnostics and the readiness benchmark reach the window's inspector here; it only reads.
if (typeof window !== "undefined") (window as unknown as { __marluneReadiness?: unknown }).__marluneReadiness = manuscriptReadinessInspector;

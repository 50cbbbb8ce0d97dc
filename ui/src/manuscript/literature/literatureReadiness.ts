// The readiness of a literature entry's two manuscript channels for its page, from the shared
// readiness inspector. An inspection that cannot run at all (no owner permit, a failed lookup)
// answers every verdict "not-verified" with the leading code of the failure as its blocker, so
// the rest of the entry's detail still loads.
import type { LiteratureReadinessReport, ManuscriptReadinessInspector, ReadinessVerdicts } from "../readiness/readiness";
import { LITERATURE_CHANNELS, type LiteratureChannel } from "./literatureCodec";

export const LITERATURE_READINESS_UNAVAILABLE = "LITERATURE_READINESS_INSPECTION_UNAVAILABLE";

type ChannelVerdicts = { readiness: ReadinessVerdicts };
export type LiteratureReadiness =
  | LiteratureReadinessReport
  | { readiness: ReadinessVerdicts; channels: Record<LiteratureChannel, ChannelVerdicts>; blockers: { factKind: string; state: "not-verified"; code: string }[] };

const NOT_VERIFIED: ReadinessVerdicts = Object.freeze({
  intent: "inspect-readiness", readReady: "not-verified", writeReady: "not-verified", defaultResourceReady: "not-verified", currentResourceReady: "not-verified",
});

const leadingCode = (error: unknown): string =>
  /\b[A-Z][A-Z0-9_]{4,}\b/.exec(error instanceof Error ? error.message : String(error))?.[0] ?? LITERATURE_READINESS_UNAVAILABLE;

export async function inspectLiteratureReadiness(inspector: Pick<ManuscriptReadinessInspector, "inspectLiterature">, literatureId: string, now: () => string): Promise<LiteratureReadiness> {
  try {
    return await inspector.inspectLiterature({ ownerId: literatureId, requestedAt: now() });
  } catch (error) {
    const channels = Object.fromEntries(LITERATURE_CHANNELS.map((channel) => [channel, { readiness: NOT_VERIFIED }])) as Record<LiteratureChannel, ChannelVerdicts>;
    return { readiness: NOT_VERIFIED, channels, blockers: [{ factKind: "inspection", state: "not-verified", code: leadingCode(error) }] };
  }
}

// The owner authority refuses an owner that takes no writes: an archived owner, or one whose project
// is archived, deleted or missing. For a detail that reads the owner's readiness, such a refusal is an
// answer, not a failure: nothing about the manuscripts was verified, the refusal says why, and the
// detail still shows what the owner stores. Other refusals (a lease held elsewhere, a failed
// transport) keep failing the inspection.
import { isOwnerAuthorityUnavailable } from "./planningAuthority";

export const NOT_WRITABLE_REFUSALS = {
  ownerArchived: "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE",
  /** The project is archived or soft-deleted; the authority checks it before the owner. */
  projectUnavailable: "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE",
  projectNotFound: "PLANNING_AUTHORITY_PROJECT_NOT_FOUND",
} as const;

const CODES: ReadonlySet<string> = new Set(Object.values(NOT_WRITABLE_REFUSALS));

/** The code of an owner authority refusal meaning "the owner or its project takes no writes", else undefined. */
export function notWritableRefusal(error: unknown): string | undefined {
  if (!isOwnerAuthorityUnavailable(error)) return undefined;
  const { code } = error as { code?: unknown };
  return typeof code === "string" && CODES.has(code) ? code : undefined;
}

const NOT_VERIFIED = "not-verified";

/** An inspection's answer when it could not look: every verdict not verified, `code` its one blocker. */
export function notVerifiedReadiness(code: string) {
  return {
    readiness: { intent: "inspect-readiness", readReady: NOT_VERIFIED, writeReady: NOT_VERIFIED, defaultResourceReady: NOT_VERIFIED, currentResourceReady: NOT_VERIFIED },
    blockers: [{ factKind: "inspection", state: NOT_VERIFIED, code }],
  };
}

/**
 * Runs an inspection. A not-writable refusal answers as not verified; any other failure of the owner
 * authority is thrown, and so, unless `otherFailure` answers it, is every other failure.
 */
export async function inspectOwnerReadiness<T>(inspect: () => Promise<T>, otherFailure?: (error: unknown) => string): Promise<T | ReturnType<typeof notVerifiedReadiness>> {
  try {
    return await inspect();
  } catch (error) {
    const refused = notWritableRefusal(error);
    if (refused) return notVerifiedReadiness(refused);
    if (isOwnerAuthorityUnavailable(error) || !otherFailure) throw error;
    return notVerifiedReadiness(otherFailure(error));
  }
}

/** The not-writable refusal a readiness answer carries as a blocker, if any. */
export function notWritableBlocker(readiness: unknown): string | undefined {
  const blockers = (readiness as { blockers?: unknown } | null | undefined)?.blockers;
  if (!Array.isArray(blockers)) return undefined;
  const code = blockers.map((blocker) => (blocker as { code?: unknown } | null)?.code).find((candidate) => typeof candidate === "string" && CODES.has(candidate));
  return code as string | undefined;
}

// The researcher profile: one normalised record in local storage (in memory without storage),
// read by the Projects page and the AI panel. It is stored only when the disk has room for it.
import { nowIso } from "../data/clock";
import { setItemWithRoom } from "../data/planning/diskRoom";
import { publishServiceWrite } from "../data/refreshEvents";
import { entityWriteFeedback, type WriteFeedback } from "../data/writeFeedback";
import { localStore } from "../data/storage";
import type { Row } from "../data/row";

const KEY = "vorlix.researcherProfile.v1";
export const RESEARCHER_ROLES = ["master", "phd", "engineer", "teacher", "industry_researcher", "other"] as const;
export const RESEARCHER_STAGES = ["exploration", "experiment_validation", "method_refinement", "paper_writing", "patent_preparation", "project_review", "paused", "other"] as const;
export const AI_VISIBILITIES = ["private", "summary_only", "allow_context"] as const;
const TEXT_FIELDS = ["nickname", "discipline", "researchSummary", "currentFocus", "methodPreferences", "outputPreferences", "aiCommunicationPreference", "aiGlobalConstraints"] as const;

export interface ResearcherProfile {
  id: "researcher-profile-default"; nickname?: string; role?: string; discipline?: string; researchDirections: string[]; researchKeywords: string[];
  researchSummary?: string; currentFocus?: string; methodPreferences?: string; outputPreferences?: string; currentStage?: string;
  aiCommunicationPreference?: string; aiGlobalConstraints?: string; aiVisibility: string; createdAt: string; updatedAt: string; schemaVersion: 1;
}

let memory: string | undefined;

const cleanList = (value: unknown): string[] =>
  Array.isArray(value) ? [...new Set(value.filter((v): v is string => typeof v === "string").map((v) => v.trim()).filter((v) => v !== ""))] : [];

export function normalizeResearcherProfile(input: Row, now: string = nowIso()): ResearcherProfile {
  const profile: ResearcherProfile = {
    id: "researcher-profile-default", researchDirections: cleanList(input.researchDirections), researchKeywords: cleanList(input.researchKeywords),
    aiVisibility: (AI_VISIBILITIES as readonly string[]).includes(String(input.aiVisibility)) ? String(input.aiVisibility) : "summary_only",
    createdAt: typeof input.createdAt === "string" ? input.createdAt : now, updatedAt: typeof input.updatedAt === "string" ? input.updatedAt : now, schemaVersion: 1,
  };
  for (const field of TEXT_FIELDS) {
    const value = typeof input[field] === "string" ? (input[field] as string).trim() : "";
    if (value) profile[field] = value;
  }
  if ((RESEARCHER_ROLES as readonly string[]).includes(String(input.role))) profile.role = String(input.role);
  if ((RESEARCHER_STAGES as readonly string[]).includes(String(input.currentStage))) profile.currentStage = String(input.currentStage);
  return profile;
}

function readText(): string | undefined {
  const storage = localStore();
  if (!storage) return memory;
  return storage.getItem(KEY) ?? undefined;
}

async function writeText(text: string): Promise<void> {
  const storage = localStore();
  if (!storage) memory = text;
  else await setItemWithRoom(storage, KEY, text);
}

export function getResearcherProfile(): ResearcherProfile | undefined {
  const text = readText();
  if (text === undefined) return undefined;
  try {
    const value = JSON.parse(text) as unknown;
    return value && typeof value === "object" && !Array.isArray(value) ? normalizeResearcherProfile(value as Row) : undefined;
  } catch {
    console.warn("Failed to parse researcher profile.");
    return undefined;
  }
}

export async function ensureResearcherProfile(): Promise<ResearcherProfile> {
  const stored = getResearcherProfile();
  if (stored) return stored;
  const created = normalizeResearcherProfile({});
  await writeText(JSON.stringify(created));
  return created;
}

/** Applies every field present in the patch, keeps createdAt, stamps updatedAt, stores and announces. */
export async function updateResearcherProfile(patch: Row): Promise<{ profile: ResearcherProfile; feedback: WriteFeedback }> {
  const current = await ensureResearcherProfile();
  const merged: Row = { ...current };
  for (const [field, value] of Object.entries(patch)) if (field !== "createdAt" && field !== "id") merged[field] = value;
  merged.updatedAt = nowIso();
  const profile = normalizeResearcherProfile(merged);
  await writeText(JSON.stringify(profile));
  const feedback = entityWriteFeedback({
    operation: "researcherProfile.updateResearcherProfile", primaryEntity: { type: "researcherProfile", id: profile.id, relation: "updated" },
    refreshKeys: ["researcherProfile.changed", "aiContext.changed", "global.changed"], data: profile,
  });
  return { profile, feedback: publishServiceWrite(feedback) ?? feedback };
}

/** Splits a list field at line breaks and the commas and enumeration marks people type. */
export const splitProfileList = (text: string): string[] => text.split(/[\n,，、]/).map((part) => part.trim()).filter((part) => part !== "");

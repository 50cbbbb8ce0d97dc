// The standard blocks an output manuscript is settled to before its formal switch: the header
// (schema and project marks, the brief and the project) and the layer's outline, both rewritten
// from the owner as it is now, everything else of the draft kept.
import type { OutlineDescriptor } from "../../data/outline/descriptors";
import { parseManuscriptBlocks, rewriteManuscriptBlocks } from "../blockCodec";
import { outlineSectionLines } from "../workspace/archiveOutline";

export const OUTPUT_MANUSCRIPT_SCHEMA_ID = "outputs-manuscript@1";

export const OUTPUT_SETTLE_TEXTS = {
  changed: "Current manuscript changed before formal switch.",
  draft: "Current manuscript draft could not be settled safely.",
  blocks: "Current manuscript standard blocks could not be settled safely.",
} as const;

/** What the header and outline are written from (the owner's document snapshot). */
export interface OutputHeaderFacts {
  projectId: string;
  projectTitle: string;
  briefDescription: string;
  structuredSummary: readonly { key: string; value: string }[];
}

const filled = (value: string): string => (value.trim() === "" ? "未填写" : value.trim());

/** The header block's lines: the two marks, "## 简介", the brief and the project. */
export function outputStandardHeader(facts: Pick<OutputHeaderFacts, "projectId" | "projectTitle" | "briefDescription">): string {
  return [
    `<!-- VORLIX_DOCUMENT_SCHEMA:${OUTPUT_MANUSCRIPT_SCHEMA_ID} -->`, `<!-- VORLIX_PROJECT_ID:${facts.projectId} -->`, "## 简介", "",
    "### 内容简介", filled(facts.briefDescription), "", "### 所属课题", filled(facts.projectTitle),
  ].join("\n");
}

/** The outline block: the brief in the first field, the stored sections in the others. */
export function outputOutlineBlock(descriptor: Pick<OutlineDescriptor, "fields" | "outlineHeading">, facts: Pick<OutputHeaderFacts, "briefDescription" | "structuredSummary">): string {
  const values: Record<string, string> = Object.fromEntries(facts.structuredSummary.map((entry) => [entry.key, entry.value]));
  const first = descriptor.fields[0];
  if (first) values[first.stableKey] = facts.briefDescription;
  return outlineSectionLines(descriptor, values).join("\n");
}

/**
 * The draft with its header and outline blocks rewritten; missing blocks are added and text outside
 * them kept after them. Invalid or ambiguous blocks are not guessed at.
 */
export function settleOutputDraft(raw: string, descriptor: Pick<OutlineDescriptor, "fields" | "outlineHeading">, facts: OutputHeaderFacts): { ok: true; text: string } | { ok: false; message: string } {
  const parsed = parseManuscriptBlocks(raw);
  if (parsed.status === "invalid" || parsed.status === "ambiguous") return { ok: false, message: OUTPUT_SETTLE_TEXTS.draft };
  const rewritten = rewriteManuscriptBlocks(raw, { metaSnapshot: outputStandardHeader(facts), outline: outputOutlineBlock(descriptor, facts) }, { mode: "normalize" });
  if (rewritten.status !== "success" || rewritten.markdown === undefined) return { ok: false, message: OUTPUT_SETTLE_TEXTS.blocks };
  return { ok: true, text: rewritten.markdown };
}

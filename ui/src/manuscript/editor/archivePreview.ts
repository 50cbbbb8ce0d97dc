// The preview of a manuscript that holds the structured outline archive a formal switch left in
// it: the block is taken out of the rendered body and its fields are listed on their own.
import type { OutlineDescriptor } from "../../data/outline/descriptors";
import { readArchiveOutline } from "../workspace/archiveOutline";
import { findArchiveBlock } from "./rawEditing";

export interface ArchiveField { key: string; label: string; value: string }

/** The body to render and, when the text holds one readable block, the descriptor's fields from it. */
export function splitArchivePreview(markdown: string, descriptor: Pick<OutlineDescriptor, "fields">): { body: string; archive?: ArchiveField[] } {
  const block = findArchiveBlock(markdown);
  if (!block) return { body: markdown };
  const read = readArchiveOutline(markdown, descriptor);
  if (!read.ok || !read.hasBlock) return { body: markdown };
  return {
    body: markdown.slice(0, block.start) + markdown.slice(block.end),
    archive: descriptor.fields.map((field) => ({ key: field.stableKey, label: field.displayLabel, value: read.values[field.stableKey] ?? "" })),
  };
}

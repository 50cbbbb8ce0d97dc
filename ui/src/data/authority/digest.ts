// 32-bit FNV-1a over the UTF-16 code units of a text. Authority evidence digests use the offset
// CBF29CE4; other callers pass the standard basis.
export const FNV1A32_STANDARD_OFFSET = 2166136261;

export function fnv1a32Text(text: string, offset: number = 0xcbf29ce4): string {
  let hash = offset >>> 0;
  for (let i = 0; i < text.length; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), 16777619) >>> 0;
  return hash.toString(16).padStart(8, "0");
}

export const evidenceDigest = (value: unknown): string => fnv1a32Text(JSON.stringify(value) ?? "");

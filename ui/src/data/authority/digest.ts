// Evidence digest of an authority: 32-bit FNV-1a (offset CBF29CE4) over the UTF-16 code units of
// the value's JSON text.
export function fnv1a32Text(text: string): string {
  let hash = 0xcbf29ce4;
  for (let i = 0; i < text.length; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), 16777619) >>> 0;
  return hash.toString(16).padStart(8, "0");
}

export const evidenceDigest = (value: unknown): string => fnv1a32Text(JSON.stringify(value) ?? "");

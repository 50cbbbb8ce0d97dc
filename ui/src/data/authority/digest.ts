// Evidence digest of an authority: 32-bit FNV-1a over the UTF-16 code units of a JSON text.
export function evidenceDigest(value: unknown): string {
  const text = JSON.stringify(value) ?? "";
  let hash = 0xcbf29ce4;
  for (let i = 0; i < text.length; i += 1) hash = Math.imul(hash ^ text.charCodeAt(i), 16777619) >>> 0;
  return hash.toString(16).padStart(8, "0");
}

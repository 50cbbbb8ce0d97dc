// The interface's one home of FNV-1a and SHA-256. Each digest fixes what it steps over (bytes,
// UTF-16 code units or code points) and its offset basis so that it matches its backend
// counterpart; the arithmetic lives only here.

export const FNV1A32_STANDARD_OFFSET = 2166136261;
/** The basis of planning-authority evidence digests (the upper half of the 64-bit basis). */
export const FNV1A32_EVIDENCE_OFFSET = 0xcbf29ce4;
const FNV1A32_PRIME = 16777619;

const step32 = (hash: number, value: number): number => Math.imul(hash ^ value, FNV1A32_PRIME) >>> 0;
const hex32 = (hash: number): string => hash.toString(16).padStart(8, "0");

/** 32-bit FNV-1a over a byte sequence, as 8 lower-case hexadecimal digits. */
export function fnv1a32Bytes(bytes: Uint8Array, offset: number = FNV1A32_STANDARD_OFFSET): string {
  let hash = offset >>> 0;
  for (let i = 0; i < bytes.length; i += 1) hash = step32(hash, bytes[i]!);
  return hex32(hash);
}

/** 32-bit FNV-1a over the UTF-16 code units of a text; the evidence basis unless one is given. */
export function fnv1a32Text(text: string, offset: number = FNV1A32_EVIDENCE_OFFSET): string {
  let hash = offset >>> 0;
  for (let i = 0; i < text.length; i += 1) hash = step32(hash, text.charCodeAt(i));
  return hex32(hash);
}

/** 32-bit FNV-1a with one step per code point of a text, from the standard basis. */
export function fnv1a32CodePoints(text: string): string {
  let hash = FNV1A32_STANDARD_OFFSET;
  for (const character of text) hash = step32(hash, character.codePointAt(0)!);
  return hex32(hash);
}

const FNV1A64_PRIME_LOW = 0x1b3; // the prime is 2^40 + 0x1B3

/**
 * 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits, kept in four 16-bit limbs so every
 * product stays a small integer: a 2 MB file hashes without a BigInt or a division per byte.
 */
export function fnv1a64Hex(bytes: Uint8Array): string {
  let h0 = 0x2325;
  let h1 = 0x8422;
  let h2 = 0x9ce4;
  let h3 = 0xcbf2;
  for (let i = 0; i < bytes.length; i += 1) {
    h0 ^= bytes[i]!;
    // (h3:h2:h1:h0) * (2^40 + 0x1B3): the 2^40 term moves h0 and h1 two limbs up and 8 bits further.
    const t0 = h0 * FNV1A64_PRIME_LOW;
    const t1 = h1 * FNV1A64_PRIME_LOW + (t0 >>> 16);
    const t2 = h2 * FNV1A64_PRIME_LOW + (h0 << 8) + (t1 >>> 16);
    h3 = (h3 * FNV1A64_PRIME_LOW + (h1 << 8) + (t2 >>> 16)) & 0xffff;
    h0 = t0 & 0xffff;
    h1 = t1 & 0xffff;
    h2 = t2 & 0xffff;
  }
  return hex32(((h3 << 16) | h2) >>> 0) + hex32(((h1 << 16) | h0) >>> 0);
}

export const utf8Bytes = (text: string): Uint8Array => new TextEncoder().encode(text);

/** SHA-256 of the UTF-8 text as 64 lower-case hexadecimal digits. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await globalThis.crypto.subtle.digest("SHA-256", utf8Bytes(text) as BufferSource);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

// Byte digests of manuscript text: 64-bit FNV-1a kept in two 32-bit halves, so a 1 MiB file hashes
// without a BigInt per byte, and SHA-256 through the web view's crypto.

const PRIME_LOW = 0x1b3; // the prime is 2^40 + 0x1B3

/** 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits. */
export function fnv1a64Hex(bytes: Uint8Array): string {
  let hi = 0xcbf29ce4;
  let lo = 0x84222325;
  for (let i = 0; i < bytes.length; i += 1) {
    lo = (lo ^ bytes[i]!) >>> 0;
    // (hi:lo) * (2^40 + 0x1B3): the 2^40 term moves lo 8 bits into the high word.
    const low = lo * PRIME_LOW;
    const carry = Math.floor(low / 0x100000000);
    hi = (Math.imul(hi, PRIME_LOW) + carry + (lo << 8)) >>> 0;
    lo = low >>> 0;
  }
  return hi.toString(16).padStart(8, "0") + lo.toString(16).padStart(8, "0");
}

export const byteDigest = (bytes: Uint8Array): string => `fnv1a64:${fnv1a64Hex(bytes)}`;

/** The digest of the empty byte sequence. */
export const CONTROL_FINGERPRINT = byteDigest(new Uint8Array());

export const utf8Bytes = (text: string): Uint8Array => new TextEncoder().encode(text);

/** SHA-256 of the UTF-8 text as 64 lower-case hexadecimal digits. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await globalThis.crypto.subtle.digest("SHA-256", utf8Bytes(text) as BufferSource);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// Byte digests of manuscript text: "fnv1a64:" and the 64-bit FNV-1a of the bytes.
import { fnv1a64Hex } from "../data/hashes";

export const byteDigest = (bytes: Uint8Array): string => `fnv1a64:${fnv1a64Hex(bytes)}`;

/** The digest of the empty byte sequence. */
export const CONTROL_FINGERPRINT = byteDigest(new Uint8Array());

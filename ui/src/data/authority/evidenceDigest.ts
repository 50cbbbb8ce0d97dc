// Planning-authority evidence digests: 32-bit FNV-1a of the value's JSON text from the evidence basis.
import { fnv1a32Text } from "../hashes";

export const evidenceDigest = (value: unknown): string => fnv1a32Text(JSON.stringify(value) ?? "");

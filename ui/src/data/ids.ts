// Identifiers of interface records: a kind prefix, "-" and a random version-4 UUID.

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export const isUuidV4 = (value: unknown): value is string => typeof value === "string" && UUID_V4.test(value);

/** A random UUID from the web view, or undefined where it offers none. */
export function randomUuid(): string | undefined {
  const source = globalThis.crypto as Crypto | undefined;
  if (source && typeof source.randomUUID === "function") return source.randomUUID();
  return undefined;
}

/** prefix-UUID; without a UUID source prefix-<epoch ms>-<hex digits of a random fraction>. */
export function newId(prefix: string): string {
  const uuid = randomUuid();
  if (uuid) return `${prefix}-${uuid}`;
  return `${prefix}-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

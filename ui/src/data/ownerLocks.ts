// Per-owner operation locks: a hard metadata delete, a metadata lifecycle change and a formal
// switch exclude each other; planning link writes share the owner unless a hard delete runs.

export type ExclusiveLockKind = "hardMetadataDelete" | "metadataLifecycle" | "formalSwitch";
export type OwnerLockKind = ExclusiveLockKind | "businessDependencyWrite";

interface OwnerLockState {
  shared: number;
  exclusive?: ExclusiveLockKind;
}

const locks = new Map<string, OwnerLockState>();
const ownerKey = (ownerType: string, ownerId: string): string => `${ownerType}\u0000${ownerId}`;

/** A release function that works once, or undefined when the lock is refused. */
export function acquireOwnerLock(ownerType: string, ownerId: string, kind: OwnerLockKind): (() => void) | undefined {
  const key = ownerKey(ownerType, ownerId);
  const state = locks.get(key) ?? { shared: 0 };
  if (kind === "businessDependencyWrite") {
    if (state.exclusive === "hardMetadataDelete") return undefined;
    state.shared += 1;
  } else {
    if (state.exclusive || state.shared > 0) return undefined;
    state.exclusive = kind;
  }
  locks.set(key, state);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (kind === "businessDependencyWrite") state.shared = Math.max(0, state.shared - 1);
    else if (state.exclusive === kind) delete state.exclusive;
    if (state.shared === 0 && !state.exclusive) locks.delete(key);
  };
}

export function currentOwnerLock(ownerType: string, ownerId: string): OwnerLockKind | undefined {
  const state = locks.get(ownerKey(ownerType, ownerId));
  if (!state) return undefined;
  return state.exclusive ?? (state.shared > 0 ? "businessDependencyWrite" : undefined);
}

export const acquireFormalSwitchLock = (ownerType: string, ownerId: string) => acquireOwnerLock(ownerType, ownerId, "formalSwitch");

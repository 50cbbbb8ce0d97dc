// One save-as recovery sweep per owner at a time. Two sweeps of one owner recover the same
// operation under two candidates: the later supersedes the earlier, and both recoveries fail.
// The turns are kept per save-as port (the window has one), so every page of an owner shares them.
import { ownerKey, type OwnerKey } from "./lifecycle";

interface Waiting { sweep: () => Promise<unknown>; resolve: (value: unknown) => void }
interface Turn { waiting?: Waiting; ended: Promise<void>; end: () => void }

const turns = new WeakMap<object, Map<string, Turn>>();

const turnsOf = (port: object): Map<string, Turn> => {
  let owners = turns.get(port);
  if (!owners) turns.set(port, (owners = new Map()));
  return owners;
};

async function drain(owners: Map<string, Turn>, key: string, turn: Turn, sweep: () => Promise<unknown>): Promise<unknown> {
  try {
    return await sweep();
  } finally {
    const next = turn.waiting;
    turn.waiting = undefined;
    if (next) next.resolve(drain(owners, key, turn, next.sweep));
    else {
      owners.delete(key);
      turn.end();
    }
  }
}

/**
 * Runs `sweep` when no other sweep of the owner runs, else once the running one ended. A newer
 * request replaces one still waiting (the handle or mount it was made for has changed since):
 * the replaced request answers undefined and its sweep never runs.
 */
export function sweepInTurn<T>(port: object, owner: OwnerKey, sweep: () => Promise<T>): Promise<T | undefined> {
  const owners = turnsOf(port);
  const key = ownerKey(owner);
  const turn = owners.get(key);
  if (turn) {
    turn.waiting?.resolve(undefined);
    return new Promise((resolve) => (turn.waiting = { sweep, resolve: resolve as (value: unknown) => void }));
  }
  let end!: () => void;
  const started: Turn = { ended: new Promise((resolve) => (end = resolve)), end };
  owners.set(key, started);
  return drain(owners, key, started, sweep) as Promise<T>;
}

/** Resolves once no sweep of the owner runs or waits. */
export async function sweepsEnded(port: object, owner: OwnerKey): Promise<void> {
  const owners = turnsOf(port);
  const key = ownerKey(owner);
  for (let turn = owners.get(key); turn; turn = owners.get(key)) await turn.ended;
}

/** Whether a sweep of the owner runs or waits now. */
export const sweeping = (port: object, owner: OwnerKey): boolean => !!turns.get(port)?.has(ownerKey(owner));

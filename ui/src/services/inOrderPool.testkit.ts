// For tests: a fake backend whose answers come back in another order than its commands went out.

/**
 * Wraps a fake invoke: each command is answered at once, in the order sent, as the backend does,
 * but its reply reaches the caller after a number of turns that differs from command to command,
 * so replies of commands sent together arrive out of order. `mostInFlight` is the largest number
 * of commands that were waiting for their replies at once.
 */
export function answeringOutOfOrder<F extends (...args: never[]) => Promise<unknown>>(invoke: F): { mostInFlight: number; invoke: F } {
  let sent = 0;
  let inFlight = 0;
  const wrapped = {
    mostInFlight: 0,
    invoke: (async (...args: Parameters<F>) => {
      const turns = (sent++ * 7) % 13;
      inFlight++;
      wrapped.mostInFlight = Math.max(wrapped.mostInFlight, inFlight);
      const reply = invoke(...args);
      try {
        for (let turn = 0; turn < turns; turn++) await null;
        return await reply;
      } finally {
        inFlight--;
      }
    }) as unknown as F,
  };
  return wrapped;
}

// What the real-window benchmarks share: a private X display while they measure, its end (the
// window stopped, the data homes removed, the display ended), and the median of their timings.
import { removeDataHomes } from "../e2e/lib/app.mjs";
import { startXvfb } from "../e2e/lib/xvfb.mjs";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/**
 * Starts a private X display and points DISPLAY at it. `end(app)` stops `app` when one was started
 * (a failed stop is not the benchmark's result), removes the data homes and ends the display.
 */
export async function startBenchDisplay() {
  const { xvfb, display } = await startXvfb();
  process.env.DISPLAY = display;
  return {
    display,
    async end(app) {
      await app?.stop().catch(() => {});
      removeDataHomes();
      xvfb.kill("SIGTERM");
    },
  };
}

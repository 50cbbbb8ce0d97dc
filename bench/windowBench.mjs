// What the real-window benchmarks share: a private X display while they measure, its end (the
// window stopped, the data homes removed, the display ended), and the median of their timings.
import { removeDataHomes } from "../e2e/lib/app.mjs";
import { startXvfb } from "../e2e/lib/xvfb.mjs";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Time from a click on the experiment page's open button to the editor's editable region holding
// the whole text (length given), painted (the frame after it appeared).
export const OPEN_EDITOR = `return new Promise((done) => {
  const length = arguments[0];
  const start = performance.now();
  document.querySelector('[data-testid="experiment-manuscript-open"]').click();
  const check = () => {
    const region = document.querySelector(".manuscript-editor-region");
    if (region && region.isContentEditable && region.textContent.length === length) requestAnimationFrame(() => done(performance.now() - start));
    else if (performance.now() - start > 60000) done(-1);
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
});`;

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

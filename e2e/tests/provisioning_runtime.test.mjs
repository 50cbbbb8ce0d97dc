// The provisioning runtime in the real window: the shell page reports its readiness at mount, the scan
// completes, and a listener the page registers receives the runtime's state-change event.
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { startWithRoot } from "../lib/pages.mjs";

test("provisioning runtime: readiness from the page, a completed scan, and the state-change event", async () => {
  const app = await startWithRoot();
  try {
    await app.waitFor(`
      return window.__MARLUNE__.invoke("provisioning_runtime_get_snapshot")
        .then((s) => s.mainWindowReady && s.startupScanStatus === "completed");`, { timeoutMs: 30000 });
    const snapshot = (await app.invoke("provisioning_runtime_get_snapshot")).ok;
    assertEqual(snapshot.activationStatus, "active", "activation");
    assertEqual(snapshot.startupTaskGeneration, 1, "one scan");
    assertEqual(snapshot.issueSummary, { issues: [], businessIssueCount: 0, auditIssueCount: 0 }, "no issues");

    const events = await app.executeScript(`
      const api = window.__MARLUNE__;
      const seen = [];
      return api.listen("provisioning-runtime-state-changed", (p) => seen.push(p)).then((id) =>
        api.invoke("provisioning_runtime_retry_audit_one", { operationId: "prov-e2e-none" })
          .catch(() => null)
          .then(() => new Promise((r) => setTimeout(r, 500)))
          .then(() => api.unlisten(id))
          .then(() => seen));`);
    assert(events.length > 0, "the page's listener got no state-change event");
    for (const event of events) {
      assertEqual(Object.keys(event).sort(), ["generation", "kind", "revision"], "payload members");
      assert(event.revision > snapshot.revision, `revision ${event.revision} after ${snapshot.revision}`);
    }
  } finally {
    await app.stop();
  }
});

// A planning snapshot whose review still carries its outline, opened in the real window: the
// review's structured state lands in the backend database and the members leave the snapshot.
import { pageDriver, q } from "../lib/pages.mjs";
import { startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const KEY = "vorlix.planning.v1";
const SECOND_LAYER = ["reviewType", "outlineSections", "structuredRevision", "descriptorIdentity", "structuredLifecycleEvidence", "structuredLifecycleStatus"];

test("reviews: an outline carried in the snapshot moves to the database on open", async () => {
  const app = await startWithRoot();
  try {
    const { createProject, go } = pageDriver(() => app);
    await createProject("复盘迁移课题");
    // An older snapshot: the review holds its type and outline itself.
    await app.executeScript(`
      const envelope = JSON.parse(localStorage.getItem(${q(KEY)}));
      const project = envelope.snapshot.projects.find((p) => p.title === "复盘迁移课题");
      const now = new Date().toISOString();
      envelope.snapshot.reviews.push({
        id: "review-e2e-outline", projectId: project.id, title: "季度复盘", source: "user", schemaVersion: 1, createdAt: now, updatedAt: now,
        reviewType: "periodic", outlineSections: [{ key: "period_summary", content: "季度总结：样本齐全" }, { key: "key_progress", content: "旧键内容" }],
      });
      localStorage.setItem(${q(KEY)}, JSON.stringify(envelope));
      return true;`);
    await app.executeScript("location.reload(); return true;");
    await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 30000 });
    await go("projects");
    await app.waitFor(`
      const review = JSON.parse(localStorage.getItem(${q(KEY)})).snapshot.reviews.find((r) => r.id === "review-e2e-outline");
      return !!review && ${q(SECOND_LAYER)}.every((member) => !(member in review));`, { timeoutMs: 30000 });
    const states = await app.executeScript(`return window.__MARLUNE__.invoke("read_review_structured_states", { reviewIds: ["review-e2e-outline"] });`);
    assertEqual(states.length, 1, "stored states");
    assertEqual(states[0].reviewType, "periodic", "review type");
    assertEqual(states[0].descriptorIdentity, "review/primary/periodic/v1", "descriptor");
    assertEqual(states[0].structuredRevision, 0, "revision");
    const summary = states[0].outlineSections.find((s) => s.key === "period_summary");
    assertEqual(summary.content, "季度总结：样本齐全", "summary kept");
    const other = states[0].outlineSections.find((s) => s.key === "other");
    assert(other.content.includes("[key_progress]") && other.content.includes("旧键内容"), "a key the type lacks goes to other");
  } finally {
    await app.stop();
  }
});

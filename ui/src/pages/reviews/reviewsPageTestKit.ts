// Shared setup of the Reviews page tests: reviews of two projects in the planning store, and the
// page's dialogs opened on the review shown with text typed.
import { click, type, until } from "../pageTestKit";
import { $ } from "./pageHarness";

const at = new Date().toISOString();
const base = { createdAt: at, updatedAt: at, source: "user", schemaVersion: 1, tags: [] };
const review = (id: string, projectId: string, title: string, day: string) => ({ ...base, id, projectId, title, periodStart: day, periodEnd: day });
export const REVIEW_IDS = ["review-a", "review-b", "review-c"];

/** Reviews A ("Newer review") and B ("Older review") of "Soil study", C ("Coast review") of "Coast study"; A is selected first; in English. Their structured states are the caller's. */
export function seedReviews() {
  const snapshot = {
    schemaVersion: 1, app: "Vorlix", exportedAt: at, researchDirections: [], routeCheckpoints: [], taskCheckpoints: [], experimentSummaries: [], entityLinks: [], changeLogs: [],
    researchRoutines: [], routineCheckIns: [], routeNodes: [], tasks: [],
    projects: [{ ...base, id: "project-1", title: "Soil study", status: "active" }, { ...base, id: "project-2", title: "Coast study", status: "active" }],
    reviews: [review("review-a", "project-1", "Newer review", "2026-02-05"), review("review-b", "project-1", "Older review", "2026-01-05"), review("review-c", "project-2", "Coast review", "2026-01-10")],
  };
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.language", "en-US");
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-1");
}

export const openEditor = async (title: string) => {
  await click($('[data-testid="reviews-edit"]'));
  await until(() => !!$('[data-testid="review-title"]'));
  await type($<HTMLInputElement>('[data-testid="review-title"]'), title);
};
export const openPath = async (path: string) => {
  if (!$('[data-testid="review-path-add"]')) await click($('[data-testid="review-path-records"] .route-group__toggle'));
  await click($('[data-testid="review-path-add"]'));
  await type($<HTMLInputElement>('[data-testid="review-path-input"]'), path);
};
export const openResult = async (title: string) => {
  await click($('[data-testid="reviews-generate-result"]'));
  await until(() => !!$('[data-testid="review-result-dialog"] input'));
  await type($<HTMLInputElement>('[data-testid="review-result-dialog"] input'), title);
};

// Another writer (another window of the program) deletes the review: its record carries `deletedAt`.
export const deleteElsewhere = (reviewId: string) => {
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1")!) as { revision: string; snapshot: { reviews: { id: string; deletedAt?: string }[] } };
  envelope.snapshot.reviews = envelope.snapshot.reviews.map((each) => (each.id === reviewId ? { ...each, deletedAt: new Date().toISOString() } : each));
  envelope.revision = String(Number(envelope.revision) + 1);
  localStorage.setItem("vorlix.planning.v1", JSON.stringify(envelope));
};

// Every action that sends more than one write to the store, run against a real marlune-headless
// process with each of its writes refused in turn (that write and every later one of its store) by
// the reply the backend gives for a locked database, then for a read-only one; and each commit of
// the planning store refused in turn by a disk without room, the window's storage quota, and a
// change of the planning writer. Three things hold for every such refusal: what the action says is
// stored is what the stores hold; the retry it asks for, once the cause is gone, leaves one whole
// record; and stopping there leaves only what was said. Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { applyRecordWrites } from "../data/collections/recordWrites";
import { collectionRepository } from "../data/collections/repository";
import * as structuredStates from "../data/review/structuredState";
import { enUS } from "../i18n/en-US";
import type { TextKey } from "../i18n/types";
import { localPlanningFacade } from "../pages/pageTestKit";
import { writeDeleteAuditTrail } from "../pages/planning-kit/deleteAuditTrail";
import { pathSaveRefusal } from "../pages/planning-kit/pathRecordAnswers";
import { lineRefusal, reviewLineRefusal } from "../pages/settings/operationCenterModel";
import { normalizeWriteFeedback, type WriteFeedback } from "../data/writeFeedback";
import { reviewDeleteAnswer } from "../pages/reviews/reviewsModel";
import { call, type ShellChannel } from "../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../bridge/headlessBridge.testkit";
import { refusalOf } from "../shell/refusal";
import { repeatLatestTurn, sendQuestion } from "./ai/chatService";
import { approveContextRequest } from "./ai/contextRequests";
import { readThreadSnapshot } from "./ai/conversationSnapshot";
import { streamEvent } from "./ai/fakeAiBridge.testkit";
import type { StreamOutcome, UnsavedAnswer } from "./ai/streamRunner";
import { headlessChatPorts, installStandInChannel } from "./ai/headlessChat.testkit";
import { mountedManuscriptLifecycle } from "./authority";
import { createLiteratureLinkService } from "./literatureLinkService";
import { createLiteratureService, type LiteratureRecord } from "./literatureService";
import type { Row } from "../data/row";
import { createFinding, createOutputCandidateFromFindings, createOutputCandidateRecord, createOutputGap, getOutputRecord } from "./outputConversionService";
import { depositionErrorKey, refusalText } from "../pages/outputs/outputsModel";
import { queryOutputConversionRelations } from "./outputConversionRelationService";
import { executeOutputDeposition, type DepositionInput } from "./outputDeposition";
import { queryOutputSourceLinks } from "./outputSourceLinkService";
import { fileRefRepository } from "./fileRefRepository";
import type { PlanningService } from "./planningService";
import type { PlanningRepository } from "../data/planning/repository";
import { PLANNING_STORAGE_KEY, type PlanningEnvelopeStore, type PlanningWriterIdentity } from "../data/planning/envelope";
import { ReviewDeleteSafetyService } from "./reviewDeleteSafety";
import { createReviewLifecycleClient } from "./reviewLifecycleClient";
import { fileRefService } from "./windowFileRefService";
import { recycleBinService } from "./windowRecycleBin";
import type { GeneratedResultItemDraft } from "./resultItems/resultItemGeneration";
import { resultItemGenerationService } from "./resultItems/windowResultItemGeneration";

// A new output record's manuscript is its own later step; here it stays out of the writes counted.
vi.mock("./windowOutputManuscript", () => ({ ensureOutputManuscript: async () => undefined }));

const t = (key: TextKey) => enUS[key];

// The backend's reply to a refused write, by command, as it sends them: with another process
// holding the database's write lock, and with the database file made read-only (chattr +i), where
// SQLite reports "disk I/O error" and some commands fail at their commit instead of their begin.
type DatabaseCause = "locked" | "readOnly";
const CAUSES: DatabaseCause[] = ["locked", "readOnly"];
const WORDS: Record<DatabaseCause, string> = { locked: "database is locked", readOnly: "disk I/O error" };
const each = (reply: (words: string, cause: DatabaseCause) => unknown) =>
  Object.fromEntries(CAUSES.map((cause) => [cause, reply(WORDS[cause], cause)])) as Record<DatabaseCause, unknown>;

// A commit of the planning store (the window's local storage), counted by the room check it asks of
// the backend first. It is refused by the check's answer false (no room on the disk), by the
// storage's quota (the write itself throws), or by a change of the planning writer (this window's
// writer revoked while the commit waits for the check).
const PLANNING = "planning commit";
type PlanningCause = "noRoom" | "quota" | "writer";
const PLANNING_CAUSES: PlanningCause[] = ["noRoom", "quota", "writer"];
type Cause = DatabaseCause | PlanningCause;
const isPlanningCause = (cause: Cause): cause is PlanningCause => (PLANNING_CAUSES as Cause[]).includes(cause);
const causesOf = (write: string): Cause[] => (write === PLANNING ? PLANNING_CAUSES : CAUSES);
const record = (act: string) => each((words) => `failed to ${act} SQLite record: ${words}`);
const ai = (code: string) => each((words) => `code=${code} message=${words}`);
const lifecycle = (stage: string, readOnlyStage = stage) =>
  each((words, cause) => ({ code: "review_lifecycle_storage_failure", message: `${cause === "locked" ? stage : readOnlyStage} failed: ${words}`, retryable: true }));
/** What the record store's command for each write of a list says it failed to do. */
const LIST_ACTS: Record<string, string> = { save: "save", update: "update", soft_delete: "soft delete", restore: "restore", hard_delete: "permanently delete" };
const REPLIES: Record<string, Record<DatabaseCause, unknown>> = {
  db_save_record: record("save"),
  db_update_record: record("update"),
  db_soft_delete_record: record("soft delete"),
  db_restore_record: record("restore"),
  db_hard_delete_record: record("permanently delete"),
  // A list refused as a whole, in the words of its first write's command at its begin when locked, of its last write's at its commit when the file is read-only.
  db_apply_record_writes: each((words, cause) => (payload: { writes: { op: string }[] }) => ({ index: cause === "locked" ? 0 : payload.writes.length, error: `failed to ${LIST_ACTS[(cause === "locked" ? payload.writes[0] : payload.writes.at(-1))!.op]} SQLite record: ${words}` })),
  provision_review_structured_state: each((words, cause) => `REVIEW_STRUCTURED_PROVISION_${cause === "locked" ? "BEGIN" : "COMMIT"}_FAILED:${words}`),
  replace_review_structured_state: each((words) => `REVIEW_STRUCTURED_WRITE_BEGIN_FAILED:${words}`),
  db_prepare_ai_call_attempt: ai("AI_DURABLE_PRE_PROVIDER_PERSISTENCE_FAILED"),
  db_prepare_ai_context_request_followup: ai("AI_CONTEXT_REQUEST_PREPARE_FAILED"),
  db_settle_ai_call_attempt_success: ai("AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED"),
  db_settle_ai_call_attempt_failure: ai("AI_DURABLE_POST_PROVIDER_PERSISTENCE_FAILED"),
  prepare_review_lifecycle_action: lifecycle("action prepare begin", "action prepare commit"),
  record_review_lifecycle_planning_commit: lifecycle("Planning stage begin"),
  record_review_lifecycle_operation_log: lifecycle("operation log begin"),
  record_review_lifecycle_recycle_create: lifecycle("recycle create begin"),
  record_review_lifecycle_recycle_restore: lifecycle("recycle restore begin"),
  complete_review_lifecycle_action: lifecycle("complete begin"),
};

/**
 * The writes sent through the bridge and the planning commits; from the `from`-th on, each of the
 * cause's store is refused with the cause's reply (the other store still takes its writes).
 * `quota` and `revoked` are a planning refusal in force, lifted with the cause.
 */
const gate = { sent: [] as string[], from: Infinity, cause: "locked" as Cause, quota: false, revoked: undefined as PlanningWriterIdentity | undefined };
const planningStore = () => (planning as unknown as { repository: { ports: { store: PlanningEnvelopeStore } } }).repository.ports.store;
const setItem = Storage.prototype.setItem;
function installRecorder(): void {
  const shell = (window as unknown as { __MARLUNE__: { invoke: (cmd: string, payload?: Record<string, unknown>) => Promise<unknown> } }).__MARLUNE__;
  const real = shell.invoke;
  const refusing = (planningCommit: boolean) => gate.sent.length >= gate.from && isPlanningCause(gate.cause) === planningCommit;
  shell.invoke = (cmd, payload = {}) => {
    if (cmd === "web_storage_has_room") {
      gate.sent.push(PLANNING);
      if (!refusing(true)) return real(cmd, payload);
      if (gate.cause === "noRoom") return Promise.resolve(false);
      if (gate.cause === "quota") gate.quota = true;
      const writer = planningStore().activeWriter;
      if (gate.cause === "writer" && writer) {
        gate.revoked = writer;
        planningStore().revokeWriter(writer);
      }
      return real(cmd, payload);
    }
    const replies = REPLIES[cmd];
    if (!replies) return real(cmd, payload);
    gate.sent.push(typeof payload.tableName === "string" ? `${cmd} ${payload.tableName}` : cmd);
    const reply = replies[gate.cause as DatabaseCause];
    return refusing(false) ? Promise.reject(typeof reply === "function" ? reply(payload) : reply) : real(cmd, payload);
  };
  Storage.prototype.setItem = function (key: string, value: string) {
    if (key === PLANNING_STORAGE_KEY && gate.quota) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    setItem.call(this, key, value);
  };
}

/** The cause gone: nothing is refused any more, and the planning writer is this window's again. */
function lift(): void {
  gate.from = Infinity;
  gate.quota = false;
  if (gate.revoked) planningStore().activateWriter(gate.revoked);
  gate.revoked = undefined;
}

/** What an answer says is stored, and what a read of the store finds, in the same terms. */
type Facts = Record<string, boolean>;
type Outcome = { ok: true; value: unknown } | { ok: false; failure: unknown };

interface Action<C> {
  name: string;
  /** The writes of an unrefused run, in order. */
  writes: string[];
  /** Records the action works on, stored before the recording starts. */
  setup(n: number): Promise<C>;
  act(c: C): Promise<unknown>;
  /** What the answer says is stored. */
  said(outcome: Outcome, c: C): Facts;
  held(c: C): Promise<Facts>;
  /** The retry the answer asks for, or undefined when it asks for none (the action is done as said). */
  retry(c: C, outcome: Outcome): Promise<unknown> | undefined;
  /** What one whole record holds, after an unrefused run or the retry. */
  whole: Facts;
}

const live = <T extends { deletedAt?: unknown }>(rows: T[]) => rows.filter((row) => !row.deletedAt);
const logsOf = async (entityId: string, operationType: string) => (await collectionRepository("operationLogs").list())
  .filter((log) => log.operationType === operationType && (log.target as { entityId?: string } | undefined)?.entityId === entityId);

// ---- outputs --------------------------------------------------------------------------------------

const PROJECT = "project-refused";
const finding = (title: string) => createFinding({ projectId: PROJECT, title, statement: title });
const CANDIDATE = { projectId: PROJECT, candidateType: "paper", status: "pending_evaluation" };
const candidate = (title: string) => createOutputCandidateRecord({ ...CANDIDATE, title });

interface DepositionCase { source: string; input: DepositionInput; targetTitle: string }

/** The deposition's target (by title when it is new), its source link with the note typed last, and every relation it needs. */
async function depositionHeld(c: DepositionCase): Promise<Facts> {
  const layer = c.input.targetLayer;
  const targets = c.input.targetId ? [c.input.targetId] : (await collectionRepository(layer === "outputGap" ? "outputGaps" : "outputCandidates").list())
    .filter((row) => String(row.title).startsWith(c.targetTitle)).map((row) => row.id);
  const target = targets[0];
  const links = target ? (await queryOutputSourceLinks({ ownerType: layer, ownerId: target })).filter((link) => link.sourceId === c.source) : [];
  const relations = target ? [
    ...(await queryOutputConversionRelations({ sourceId: c.source, targetId: target })),
    ...(await queryOutputConversionRelations({ sourceId: target, targetId: c.source })),
  ] : [];
  const wanted = c.input.sourceLayer === "outputCandidate" && layer === "outputGap" ? 2 : 1;
  const titled: Facts = c.input.targetId ? {} : { typedTitle: (await getOutputRecord(layer, target ?? ""))?.title === c.input.title };
  return {
    ...(c.input.targetId ? {} : { target: targets.length > 0, oneTarget: targets.length <= 1 }),
    source: links.length > 0, oneSource: links.length <= 1, relations: relations.length === wanted, typedNote: links[0]?.sourceNote === c.input.sourceNote, ...titled,
  };
}

/**
 * What the page says of a refused action it stores in one transaction: nothing, so nothing of it is
 * stored; a sentence that says otherwise is the fact it claims, which no read of the store holds.
 */
const saysNothingStored = (failure: unknown, nothing: Facts, keyOf?: (message: string) => TextKey): Facts => {
  const text = refusalText(failure, t, keyOf);
  return text.includes(t("refusalNothingSaved")) ? nothing : { [text]: true };
};

/** A deposition's answer as the dialog says it: done, or refused with nothing stored. */
function depositionSaid(outcome: Outcome, c: DepositionCase): Facts {
  const fresh = !c.input.targetId;
  if (outcome.ok) return { ...(fresh ? { target: true, oneTarget: true } : {}), source: true, oneSource: true, relations: true };
  return saysNothingStored(outcome.failure, { ...(fresh ? { target: false, oneTarget: true } : {}), source: false, oneSource: true, relations: false }, depositionErrorKey);
}

/** As the dialog offers it: the person corrects what they typed (title, note) and confirms again, or closes it and asks again from the source. */
function depositionRetry(c: DepositionCase) {
  c.input = { ...c.input, sourceNote: "Corrected note", ...(c.input.targetId ? {} : { title: `${c.targetTitle} corrected` }) };
  return executeOutputDeposition(c.input);
}

function deposition(name: string, sourceLayer: "finding" | "outputCandidate", targetLayer: "outputCandidate" | "outputGap", existing: boolean): Action<DepositionCase> {
  return {
    name, writes: ["db_apply_record_writes"],
    setup: async (n) => {
      const source = sourceLayer === "finding" ? await finding(`Finding ${n}`) : await candidate(`Source candidate ${n}`);
      const target = existing ? await candidate(`Existing candidate ${n}`) : undefined;
      const targetTitle = target ? String(target.title) : `Deposited ${n}`;
      const input: DepositionInput = {
        mode: existing ? "addExisting" : "createNew", projectId: PROJECT, sourceLayer, sourceId: source.id, targetLayer, title: targetTitle,
        description: "", structuredSummary: [], sourceNote: "First note", confirmedByUser: true, ...(target ? { targetId: target.id } : {}),
      };
      return { source: source.id, input, targetTitle };
    },
    act: (c) => executeOutputDeposition(c.input),
    said: depositionSaid,
    held: depositionHeld,
    retry: depositionRetry,
    whole: { ...(existing ? {} : { target: true, oneTarget: true, typedTitle: true }), source: true, oneSource: true, relations: true, typedNote: true },
  };
}

const newGap = (c: { candidate: string; title: string }) =>
  createOutputGap({ projectId: PROJECT, title: c.title, gapType: "analysis", status: "pending", outputCandidateId: c.candidate, confirmedByUser: true });

const gapBlocking: Action<{ candidate: string; base: string; title: string }> = {
  name: "a new gap blocking a candidate",
  writes: ["db_apply_record_writes"],
  setup: async (n) => ({ candidate: (await candidate(`Blocked candidate ${n}`)).id, base: `Gap ${n}`, title: `Gap ${n}` }),
  act: newGap,
  said: (outcome) => (outcome.ok ? { gap: true, oneGap: true, blocks: true } : saysNothingStored(outcome.failure, { gap: false, oneGap: true, blocks: false })),
  held: async (c) => {
    const gaps = (await collectionRepository("outputGaps").list()).filter((row) => String(row.title).startsWith(c.base));
    const blocks = gaps.length ? await queryOutputConversionRelations({ sourceId: gaps[0]!.id, targetId: c.candidate, relationType: "blocks" }) : [];
    return { gap: gaps.length > 0, oneGap: gaps.length <= 1, blocks: blocks.length === 1, typed: gaps[0]?.title === c.title };
  },
  // As the gap form does: the title corrected, the same save again.
  retry: (c) => newGap(Object.assign(c, { title: `${c.base} corrected` })),
  whole: { gap: true, oneGap: true, blocks: true, typed: true },
};

const candidateWithFindings: Action<{ findings: string[]; title: string }> = {
  name: "a new candidate with the findings it rests on",
  writes: ["db_apply_record_writes"],
  setup: async (n) => ({ findings: [(await finding(`Ground ${n} a`)).id, (await finding(`Ground ${n} b`)).id], title: `Grounded ${n}` }),
  act: (c) => createOutputCandidateFromFindings({ ...CANDIDATE, title: c.title, findingIds: c.findings, confirmedByUser: true }),
  said: (outcome) => (outcome.ok ? { candidate: true, oneCandidate: true, findings: true }
    : saysNothingStored(outcome.failure, { candidate: false, oneCandidate: true, findings: false })),
  held: async (c) => {
    const rows = (await collectionRepository("outputCandidates").list()).filter((row) => row.title === c.title);
    const supports = rows.length ? await queryOutputConversionRelations({ targetId: rows[0]!.id, relationType: "supports" }) : [];
    return { candidate: rows.length > 0, oneCandidate: rows.length <= 1, findings: supports.length === c.findings.length };
  },
  // Nothing was stored: the same action again.
  retry: (c) => candidateWithFindings.act(c),
  whole: { candidate: true, oneCandidate: true, findings: true },
};

/** The page's sentence for a refused write: what it says was stored is what it does not say was refused. */
const saysNothing = (failure: unknown, act: "save" | "delete" = "save", options = {}) =>
  refusalOf(failure, t, { act, ...options }).text.includes(t(act === "save" ? "refusalNothingSaved" : "refusalNothingDeleted"));

/**
 * A result item made from a review with its primary source link, as the review's dialog confirms it:
 * one list. Refused, the dialog says nothing was saved and keeps its fields; the person corrects
 * title, summary and source note, and confirming again stores one item with them.
 */
const generatedItem: Action<{ draft: GeneratedResultItemDraft }> = {
  name: "a result item generated from a review, with its source link",
  writes: ["db_apply_record_writes"],
  setup: async (n) => ({ draft: {
    trigger: "review", sourceType: "review", sourceId: `review-source-${n}`, sourceTitle: `Source review ${n}`, projectId: PROJECT,
    resultItemTitle: `Generated ${n}`, summary: "First summary", structuredSummary: {}, resultType: "text", sourceSummarySnapshot: "", sourceNote: "First note",
  } }),
  act: (c) => resultItemGenerationService.createResultItemFromReview(c.draft, { confirmedByUser: true }),
  said: (outcome): Facts => {
    const stored = outcome.ok || !saysNothing(outcome.failure);
    return { item: stored, oneItem: true, linked: stored, typed: stored };
  },
  held: async (c) => {
    const items = (await collectionRepository("resultItems").list()).filter((item) => item.sourceId === c.draft.sourceId);
    const links = items.length ? await queryOutputSourceLinks({ ownerType: "resultItem", ownerId: items[0]!.id }) : [];
    const typed = items[0]?.title === c.draft.resultItemTitle && items[0]?.summary === c.draft.summary && links[0]?.sourceNote === c.draft.sourceNote;
    return { item: items.length > 0, oneItem: items.length <= 1, linked: links.length === 1, typed };
  },
  // As the dialog does: the same confirm, with every field it keeps editable corrected first.
  retry: (c) => {
    c.draft = { ...c.draft, resultItemTitle: `${c.draft.resultItemTitle} (corrected)`, summary: "Corrected summary", sourceNote: "Corrected note" };
    return resultItemGenerationService.createResultItemFromReview(c.draft, { confirmedByUser: true });
  },
  whole: { item: true, oneItem: true, linked: true, typed: true },
};

// ---- path records ---------------------------------------------------------------------------------

/** The new path's record and the old one's retirement: one list, refused whole; the editor keeps the typed title. */
const pathChange: Action<{ owner: string; old: string; typed: string }> = {
  name: "a path record pointed at another path",
  writes: ["db_apply_record_writes"],
  setup: async (n) => {
    const owner = (await finding(`Path owner ${n}`)).id;
    const added = await fileRefService.registerFileRef({
      ownerType: "finding", ownerId: owner, manuscriptChannel: "primary", resourceKind: "file", fileRole: "attachment", locationMode: "external",
      fileType: "other", path: `/data/${n}/old.csv`, title: "Old table", description: "", source: "user",
    });
    return { owner, old: added.fileRef.id, typed: "New table" };
  },
  act: (c) => fileRefService.replaceFileRefPath(c.old, { path: `/data/${c.owner}/new.csv`, title: c.typed }),
  // The editor's line: saved, or nothing saved.
  said: (outcome) => {
    const stored = outcome.ok || !saysNothing(outcome.failure, "save", pathSaveRefusal(outcome.failure, t));
    return { newPath: stored, oldRetired: stored, typed: stored };
  },
  held: async (c) => {
    const refs = live(await fileRefService.getFileRefsByOwner("finding", c.owner));
    const moved = refs.filter((ref) => String(ref.path).endsWith("/new.csv"));
    return { newPath: moved.length === 1, oldRetired: !refs.some((ref) => ref.id === c.old), typed: moved[0]?.title === c.typed };
  },
  // The person corrects the title before saving again.
  retry: (c) => fileRefService.replaceFileRefPath(c.old, { path: `/data/${c.owner}/new.csv`, title: (c.typed = "Corrected table") }),
  whole: { newPath: true, oldRetired: true, typed: true },
};

/**
 * A delete with its operation log and its bin entry, one list: done whole, or refused with nothing
 * deleted, said as the page says a refused delete.
 */
function deleteWithTrail<C extends { id: string }>(name: string, entityType: string, setup: (n: number) => Promise<C>, act: (c: C) => Promise<unknown>,
  isLive: (c: C) => Promise<boolean>): Action<C> {
  return {
    name, setup, act,
    writes: ["db_apply_record_writes"],
    said: (outcome) => {
      const deleted = outcome.ok ? (outcome.value as { status: string }).status === "success" : !saysNothing(outcome.failure, "delete");
      return { deleted, logged: deleted, binEntry: deleted };
    },
    held: async (c) => ({
      deleted: !(await isLive(c)),
      logged: (await logsOf(c.id, "delete")).length === 1,
      binEntry: (await collectionRepository("recycleEntries").list()).filter((entry) => entry.entityId === c.id && entry.entityType === entityType).length === 1,
    }),
    // Refused, the same delete is asked for again; a done delete asks for nothing more.
    retry: (c, outcome) => (outcome.ok ? undefined : act(c)),
    whole: { deleted: true, logged: true, binEntry: true },
  };
}

const pathRecord = async (n: number, name: string) => {
  const owner = (await finding(`Owner ${n}`)).id;
  const added = await fileRefService.registerFileRef({
    ownerType: "finding", ownerId: owner, manuscriptChannel: "primary", resourceKind: "file", fileRole: "attachment", locationMode: "external",
    fileType: "other", path: `/data/${n}/${name}.csv`, title: name, description: "", source: "user",
  });
  return { owner, id: added.fileRef.id };
};
const pathLive = async (c: { owner: string; id: string }) => live(await fileRefService.getFileRefsByOwner("finding", c.owner)).some((ref) => ref.id === c.id);

const pathDelete = deleteWithTrail("a path record deleted with its log and bin entry", "fileRef", (n) => pathRecord(n, "gone"),
  (c) => fileRefService.deleteFileRefWithAudit({ id: c.id, title: "gone" }), pathLive);

const literatures = collectionRepository<LiteratureRecord>("literatures");
const literatureLinks = collectionRepository<Row & { id: string; createdAt: string; updatedAt: string }>("literatureLinks");
const audit = { applyWrites: applyRecordWrites, publish: <T,>(feedback: T) => feedback };
const literatureService = createLiteratureService({
  literatures, projects: async () => [{ id: PROJECT, title: "P" }], provision: async () => ({ completionState: "complete" }) as never,
  lifecycleDecision: async () => ({ canWrite: true }), closeCleanSessions: async () => true, ...audit,
});
const linkService = createLiteratureLinkService({ links: literatureLinks, getLiterature: (id) => literatures.getById(id), resolveTarget: async () => ({ valid: true }) as never, ...audit });
const literature = async (n: number) => {
  const answer = await literatureService.createLiterature({ title: `Paper ${n}`, primaryProjectId: PROJECT, projectIds: [PROJECT] });
  return String((answer as { literature?: { id: string } }).literature?.id);
};
const literatureDelete = deleteWithTrail("a literature entry deleted with its log and bin entry", "literature", async (n) => ({ id: await literature(n) }),
  (c) => literatureService.deleteLiterature(c.id), async (c) => !!(await literatures.getById(c.id)));

const literatureLinkDelete = deleteWithTrail("a literature link deleted with its log and bin entry", "literatureLink",
  async (n) => ({ id: (await linkService.createLiteratureLink({ literatureId: await literature(n), targetType: "other", targetId: `t-${n}`, relationType: "related_work" })).link.id }),
  (c) => linkService.deleteLiteratureLink(c.id), async (c) => !!(await literatureLinks.getById(c.id)));

/** A restore or permanent delete from the bin, as its line in the operation center says it: done, or refused with nothing done. */
const binDone = (outcome: Outcome, act: "restore" | "permanentDelete"): boolean => {
  const feedback = outcome.ok ? (outcome.value as WriteFeedback) : undefined;
  return !!feedback && lineRefusal(feedback, act, t) === undefined;
};

const pathRestore: Action<{ owner: string; id: string; entry: string }> = {
  name: "a path record restored from the bin, with its entry and log",
  writes: ["db_apply_record_writes"],
  setup: async (n) => {
    const c = await pathRecord(n, "back");
    await fileRefService.deleteFileRefWithAudit({ id: c.id, title: "back" });
    const entry = (await collectionRepository("recycleEntries").list()).find((row) => row.entityId === c.id)!;
    return { ...c, entry: entry.id };
  },
  act: (c) => recycleBinService.restoreDeletedEntity({ entityType: "fileRef", entityId: c.id, recycleEntryId: c.entry, confirmedByUser: true }),
  said: (outcome) => {
    const restored = binDone(outcome, "restore");
    return { restored, entryMarked: restored, logged: restored };
  },
  held: async (c) => {
    const entry = await collectionRepository("recycleEntries").getById(c.entry);
    return { restored: await pathLive(c), entryMarked: entry?.restoreStatus === "restored", logged: (await logsOf(c.id, "restore")).length === 1 };
  },
  // A restore said as not done is asked for again; one done asks for nothing more.
  retry: (c, outcome) => (binDone(outcome, "restore") ? undefined : pathRestore.act(c)),
  whole: { restored: true, entryMarked: true, logged: true },
};

const pathPurge: Action<{ owner: string; id: string; entry: string }> = {
  name: "a path record deleted for good from the bin, with its entry",
  writes: ["db_apply_record_writes"],
  setup: pathRestore.setup,
  act: (c) => recycleBinService.permanentlyDeleteEntity({ entityType: "fileRef", entityId: c.id, recycleEntryId: c.entry, confirmedByUser: true }),
  said: (outcome) => {
    const purged = binDone(outcome, "permanentDelete");
    return { purged, entryEnded: purged };
  },
  held: async (c) => ({
    purged: !(await fileRefRepository.getDeletedById(c.id)) && !(await pathLive(c)),
    entryEnded: (await collectionRepository("recycleEntries").getById(c.entry))?.restoreStatus === "permanently_deleted",
  }),
  retry: (c, outcome) => (binDone(outcome, "permanentDelete") ? undefined : pathPurge.act(c)),
  whole: { purged: true, entryEnded: true },
};

// ---- planning -------------------------------------------------------------------------------------

let planning: PlanningService;
/** A review as the editor sends it; `key` (its description) finds the case's reviews whatever their title. */
interface ReviewCase { key: string; title: string; targets: { targetType: string; targetId: string }[] }
const REVIEW = (c: ReviewCase) => ({
  projectId: "p-1", title: c.title, description: c.key, reviewType: "stage", periodStart: "2026-01-01", periodEnd: "2026-01-31",
  outlineSections: [{ key: "stage_summary", content: `${c.title} outline` }], targets: c.targets,
});
const reviewCase = async (n: number, title: string, withTarget: boolean): Promise<ReviewCase> => {
  const route = withTarget ? (await planning.createRouteNode({ projectId: "p-1", title: `Route ${n}` })).data! : undefined;
  return { key: `review-case-${n}`, title, targets: route ? [{ targetType: "routeNode", targetId: route.id }] : [] };
};
/** The person corrects the title before saving again. */
const corrected = (c: ReviewCase): ReviewCase => Object.assign(c, { title: `${c.title} corrected` });

/** The case's live reviews; the one there with the typed title and targets, and with its content. */
async function reviewHeld(c: ReviewCase): Promise<Facts> {
  const snapshot = await planning.snapshot();
  const reviews = snapshot.reviews.filter((review) => review.description === c.key && !review.deletedAt);
  const review = reviews[0];
  const [state] = review ? await structuredStates.readReviewStructuredStates([review.id]) : [];
  const links = snapshot.entityLinks.filter((link) => review && link.sourceId === review.id && link.relationType === "summarizes").map((link) => link.targetId);
  return {
    review: !!review, oneReview: reviews.length <= 1,
    typed: review?.title === c.title && JSON.stringify(links) === JSON.stringify(c.targets.map((target) => target.targetId)),
    content: JSON.stringify(state?.outlineSections ?? []).includes(`${c.title} outline`),
  };
}

/** Done; or refused with the review and its links stored (one planning commit) and its content not; or nothing stored. */
const reviewSaid = (outcome: Outcome): Facts => {
  if (outcome.ok) return { review: true, oneReview: true, typed: true, content: true };
  const stored = !!(outcome.failure as { firstLayerCommitted?: boolean }).firstLayerCommitted;
  return { review: stored, oneReview: true, typed: stored, content: false };
};

const reviewCreate = (name: string, withTarget: boolean): Action<ReviewCase> => ({
  name,
  writes: [PLANNING, "provision_review_structured_state"],
  setup: (n) => reviewCase(n, `Review ${n}`, withTarget),
  act: (c) => planning.createReviewWithTargets(REVIEW(c) as never),
  said: reviewSaid,
  held: reviewHeld,
  // As the editor does: a review stored by the refused try is finished as that review.
  retry: (c, outcome) => {
    const failure = !outcome.ok ? (outcome.failure as { firstLayerCommitted?: boolean; reviewId?: string }) : {};
    const typed = REVIEW(corrected(c)) as never;
    return failure.firstLayerCommitted ? planning.finishReviewCreate(failure.reviewId!, typed) : planning.createReviewWithTargets(typed);
  },
  whole: { review: true, oneReview: true, typed: true, content: true },
});

/** A review's title, outline and targets changed: the title and the links are one planning commit. */
const reviewEdit: Action<ReviewCase & { id: string }> = {
  name: "a review's title, outline and targets changed",
  writes: [PLANNING, "replace_review_structured_state"],
  setup: async (n) => {
    const c = await reviewCase(n, `Review edited ${n}`, true);
    const created = await planning.createReviewWithTargets(REVIEW({ ...c, title: `Review before ${n}`, targets: [] }) as never);
    return { ...c, id: String((created.data as { id: string }).id) };
  },
  act: (c) => planning.updateReview(c.id, REVIEW(c) as never),
  said: (outcome) => ({ ...reviewSaid(outcome), review: true }),
  held: reviewHeld,
  retry: (c) => planning.updateReview(c.id, REVIEW(corrected(c)) as never),
  whole: { review: true, oneReview: true, typed: true, content: true },
};

let reviewActions = 0;
const reviewLifecycle = () => {
  const repository = (planning as unknown as { repository: PlanningRepository }).repository;
  return new ReviewDeleteSafetyService({
    client: createReviewLifecycleClient(() => true), repository,
    authority: {
      acquire: async () => ({ status: "Validated", handle: { leaseRequests: [] }, authority: {} as never, context: await repository.getPlanningRepositoryEnvelope() }),
      release: async () => undefined,
    },
    readRecycleEntry: (id) => collectionRepository("recycleEntries").getById(id) as Promise<Row | undefined>,
    listRecycleEntries: () => collectionRepository("recycleEntries").list() as Promise<Row[]>,
    durableStore: () => true, now: () => new Date().toISOString(), newActionId: () => `review-action-${++reviewActions}`,
  });
};
const reviewOf = async (id: string) => (await planning.snapshot()).reviews.find((review) => review.id === id);
const lifecycleFinished = async (id: string, status: string) => {
  const [state] = await structuredStates.readReviewStructuredStates([id]);
  return state?.lifecycleStatus === status && !(await createReviewLifecycleClient(() => true).readPending(id));
};
// Another planning save between the refusal and the retry moves the planning store on.
const saveBetween = (n: string) => planning.createTask({ projectId: "p-1", title: `Saved between ${n}` });
const LIFECYCLE_WRITES = (stage: string) => ["prepare_review_lifecycle_action", PLANNING, "record_review_lifecycle_planning_commit", "record_review_lifecycle_operation_log",
  stage, "complete_review_lifecycle_action"];

/**
 * As the review editor says a delete: done, off the list with its delete unfinished, or nothing
 * deleted; never as the lifecycle's authority.
 */
const reviewDelete: Action<{ id: string }> = {
  name: "a review deleted through its lifecycle",
  writes: LIFECYCLE_WRITES("record_review_lifecycle_recycle_create"),
  setup: async (n) => ({ id: String(((await planning.createReviewWithTargets(REVIEW({ key: `delete-${n}`, title: `Review to delete ${n}`, targets: [] }) as never)).data as { id: string }).id) }),
  act: (c) => reviewLifecycle().softDeleteReview(c.id, { confirmedByUser: true }),
  said: (outcome): Facts => {
    const feedback = outcome.ok ? (outcome.value as WriteFeedback) : normalizeWriteFeedback({ status: "error", operation: "review.softDelete", data: outcome.failure });
    if (feedback.status === "success" || feedback.status === "partial") return { gone: true, binEntry: true, finished: true, pageWords: true };
    const { text } = reviewDeleteAnswer(feedback, t);
    const pageWords = text !== t("reviewLifecycleAuthorityUnavailable");
    return text.includes(t("reviewDeletedNotFinished")) ? { gone: true, finished: false, pageWords } : { gone: false, binEntry: false, finished: false, pageWords };
  },
  held: async (c) => ({
    gone: !!(await reviewOf(c.id))?.deletedAt,
    binEntry: (await collectionRepository("recycleEntries").list()).some((entry) => entry.entityId === c.id),
    finished: await lifecycleFinished(c.id, "deleted"),
    pageWords: true,
  }),
  // "Delete" again, after another planning save: the delete left pending is finished.
  retry: async (c) => {
    await saveBetween(c.id);
    return reviewLifecycle().softDeleteReview(c.id, { confirmedByUser: true });
  },
  whole: { gone: true, binEntry: true, finished: true, pageWords: true },
};

/**
 * A deleted review restored from its bin entry, as the operation center says it: done, back in the
 * list with its restore unfinished, or nothing restored.
 */
const reviewRestore: Action<{ id: string; entry: Row }> = {
  name: "a review restored through its lifecycle",
  writes: LIFECYCLE_WRITES("record_review_lifecycle_recycle_restore"),
  setup: async (n) => {
    const { id } = await reviewDelete.setup(n);
    await reviewLifecycle().softDeleteReview(id, { confirmedByUser: true });
    const entry = (await collectionRepository("recycleEntries").list()).find((row) => row.entityId === id)!;
    return { id, entry };
  },
  act: (c) => reviewLifecycle().restoreDeletedReview(c.id, {
    confirmedByUser: true, exactRecycleEntryId: String(c.entry.id), sourceDeleteActionId: String(c.entry.createdByLifecycleActionId),
  }),
  said: (outcome): Facts => {
    const feedback = outcome.ok ? (outcome.value as WriteFeedback) : normalizeWriteFeedback({ status: "error", operation: "review.restoreDeleted", data: outcome.failure });
    const refused = reviewLineRefusal(feedback, "restore", t, "operationCenterCannotRestore");
    if (!refused) return { back: true, entryRestored: true, finished: true };
    return refused.said.includes(t("operationCenterReviewRestoreUnfinished")) ? { back: true, finished: false } : { back: false, entryRestored: false, finished: false };
  },
  held: async (c) => {
    const review = await reviewOf(c.id);
    return {
      back: !!review && !review.deletedAt,
      entryRestored: (await collectionRepository("recycleEntries").getById(String(c.entry.id)))?.restoreStatus === "restored",
      finished: await lifecycleFinished(c.id, "active"),
    };
  },
  // "Restore" on the entry again, after another planning save.
  retry: async (c) => {
    await saveBetween(c.id);
    return reviewRestore.act(c);
  },
  whole: { back: true, entryRestored: true, finished: true },
};

/** A planning delete's trail: its log and bin entry in one list, said as the page says it. */
const auditTrail: Action<{ id: string }> = {
  name: "a planning delete's log and bin entry",
  writes: ["db_apply_record_writes"],
  setup: async (n) => ({ id: `task-${n}` }),
  act: (c) => writeDeleteAuditTrail(normalizeWriteFeedback({ status: "success", operation: "planning.deleteTask", data: true, refreshKeys: ["task.changed"],
    affectedEntities: [{ type: "task", id: c.id, relation: "deleted" }] }), {
    entityType: "task", entityId: c.id, title: "Calibrate", summary: "Delete task", riskLevel: "high", impactSummary: [],
    notRestorableText: "Not restorable", trailNotSaved: t("taskDeleteTrailNotSaved"),
  }, t),
  // Said as not stored only in the page's sentence, never in the store's words alone.
  said: (outcome) => {
    const warnings = outcome.ok ? (outcome.value as { warnings: string[] }).warnings : [];
    const stored = outcome.ok && warnings.length === 0;
    return { logged: stored, binEntry: stored, pageWords: warnings.every((warning) => warning.includes(t("taskDeleteTrailNotSaved"))) };
  },
  held: async (c) => {
    const entries = (await collectionRepository("recycleEntries").list()).filter((entry) => entry.entityId === c.id);
    return { logged: (await logsOf(c.id, "delete")).length === 1, binEntry: entries.length === 1, pageWords: true };
  },
  // The delete it follows is done either way; a trail that could not be written is only said.
  retry: () => undefined,
  whole: { logged: true, binEntry: true, pageWords: true },
};

// ---- the AI turn ----------------------------------------------------------------------------------

// The provider: each answer is the next of `answers` (set by the action that asks), else a plain one.
const answers: string[] = [];
const aiPorts = headlessChatPorts((payload) => {
  const request = payload.request as Record<string, string>;
  const channel = payload.onEvent as ShellChannel;
  const event = (sequence: number, kind: string, extra: Record<string, unknown>) =>
    channel.onmessage({ ...streamEvent(request.callAttemptId!, request.conversationId!, sequence, kind, extra), triggerMessageId: request.triggerMessageId });
  event(0, "started", { provider: "p", model: "m" });
  event(1, "completed", { text: answers.shift() ?? "The answer.", provider: "p", model: "m" });
  return null;
});

const conversationOf = async (id: string) => readThreadSnapshot(await call("db_read_ai_conversation", { conversationId: id }));
const conversation = async (id: string) => {
  await call("db_create_ai_conversation", { input: { id, stableKey: id, createdAt: new Date().toISOString() } });
  return { conversation: id };
};

/**
 * A turn's settled stream, or its refusal marked as coming after the turn's first write (`prepared`).
 * An answer the store could not take is kept with a note that it is not saved, and saved again on request.
 */
function settledTurn(outcome: StreamOutcome): StreamOutcome {
  const refusal = outcome.unsaved?.error ?? outcome.settlementError;
  if (refusal) throw Object.assign(new Error(refusal.message), { prepared: true, unsaved: outcome.unsaved });
  return outcome;
}
type TurnFailure = { failure?: { prepared?: boolean; unsaved?: UnsavedAnswer } };
const turnSaid = (outcome: Outcome): Facts =>
  outcome.ok ? { prepared: true, answer: true } : { prepared: !!(outcome as TurnFailure).failure?.prepared, answer: false };

const aiTurn: Action<{ conversation: string }> = {
  name: "an AI question and its answer",
  writes: ["db_prepare_ai_call_attempt", "db_settle_ai_call_attempt_success"],
  setup: (n) => conversation(`conv-refused-${n}`),
  act: async (c) => settledTurn(await (await sendQuestion({
    conversationId: c.conversation, question: "What is open?", answerDetail: "STANDARD", researchContext: "", selectedObjects: [], authorizedFileRefIds: [], attachment: null,
  }, () => {}, aiPorts)).stream.done),
  said: turnSaid,
  held: async (c) => {
    const snapshot = await conversationOf(c.conversation);
    return {
      prepared: snapshot.messages.filter((message) => message.content === "What is open?").length === 1,
      answer: snapshot.attempts.filter((attempt) => attempt.status === "succeeded").length === 1 && snapshot.messages.filter((message) => message.content === "The answer.").length === 1,
    };
  },
  // A question refused as it was sent is asked again; a kept answer is saved again; any other turn
  // that did not end well is offered "retry" once the thread is read again.
  retry: async (c, refused) => {
    const failure = (refused as TurnFailure).failure;
    if (failure?.unsaved) return failure.unsaved.save();
    if (!failure?.prepared) return aiTurn.act(c);
    const snapshot = await conversationOf(c.conversation);
    const turn = await repeatLatestTurn({ snapshot, intent: "retry", answerDetail: "STANDARD", researchContext: "" }, () => {}, aiPorts);
    const outcome = await turn.stream.done;
    if (outcome.settlementError) throw new Error(outcome.settlementError.message);
  },
  whole: { prepared: true, answer: true },
};

const ASKING = `<vorlix_context_request>${JSON.stringify({
  assistantText: "I need the experiment.", reason: "The question is about it.", requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId: "exp-1", contributionKind: "IDENTITY_METADATA" }], version: 1,
})}</vorlix_context_request>`;

/** Approving the request an answer made: the approval with the follow-up's attempt, then its answer. */
const approval: Action<{ conversation: string }> = {
  name: "an AI context request approved, and its follow-up answer",
  writes: ["db_prepare_ai_context_request_followup", "db_settle_ai_call_attempt_success"],
  setup: async (n) => {
    const c = await conversation(`conv-approval-${n}`);
    answers.splice(0, answers.length, ASKING);
    await (await sendQuestion({
      conversationId: c.conversation, question: "How did the experiment go?", answerDetail: "STANDARD", researchContext: "", selectedObjects: [], authorizedFileRefIds: [], attachment: null,
      contextRequests: { projectId: PROJECT, contextDetail: "STANDARD", projectObjects: [{ type: "experiment", id: "exp-1", label: "Heat run" }] },
    }, () => {}, aiPorts)).stream.done;
    return c;
  },
  act: async (c) => {
    const snapshot = await conversationOf(c.conversation);
    const pending = snapshot.contextRequests.find((request) => request.state === "PENDING")!;
    answers.splice(0, answers.length, "The follow-up.");
    return settledTurn(await (await approveContextRequest(snapshot, pending, { answerDetail: "STANDARD", researchContext: "" }, () => {}, aiPorts)).stream.done);
  },
  said: turnSaid,
  held: async (c) => {
    const snapshot = await conversationOf(c.conversation);
    return {
      prepared: snapshot.contextRequests.some((request) => request.state === "APPROVED"),
      answer: snapshot.messages.filter((message) => message.content === "The follow-up.").length === 1,
    };
  },
  // A kept answer is saved again; an approval refused as it was sent is given again.
  retry: (c, outcome) => {
    const failure = (outcome as TurnFailure).failure;
    return failure?.unsaved ? failure.unsaved.save() : approval.act(c);
  },
  whole: { prepared: true, answer: true },
};

// ---- the table ------------------------------------------------------------------------------------

const ACTIONS: Action<never>[] = [
  reviewCreate("a new review with its outline", false),
  reviewCreate("a new review with its outline and a target", true),
  reviewEdit,
  reviewDelete,
  reviewRestore,
  deposition("a finding deposited into a new candidate", "finding", "outputCandidate", false),
  deposition("a candidate deposited into a new gap", "outputCandidate", "outputGap", false),
  deposition("a finding added to an existing candidate", "finding", "outputCandidate", true),
  gapBlocking,
  candidateWithFindings,
  generatedItem,
  pathChange,
  pathDelete,
  pathRestore,
  pathPurge,
  literatureDelete,
  literatureLinkDelete,
  auditTrail,
  aiTurn,
  approval,
] as never;

let backend: HeadlessBridge | undefined;
let serial = 0;

async function outcomeOf(work: () => Promise<unknown>): Promise<Outcome> {
  try {
    return { ok: true, value: await work() };
  } catch (failure) {
    return { ok: false, failure };
  }
}

describe.skipIf(!existsSync(headlessBinary))("every multi-write action refused at each write", () => {
  beforeAll(async () => {
    backend = startHeadlessBridge("marlune-refused-writes-");
    installStandInChannel();
    installRecorder();
    // The owner and writer guards ask the desktop shell; here they admit every write.
    vi.spyOn(mountedManuscriptLifecycle, "validateFileRefOwner").mockResolvedValue(undefined as never);
    vi.spyOn(fileRefRepository as never, "write").mockImplementation(((_operation: string, _ref: unknown, work: () => Promise<unknown>) => work()) as never);
    vi.spyOn(fileRefRepository, "isReferencedByBinding").mockResolvedValue(false);
    ({ planningService: planning } = await localPlanningFacade({} as { planningService?: PlanningService }, {
      structuredStates, records: { experiments: async () => [], experimentRuns: async () => [], literatures: async () => [], literatureLinks: async () => [] },
      manuscripts: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" }) },
    }) as { planningService: PlanningService });
    await planning.createProject({ id: "p-1", title: "Reviewed project" });
  });
  afterAll(() => {
    Storage.prototype.setItem = setItem;
    vi.restoreAllMocks();
    backend?.stop();
  });

  /** One run of the action with writes refused from the `from`-th on; the refusal lifted afterwards. */
  async function run<C>(action: Action<C>, from: number, cause: Cause = "locked") {
    const c = await action.setup(++serial);
    Object.assign(gate, { sent: [], from, cause });
    const outcome = await outcomeOf(() => action.act(c));
    const sent = [...gate.sent];
    lift();
    return { c, outcome, sent };
  }

  it.each(ACTIONS.map((action) => [action.name, action] as const))("%s: sends its writes and stores one whole record", async (_name, action: Action<unknown>) => {
    const { c, outcome, sent } = await run(action, Infinity);
    expect(outcome.ok || String(outcome.failure)).toBe(true);
    expect(sent).toEqual(action.writes);
    const held = await action.held(c);
    expect(held).toEqual(action.whole);
    expect(held).toMatchObject(action.said(outcome, c));
  });

  const cases = ACTIONS.flatMap((action) => action.writes.flatMap((write, index) =>
    causesOf(write).map((cause) => [`${action.name}: write ${index + 1} (${write}) refused, ${cause}`, action, index + 1, cause] as const)));

  async function refusedAt(action: Action<unknown>, k: number, cause: Cause) {
    const { c, outcome, sent } = await run(action, k, cause);
    // Said as stored is what is stored; closing there leaves it so.
    const said = action.said(outcome, c);
    const held = await action.held(c);
    expect(held).toMatchObject(said);
    const quiet = gate.sent.length;
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(gate.sent.length, "nothing is written after the answer").toBe(quiet);
    expect(sent.slice(0, k - 1)).toEqual(action.writes.slice(0, k - 1));
    const retried = action.retry(c, outcome);
    if (!retried) return;
    // The retry the answer asks for finishes it, once.
    const again = await outcomeOf(() => retried);
    expect(again.ok || String(again.failure)).toBe(true);
    expect(await action.held(c)).toEqual(action.whole);
  }

  it.each(cases)("%s", (_name, action, k, cause) => refusedAt(action, k, cause));
});

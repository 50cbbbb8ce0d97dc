import { describe, expect, it } from "vitest";
import { readContextRequestAnswer } from "./contextRequestAnswer";
import { buildContextRequestOffer, contextRequestContract, offerFromSources, offerSourceEntry, type ContextRequestOffer } from "./contextRequestOffer";
import { AnswerRefusal } from "./streamRunner";

const offer = buildContextRequestOffer({
  projectId: "project-1", contextDetail: "BRIEF",
  selectedObjects: [{ type: "task", id: "task-1", label: "整理数据" }],
  projectObjects: [
    { type: "task", id: "task-1", label: "整理数据" },
    { type: "experiment", id: "exp-1", label: "  温度实验 " },
    { type: "finding", id: "finding-1", label: "" },
  ],
  authorizedFileRefIds: ["file-2", "file-1", "file-2"],
  typeLabel: (type) => (type === "experiment" ? "实验" : type),
})!;

const identity = { requestId: "ai-context-request-attempt-1", createdAt: () => "2026-12-14T23:00:00.000Z" };
const wrap = (payload: unknown) => `<vorlix_context_request>${typeof payload === "string" ? payload : JSON.stringify(payload)}</vorlix_context_request>`;
const payload = (patch: Record<string, unknown> = {}) => ({
  assistantText: "我需要先看温度实验。", reason: "问题涉及温度实验的设置。", requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId: "exp-1", contributionKind: "IDENTITY_METADATA" }], version: 1, ...patch,
});
const read = (text: string, with_: ContextRequestOffer = offer) => readContextRequestAnswer(text, with_, identity);

describe("the context request offer", () => {
  it("offers the project's other objects and lists what the call already carries", () => {
    expect(offer.requestableRefs.map((ref) => [ref.refId, ref.label])).toEqual([["exp-1", "实验：温度实验"], ["finding-1", "finding：finding-1"]]);
    expect(offer.alreadySuppliedRefs.map((ref) => [ref.refKind, ref.refId, ref.contributionKind])).toEqual([
      ["AI_RESEARCH_OBJECT", "task-1", "IDENTITY_METADATA"], ["FILE_REF", "file-1", "BODY_CONTENT"], ["FILE_REF", "file-2", "BODY_CONTENT"],
    ]);
    expect(offer.researchObjects).toEqual([{ objectType: "task", objectId: "task-1" }]);
    const contract = contextRequestContract(offer);
    expect(Object.keys(contract)).toEqual(["contract", "wrapperStart", "wrapperEnd", "requestableRefs", "alreadySuppliedRefs", "contributionKinds"]);
    expect(Object.keys((contract.requestableRefs as object[])[0]!)).toEqual(["refKind", "refId", "projectId", "label", "allowedContributionKinds"]);
    expect(contract.contributionKinds).toEqual(["IDENTITY_METADATA", "BODY_CONTENT"]);
  });

  it.each([
    ["no project", { projectId: null }],
    ["a project id with surrounding space", { projectId: " project-1" }],
    ["only objects already selected", { projectObjects: [{ type: "task", id: "task-1", label: "整理数据" }] }],
  ])("offers nothing with %s", (_, patch) => {
    const base = { projectId: "project-1", contextDetail: "STANDARD", selectedObjects: [{ type: "task", id: "task-1", label: "" }], projectObjects: [{ type: "experiment", id: "exp-1", label: "x" }], authorizedFileRefIds: [] };
    expect(buildContextRequestOffer({ ...base, ...patch })).toBeNull();
  });

  it("keeps at most 24 requestable objects, bounds labels to 160 characters and stands the project in for an empty selection", () => {
    const many = buildContextRequestOffer({
      projectId: "p", contextDetail: "unknown", selectedObjects: [], authorizedFileRefIds: [],
      projectObjects: Array.from({ length: 30 }, (_, i) => ({ type: "task", id: `t-${i}`, label: "长".repeat(200) })),
    })!;
    expect(many.requestableRefs).toHaveLength(24);
    expect([...many.requestableRefs[0]!.label].length).toBe(160);
    expect(many.researchObjects).toEqual([{ objectType: "project", objectId: "p" }]);
    expect(many.contextMode).toBe("STANDARD");
  });

  it("reads back from the attempt's context sources exactly as it was offered", () => {
    expect(offerFromSources([{ field: "constraintDescriptor" }, offerSourceEntry(offer)])).toEqual(offer);
    expect(offerFromSources([{ field: "constraintDescriptor" }])).toBeNull();
  });
});

describe("reading an answer under the context request contract", () => {
  it("turns a wrapped request into the settlement's context request with its reviewed candidates", () => {
    const settled = read(`\n${wrap(payload())}\n`);
    expect(settled.assistantText).toBe("我需要先看温度实验。");
    expect(settled.contextRequest).toEqual({
      id: "ai-context-request-attempt-1",
      source: {
        projectId: "project-1", contextMode: "BRIEF", contextBudget: { requestableRefs: 2, alreadySuppliedRefs: 3 }, contextReviewFingerprint: offer.fingerprint,
        researchObjects: [{ objectType: "task", objectId: "task-1" }], requestableRefs: contextRequestContract(offer).requestableRefs,
      },
      reason: "问题涉及温度实验的设置。",
      requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId: "exp-1", contributionKind: "IDENTITY_METADATA" }],
      reviewedCandidates: [{
        refKind: "AI_RESEARCH_OBJECT", refId: "exp-1", contributionKind: "IDENTITY_METADATA", projectId: "project-1", label: "实验：温度实验", availability: "available", entityType: "experiment",
      }],
      initialState: "PENDING", invalidReason: null, createdAt: "2026-12-14T23:00:00.000Z",
    });
  });

  it("lets the reason stand in for a blank assistant text", () => {
    expect(read(wrap(payload({ assistantText: " " }))).assistantText).toBe("问题涉及温度实验的设置。");
  });

  it.each([
    ["a plain answer", "温度实验的结论是……"],
    ["JSON that is not a request", '{"answer": 1}'],
    ["a mention of the protocol name", "VORLIX_CONTEXT_REQUEST_V1 is not used here."],
  ])("keeps %s as the assistant message", (_, text) => {
    expect(read(text)).toEqual({ assistantText: text });
  });

  const broken: [string, string, string][] = [
    ["a bare payload", JSON.stringify(payload()), "wrapped in its markers"],
    ["a fenced payload", "```json\n" + JSON.stringify(payload()) + "\n```", "wrapped in its markers"],
    ["text before the wrapper", `好的。${wrap(payload())}`, "whole answer"],
    ["text after the wrapper", `${wrap(payload())}\n以上。`, "whole answer"],
    ["a fenced wrapper", "```\n" + wrap(payload()) + "\n```", "whole answer"],
    ["two requests", wrap(payload()) + wrap(payload()), "whole answer"],
    ["an unclosed wrapper", `<vorlix_context_request>${JSON.stringify(payload())}`, "whole answer"],
    ["a payload that is not JSON", wrap("{reason: 1"), "not JSON"],
    ["an extra payload key", wrap(payload({ extra: true })), "exactly assistantText"],
    ["a missing payload key", wrap({ reason: "r", requestedRefs: [], version: 1 }), "exactly assistantText"],
    ["version 2", wrap(payload({ version: 2 })), "version must be 1"],
    ["a blank reason", wrap(payload({ reason: "  " })), "reason must hold"],
    ["a reason of 601 characters", wrap(payload({ reason: "因".repeat(601) })), "reason must hold"],
    ["no requested refs", wrap(payload({ requestedRefs: [] })), "1 to 8 refs"],
    ["nine requested refs", wrap(payload({ requestedRefs: Array.from({ length: 9 }, () => payload().requestedRefs[0]) })), "1 to 8 refs"],
    ["a ref with an extra key", wrap(payload({ requestedRefs: [{ ...payload().requestedRefs[0], label: "x" }] })), "exactly refKind"],
    ["an unknown ref", wrap(payload({ requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId: "exp-9", contributionKind: "IDENTITY_METADATA" }] })), "not in the requestable index"],
    ["an already supplied ref", wrap(payload({ requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId: "task-1", contributionKind: "IDENTITY_METADATA" }] })), "not in the requestable index"],
    ["a known id under the wrong kind", wrap(payload({ requestedRefs: [{ refKind: "FILE_REF", refId: "exp-1", contributionKind: "BODY_CONTENT" }] })), "not in the requestable index"],
    ["a body of a research object", wrap(payload({ requestedRefs: [{ refKind: "AI_RESEARCH_OBJECT", refId: "exp-1", contributionKind: "BODY_CONTENT" }] })), "cannot be requested as BODY_CONTENT"],
    ["the same ref twice", wrap(payload({ requestedRefs: [payload().requestedRefs[0], payload().requestedRefs[0]] })), "requested twice"],
  ];
  it.each(broken)("fails the attempt for %s", (_, text, detail) => {
    let refusal: unknown;
    try {
      read(text);
    } catch (error) {
      refusal = error;
    }
    expect(refusal).toBeInstanceOf(AnswerRefusal);
    expect((refusal as AnswerRefusal).error).toMatchObject({ code: "invalid_response", retryable: true });
    expect((refusal as AnswerRefusal).error.message).toContain(detail);
  });
});

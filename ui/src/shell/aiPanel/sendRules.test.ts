import { describe, expect, it } from "vitest";
import { checkChosenFile, checkReadFile, isChoosable, toggleManagedAttachment, type AttachmentFileRef } from "./attachmentChecks";
import { ConversationReads } from "./conversationReads";
import { providerBoundary, scopeMissing, sendGate, sendStatusNoticeKey, type SendGateInput } from "./sendGate";

const encode = (text: string) => new TextEncoder().encode(text);
const fileOf = (name: string, bytes: Uint8Array) => ({ file: { name, size: bytes.byteLength }, bytes });

describe("one-shot attachment checks", () => {
  it.each([
    ["a 65,537-byte text file", fileOf("big.txt", encode("a".repeat(65_537))), "too_large", "当前附件大小超过本次调用支持范围"],
    ["a .markdown file", fileOf("notes.markdown", encode("# hi")), "unsupported_type", "当前附件类型暂不支持"],
    ["invalid UTF-8", fileOf("bad.md", new Uint8Array([0x23, 0x20, 0xc3, 0x28])), "unsupported_type", "当前附件类型暂不支持"],
    ["33,000 ASCII characters (under the byte limit, over the character limit)", fileOf("long.txt", encode("a".repeat(33_000))), "too_large", "当前附件大小超过本次调用支持范围"],
    ["a name with a slash", fileOf("a/b.md", encode("x")), "unreadable", "文件当前无法读取"],
    ["a name with a control character", fileOf("a\u0007.md", encode("x")), "unreadable", "文件当前无法读取"],
    ["a name of 256 characters", fileOf(`${"n".repeat(253)}.md`, encode("x")), "unreadable", "文件当前无法读取"],
    ["an empty file", fileOf("empty.md", new Uint8Array()), "unreadable", "文件当前无法读取"],
    ["a blank text", fileOf("blank.md", encode(" \n\t")), "unreadable", "文件当前无法读取"],
    ["a NUL character", fileOf("nul.txt", encode("a\u0000b")), "unreadable", "文件当前无法读取"],
    ["fewer bytes read than the size", { file: { name: "short.md", size: 10 }, bytes: encode("abc") }, "unreadable", "文件当前无法读取"],
  ])("refuses %s", (_name, { file, bytes }, kind, message) => {
    expect(checkReadFile(file, bytes)).toEqual({ ok: false, failure: { kind, message } });
  });

  it("checks the name before the type and the type before the size", () => {
    expect(checkChosenFile({ name: "a\\b.markdown", size: 10 ** 9 })?.kind).toBe("unreadable");
    expect(checkChosenFile({ name: "x.pdf", size: 10 ** 9 })?.kind).toBe("unsupported_type");
    expect(checkChosenFile({ name: "x.md", size: 65_537 })?.kind).toBe("too_large");
  });

  it.each([
    ["an upper-case .MD as Markdown, keeping a byte order mark", " Notes.MD ", [0xef, 0xbb, 0xbf, ...encode("# 标题")], "Notes.MD", "text/markdown", "\ufeff# 标题"],
    ["a .txt at exactly 32,000 characters as plain text", "a.txt", [...encode("字".repeat(16_000)), ...encode("a".repeat(16_000))], "a.txt", "text/plain", `${"字".repeat(16_000)}${"a".repeat(16_000)}`],
  ])("accepts %s", (_name, name, raw, shownName, mediaType, text) => {
    const bytes = new Uint8Array(raw);
    expect(checkReadFile({ name, size: bytes.byteLength }, bytes)).toEqual({ ok: true, attachment: { name: shownName, mediaType, text, byteLength: bytes.byteLength } });
  });
});

describe("managed attachments", () => {
  const ref = (patch: Partial<AttachmentFileRef> = {}): AttachmentFileRef => ({
    fileRefId: "fr", displayName: "方法.md", resourceKind: "file", fileType: "md", availabilityStatus: "available", materialReadStatus: "supported",
    materialPromptReservationCharacters: 1000, materialFreshnessReceipt: { fileRefId: "fr", receiptVersion: "material-source-v1", sourceToken: "a".repeat(64) }, ...patch,
  });

  it.each([
    ["a folder", { resourceKind: "folder" }],
    ["a missing file", { availabilityStatus: "unavailable" }],
    ["an unsupported kind", { materialReadStatus: "unsupported_type" }],
    ["no reservation", { materialPromptReservationCharacters: 0 }],
    ["an old receipt version", { materialFreshnessReceipt: { receiptVersion: "material-source-v0", sourceToken: "a".repeat(64) } }],
    ["an upper-case token", { materialFreshnessReceipt: { receiptVersion: "material-source-v1", sourceToken: "A".repeat(64) } }],
    ["no receipt", { materialFreshnessReceipt: null }],
  ])("cannot choose %s", (_name, patch) => {
    expect(isChoosable(ref(patch))).toBe(false);
    expect(toggleManagedAttachment([], ref(patch), 3)).toEqual({ kind: "refused", title: "附件不可用", message: "方法.md 当前不可用；仅支持可读取的 .txt 或 .md 文本。" });
  });

  it("refuses beyond the limit or with an unknown limit, and always removes", () => {
    expect(toggleManagedAttachment(["a", "b"], ref(), 2)).toEqual({ kind: "refused", title: "已达到附件上限", message: "每次最多选择 2 份附件。" });
    expect(toggleManagedAttachment([], ref(), null)).toEqual({ kind: "refused", title: "已达到附件上限", message: "当前无法确认附件上限，请稍后重试。" });
    expect(toggleManagedAttachment(["fr"], ref({ availabilityStatus: "unavailable" }), 1)).toEqual({ kind: "changed", selection: [] });
    expect(toggleManagedAttachment(["a"], ref(), 2)).toEqual({ kind: "changed", selection: ["a", "fr"] });
  });
});

describe("send gate", () => {
  const ready: SendGateInput = {
    conversationId: "c1", loadedConversationId: "c1", scopeMissing: false, question: "Why?", contextDirty: false, busy: false,
    contextRequestReviewActive: false, blockingPromptWarning: false,
  };
  const everythingWrong: SendGateInput = {
    conversationId: "c1", loadedConversationId: "c0", scopeMissing: true, question: " \u3000", contextDirty: true, busy: true,
    contextRequestReviewActive: true, blockingPromptWarning: true,
  };

  it("reports the first failing condition in order", () => {
    // Fixing the conditions one by one walks the gate through every code in its order.
    const fixes: [Partial<SendGateInput>, string][] = [
      [{ conversationId: null }, "conversation_missing"],
      [{ conversationId: "c1" }, "conversation_readback_mismatch"],
      [{ loadedConversationId: "c1" }, "project_scope_missing"],
      [{ scopeMissing: false }, "question_missing"],
      [{ question: "Why?" }, "context_editor_dirty"],
      [{ contextDirty: false }, "busy"],
      [{ busy: false }, "context_request_review_active"],
      [{ contextRequestReviewActive: false }, "blocking_prompt_warning"],
      [{ blockingPromptWarning: false }, "ready"],
    ];
    let input = everythingWrong;
    for (const [fix, code] of fixes) {
      input = { ...input, ...fix };
      expect(sendGate(input)).toBe(code);
    }
    expect(sendGate(ready)).toBe("ready");
  });

  it.each([
    ["the other scope always blocks", true, "p1", 3, true],
    ["no project blocks while projects exist", false, null, 2, true],
    ["no project blocks while the list is not loaded", false, null, null, true],
    ["no project is fine when the user has none", false, null, 0, false],
    ["a project is fine", false, "p1", 2, false],
  ])("scope: %s", (_name, other, projectId, count, missing) => {
    expect(scopeMissing(other, projectId, count)).toBe(missing);
  });

  it.each([
    ["ready and eligible shows nothing", "ready", "eligible", "Why?", null],
    ["ready without a key", "ready", "missing_api_key", "Why?", "aiSendBoundaryMissingApiKey"],
    ["ready with an unreadable status", "ready", "provider_status_unavailable", "", "aiSendBoundaryConfigurationUnavailable"],
    ["ready with a blocked configuration", "ready", "provider_configuration_blocked", "", "aiSendBoundaryConfigurationUnavailable"],
    ["the other scope asks for a valid project", "project_scope_missing", "eligible", "Why?", "aiSendGateProjectScopeRequired"],
    ["a blocked gate says nothing before a question is typed", "project_scope_missing", "eligible", "  ", null],
    ["busy says nothing", "busy", "eligible", "Why?", null],
    ["dirty context", "context_editor_dirty", "eligible", "Why?", "aiUnsavedContextGateMessage"],
    ["a blocking warning", "blocking_prompt_warning", "eligible", "Why?", "aiSendGateBlockingWarning"],
    ["a context request under review", "context_request_review_active", "eligible", "Why?", "aiSendGateOtherReviewActive"],
    ["no conversation", "conversation_missing", "eligible", "Why?", "aiPreviewRequiredMessage"],
  ] as const)("notice: %s", (_name, gate, boundary, question, key) => {
    expect(sendStatusNoticeKey(gate, boundary, question)).toBe(key);
  });

  it.each([
    ["an unreadable status", null, "provider_status_unavailable"],
    ["eligible", { eligibility: "eligible", localConfigurationState: "valid" }, "eligible"],
    ["no key store", { eligibility: "blocked", localConfigurationState: "secure_store_unavailable" }, "secure_store_unavailable"],
    ["an invalid local configuration", { eligibility: "blocked", localConfigurationState: "invalid_shape" }, "invalid_provider_configuration"],
    ["no configuration", { eligibility: "blocked", localConfigurationState: "valid", effectiveConfigured: false }, "missing_api_key"],
    ["configured source none", { eligibility: "blocked", localConfigurationState: "valid", effectiveConfigured: "unknown", configuredSource: "none" }, "missing_api_key"],
    ["any other block", { eligibility: "blocked", localConfigurationState: "valid", effectiveConfigured: true, configuredSource: "app_config" }, "provider_configuration_blocked"],
  ] as const)("boundary for %s", (_name, status, code) => {
    expect(providerBoundary(status)).toBe(code);
  });
});

describe("conversation reads", () => {
  it("drops a stale reply and a reply for a conversation no longer selected", () => {
    const reads = new ConversationReads();
    const first = reads.begin("c1");
    const second = reads.begin("c2");
    expect(reads.isCurrent(first)).toBe(false);
    expect(reads.isCurrent(second)).toBe(true);
    const again = reads.begin("c1");
    expect(reads.isCurrent(second)).toBe(false);
    reads.reset();
    expect(reads.isCurrent(again)).toBe(false);
  });
});

import { describe, expect, it } from "vitest";
import type { NativePort } from "../nativePort";
import { createFormalSwitchBridge, UNEXPECTED } from "./bridgeClient";

function port(answer: (request: Record<string, unknown>) => unknown) {
  const sent: Record<string, unknown>[] = [];
  const native: NativePort = {
    invoke: async <T,>(_cmd: string, payload?: Record<string, unknown>) => {
      const request = payload!.request as Record<string, unknown>;
      sent.push(request);
      const reply = answer(request);
      return (reply instanceof Error ? { kind: "rejected", rejection: reply.message } : { kind: "ok", value: reply as T }) as never;
    },
  };
  return { sent, bridge: createFormalSwitchBridge(native) };
}

describe("formal switch bridge client", () => {
  it("sends the review type only for reviews, and the time twice as the same instant", async () => {
    const { sent, bridge } = port(() => ({ status: "recoveries", items: [{ operationId: "op", phase: "contained", terminalCode: "X", ownerSubtype: null }] }));
    const listed = await bridge.listRecoveries({ ownerType: "finding", ownerId: "f1", manuscriptChannel: "primary", ownerSubtype: "stage" });
    await bridge.listRecoveries({ ownerType: "review", ownerId: "r1", manuscriptChannel: "primary", ownerSubtype: "stage" });
    expect(sent[0]).toEqual({ action: "listRecoveries", ownerType: "finding", ownerId: "f1", manuscriptChannel: "primary" });
    expect(sent[1]).toMatchObject({ ownerSubtype: "stage" });
    expect(listed).toMatchObject({ ok: true, value: [{ operationId: "op", phase: "contained", terminalCode: "X", ownerSubtype: null }] });
    const at = new Date("2026-03-04T05:06:07.089Z");
    await bridge.continue("op", at).catch(() => undefined);
    expect(sent[2]).toEqual({ action: "continue", operationId: "op", occurredAt: "2026-03-04T05:06:07.089Z", occurredAtEpochMs: at.getTime() });
  });

  it.each([
    ["a rejection keeps its text", () => new Error("FORMAL_SWITCH_TARGET_CONFLICT"), { ok: false, code: "FORMAL_SWITCH_TARGET_CONFLICT" }],
    ["an answer of another status is refused", () => ({ status: "canceled" }), { ok: false, code: UNEXPECTED }],
    ["activation required passes", () => ({ status: "activationRequired", operationId: "op" }), { ok: true, value: { status: "activationRequired", operationId: "op" } }],
  ])("begin: %s", async (_name, answer, expected) => {
    const { bridge } = port(answer);
    expect(await bridge.begin({} as never)).toEqual(expected);
  });
});

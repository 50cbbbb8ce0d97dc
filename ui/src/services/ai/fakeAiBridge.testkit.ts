// For tests: a scripted window.__MARLUNE__ whose commands answer from handlers and whose channels
// the test feeds with stream events by hand.
type Handler = (payload: Record<string, unknown>) => unknown;

export interface FakeAiBridge {
  calls: { cmd: string; payload: Record<string, unknown> }[];
  channels: { onmessage: (message: unknown) => void }[];
  handle(cmd: string, handler: Handler): void;
  /** Resolves the pending stream_ai_text command (null) or rejects it with the given value. */
  finishStream(rejection?: unknown): void;
  emit(event: Record<string, unknown>): void;
  payloadsOf(cmd: string): Record<string, unknown>[];
  uninstall(): void;
}

export function installFakeAiBridge(): FakeAiBridge {
  const handlers = new Map<string, Handler>();
  const calls: FakeAiBridge["calls"] = [];
  const channels: FakeAiBridge["channels"] = [];
  let streamDone: { ok: (value: unknown) => void; fail: (error: unknown) => void } | undefined;
  let nextChannel = 1;
  class Channel {
    readonly id = nextChannel++;
    onmessage: (message: unknown) => void = () => {};
    constructor() {
      channels.push(this);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }
  const target = window as unknown as { __MARLUNE__?: unknown };
  target.__MARLUNE__ = {
    Channel,
    invoke: (cmd: string, payload: Record<string, unknown> = {}) => {
      calls.push({ cmd, payload });
      if (cmd === "stream_ai_text" && !handlers.has(cmd)) return new Promise((ok, fail) => (streamDone = { ok, fail }));
      const handler = handlers.get(cmd);
      if (!handler) return Promise.reject(`no handler for ${cmd}`);
      try {
        return Promise.resolve(handler(payload));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen: async () => 0,
    unlisten: async () => {},
    emit: async () => {},
  };
  return {
    calls,
    channels,
    handle: (cmd, handler) => void handlers.set(cmd, handler),
    finishStream(rejection) {
      if (rejection === undefined) streamDone?.ok(null);
      else streamDone?.fail(rejection);
    },
    emit(event) {
      channels[channels.length - 1]?.onmessage(event);
    },
    payloadsOf: (cmd) => calls.filter((entry) => entry.cmd === cmd).map((entry) => entry.payload),
    uninstall() {
      delete target.__MARLUNE__;
    },
  };
}

/** A stream event of one attempt with every identity filled in. */
export function streamEvent(attemptId: string, conversationId: string, sequence: number, kind: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { requestId: attemptId, conversationId, triggerMessageId: "m-user", callAttemptId: attemptId, eventSequence: sequence, eventKind: kind, ...extra };
}

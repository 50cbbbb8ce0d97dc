// A chat-completions provider on 127.0.0.1 for the application's test seam
// (MARLUNE_TEST_AI_BASE_URL). Each POST takes the next scripted reply; replies stream
// server-sent events the way the provider does ("data: <chunk>\n\n", then "data: [DONE]").
import { createServer } from "node:http";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One streamed chunk carrying `text` (and a finish reason on the last one), with the members a
// provider sends beside the ones the application reads.
export function sseChunk(text, finishReason) {
  const choice = { index: 0, delta: { role: "assistant", content: text }, logprobs: null, finish_reason: finishReason ?? null };
  const chunk = { id: "mock-chunk", object: "chat.completion.chunk", created: 1700000000, model: "mock-model", choices: [choice] };
  return `data: ${JSON.stringify(chunk)}\n\n`;
}

export const sseDone = "data: [DONE]\n\n";

// Replies a test can queue:
//   stream(pieces, { delayMs, holdBeforeLast })  the pieces one chunk each, "stop" on the last,
//       then [DONE]; holdBeforeLast waits for mock.release() before the last chunk.
//   holdOpen(pieces)  the pieces, then nothing until the client closes the connection.
//   status(code, body)  an error status with a JSON body.
//   from(fn)  the reply fn(requestBody) returns, for answers that name what the prompt offered.
//   completion(text)  one non-streamed chat completion whose message is the text.
export const reply = {
  from: (fn) => ({ kind: "from", fn }),
  completion: (text) => ({ kind: "completion", text }),
  stream: (pieces, { delayMs = 0, holdBeforeLast = false } = {}) => ({ kind: "stream", pieces, delayMs, holdBeforeLast }),
  holdOpen: (pieces = []) => ({ kind: "hold", pieces }),
  status: (code, body = { error: { message: `mock status ${code}` } }) => ({ kind: "status", code, body }),
};

export async function startMockProvider() {
  const queue = [];
  const requests = []; // { path, body, authorization, closedByClient, finished }
  const sockets = new Set();
  let releaseWaiters = [];
  let released = 0;

  const waitRelease = async () => {
    if (released > 0) {
      released--;
      return;
    }
    await new Promise((r) => releaseWaiters.push(r));
  };

  async function answer(scripted, record, res) {
    if (scripted?.kind === "from") scripted = scripted.fn(record.body);
    if (!scripted) {
      res.writeHead(500, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: "the mock has no reply queued" } }));
      return;
    }
    if (scripted.kind === "completion") {
      const message = { role: "assistant", content: scripted.text };
      const body = { id: "mock-completion", object: "chat.completion", created: 1700000000, model: "mock-model", choices: [{ index: 0, message, finish_reason: "stop" }] };
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
      record.finished = true;
      return;
    }
    if (scripted.kind === "status") {
      res.writeHead(scripted.code, { "content-type": "application/json" });
      res.end(JSON.stringify(scripted.body));
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    res.flushHeaders();
    const write = (text) => {
      if (record.closedByClient) return false;
      res.write(text);
      record.written.push({ text, at: performance.now() });
      return true;
    };
    const pieces = scripted.pieces;
    for (let i = 0; i < pieces.length; i++) {
      const last = i === pieces.length - 1 && scripted.kind === "stream";
      if (last && scripted.holdBeforeLast) await waitRelease();
      else if (i > 0 && scripted.delayMs) await sleep(scripted.delayMs);
      if (!write(sseChunk(pieces[i], last ? "stop" : undefined))) return;
    }
    // A held reply stays open: only the client ends it.
    if (scripted.kind === "hold") return;
    if (write(sseDone)) res.end();
    record.finished = true;
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      } catch {
        // recorded as null: a test asserting on the body then fails plainly
      }
      const record = {
        path: req.url,
        body,
        authorization: req.headers.authorization ?? null,
        closedByClient: false,
        finished: false,
        written: [],
      };
      requests.push(record);
      // The response's socket closing before the reply ended is the client hanging up.
      res.on("close", () => {
        if (!res.writableFinished) record.closedByClient = true;
      });
      answer(queue.shift(), record, res).catch(() => {
        record.closedByClient = true;
      });
    });
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });

  const mock = {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    enqueue(...replies) {
      queue.push(...replies);
    },
    // Lets the oldest held stream send its last chunk (or the next one, when none waits yet).
    release() {
      const waiter = releaseWaiters.shift();
      if (waiter) waiter();
      else released++;
    },
    // Resolves with the n-th request (0-based) once it has arrived.
    async request(n, timeoutMs = 15000) {
      const deadline = Date.now() + timeoutMs;
      while (requests.length <= n) {
        if (Date.now() > deadline) throw new Error(`mock provider: request ${n} never arrived (${requests.length} seen)`);
        await sleep(25);
      }
      return requests[n];
    },
    async waitUntil(condition, what, timeoutMs = 15000) {
      const deadline = Date.now() + timeoutMs;
      while (!condition()) {
        if (Date.now() > deadline) throw new Error(`mock provider: timed out waiting for ${what}`);
        await sleep(25);
      }
    },
    async close() {
      for (const waiter of releaseWaiters) waiter();
      releaseWaiters = [];
      for (const socket of sockets) socket.destroy();
      await new Promise((r) => server.close(r));
    },
  };
  return mock;
}

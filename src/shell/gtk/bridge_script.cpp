#include "shell/gtk/bridge_script.h"

namespace gtk_shell {

std::string_view bridge_script() {
  // Ids of requests and channels share one counter, so a listener id (its request id) never
  // names a channel. Handlers run inside try/catch: a failing listener must not stop the others.
  static constexpr std::string_view source = R"js((function () {
  "use strict";
  if (window.__MARLUNE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlune;
  if (!handler) return;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  let nextId = 1;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();

  // The shell answers a request as the reply of its postMessage: the JSON text of [ok, value].
  function request(message, onSettled) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, onSettled });
      let answered;
      try {
        answered = post(Object.assign({}, message, { id }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
        return;
      }
      answered.then(
        (text) => {
          // Every answer settles the request: one the shell never gave (undefined) or one that is
          // not [ok, value] rejects, so no caller waits for ever.
          let answer;
          try {
            answer = typeof text === "string" ? JSON.parse(text) : undefined;
          } catch (error) {
            answer = undefined;
          }
          if (Array.isArray(answer) && typeof answer[0] === "boolean") settle(id, answer[0], answer[1]);
          else settle(id, false, "bridge answer is missing or malformed for " + (message.cmd !== undefined ? message.cmd : message.kind));
        },
        (error) => settle(id, false, String(error)),
      );
    });
  }

  function settle(id, ok, value) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (entry.onSettled) entry.onSettled(ok);
    if (ok) entry.resolve(value);
    else entry.reject(value);
  }

  class Channel {
    constructor() {
      Object.defineProperty(this, "id", { value: nextId++, enumerable: true });
      this.onmessage = () => {};
      channels.set(this.id, this);
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  const api = {
    invoke(cmd, payload) {
      return request({ kind: "invoke", cmd: String(cmd), payload: payload === undefined ? {} : payload });
    },
    Channel,
    listen(event, handler) {
      let id = 0;
      const promise = request({ kind: "listen", event: String(event) }, (ok) => {
        if (!ok) listeners.delete(id);
      });
      id = nextId - 1;
      listeners.set(id, { event: String(event), handler });
      return promise;
    },
    unlisten(id) {
      listeners.delete(id);
      post({ kind: "unlisten", id });
      return Promise.resolve();
    },
    emit(event, payload) {
      post({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
      return Promise.resolve();
    },
    __channel(id, message) {
      const channel = channels.get(id);
      if (!channel) return;
      try {
        channel.onmessage(message);
      } catch (error) {
        console.error(error);
      }
    },
    __event(event, payload) {
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== event) continue;
        try {
          entry.handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__MARLUNE__", { value: Object.freeze(api), enumerable: false });
})();
)js";
  return source;
}

}  // namespace gtk_shell

/*
 * Holds the JavaScript that gives an application page its side of the bridge. Calls from the page
 * go through send, which posts one JSON text and turns the [ok, value] reply into a resolved or
 * rejected promise. What the shell sends unasked enters through __channel and __event, which find
 * their handlers in two maps private to the script. The message handler must exist when the script
 * runs, since without it nothing is defined.
 */
#include "shell/gtk/bridge_script.h"

namespace gtk_shell {

// In the script, request takes its id before it returns, so listen can read it back as nextId - 1:
// with nextId at 1, the request uses 1, nextId becomes 2 and the listener is stored under 1. It is
// stored before the reply can be handled, so no early event is lost, and a refused listen removes
// it again. A Channel inside a payload is written through toJSON, so the one with id 3 travels as
// "__CHANNEL__:3". A second run in the same document stops at its first test.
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
  const channels = new Map();
  const listeners = new Map();

  // The shell answers every message as the reply of its postMessage: the JSON text of [ok, value].
  // Every answer settles the call: one the shell never gave (undefined) or one that is not
  // [ok, value] rejects, so no caller waits for ever.
  function send(message) {
    let answered;
    try {
      answered = post(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return Promise.resolve(answered).then(
      (text) => {
        let answer;
        try {
          answer = typeof text === "string" ? JSON.parse(text) : undefined;
        } catch (error) {
          answer = undefined;
        }
        if (!Array.isArray(answer) || typeof answer[0] !== "boolean")
          throw "bridge answer is missing or malformed for " + (message.cmd !== undefined ? message.cmd : message.kind);
        if (!answer[0]) throw answer[1];
        return answer[1];
      },
      (error) => {
        throw String(error);
      },
    );
  }

  function request(message, onSettled) {
    const id = nextId++;
    const settled = send(Object.assign({}, message, { id }));
    if (!onSettled) return settled;
    return settled.then(
      (value) => {
        onSettled(true);
        return value;
      },
      (error) => {
        onSettled(false);
        throw error;
      },
    );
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
      return send({ kind: "unlisten", id });
    },
    emit(event, payload) {
      return send({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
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
  // The view refers to a string literal, so it stays valid for the whole run.
  return source;
}

}  // namespace gtk_shell

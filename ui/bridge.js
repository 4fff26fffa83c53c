// The pages' interface to the program, put into every page before its own
// scripts. `palvorin.invoke(command, args)` answers with the command's reply
// (its JSON text parsed here, so members keep their order) or rejects with
// the command's error text; `palvorin.listen(event, handler)` calls the
// handler with each event's payload and gives back a function that stops it.
//
// Messages go through the web view's message channel. Where there is none
// (the pages' browser tests), a transport put in place before this script,
// `window.__palvorinTransport` with the same `postMessage`, carries them.
(() => {
  "use strict";
  const webkit = window.webkit && window.webkit.messageHandlers;
  const channel = (webkit && webkit.palvorin) || window.__palvorinTransport;
  const listeners = new Map();

  function invoke(cmd, args) {
    const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return channel.postMessage(message).then(
      (text) => JSON.parse(text),
      (error) => {
        throw error instanceof Error ? error.message : String(error);
      });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const set = listeners.get(event);
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => set.delete(entry);
  }

  // Called by the program with the event's name and its payload as JSON text.
  function receive(event, payload) {
    const value = JSON.parse(payload);
    for (const handler of listeners.get(event) || []) {
      try {
        handler(value);
      } catch (error) {
        console.error(error);
      }
    }
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__palvorinEvent", fixed(receive));
  Object.defineProperty(window, "palvorin", fixed(Object.freeze({ invoke, listen })));
})();

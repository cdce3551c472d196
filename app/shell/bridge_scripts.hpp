#pragma once

// The page side of the IPC bridge. The relay runs in an isolated script world of the top frame,
// the only place where the message handler is reachable; the page's own world gets the
// promise-returning API and talks to the relay through same-window messages, so neither a
// child frame nor another origin can reach the handler.

#include <string>

namespace norvex::app::shell {

inline constexpr const char* kBridgeWorld = "norvex-bridge";
inline constexpr const char* kBridgeHandler = "norvex";

inline constexpr const char* kRelayScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.norvex;
  if (!handler) return;
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const m = event.data;
    if (!m || typeof m !== "object" || typeof m.__norvexIpc !== "number") return;
    const id = m.__norvexIpc;
    let text;
    try {
      text = JSON.stringify({ cmd: String(m.cmd), args: m.args === undefined ? {} : m.args });
    } catch (err) {
      window.postMessage({ __norvexIpcReply: id, ok: false, value: String(err) }, "*");
      return;
    }
    // A UTF-8 byte per UTF-16 unit at least, so a text longer than the cap in units is longer
    // in bytes too; it never leaves the page.
    if (text.length > __NORVEX_MAX_REQUEST_BYTES__) {
      window.postMessage({ __norvexIpcReply: id, ok: false, value: __NORVEX_TOO_LARGE__ }, "*");
      return;
    }
    handler.postMessage(text).then(
      (reply) => {
        const r = JSON.parse(reply);
        window.postMessage({ __norvexIpcReply: id, ok: r.ok, value: r.value }, "*");
      },
      (err) => window.postMessage({ __norvexIpcReply: id, ok: false, value: String(err) }, "*"),
    );
  });
})();)JS";

// The refusal of an IPC message longer than the request cap, on both sides of the bridge.
std::string ipc_too_large_text();
// The relay with the cap filled in.
std::string relay_script();

inline constexpr const char* kPageScript = R"JS((() => {
  if (window.__NORVEX_INTERNALS__) return;
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const m = event.data;
    if (!m || typeof m !== "object" || typeof m.__norvexIpcReply !== "number") return;
    const p = pending.get(m.__norvexIpcReply);
    if (!p) return;
    pending.delete(m.__norvexIpcReply);
    event.stopImmediatePropagation();
    if (m.ok) p.resolve(m.value === undefined ? null : m.value);
    else p.reject(m.value);
  });
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        window.postMessage({ __norvexIpc: id, cmd, args: args === undefined ? {} : args }, "*");
      });
    },
    listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    convertFileSrc(path) {
      return "asset://localhost/" + encodeURIComponent(path);
    },
    __emit(event, payload) {
      for (const l of Array.from(listeners.values())) {
        if (l.event === event) {
          try {
            l.handler(payload);
          } catch (err) {
            console.error("event listener failed:", err);
          }
        }
      }
    },
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: "main" }),
      currentWebview: Object.freeze({ label: "main" }),
    }),
  };
  Object.defineProperty(window, "__NORVEX_INTERNALS__", { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";

}  // namespace norvex::app::shell

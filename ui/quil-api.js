// The pages' one way to the application: invoke(cmd, args) calls a command
// and listen(event, cb) subscribes to an event, whichever host serves the
// page. Under the GTK host calls go through WebKit's script message handler
// "quil" and events arrive through window.__QUIL_DISPATCH__; under the
// loopback HTTP bridge (tests, automation) calls are POSTed and events read
// from a server-sent event stream, authorised by the per-launch key the
// bridge handed out in the address ("#key=...").
//
// invoke's promise resolves with the command's value or rejects with the
// command's error text, so pages can show it as it is. The rejection is a
// CommandError: a String object holding the text, with the error's `kind`
// ("not_found", "not_permitted", "not_configured", "invalid_input", "busy",
// "key_refused", "payment_required", "rate_limited", "service_down",
// "network", "service_failed", "conflict", "storage", "unknown_command",
// "other"; lib/errors.js lists what each
// means to a person). It reads as its text wherever text is wanted
// (String(e), `${e}`, e.includes(...), regular expressions, text nodes); use
// errorKind(e) rather than comparing with === or testing typeof "string".
// A failure of the transport itself (no bridge, no handler) has kind "other".

const init = window.__QUIL_INIT__ || {};
const transport = init.transport === "gtk" ? "gtk" : "http";

const PAGE_LABELS = {
  "index.html": "main",
  "floating.html": "floating-bar",
  "tray-popup.html": "tray-popup",
  "recording-panel.html": "recording-panel",
};

function pageLabel() {
  if (typeof init.label === "string" && init.label) return init.label;
  const file = location.pathname.split("/").pop() || "index.html";
  return PAGE_LABELS[file] || "main";
}

export const label = pageLabel();

// ---- the bridge's key -------------------------------------------------------

const KEY_STORAGE = "quil_bridge_key";

function takeBridgeKey() {
  const match = /(?:^#|&)key=([^&]*)/.exec(location.hash);
  if (match) {
    const key = decodeURIComponent(match[1]);
    try {
      sessionStorage.setItem(KEY_STORAGE, key);
    } catch {
      // Storage may be off; the key then lives for this page only.
    }
    // Keep the secret out of the visible address and the history.
    history.replaceState(history.state, "", location.pathname + location.search);
    return key;
  }
  try {
    return sessionStorage.getItem(KEY_STORAGE) || "";
  } catch {
    return "";
  }
}

const bridgeKey = transport === "http" ? takeBridgeKey() : "";

// ---- commands ---------------------------------------------------------------

// A command's rejection: its text, with its kind beside it, and where one
// kind covers failures a page tells apart, the code of the one it is
// ("http_404", "already_registered", ...; "" when the kind says it all).
export class CommandError extends String {
  constructor(text, kind, code) {
    super(text);
    this.kind = typeof kind === "string" && kind ? kind : "other";
    this.code = typeof code === "string" ? code : "";
  }
}

// The kind of a rejection; "other" for anything that is not a CommandError.
export function errorKind(error) {
  return error instanceof CommandError ? error.kind : "other";
}

// The code of a rejection; "" when it has none.
export function errorCode(error) {
  return error instanceof CommandError ? error.code : "";
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof String) return String(error);
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function settle(reply) {
  const answer = typeof reply === "string" ? JSON.parse(reply) : reply;
  if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
  if (answer && "error" in answer) throw new CommandError(errorText(answer.error), answer.kind, answer.code);
  throw "invalid reply";
}

async function invokeGtk(cmd, args) {
  const handler = window.webkit?.messageHandlers?.quil;
  if (!handler) throw "quil message handler is missing";
  const reply = await handler.postMessage({ cmd, args, key: init.key ?? "" });
  return settle(reply);
}

async function invokeHttp(cmd, args) {
  let response;
  try {
    response = await fetch("/__quil/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Quil-Key": bridgeKey },
      body: JSON.stringify({ cmd, args, window: label }),
    });
  } catch (e) {
    throw errorText(e);
  }
  if (!response.ok) throw `HTTP ${response.status}`;
  return settle(await response.json());
}

// Calls the command; resolves with its value, rejects with a CommandError
// (its error text and kind).
export function invoke(cmd, args = {}) {
  const call = transport === "gtk" ? invokeGtk : invokeHttp;
  return call(cmd, args).catch((e) => {
    throw e instanceof CommandError ? e : new CommandError(errorText(e), "other");
  });
}

// ---- events -----------------------------------------------------------------

const listeners = new Map(); // event name -> Set of callbacks

function deliver(event, payload) {
  const set = listeners.get(event);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(payload);
    } catch (e) {
      console.error(`listener of ${event} failed`, e);
    }
  }
}

let streamReady = null;

function openStream() {
  if (streamReady) return streamReady;
  streamReady = new Promise((resolve) => {
    const query = new URLSearchParams({ key: bridgeKey, label });
    const source = new EventSource(`/__quil/events?${query}`);
    source.onmessage = (message) => {
      let data;
      try {
        data = JSON.parse(message.data);
      } catch {
        return;
      }
      if (data && typeof data.event === "string") deliver(data.event, data.payload);
    };
    // Subscribers wait until the stream is open, so events emitted after
    // listen() resolves are not missed; a failing stream retries on its own.
    source.onopen = () => resolve();
    source.onerror = () => resolve();
  });
  return streamReady;
}

if (transport === "gtk") {
  const earlier = window.__QUIL_DISPATCH__;
  window.__QUIL_DISPATCH__ = (event, payload) => {
    deliver(event, payload);
    if (typeof earlier === "function") earlier(event, payload);
  };
}

// Calls cb(payload) for every `event` that reaches this window. Resolves
// with a function that stops it.
export async function listen(event, cb) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  const entry = (payload) => cb(payload);
  listeners.get(event).add(entry);
  if (transport === "http") await openStream();
  return () => {
    listeners.get(event)?.delete(entry);
  };
}

// ---- outside links ----------------------------------------------------------

const OUTSIDE = /^(https?:|mailto:|tel:)/i;

// A link meant for a new window opens in the user's browser or mail program
// instead of inside the application.
document.addEventListener(
  "click",
  (e) => {
    const link = e.target instanceof Element ? e.target.closest("a[target='_blank']") : null;
    if (!link) return;
    const href = (link.getAttribute("href") || "").trim();
    if (!OUTSIDE.test(href)) return;
    e.preventDefault();
    invoke("plugin:shell|open", { path: href }).catch((err) => console.error("open failed:", err));
  },
  true,
);

// For scripts that are not modules, and for automation.
window.quil = { invoke, listen, label, errorKind };

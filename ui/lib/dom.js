// Small DOM helpers shared by the pages. Text always goes in as text nodes;
// nothing here parses HTML.
import { explainError } from "./errors.js";

// h("button", {class: "x", onclick: f, "data-testid": "y"}, "text", child, ...)
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") {
      el.addEventListener(name.slice(2), value);
    } else if (name === "class") {
      el.className = value;
    } else if (name === "value" || name === "checked" || name === "disabled") {
      el[name] = value;
    } else {
      el.setAttribute(name, value === true ? "" : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces everything inside el.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// ---- messages ---------------------------------------------------------------

let messageTimer = null;

// Shows an error to the user: what failed (Japanese) and the command's text.
// A Japanese lead-in, then what the backend said: its common failures in
// Japanese too (lib/errors.js).
export function showError(what, detail) {
  const box = document.getElementById("message");
  if (!box) return;
  clearTimeout(messageTimer);
  box.className = "message error";
  box.dataset.testid = "error-banner";
  fill(
    box,
    h("span", { class: "message-text" }, detail ? `${what}: ${explainError(detail)}` : what),
    h("button", { class: "message-close", "aria-label": "閉じる", onclick: hideMessage }, "×"),
  );
  box.hidden = false;
}

// A short confirmation that fades by itself.
export function showNotice(text) {
  const box = document.getElementById("message");
  if (!box) return;
  clearTimeout(messageTimer);
  box.className = "message notice";
  box.dataset.testid = "notice";
  fill(box, h("span", { class: "message-text" }, text));
  box.hidden = false;
  messageTimer = setTimeout(hideMessage, 2500);
}

export function hideMessage() {
  const box = document.getElementById("message");
  if (box) box.hidden = true;
}

// ---- fields saved as they are typed ----------------------------------------------

// What the user typed that the store may not hold yet, by field key. A
// field drawn again under the same key (the view was rebuilt because the
// meeting's notes arrived, or left and opened again) starts from it instead
// of the stored text, and saves it.
const drafts = new Map(); // key -> value
// The fields with typing in them, so leaving the view or the window saves
// at once.
const unsaved = new Set();
// The key of every such field, and the one that had the focus when the view
// was last drawn again (with its selection), which gets it back.
const fieldKeys = new WeakMap();
let focusedBefore = null; // { key, start, end }
// The newest field drawn under each key: a field drawn again under a key
// takes over from the one before it.
const latest = new Map(); // key -> entry
// A view being drawn behind the one in sight while a field of the one in
// sight is typed in: { key, field, place }.
let handover = null;

// Saves at once what every field of the page holds unsaved: called before a
// view is drawn again or left, and when the window hides or closes.
export function flushEdits() {
  const active = document.activeElement;
  focusedBefore = fieldKeys.has(active) ? { key: fieldKeys.get(active), start: active.selectionStart, end: active.selectionEnd } : null;
  for (const entry of [...unsaved]) {
    entry.flush();
    if (!entry.field.isConnected) unsaved.delete(entry);
  }
}
window.addEventListener("pagehide", flushEdits);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") flushEdits();
});

// Puts container in host's place of the view in sight. While a field of the
// view in sight has the focus and the same page is drawn again, that view
// stays (the keys typed go on into its field) until the new view holds its
// field under the same key, or is wholly drawn; the new field then takes the
// text, the caret and the focus.
// So no key typed while the new view loads (its data slow to come on a busy
// store) goes nowhere. Returns place(): puts the new view in now; the caller
// calls it once the view is drawn, unless a newer view replaced it.
export function placeView(host, container) {
  const active = document.activeElement;
  const key = fieldKeys.get(active);
  const samePage = host.firstElementChild?.dataset.testid === container.dataset.testid;
  if (key === undefined || !active.isConnected || !samePage || !host.contains(active)) {
    handover = null;
    fill(host, container);
    return () => {};
  }
  let placed = false;
  const turn = {
    key,
    container,
    place() {
      if (placed) return;
      placed = true;
      if (handover === turn) handover = null;
      const successor = latest.get(key);
      fill(host, container);
      if (successor && successor.field !== active && container.contains(successor.field)) successor.takeOver(active);
    },
  };
  handover = turn;
  return turn.place;
}

// Makes field (an input or textarea) save itself as the user types: delay ms
// after the last key, at once when it loses focus (unless saveOnBlur is
// false: the caller saves then), when the view is left or drawn again and
// when the window hides. stored is the store's text, save(value) a promise
// that stores it, key names the field across redraws. A failed save says so
// with failMessage (Japanese) and keeps the text, which the next key or
// leaving tries again. onState("saving" | "saved" | "failed") follows it.
// Returns { flush, dirty, forget }: flush() saves now (a promise of whether
// everything typed is stored); forget() drops what is unsaved (the edit was
// cancelled or saved another way).
export function autosave(field, { key, stored, save, delay = 700, failMessage = "保存できませんでした", onState = () => {}, saveOnBlur = true }) {
  let savedValue = stored ?? "";
  const draft = drafts.get(key);
  field.value = draft ?? savedValue;
  fieldKeys.set(field, key);
  let timer = null;
  let chain = Promise.resolve(true);
  let sending = null; // the value of the save in flight
  // The field drawn again under this key, once there is one: what is typed
  // here from then on is its to save.
  let successor = null;
  const entry = { field, flush: () => flush() };
  const dirty = () => field.value !== savedValue;
  const remember = () => drafts.set(key, field.value);
  function flush() {
    clearTimeout(timer);
    timer = null;
    if (successor) return successor.flush();
    if (dirty()) remember();
    const value = field.value;
    if (value === savedValue || value === sending) return chain;
    sending = value;
    onState("saving");
    chain = chain.then(async () => {
      try {
        await save(value);
        savedValue = value;
        if (drafts.get(key) === value) drafts.delete(key);
        onState(dirty() ? "saving" : "saved");
        return !dirty();
      } catch (e) {
        onState("failed");
        showError(failMessage, e);
        return false;
      } finally {
        if (sending === value) sending = null;
      }
    });
    return chain;
  }
  function typed() {
    remember();
    unsaved.add(entry);
    clearTimeout(timer);
    timer = setTimeout(flush, delay);
  }
  // Text typed into the field this one replaces, while that one was still
  // in sight.
  entry.follow = (value) => {
    if (successor) return successor.follow(value);
    if (field.value === value) return;
    field.value = value;
    typed();
  };
  // This field's view is put in place of the one that held before (the
  // focused field under the same key): it takes that field's text, caret
  // and focus.
  entry.takeOver = (before) => {
    entry.follow(before.value);
    if (field.disabled) return;
    field.focus();
    if (typeof before.selectionStart === "number") field.setSelectionRange(before.selectionStart, before.selectionEnd, before.selectionDirection);
    field.scrollTop = before.scrollTop;
  };
  const previous = latest.get(key);
  latest.set(key, entry);
  // The field drawn before under this key leaves its typing to this one:
  // its own pending save would come after, and write over, this one's.
  if (previous && previous !== entry) previous.retire(entry);
  entry.retire = (next) => {
    clearTimeout(timer);
    timer = null;
    successor = next;
    unsaved.delete(entry);
  };
  field.addEventListener("input", () => {
    if (successor) return successor.follow(field.value);
    typed();
  });
  field.addEventListener("blur", () => {
    if (!successor && saveOnBlur && dirty()) flush();
  });
  if (draft !== undefined) {
    if (dirty()) {
      unsaved.add(entry);
      timer = setTimeout(flush, 0);
    } else {
      drafts.delete(key);
    }
  }
  // The view in sight stays while this one is drawn behind it: this field
  // takes over once it is in the new view (which the code that drew it has
  // put there by the next microtask), or when the view is done.
  if (handover?.key === key) {
    focusedBefore = null;
    const turn = handover;
    queueMicrotask(() => {
      if (handover === turn && turn.container.contains(field)) turn.place();
    });
  }
  // The field had the focus when the view was drawn again and nothing kept
  // that view in sight: it takes the focus back as soon as the new view is
  // in the page (a view put in place by the code that drew it is there
  // before the next key is read; one put in place later, by the next frame).
  const focus = focusedBefore?.key === key ? focusedBefore : null;
  if (focus) {
    focusedBefore = null;
    const refocus = () => {
      if (!field.isConnected || field.disabled) return false;
      if (document.activeElement !== field) field.focus();
      if (focus.start !== null && focus.start !== undefined) field.setSelectionRange(focus.start, focus.end);
      return true;
    };
    queueMicrotask(() => {
      if (!refocus()) requestAnimationFrame(refocus);
    });
  }
  return {
    flush,
    dirty,
    forget() {
      clearTimeout(timer);
      timer = null;
      drafts.delete(key);
      unsaved.delete(entry);
      if (latest.get(key) === entry) latest.delete(key);
    },
  };
}

// Whether the field under key was being edited when the view was drawn
// again: typing not yet stored, or the focus.
export function wasEditing(key) {
  return drafts.has(key) || focusedBefore?.key === key;
}

// ---- dialogs --------------------------------------------------------------------

// Shows children in the page's own modal dialog, so it looks the same under
// every host. Escape and a click outside the dialog call onDismiss; the
// returned function removes the dialog.
export function modal(testid, children, onDismiss) {
  const onKey = (e) => {
    if (e.key === "Escape") onDismiss();
  };
  const overlay = h(
    "div",
    { class: "overlay", "data-testid": testid, onclick: (e) => e.target === overlay && onDismiss() },
    h("div", { class: "dialog", role: "dialog", "aria-modal": "true" }, children),
  );
  document.addEventListener("keydown", onKey);
  document.body.append(overlay);
  return () => {
    overlay.remove();
    document.removeEventListener("keydown", onKey);
  };
}

// Resolves true when the user confirms.
export function confirmDialog(text, okLabel = "OK", danger = false) {
  return new Promise((resolve) => {
    const answer = (yes) => {
      close();
      resolve(yes);
    };
    const ok = h("button", { class: danger ? "btn danger" : "btn primary", "data-testid": "confirm-ok", onclick: () => answer(true) }, okLabel);
    const close = modal(
      "confirm-dialog",
      [
        h("p", { class: "dialog-text" }, text),
        h(
          "div",
          { class: "dialog-actions" },
          h("button", { class: "btn", "data-testid": "confirm-cancel", onclick: () => answer(false) }, "キャンセル"),
          ok,
        ),
      ],
      () => answer(false),
    );
    ok.focus();
  });
}

// ---- highlighted excerpts -------------------------------------------------------

// Search excerpts arrive as escaped text whose only markup is <mark>. They
// are parsed in an inert template and kept only when nothing but text and
// <mark> came out; otherwise the plain text is shown instead. A hit of the
// substring search comes as its whole text without any <mark>; there every
// occurrence of the query is marked here, ASCII letters in either case, as
// that search matched them.
export function markedText(html, plain, query = "") {
  const template = document.createElement("template");
  template.innerHTML = html;
  const parts = [];
  for (const node of template.content.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      parts.push(node.textContent);
    } else if (node.nodeName === "MARK" && [...node.childNodes].every((c) => c.nodeType === Node.TEXT_NODE)) {
      parts.push(h("mark", {}, node.textContent));
    } else {
      return h("span", {}, markQuery(plain, query));
    }
  }
  if (parts.every((part) => typeof part === "string")) return h("span", {}, markQuery(parts.join(""), query));
  return h("span", {}, parts);
}

// Only ASCII letters change, so positions in the folded text are positions
// in the original.
const foldAscii = (text) => text.replace(/[A-Z]+/g, (run) => run.toLowerCase());

function markQuery(text, query) {
  if (!query) return [text];
  const haystack = foldAscii(text);
  const needle = foldAscii(query);
  const out = [];
  let from = 0;
  for (let at = haystack.indexOf(needle, from); at !== -1; at = haystack.indexOf(needle, from)) {
    if (at > from) out.push(text.slice(from, at));
    out.push(h("mark", {}, text.slice(at, at + needle.length)));
    from = at + needle.length;
  }
  out.push(text.slice(from));
  return out;
}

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

// The floating bar: a strip at the bottom of the screen that shows the
// voice-typing state ("bar" mode) or live translated subtitles ("subtitle").
import { invoke, listen } from "./quil-api.js";

const MODE_KEY = "quil_floating_mode";
const KNOWN = ["bar", "subtitle"];

function storedMode() {
  try {
    return localStorage.getItem(MODE_KEY);
  } catch {
    return null;
  }
}

function initialMode() {
  const fromQuery = new URLSearchParams(location.search).get("mode");
  if (KNOWN.includes(fromQuery)) return fromQuery;
  const fromStorage = storedMode();
  if (KNOWN.includes(fromStorage)) return fromStorage;
  return "bar";
}

const bar = document.getElementById("bar");
const subtitle = document.getElementById("subtitle");
const barText = document.getElementById("bar-text");
const dot = document.getElementById("dot");
const levelFill = document.getElementById("level-fill");
const subSource = document.getElementById("sub-source");
const subTarget = document.getElementById("sub-target");

// Every mode other than "subtitle" shows the bar.
function applyMode(mode) {
  const isSubtitle = mode === "subtitle";
  document.body.dataset.mode = isSubtitle ? "subtitle" : "bar";
  bar.hidden = isSubtitle;
  subtitle.hidden = !isSubtitle;
}

applyMode(initialMode());

listen("floating://set-mode", (mode) => {
  if (typeof mode !== "string") return;
  try {
    localStorage.setItem(MODE_KEY, mode);
  } catch {
    // Without storage the mode still applies until the page reloads.
  }
  applyMode(mode);
});

// ---- bar view: the voice-typing session ---------------------------------------

let resetTimer = null;

function setState(state, text) {
  clearTimeout(resetTimer);
  bar.dataset.state = state;
  dot.className = `dot ${state}`;
  barText.textContent = text;
  if (state !== "listening") levelFill.style.width = "0";
}

function idle() {
  setState("idle", "Quil");
}

idle();
function showError(message) {
  setState("error", typeof message === "string" ? message : "エラーが発生しました");
  resetTimer = setTimeout(idle, 5000);
}

// The hotkeys start their session before they announce it; the tray only
// asks ("tray"), so this page starts the session itself, shows the bar, and
// ends the session when the bar is clicked.
let traySession = false;
let trayStarting = false;

async function startFromTray() {
  if (trayStarting) return;
  trayStarting = true;
  try {
    await invoke("type_mode_start");
  } catch (error) {
    showError(`Type Mode 起動失敗: ${error}`);
    return;
  } finally {
    trayStarting = false;
  }
  traySession = true;
  setState("listening", "聞き取り中…");
  invoke("show_floating_bar").catch(() => {});
}

bar.addEventListener("click", async () => {
  if (!traySession) return;
  traySession = false;
  try {
    await invoke("type_mode_stop");
  } catch (error) {
    showError(String(error));
  }
  invoke("hide_floating_bar").catch(() => {});
});

listen("type-mode://started", (trigger) => {
  if (trigger === "tray") {
    startFromTray();
    return;
  }
  setState("listening", "聞き取り中…");
});
listen("type-mode://partial", (text) => {
  // The newest words matter; the strip has room for about forty characters.
  if (typeof text === "string" && text) setState("listening", text.length > 40 ? `…${text.slice(-40)}` : text);
});
listen("type-mode://audio-level", (level) => {
  const value = Math.max(0, Math.min(1, Number(level) || 0));
  levelFill.style.width = `${Math.round(value * 100)}%`;
});
listen("type-mode://processing", () => setState("processing", "整えています…"));
listen("type-mode://pasted", (text) => {
  setState("done", typeof text === "string" && text ? `✓ ${text}` : "✓ 完了");
  resetTimer = setTimeout(idle, 2500);
});
listen("type-mode://error", showError);
listen("type-mode://stopped", () => {
  // A hotkey ended the session: a click has nothing left to stop.
  traySession = false;
  if (bar.dataset.state === "listening") idle();
});

// ---- subtitle view: what was said, and its translation ----------------------------

const targets = [];

listen("rt-translate://source", (text) => {
  if (typeof text === "string") subSource.textContent = text;
});
listen("rt-translate://target", (text) => {
  if (typeof text !== "string" || !text) return;
  targets.push(text);
  while (targets.length > 2) targets.shift();
  subTarget.textContent = targets.join("\n");
  subSource.textContent = "";
});

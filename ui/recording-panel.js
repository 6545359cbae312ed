// The recording panel: a pill with a pulsing dot and the elapsed time while
// a meeting is recorded; hovering it reveals the screen-recording target
// and buttons to open Quil or stop the recording.
import { invoke, listen } from "./quil-api.js";

const panel = document.getElementById("panel");
const elapsed = document.getElementById("elapsed");
const target = document.getElementById("target");

let startedAt = 0;
let ticker = null;
let collapseTimer = null;

// m:ss below an hour, h:mm:ss from an hour on.
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

function tick() {
  elapsed.textContent = formatElapsed(Date.now() - startedAt);
}

function setExpanded(on) {
  panel.classList.toggle("expanded", on);
}

function showContent() {
  panel.hidden = false;
  clearInterval(ticker);
  tick();
  ticker = setInterval(tick, 1000);
}

listen("recording://started", async () => {
  startedAt = Date.now();
  target.textContent = "";
  setExpanded(false);
  let geometry;
  try {
    geometry = await invoke("show_recording_panel");
  } catch {
    geometry = undefined; // a failed show still shows the content
  }
  if (geometry === null) return; // the user switched the panel off
  showContent();
});

listen("recording://stopped", () => {
  panel.hidden = true;
  clearInterval(ticker);
  ticker = null;
  setExpanded(false);
  invoke("hide_recording_panel").catch(() => {});
});

listen("screen-recording://target", (name) => {
  target.textContent = typeof name === "string" && name ? `🖥 ${name}` : "";
});

panel.addEventListener("mouseenter", () => {
  clearTimeout(collapseTimer);
  setExpanded(true);
});
panel.addEventListener("mouseleave", () => {
  clearTimeout(collapseTimer);
  collapseTimer = setTimeout(() => setExpanded(false), 800);
});

document.getElementById("open").addEventListener("click", () => invoke("open_main_window").catch(() => {}));
document.getElementById("stop").addEventListener("click", () => invoke("stop_recording").catch(() => {}));

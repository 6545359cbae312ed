// The recording panel: a pill with a pulsing dot and the elapsed time while
// a meeting is recorded; hovering it reveals the screen-recording target
// and buttons to open Quil or stop the recording. A microphone that is
// muted or gone is named, and a proposed automatic stop shows its countdown
// with buttons to stop now or keep recording.
import { invoke, listen } from "./quil-api.js";
import { cancelAutoStop, confirmAutoStop, followAutoStop, followMic, formatElapsed, micGoneText, readMic } from "./lib/recording.js";
import { clearVisibleInterval, setVisibleInterval } from "./lib/visible-interval.js";

const panel = document.getElementById("panel");
const elapsed = document.getElementById("elapsed");
const target = document.getElementById("target");

let startedAt = 0;
let ticker = null;
let collapseTimer = null;

// Where the window is, as the backend last answered ({x, y, w, h, area_x,
// area_y, area_w, area_h, side}); moves of our own are not the user's.
const COLLAPSED = 132;
const EXPANDED = 360;
const HEIGHT = 48;
let geometry = null;
let expanded = false;
let suppressMovesUntil = 0;
let lastScreen = null;
let moveTimer = null;
let watchTimer = null;

let micTimer = null;

function tick() {
  elapsed.textContent = formatElapsed(Date.now() - startedAt);
}

function setExpanded(on) {
  panel.classList.toggle("expanded", on);
  if (on === expanded) return;
  expanded = on;
  const width = on ? EXPANDED : COLLAPSED;
  if (!geometry || Math.abs(geometry.w - width) < 0.5) return;
  // Widen towards the inside of the screen: a panel on the right grows left.
  let x = geometry.side === "right" ? geometry.x + geometry.w - width : geometry.x;
  x = Math.min(Math.max(x, geometry.area_x), geometry.area_x + geometry.area_w - width);
  suppressMovesUntil = Date.now() + 400;
  geometry = { ...geometry, x, w: width };
  invoke("recording_panel_place", { x, y: geometry.y, width, height: HEIGHT }).catch(() => {});
}

// The window moved: once it has been still for 200 ms, it snaps to the
// nearest edge and the place is remembered.
function watchMoves() {
  clearVisibleInterval(watchTimer);
  lastScreen = [window.screenX, window.screenY];
  watchTimer = setVisibleInterval(() => {
    const now = [window.screenX, window.screenY];
    if (now[0] === lastScreen[0] && now[1] === lastScreen[1]) return;
    lastScreen = now;
    if (Date.now() < suppressMovesUntil) return;
    clearTimeout(moveTimer);
    moveTimer = setTimeout(async () => {
      suppressMovesUntil = Date.now() + 500;
      try {
        geometry = await invoke("recording_panel_snap", { width: expanded ? EXPANDED : COLLAPSED, height: HEIGHT });
      } catch {
        // the panel stays where it was let go
      }
    }, 200);
  }, 100);
}

document.querySelector(".grip").addEventListener("mousedown", (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  invoke("recording_panel_begin_drag").catch(() => {});
});

const mic = document.getElementById("mic");
function showMic(m) {
  mic.textContent = m.status === "connected" ? "" : m.label;
  mic.title = m.removed ? micGoneText(m) : `マイク: ${m.name}`;
  mic.hidden = !mic.textContent;
}
async function refreshMic() {
  try {
    showMic(await readMic());
  } catch {
    mic.textContent = "";
    mic.hidden = true;
  }
}
followMic(showMic);

function showContent() {
  panel.hidden = false;
  clearVisibleInterval(ticker);
  tick();
  ticker = setVisibleInterval(tick, 1000);
  refreshMic();
  clearVisibleInterval(micTimer);
  micTimer = setVisibleInterval(refreshMic, 10000);
}

const autoStop = document.getElementById("auto-stop");
followAutoStop((pending) => {
  autoStop.hidden = !pending;
  if (!pending) return;
  // The pill is small: the countdown only, the reason on hover.
  const text = document.getElementById("auto-stop-text");
  text.textContent = `${pending.remaining}秒後に停止`;
  text.title = pending.message;
});
document.getElementById("auto-stop-confirm").addEventListener("click", () => confirmAutoStop().catch(() => {}));
document.getElementById("auto-stop-cancel").addEventListener("click", () => cancelAutoStop().catch(() => {}));
listen("recording://mic-lost", () => {
  mic.textContent = "未接続";
  mic.hidden = false;
});

listen("recording://started", async () => {
  startedAt = Date.now();
  target.textContent = "";
  setExpanded(false);
  suppressMovesUntil = Date.now() + 600;
  let shown;
  try {
    shown = await invoke("show_recording_panel");
  } catch {
    shown = undefined; // a failed show still shows the content
  }
  if (shown === null) return; // the user switched the panel off
  geometry = shown || null;
  showContent();
  watchMoves();
});

listen("recording://stopped", () => {
  panel.hidden = true;
  clearVisibleInterval(ticker);
  clearVisibleInterval(micTimer);
  clearVisibleInterval(watchTimer);
  clearTimeout(moveTimer);
  ticker = micTimer = watchTimer = null;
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

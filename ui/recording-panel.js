// The recording panel: a pill with a pulsing dot and the elapsed time while
// a meeting is recorded; hovering it reveals the screen-recording target
// and buttons to open Quil or stop the recording. A microphone that is
// muted or gone is named, and a proposed automatic stop shows its countdown
// with buttons to stop now or keep recording.
import { invoke, listen } from "./quil-api.js";
import { cancelAutoStop, confirmAutoStop, followAutoStop, formatElapsed, readMic } from "./lib/recording.js";

const panel = document.getElementById("panel");
const elapsed = document.getElementById("elapsed");
const target = document.getElementById("target");

let startedAt = 0;
let ticker = null;
let collapseTimer = null;

let micTimer = null;

function tick() {
  elapsed.textContent = formatElapsed(Date.now() - startedAt);
}

function setExpanded(on) {
  panel.classList.toggle("expanded", on);
}

const mic = document.getElementById("mic");
async function refreshMic() {
  try {
    const m = await readMic();
    mic.textContent = m.status === "connected" ? "" : m.label;
    mic.title = `マイク: ${m.name}`;
  } catch {
    mic.textContent = "";
  }
  mic.hidden = !mic.textContent;
}

function showContent() {
  panel.hidden = false;
  clearInterval(ticker);
  tick();
  ticker = setInterval(tick, 1000);
  refreshMic();
  clearInterval(micTimer);
  micTimer = setInterval(refreshMic, 10000);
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
  clearInterval(micTimer);
  ticker = micTimer = null;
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

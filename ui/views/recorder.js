// The main window's recorder, in the sidebar: starts and stops a meeting
// recording and shows its elapsed time and the microphone's state; above the
// view, a banner counts down a proposed automatic stop, which the user can
// let happen at once or cancel.
import { invoke, listen } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import {
  FORCED_STOPS,
  cancelAutoStop,
  confirmAutoStop,
  followAutoStop,
  followMic,
  formatElapsed,
  micGoneText,
  readMic,
} from "../lib/recording.js";
import { clearVisibleInterval, setVisibleInterval } from "../lib/visible-interval.js";

export function mountRecorder(slot, banner) {
  let state = "Idle"; // as get_capture_state names it
  let startedAt = 0;
  let ticker = null;

  const dot = h("span", { class: "record-dot", "aria-hidden": "true" });
  const label = h("span", { class: "nav-label" });
  const button = h("button", { class: "record-btn", "data-testid": "record-button", onclick: () => toggle() }, dot, label);
  // The tooltip says what a click does now; collapsed, the sidebar shows no label and it is all there is.
  const TOOLTIPS = { Recording: "クリックで録音を停止", Processing: "録音を保存しています。終わるまでお待ちください", Idle: "クリックで録音を開始" };
  button.title = TOOLTIPS.Idle;
  const elapsed = h("span", { class: "record-elapsed", "data-testid": "record-elapsed", hidden: true });
  const micDot = h("span", { class: "mic-dot" });
  const micText = h("span", { class: "nav-label", "data-testid": "mic-status" });
  const micGone = h("span", { class: "mic-gone", "data-testid": "mic-gone", hidden: true });
  const mic = h("div", { class: "mic-line", title: "マイク" }, micDot, micText, micGone);
  fill(slot, button, elapsed, mic);

  function show(next, start) {
    state = next;
    const recording = state === "Recording";
    button.classList.toggle("on", recording);
    button.disabled = state === "Processing";
    label.textContent = recording ? "録音を停止" : state === "Processing" ? "保存中…" : "録音を開始";
    button.title = TOOLTIPS[recording ? "Recording" : state === "Processing" ? "Processing" : "Idle"];
    button.setAttribute("aria-label", button.title);
    clearVisibleInterval(ticker);
    ticker = null;
    elapsed.hidden = !recording;
    if (!recording) return;
    startedAt = start || Date.now();
    const tick = () => (elapsed.textContent = formatElapsed(Date.now() - startedAt));
    tick();
    ticker = setVisibleInterval(tick, 1000);
  }

  async function refreshState() {
    try {
      const capture = await invoke("get_capture_state");
      show(capture.state, Date.parse(capture.start_time_iso || "") || 0);
    } catch (e) {
      showError("録音の状態を読めませんでした", e);
    }
  }

  function showMic(m) {
    micText.textContent = `${m.name}: ${m.label}`;
    micDot.className = `mic-dot ${m.status}`;
    mic.dataset.state = m.status;
  }

  async function refreshMic() {
    try {
      showMic(await readMic());
    } catch (e) {
      micText.textContent = "マイクの状態を読めません";
      micDot.className = "mic-dot disconnected";
      mic.dataset.state = "unknown";
    }
  }

  async function toggle() {
    const stopping = state === "Recording";
    button.disabled = true;
    try {
      if (stopping) {
        await invoke("stop_recording");
        showNotice("録音を保存しました");
      } else {
        await invoke("start_recording");
      }
    } catch (e) {
      showError(stopping ? "録音を停止できませんでした" : "録音を開始できませんでした", e);
    }
    await refreshState();
  }

  listen("recording://started", () => refreshState());
  listen("recording://stopped", () => show("Idle"));
  // A forced stop ends the recording without this button: its state is read again.
  for (const [event, text] of Object.entries(FORCED_STOPS)) {
    listen(event, () => {
      showError(text);
      refreshState();
    });
  }
  listen("recording://mic-lost", () => refreshMic());
  // An unplugged microphone is told at once, not at the next focus.
  followMic((m) => {
    showMic(m);
    micGone.hidden = !m.removed;
    micGone.textContent = m.removed ? `「${m.removed}」は取り外されました` : "";
    if (m.removed) showNotice(micGoneText(m));
  });

  const message = h("span", { class: "auto-stop-text", "data-testid": "auto-stop-message" });
  const confirm = h("button", { class: "btn danger", "data-testid": "auto-stop-confirm" }, "今すぐ停止");
  const cancel = h("button", { class: "btn", "data-testid": "auto-stop-cancel" }, "録音を続ける");
  confirm.addEventListener("click", () => confirmAutoStop().catch((e) => showError("録音を停止できませんでした", e)));
  cancel.addEventListener("click", () => cancelAutoStop().catch((e) => showError("自動停止を取り消せませんでした", e)));
  fill(banner, message, h("span", { class: "auto-stop-actions" }, confirm, cancel));
  followAutoStop((pending) => {
    banner.hidden = !pending;
    if (pending) message.textContent = `${pending.message}。${pending.remaining} 秒後に録音を停止します`;
  });

  refreshState();
  refreshMic();
  window.addEventListener("focus", refreshMic);
  setVisibleInterval(() => {
    if (state === "Recording") refreshMic();
  }, 10000);
}

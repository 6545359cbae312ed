// The recording's player in the meeting view: play and pause, a seek bar,
// ten seconds back and forward, the speed, and the time. The position comes
// from playback_position, read a few times a second while the view shows;
// leaving the view stops playback.
import { invoke } from "../quil-api.js";
import { h, showError } from "../lib/dom.js";
import { formatOffset } from "../lib/format.js";
import { clearVisibleInterval, setVisibleInterval } from "../lib/visible-interval.js";

const SPEEDS = [0.75, 1, 1.25, 1.5, 2];
const POLL_MS = 250;

// A player for the file at path. onPosition(seconds) is called with every
// reading (the transcript marks the line being said). The returned seek(s)
// moves playback to second s, starting it when needed.
export function createPlayer(path, { isCurrent, onPosition = () => {} }) {
  let duration = 0;
  let loaded = false; // playback_start sent for this file
  let playing = false;
  let dragging = false;
  let timer = null;

  const playButton = h("button", { class: "btn primary player-play", "data-testid": "player-play", disabled: true, onclick: togglePlay }, "▶ 再生");
  const back = h("button", { class: "btn subtle", "data-testid": "player-back", disabled: true, onclick: () => seekBy(-10), "aria-label": "10秒戻る" }, "−10秒");
  const forward = h("button", { class: "btn subtle", "data-testid": "player-forward", disabled: true, onclick: () => seekBy(10), "aria-label": "10秒進む" }, "+10秒");
  const bar = h("input", { type: "range", class: "player-bar", "data-testid": "player-bar", min: "0", max: "0", step: "0.1", value: "0", disabled: true, "aria-label": "再生位置" });
  const time = h("span", { class: "player-time muted", "data-testid": "player-time" }, "0:00 / 0:00");
  const speed = h(
    "select",
    { class: "player-speed", "data-testid": "player-speed", disabled: true, "aria-label": "再生速度" },
    SPEEDS.map((s) => h("option", { value: String(s), selected: s === 1 }, `${s}倍`)),
  );
  const panel = h(
    "section",
    { class: "panel player", "data-testid": "player" },
    h("h2", {}, "録音"),
    h("div", { class: "player-controls" }, playButton, back, forward, bar, time, h("label", { class: "player-speed-label" }, "速度 ", speed)),
  );

  bar.addEventListener("input", () => {
    dragging = true;
    showTime(Number(bar.value));
  });
  bar.addEventListener("change", async () => {
    dragging = false;
    await seek(Number(bar.value));
  });
  speed.addEventListener("change", async () => {
    try {
      await invoke("playback_set_speed", { speed: Number(speed.value) });
    } catch (e) {
      showError("再生速度を変更できませんでした", e);
    }
  });

  function showTime(position) {
    time.textContent = `${formatOffset(position)} / ${formatOffset(duration)}`;
  }
  function showPlaying(now) {
    playing = now;
    playButton.textContent = now ? "❚❚ 一時停止" : "▶ 再生";
    playButton.setAttribute("aria-pressed", now ? "true" : "false");
  }

  async function start() {
    await invoke("playback_start", { path });
    await invoke("playback_set_speed", { speed: Number(speed.value) });
    loaded = true;
    showPlaying(true);
    poll();
  }

  async function togglePlay() {
    try {
      if (!loaded) {
        await start();
      } else {
        showPlaying(await invoke("playback_toggle"));
        poll();
      }
    } catch (e) {
      showError("録音を再生できませんでした", e);
    }
  }

  async function seekBy(seconds) {
    if (!loaded) return seek(Math.max(0, seconds));
    try {
      const at = await invoke("playback_seek", { offsetSec: seconds });
      showTime(at);
      bar.value = String(at);
      onPosition(at);
    } catch (e) {
      showError("再生位置を移動できませんでした", e);
    }
  }

  // To second `target`: the seek is relative, so from where playback stands.
  async function seek(target) {
    try {
      if (!loaded) await start();
      const now = await invoke("playback_position");
      const at = await invoke("playback_seek", { offsetSec: target - now });
      showTime(at);
      bar.value = String(at);
      onPosition(at);
    } catch (e) {
      showError("再生位置を移動できませんでした", e);
    }
  }

  async function tick() {
    if (!isCurrent()) {
      stopPolling();
      if (loaded) invoke("playback_stop").catch(() => {});
      return;
    }
    if (!loaded || !playing) return;
    try {
      const position = await invoke("playback_position");
      if (!dragging) {
        bar.value = String(position);
        showTime(position);
      }
      onPosition(position);
      if (duration > 0 && position >= duration) {
        // The end: the next play starts from the beginning.
        await invoke("playback_stop");
        loaded = false;
        showPlaying(false);
      }
    } catch (e) {
      stopPolling();
      showError("再生位置を読み込めませんでした", e);
    }
  }
  function poll() {
    if (timer === null) timer = setVisibleInterval(tick, POLL_MS);
  }
  function stopPolling() {
    clearVisibleInterval(timer);
    timer = null;
  }

  invoke("playback_duration", { path }).then(
    (seconds) => {
      duration = seconds;
      bar.max = String(seconds);
      showTime(0);
      for (const control of [playButton, back, forward, bar, speed]) control.disabled = false;
      poll(); // also notices when the view is left
    },
    (e) => {
      time.textContent = "この録音は再生できません";
      time.dataset.error = String(e);
    },
  );

  return { element: panel, seek };
}

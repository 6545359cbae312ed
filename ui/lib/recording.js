// What the pages share about a meeting recording: the elapsed time, the
// microphone's state in words, and the countdown of a proposed automatic
// stop that the user can confirm or cancel.
import { invoke, listen } from "../quil-api.js";
import { clearVisibleInterval, setVisibleInterval } from "./visible-interval.js";

export const MIC_STATES = { connected: "接続中", muted: "ミュート", disconnected: "未接続" };

// The default microphone: {name, status, label}, status being "connected",
// "muted" or "disconnected" and label its words. Rejects with the
// command's text when the status cannot be read.
export async function readMic() {
  const [status, devices] = await Promise.all([invoke("get_mic_status"), invoke("list_audio_devices").catch(() => null)]);
  const current = devices?.input?.find((d) => d.is_default);
  return { name: current?.name || "既定のマイク", status, label: MIC_STATES[status] || status };
}

// Follows the default microphone as devices come and go: show({name,
// status, label, removed}) at each change, removed being the name of the
// microphone shown before when that device is gone (else null).
export function followMic(show) {
  listen("audio://mic-changed", (change) => {
    const status = String(change?.status || "disconnected");
    show({
      name: change?.name || "既定のマイク",
      status,
      label: MIC_STATES[status] || status,
      removed: change?.removed || null,
    });
  });
}

// What to say when the microphone in use was unplugged: that it is gone,
// and what is used now.
export function micGoneText(m) {
  const next = m.status === "disconnected" ? "使えるマイクがありません" : `「${m.name}」を使います`;
  return `マイク「${m.removed}」が取り外されました。${next}`;
}

// m:ss below an hour, h:mm:ss from an hour on.
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// Follows the one proposed automatic stop: show({message, remaining}) about
// four times a second while one is pending (remaining in whole seconds),
// show(null) once it is confirmed, cancelled, has run out or the recording
// stopped otherwise.
export function followAutoStop(show) {
  let timer = null;
  const gone = () => {
    clearVisibleInterval(timer);
    timer = null;
    show(null);
  };
  listen("auto-stop://pending", (pending) => {
    clearVisibleInterval(timer);
    const endsAt = Date.now() + Number(pending?.countdown_sec || 0) * 1000;
    const message = String(pending?.message || "");
    const tick = () => show({ message, remaining: Math.max(0, Math.ceil((endsAt - Date.now()) / 1000)) });
    tick();
    timer = setVisibleInterval(tick, 250);
  });
  for (const event of ["auto-stop://triggered", "auto-stop://cancelled", "recording://stopped"]) listen(event, gone);
}

export const confirmAutoStop = () => invoke("confirm_auto_stop_now");
export const cancelAutoStop = () => invoke("cancel_auto_stop");

// Why a recording ended without the user: the sentence to show, by event.
export const FORCED_STOPS = {
  "recording://mic-lost": "マイクが使えなくなったため、録音を停止しました",
  "auto-stop://max-duration-forced": "録音が 4 時間に達したため、録音を停止しました",
};

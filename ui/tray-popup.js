// The tray pop-up: record, the microphone switches, the default microphone's
// state, a way into the main window and a close button. A control whose commands this build
// does not serve stays hidden.
import { invoke, listen } from "./quil-api.js";
import { isMissingCommand } from "./lib/optional.js";
import { followMic, readMic } from "./lib/recording.js";

const $ = (id) => document.getElementById(id);
const errorBox = $("error");

function showError(what, e) {
  errorBox.textContent = `${what}: ${e}`;
  errorBox.hidden = false;
}

// ---- recording --------------------------------------------------------------

let recording = false;

function showRecording(on) {
  recording = on;
  $("record").classList.toggle("on", on);
  $("record-label").textContent = on ? "録音を停止" : "録音を開始";
}

invoke("get_capture_state")
  .then((state) => {
    showRecording(state?.state === "Recording");
    $("record").hidden = false;
  })
  .catch((e) => {
    if (!isMissingCommand(e)) $("record").hidden = false;
  });

$("record").addEventListener("click", async () => {
  $("record").disabled = true;
  try {
    await invoke("toggle_recording");
  } catch (e) {
    showError(recording ? "録音を停止できませんでした" : "録音を開始できませんでした", e);
  } finally {
    $("record").disabled = false;
  }
});
listen("recording://started", () => showRecording(true));
listen("recording://stopped", () => showRecording(false));

// ---- switches ---------------------------------------------------------------

function bindSwitch(row, input, getter, setter, label) {
  invoke(getter)
    .then((on) => {
      input.checked = Boolean(on);
      $(row).hidden = false;
    })
    .catch((e) => {
      if (!isMissingCommand(e)) showError(`${label}の状態を読めませんでした`, e);
    });
  input.addEventListener("change", async () => {
    const wanted = input.checked;
    try {
      await invoke(setter, { enabled: wanted });
    } catch (e) {
      input.checked = !wanted;
      showError(`${label}を切り替えられませんでした`, e);
    }
  });
}

bindSwitch("nc-row", $("nc"), "get_nc_enabled", "set_nc_enabled", "ノイズキャンセリング");
bindSwitch("whisper-row", $("whisper"), "get_whisper_mode", "set_whisper_mode", "ささやきモード");

// ---- microphone ---------------------------------------------------------------

function showMic(mic) {
  $("mic-name").textContent = mic.name;
  $("mic-state").textContent = mic.label;
  $("mic-dot").className = `mic-dot ${mic.status}`;
  $("mic-row").hidden = false;
}

async function refreshMic() {
  try {
    showMic(await readMic());
  } catch (e) {
    if (!isMissingCommand(e)) showError("マイクの状態を読めませんでした", e);
  }
}

refreshMic();
window.addEventListener("focus", refreshMic);
followMic(showMic);

// ---- main window ----------------------------------------------------------------

$("open-main").addEventListener("click", () => {
  invoke("open_main_window").catch((e) => showError("Quil を開けませんでした", e));
});
$("close").addEventListener("click", () => {
  invoke("hide_tray_popup").catch((e) => showError("閉じられませんでした", e));
});
// Clicking anywhere else closes the pop-up, as a menu would.
window.addEventListener("blur", () => {
  invoke("hide_tray_popup", { lostFocus: true }).catch(() => {});
});

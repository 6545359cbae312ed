// Settings > 画面録画: whether a meeting's window is filmed beside its
// audio, what is filmed, whether the text on screen is read for the notes,
// and the meeting videos kept on this computer.
import { invoke } from "../quil-api.js";
import { confirmDialog, h, showError, showNotice } from "../lib/dom.js";
import { savePreference } from "../lib/preferences.js";

const MODES = [
  ["meeting_window", "会議ウィンドウ"],
  ["full_screen", "画面全体"],
];

function screenSwitch(key, checked) {
  const box = h("input", { type: "checkbox", class: "switch", id: `pref-${key}`, "data-testid": `pref-${key}`, checked });
  box.addEventListener("change", async () => {
    const wanted = box.checked;
    if (!(await savePreference(key, wanted, box))) box.checked = !wanted;
  });
  return box;
}

function megabytes(bytes) {
  return `${(Number(bytes) / 1_000_000).toFixed(1)} MB`;
}

export function screenRecordingPanel(prefs) {
  const mode = h("select", { id: "pref-screen_record_mode", "data-testid": "pref-screen_record_mode" },
    MODES.map(([value, text]) => h("option", { value, selected: value === prefs.screen_record_mode }, text)));
  if (mode.value !== "full_screen") mode.value = "meeting_window";
  let lastMode = mode.value;
  mode.addEventListener("change", async () => {
    if (await savePreference("screen_record_mode", mode.value, mode)) lastMode = mode.value;
    else mode.value = lastMode;
  });
  const videos = h("div", { class: "screen-videos", "data-testid": "screen-videos" }, h("p", { class: "muted" }, "読み込み中…"));
  loadVideos(videos);
  return h("section", { class: "panel settings-group", id: "screen-recording", "data-testid": "screen-recording-settings" },
    h("h2", {}, "画面録画"),
    h("p", { class: "muted" }, "録音中に会議アプリのウィンドウを録画し、録音と一つの動画にまとめます。Wayland のデスクトップでは、録音を始めるときに表示される画面共有の確認で録画するウィンドウを選びます。"),
    h("div", { class: "setting-row kind-bool" }, h("label", { for: "pref-screen_record_enabled" }, "録音と一緒に画面を録画する"),
      screenSwitch("screen_record_enabled", Boolean(prefs.screen_record_enabled))),
    h("div", { class: "setting-row kind-select" }, h("label", { for: "pref-screen_record_mode" }, "録画する範囲"), mode),
    h("div", { class: "setting-row kind-bool" }, h("label", { for: "pref-screen_text_capture_enabled" }, "画面の文字を読み取ってノートに使う"),
      screenSwitch("screen_text_capture_enabled", prefs.screen_text_capture_enabled !== false)),
    h("div", { class: "setting-row" }, h("span", {}, "この PC の会議動画"), videos));
}

async function loadVideos(slot) {
  let list;
  let bytes;
  try {
    [list, bytes] = await Promise.all([invoke("list_video_recordings"), invoke("get_video_storage_bytes")]);
  } catch (e) {
    slot.replaceChildren(h("p", { class: "empty" }, "読み込めませんでした。"));
    showError("会議動画を読み込めませんでした", e);
    return;
  }
  const rows = list.map((video) => {
    const remove = h("button", { type: "button", class: "danger", "data-testid": `screen-video-delete-${video.meeting_id}` }, "削除");
    remove.addEventListener("click", async () => {
      if (!(await confirmDialog("この会議動画を削除しますか？"))) return;
      try {
        await invoke("delete_video_recording", { meetingId: video.meeting_id });
        showNotice("削除しました");
        loadVideos(slot);
      } catch (e) {
        showError("会議動画を削除できませんでした", e);
      }
    });
    return h("li", {}, h("span", {}, `${video.meeting_id}（${megabytes(video.size_bytes)}）`), remove);
  });
  slot.replaceChildren(
    h("p", { "data-testid": "screen-video-storage" }, `使用量: ${megabytes(bytes)}`),
    rows.length ? h("ul", {}, rows) : h("p", { class: "empty" }, "保存された会議動画はありません。"));
}

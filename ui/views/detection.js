// Settings > 会議の検出: what Quil does when it notices a meeting (ask,
// record by itself, or nothing), whether it says so when it records by
// itself, and the applications it leaves alone.
import { invoke } from "../quil-api.js";
import { h, showError, showNotice } from "../lib/dom.js";
import { savePreference } from "../lib/preferences.js";

const MODES = [
  ["ask", "録音するか確認する"],
  ["auto_record", "自動で録音する"],
  ["off", "何もしない"],
];

export function detectionPanel(prefs) {
  const mode = h("select", { id: "pref-meeting_detect_mode", "data-testid": "pref-meeting_detect_mode" },
    MODES.map(([value, text]) => h("option", { value, selected: value === prefs.meeting_detect_mode }, text)));
  if (!MODES.some(([value]) => value === prefs.meeting_detect_mode)) mode.value = "ask";
  let lastMode = mode.value;
  mode.addEventListener("change", async () => {
    if (await savePreference("meeting_detect_mode", mode.value, mode)) lastMode = mode.value;
    else mode.value = lastMode;
  });

  const notify = h("input", { type: "checkbox", class: "switch", id: "pref-notify_recording_start",
    "data-testid": "pref-notify_recording_start", checked: Boolean(prefs.notify_recording_start) });
  notify.addEventListener("change", async () => {
    const wanted = notify.checked;
    if (!(await savePreference("notify_recording_start", wanted, notify))) notify.checked = !wanted;
  });

  const excluded = h("div", { class: "detect-excluded", "data-testid": "detect-excluded" }, h("p", { class: "muted" }, "読み込み中…"));
  loadExcluded(excluded);

  return h("section", { class: "panel settings-group", id: "detection", "data-testid": "detection-settings" },
    h("h2", {}, "会議の検出"),
    h("p", { class: "muted" }, "会議アプリやブラウザの会議（Google Meet、Zoom、Teams、Slack ハドル）を見つけたときの動作です。会議アプリを閉じると、少し待ってから録音を止めます。"),
    h("div", { class: "setting-row kind-select" }, h("label", { for: "pref-meeting_detect_mode" }, "会議を見つけたとき"), mode),
    h("div", { class: "setting-row kind-bool" }, h("label", { for: "pref-notify_recording_start" }, "自動録音の開始を通知"), notify),
    h("div", { class: "setting-row" }, h("span", {}, "検出しないアプリ"), excluded));
}

async function loadExcluded(slot) {
  let targets;
  let chosen;
  try {
    [targets, chosen] = await Promise.all([invoke("meeting_detect_known_targets"), invoke("meeting_detect_excluded_get")]);
  } catch (e) {
    slot.replaceChildren(h("p", { class: "empty" }, "読み込めませんでした。"));
    showError("検出しないアプリを読み込めませんでした", e);
    return;
  }
  let current = [...chosen];
  const boxes = targets.map((name) => {
    const box = h("input", { type: "checkbox", checked: current.includes(name), "data-testid": `detect-exclude-${name}` });
    box.addEventListener("change", async () => {
      const next = box.checked ? [...current, name] : current.filter((n) => n !== name);
      box.disabled = true;
      try {
        await invoke("meeting_detect_excluded_set", { values: next });
        current = next;
        showNotice("保存しました");
      } catch (e) {
        box.checked = !box.checked;
        showError("設定を保存できませんでした", e);
      } finally {
        box.disabled = false;
      }
    });
    return h("label", { class: "detect-target" }, box, name);
  });
  slot.replaceChildren(...boxes);
}

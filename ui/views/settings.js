// Settings: the user's preferences (each change is saved at once), the
// service API keys, the floating bar, and the audit log.
import { invoke } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";
import { encryptionPanel } from "./encryption.js";

// How each preference is edited. kind: bool | select | number | text | list |
// days (a number of days with a "keep forever" choice stored as -1).
// Options are [value, label]; a stored value missing from them is offered too.
const GROUPS = [
  {
    title: "表示",
    items: [["theme", "テーマ", "select", [["system", "システムに合わせる"], ["light", "ライト"], ["dark", "ダーク"]]]],
  },
  {
    title: "録音",
    items: [
      ["system_audio_enabled", "パソコンの音声も録音する", "bool"],
      ["noise_cancellation", "ノイズキャンセリング", "bool"],
      ["recording_panel_enabled", "録音中にパネルを常時表示", "bool"],
      ["screen_record_enabled", "画面も録画する", "bool"],
      ["screen_record_mode", "録画する範囲", "select", [["meeting_window", "会議ウィンドウ"], ["full_screen", "画面全体"]]],
      ["screen_text_capture_enabled", "画面の文字をノートに使う", "bool"],
      ["default_asr_mode", "文字起こしの方式", "select", [["auto", "自動"], ["ondevice", "端末内"]]],
      ["audio_retention_days", "録音の保存日数", "days", { min: 1, max: 36500 }],
      ["video_retention_days", "録画の保存日数", "select", [[30, "30日"], [90, "90日"], [180, "180日"], [365, "365日"]]],
      ["video_delete_local_after_upload", "アップロード後に端末の録画を削除", "bool"],
    ],
  },
  {
    title: "自動録音と自動停止",
    items: [
      ["auto_record_calendar", "カレンダーの会議を自動で録音", "bool"],
      ["auto_record_meeting_apps", "会議アプリを検出したら自動で録音", "bool"],
      ["meeting_detect_mode", "会議を検出したとき", "select", [["ask", "確認する"], ["auto_record", "自動で録音"], ["off", "何もしない"]]],
      ["auto_stop_on_meeting_app_exit", "会議アプリの終了で停止", "bool"],
      ["auto_stop_on_silence", "無音が続いたら停止", "bool"],
      ["auto_record_silence_timeout_sec", "無音とみなす時間", "select", [[-1, "オフ"], [30, "30秒"], [60, "60秒"], [120, "120秒"], [300, "300秒"]]],
      ["auto_stop_on_calendar_end", "予定の終了時刻で停止", "bool"],
      ["auto_stop_calendar_grace_sec", "予定終了後の猶予（秒）", "number", { min: 0 }],
      ["auto_stop_countdown_sec", "停止前のカウントダウン（秒）", "number", { min: 0 }],
    ],
  },
  {
    title: "通知",
    items: [
      ["notify_recording_start", "録音開始を通知", "bool"],
      ["notify_notes_ready", "ノートの完成を通知", "bool"],
      ["notify_action_item_due", "アクションアイテムの期限を通知", "bool"],
    ],
  },
  {
    title: "カレンダー",
    items: [
      ["calendar_enabled", "カレンダーを使う", "bool"],
      ["calendar_default_behavior", "予定の会議の既定の動作", "select", [["ask", "確認する"], ["always", "常に録音"], ["never", "録音しない"]]],
      ["calendar_rag_enabled", "予定の情報をノートに使う", "bool"],
      ["calendar_sensitive_regex", "内容を使わない予定（正規表現）", "text"],
      ["tray_show_meeting_name", "メニューバーに会議名を表示", "bool"],
      ["tray_show_no_invitee_events", "招待者のいない予定も表示", "bool"],
    ],
  },
  {
    title: "ノートと辞書",
    items: [
      ["notes_output_language", "ノートの言語", "select", [[null, "自動"], ["ja", "日本語"], ["en", "英語"]]],
      ["dictionary_learning_level", "辞書の自動学習（0 でオフ）", "number", { min: 0 }],
      ["notes_email_enabled", "会議後にノートをメールで送る", "bool"],
      ["notes_email_recipients", "送信先（カンマ区切り）", "list"],
      ["notion_auto_post_action_items", "アクションアイテムを Notion に自動投稿", "bool"],
    ],
  },
  {
    title: "同期と共有",
    items: [
      ["device_sync_enabled", "デバイス間で同期", "bool"],
      ["sync_e2ee_enabled", "同期データをエンドツーエンド暗号化", "bool"],
      ["auto_team_share_enabled", "チームに自動で共有", "bool"],
      ["weekly_digest_enabled", "週次ダイジェスト", "bool"],
      ["weekly_digest_email_enabled", "週次ダイジェストをメールで送る", "bool"],
      ["weekly_digest_email_weekday", "送信する曜日", "select", [[0, "月曜日"], [1, "火曜日"], [2, "水曜日"], [3, "木曜日"], [4, "金曜日"], [5, "土曜日"], [6, "日曜日"]]],
      ["weekly_digest_email_hour", "送信する時刻（時）", "number", { min: 0, max: 23 }],
    ],
  },
  {
    title: "プライバシー",
    items: [
      ["analytics_enabled", "利用状況の分析に協力する", "bool"],
      ["crash_reports_enabled", "クラッシュレポートを送る", "bool"],
    ],
  },
];

const API_KEYS = [
  ["anthropic_api_key", "Anthropic"],
  ["openai_api_key", "OpenAI"],
  ["elevenlabs_api_key", "ElevenLabs"],
  ["soniox_api_key", "Soniox"],
  ["deepgram_api_key", "Deepgram"],
];

export async function renderSettings(root, _params, { isCurrent }) {
  fill(root, h("header", { class: "view-header" }, h("h1", {}, "設定")), h("p", { class: "muted" }, "読み込み中…"));
  let prefs;
  try {
    prefs = await invoke("get_preferences");
  } catch (e) {
    if (!isCurrent()) return;
    fill(root, h("header", { class: "view-header" }, h("h1", {}, "設定")), h("p", { class: "empty" }, "設定を読み込めませんでした。"));
    showError("設定を読み込めませんでした", e);
    return;
  }
  if (!isCurrent()) return;
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "設定")),
    GROUPS.map((group) => preferenceGroup(group, prefs)).filter(Boolean),
    connectorPanel(prefs),
    apiKeysPanel(),
    encryptionPanel(),
    floatingPanel(),
    auditPanel(),
  );
}

// ---- preferences ------------------------------------------------------------

async function save(key, value, control) {
  control.disabled = true;
  try {
    const record = await invoke("update_preference", { key, value: JSON.stringify(value) });
    if (key === "theme") document.documentElement.dataset.theme = record.theme;
    showNotice("保存しました");
    return record;
  } catch (e) {
    showError("設定を保存できませんでした", e);
    return null;
  } finally {
    control.disabled = false;
  }
}

function preferenceGroup(group, prefs) {
  const rows = group.items.filter(([key]) => key in prefs).map((item) => preferenceRow(item, prefs));
  if (!rows.length) return null;
  return h("section", { class: "panel settings-group" }, h("h2", {}, group.title), rows);
}

// A number of days, or -1 for keep forever: the number field takes only
// whole days from min to max, and the checkbox stands for -1, so no value
// outside them (0 would remove every recording) is ever sent.
function daysControl(key, id, current, { min, max }) {
  const forever = current === -1;
  const days = h("input", { type: "number", id, value: forever ? "" : String(current), step: "1", min, max, disabled: forever });
  const keep = h("input", { type: "checkbox", id: `${id}-forever`, checked: forever, "data-testid": `${id}-forever` });
  let last = current;
  async function saveDays(n, control) {
    const record = await save(key, n, control);
    if (record) last = record[key];
    const kept = last === -1;
    keep.checked = kept;
    days.disabled = kept;
    if (!kept) days.value = String(last);
    return record;
  }
  days.addEventListener("change", async () => {
    const n = Number(days.value);
    if (days.value.trim() === "" || !Number.isInteger(n) || n < min || n > max) {
      showError(`${min}〜${max} の整数を入力してください`);
      days.value = String(last);
      return;
    }
    await saveDays(n, days);
  });
  keep.addEventListener("change", async () => {
    // Turning "keep forever" off keeps recordings for the default 30 days
    // unless the field holds another valid number.
    const typed = Number(days.value);
    const n = keep.checked ? -1 : Number.isInteger(typed) && typed >= min && typed <= max ? typed : 30;
    await saveDays(n, keep);
  });
  return { control: days, element: h("span", { class: "days-control" }, days, h("label", { for: `${id}-forever` }, keep, "無期限に保存")) };
}

function preferenceRow([key, label, kind, extra], prefs) {
  const current = prefs[key];
  const id = `pref-${key}`;
  let control;
  let element;
  if (kind === "days") {
    ({ control, element } = daysControl(key, id, current, extra));
  } else if (kind === "bool") {
    control = h("input", { type: "checkbox", id, class: "switch", checked: Boolean(current) });
    control.addEventListener("change", async () => {
      const wanted = control.checked;
      if (!(await save(key, wanted, control))) control.checked = !wanted;
    });
  } else if (kind === "select") {
    const options = [...extra];
    if (!options.some(([v]) => v === current)) options.push([current, String(current)]);
    control = h("select", { id }, options.map(([v, text], i) => h("option", { value: String(i), selected: v === current }, text)));
    let last = control.value;
    control.addEventListener("change", async () => {
      if (await save(key, options[Number(control.value)][0], control)) last = control.value;
      else control.value = last;
    });
  } else if (kind === "number") {
    control = h("input", { type: "number", id, value: String(current), step: "1", min: extra?.min, max: extra?.max });
    let last = current;
    control.addEventListener("change", async () => {
      const n = Number(control.value);
      if (!Number.isInteger(n)) {
        showError("整数を入力してください");
        control.value = String(last);
        return;
      }
      if (await save(key, n, control)) last = n;
      else control.value = String(last);
    });
  } else {
    const asText = (v) => (kind === "list" ? (v || []).join(", ") : v ?? "");
    control = h("input", { type: "text", id, value: asText(current) });
    let last = current;
    control.addEventListener("change", async () => {
      const value = kind === "list" ? control.value.split(/[,、\n]/).map((s) => s.trim()).filter(Boolean) : control.value;
      if (await save(key, value, control)) last = value;
      else control.value = asText(last);
    });
  }
  control.dataset.testid = id;
  control.dataset.key = key;
  return h("div", { class: `setting-row kind-${kind}` }, h("label", { for: id }, label), element ?? control);
}

// ---- AI assistants (MCP) ---------------------------------------------------------
// The switch the quil-mcp server checks at every request, and the entry a
// user pastes into their assistant's configuration to start it.

function connectorPanel(prefs) {
  const body = h("div", { class: "connector-config", "data-testid": "mcp-connector" }, h("p", { class: "muted" }, "読み込み中…"));
  invoke("get_mcp_connector_config")
    .then((config) => fill(body, connectorDetails(config)))
    .catch((e) => {
      fill(body, h("p", { class: "empty" }, "接続設定を取得できませんでした。"));
      showError("MCP の接続設定を取得できませんでした", e);
    });
  return h(
    "section",
    { class: "panel settings-group", "data-testid": "integrations" },
    h("h2", {}, "連携"),
    h("h3", {}, "MCP 連携"),
    h("p", { class: "muted" }, "Claude Desktop などの AI アシスタントが、会議・議事録・文字起こし・アクションアイテム・人物・会社・予定を読み取り専用で参照できるようにします。データは変更されず、オフにするとすぐに参照できなくなります。"),
    "mcp_enabled" in prefs ? preferenceRow(["mcp_enabled", "MCP 連携を有効にする", "bool"], prefs) : null,
    body,
  );
}

function connectorDetails({ binary_path: path, config_json: config }) {
  const copy = h("button", {
    class: "btn",
    "data-testid": "mcp-copy",
    onclick: async () => {
      try {
        await copyText(config);
        showNotice("設定をコピーしました");
      } catch (e) {
        showError("コピーできませんでした", e);
      }
    },
  }, "コピー");
  return [
    h("p", {}, "AI アシスタントの MCP 設定（mcpServers）に次の内容を貼り付けてください。"),
    h("pre", { "data-testid": "mcp-config" }, config),
    h("div", { class: "button-row" }, copy),
    h("p", { class: "muted" }, "プログラムの場所: ", h("code", { "data-testid": "mcp-binary-path" }, path)),
  ];
}

async function copyText(text) {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Not allowed here: fall back to the selection.
    }
  }
  const area = h("textarea", { readonly: true }, text);
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (!copied) throw new Error("クリップボードを使えません");
}

// ---- API keys -----------------------------------------------------------------

function apiKeysPanel() {
  return h(
    "section",
    { class: "panel settings-group", "data-testid": "api-keys" },
    h("h2", {}, "API キー"),
    keyStorageNote(),
    API_KEYS.map(([name, label]) => apiKeyRow(name, label)),
  );
}

// Where saved keys actually go: the desktop's keychain when one runs,
// otherwise the private file named by the backend.
function keyStorageText(storage) {
  if (storage.store === "system") return "キーはこのコンピューターのキーチェーン（Secret Service）に保存され、画面には表示されません。";
  if (storage.store === "file") {
    return `このコンピューターではキーチェーン（Secret Service）を使えないため、キーはファイル ${storage.path} に保存されます（あなただけが読み書きできるファイルです）。画面には表示されません。`;
  }
  return "キーを保存できる場所がありません（キーチェーンもホームフォルダーも見つかりません）。";
}

function keyStorageNote() {
  const note = h("p", { class: "muted", "data-testid": "key-storage" }, "キーの保存先を確認中…");
  invoke("get_api_key_storage", {})
    .then((storage) => {
      note.textContent = keyStorageText(storage);
    })
    .catch(() => {
      note.textContent = "キーの保存先を確認できませんでした。";
    });
  return note;
}

function apiKeyRow(name, label) {
  const status = h("span", { class: "key-status muted", "data-testid": `key-status-${name}` }, "確認中…");
  const input = h("input", { type: "password", autocomplete: "off", placeholder: "新しいキー", "aria-label": `${label} の API キー`, "data-testid": `key-input-${name}` });
  const show = (isSet) => {
    status.textContent = isSet ? "設定済み" : "未設定";
    status.classList.toggle("ok", isSet);
  };
  invoke("get_api_key_status", { name })
    .then(show)
    .catch((e) => {
      status.textContent = "不明";
      showError(`${label} のキーの状態を確認できませんでした`, e);
    });
  const button = h("button", {
    class: "btn",
    "data-testid": `key-save-${name}`,
    onclick: async () => {
      const value = input.value.trim();
      if (!value) {
        showError("キーを入力してください");
        return;
      }
      button.disabled = true;
      try {
        await invoke("set_api_key", { name, value });
        input.value = "";
        show(true);
        showNotice(`${label} のキーを保存しました`);
      } catch (e) {
        showError(`${label} のキーを保存できませんでした`, e);
      } finally {
        button.disabled = false;
      }
    },
  }, "保存");
  return h("div", { class: "setting-row key-row" }, h("label", {}, label, " ", status), h("div", { class: "key-edit" }, input, button));
}

// ---- floating bar -----------------------------------------------------------------

function floatingPanel() {
  const run = (cmd, args) => invoke(cmd, args).catch((e) => showError("フローティングバーを操作できませんでした", e));
  return h(
    "section",
    { class: "panel settings-group" },
    h("h2", {}, "フローティングバー"),
    h(
      "div",
      { class: "button-row" },
      h("button", { class: "btn", "data-testid": "show-floating-bar", onclick: () => run("show_floating_bar") }, "バーを表示"),
      h("button", { class: "btn", "data-testid": "show-subtitles", onclick: () => run("show_floating_window", { mode: "subtitle" }) }, "字幕を表示"),
      h("button", { class: "btn", "data-testid": "hide-floating-bar", onclick: () => run("hide_floating_bar") }, "隠す"),
    ),
  );
}

// ---- audit log -------------------------------------------------------------------------

const ACTIONS = {
  Login: "サインイン",
  Logout: "サインアウト",
  RecordingStarted: "録音開始",
  RecordingStopped: "録音停止",
  TranscriptViewed: "文字起こしの閲覧",
  TranscriptExported: "文字起こしの書き出し",
  TranscriptDeleted: "文字起こしの削除",
  SettingsChanged: "設定の変更",
  ApiKeyAccessed: "API キーの参照",
  DataExported: "データの書き出し",
  DataDeleted: "データの削除",
  MeetingShared: "ミーティングの共有",
  MeetingDeleted: "ミーティングの削除",
  DictionaryModified: "辞書の変更",
  CalendarContextSkipped: "予定情報の除外",
  Other: "その他",
};

function auditPanel() {
  const body = h("div", { class: "audit", "data-testid": "audit-log" });
  const load = async () => {
    fill(body, h("p", { class: "muted" }, "読み込み中…"));
    let records;
    try {
      records = await invoke("cmd_get_audit_log", { limit: 50 });
    } catch (e) {
      fill(body);
      showError("監査ログを読み込めませんでした", e);
      return;
    }
    if (!records.length) {
      fill(body, h("p", { class: "muted" }, "記録はまだありません。"));
      return;
    }
    fill(
      body,
      h(
        "table",
        { class: "audit-table" },
        h("thead", {}, h("tr", {}, h("th", {}, "日時"), h("th", {}, "操作"), h("th", {}, "対象"), h("th", {}, "詳細"))),
        h(
          "tbody",
          {},
          records.map((r) =>
            h(
              "tr",
              {},
              h("td", { class: "nowrap" }, formatDate(r.timestamp)),
              h("td", {}, ACTIONS[r.action] || r.action),
              h("td", {}, [r.resource_type, r.resource_id].filter(Boolean).join(" / ")),
              h("td", { class: "details" }, typeof r.details === "string" ? r.details : r.details == null ? "" : JSON.stringify(r.details)),
            ),
          ),
        ),
      ),
    );
  };
  const details = h(
    "details",
    { class: "panel settings-group", "data-testid": "audit-panel", ontoggle: () => details.open && load() },
    h("summary", {}, h("h2", { class: "inline" }, "監査ログ")),
    body,
  );
  return details;
}

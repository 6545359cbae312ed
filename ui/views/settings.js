// Settings: the user's preferences (each change is saved at once), the
// service API keys, the floating bar, and the audit log.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";
import { KEY_USES } from "../lib/key_guide.js";
import { accountPanel } from "./account.js";
import { recordingPanelSwitched, trayPanel, updatePanel } from "./app-panels.js";
import { calendarPanel } from "./calendar-settings.js";
import { detectionPanel } from "./detection.js";
import { screenRecordingPanel } from "./screen-recording.js";
import { videoCloudPanel } from "./video-cloud-settings.js";
import { encryptionPanel } from "./encryption.js";
import { googleAccountsPanel } from "./google_accounts.js";
import { hotkeysPanel } from "./hotkeys.js";
import { notionPanel } from "./notion-settings.js";
import { notionDocumentsPanel } from "./notion-documents.js";
import { hubspotPanel, linearPanel, salesforcePanel } from "./work-tool-settings.js";
import { slackMailPanel } from "./slack-mail-settings.js";
import { gdrivePanel } from "./gdrive-settings.js";
import { syncPanel } from "./sync.js";
import { voiceHistoryPanel, voiceTypingPanel } from "./voice-typing.js";
import { recurringPatternsPanel } from "./workflow-cards.js";

// How each preference is edited. kind: bool | select | number | text | list |
// days (a number of days with a "keep forever" choice stored as -1).
// Options are [value, label]; a stored value missing from them is offered too.
// Only what the program does today: a switch for a feature that is not
// built yet would change nothing, so none is shown (screen recording,
// e-mail, Notion, sharing and on-device recognition come with their
// features).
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
      ["audio_retention_days", "録音の保存日数", "days", { min: 1, max: 36500 }],
    ],
  },
  {
    title: "自動停止",
    items: [
      ["auto_stop_on_meeting_app_exit", "会議アプリがマイクを離したら停止", "bool"],
      ["auto_stop_on_silence", "無音が続いたら停止", "bool"],
      ["auto_record_silence_timeout_sec", "無音とみなす時間", "select", [[-1, "オフ"], [30, "30秒"], [60, "60秒"], [120, "120秒"], [300, "300秒"]]],
      ["auto_stop_countdown_sec", "停止前のカウントダウン（秒）", "number", { min: 0 }],
    ],
  },
  {
    title: "通知",
    items: [["notify_notes_ready", "ノートの完成を通知", "bool"]],
  },
  {
    title: "タスク",
    items: [
      ["notify_action_item_due", "期限切れのタスクを通知（1 日 1 回まで）", "bool"],
      ["weekly_digest_enabled", "週次まとめを Slack に送る（金曜 17 時から）", "bool"],
    ],
  },
  {
    title: "ノート",
    items: [["notes_output_language", "ノートの言語", "select", [[null, "自動"], ["ja", "日本語"], ["en", "英語"]]]],
  },
  {
    title: "チーム共有",
    items: [["auto_team_share_enabled", "完成した会議をチームのワークスペースに自動で共有する", "bool"]],
  },
];

// The services' keys. The default path: speech by ElevenLabs, notes by
// OpenAI with Gemini when OpenAI fails; the others serve engines chosen
// by hand.
const API_KEYS = [
  ["elevenlabs_api_key", "ElevenLabs"],
  ["openai_api_key", "OpenAI"],
  ["gemini_api_key", "Gemini"],
  ["anthropic_api_key", "Anthropic"],
  ["soniox_api_key", "Soniox"],
].map(([name, label]) => [name, label, KEY_USES[name]]);

export async function renderSettings(root, params, { isCurrent }) {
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
    accountPanel(),
    syncPanel(prefs),
    detectionPanel(prefs),
    screenRecordingPanel(prefs),
    videoCloudPanel(prefs),
    connectorPanel(prefs),
    recurringPatternsPanel(),
    calendarPanel(),
    apiKeysPanel(),
    slackDigestPanel(),
    hotkeysPanel(),
    voiceTypingPanel(),
    voiceHistoryPanel(),
    encryptionPanel(),
    floatingPanel(),
    updatePanel(),
    trayPanel(),
    auditPanel(),
  );
  // Opened for one section (the first-start guide asks for the keys, the
  // tray for the calendar).
  const section = params.get("section");
  if (section) keepSectionInView(root, document.getElementById(section), isCurrent);
}

// The panels above the section fill in as their answers arrive and grow,
// which would push the section a screen or more down: it is brought back
// to the top after every change of the page's height, until the user
// scrolls, clicks or types, or leaves the page.
function keepSectionInView(root, target, isCurrent) {
  if (!target) return;
  const acts = ["wheel", "keydown", "pointerdown", "touchstart"];
  const place = () => target.scrollIntoView({ block: "start" });
  const observer = new ResizeObserver(() => (isCurrent() ? place() : stop()));
  function stop() {
    observer.disconnect();
    for (const act of acts) window.removeEventListener(act, stop, true);
  }
  for (const act of acts) window.addEventListener(act, stop, true);
  place();
  observer.observe(root);
}

// ---- preferences ------------------------------------------------------------

async function save(key, value, control) {
  control.disabled = true;
  try {
    const record = await invoke("update_preference", { key, value: JSON.stringify(value) });
    if (key === "theme") document.documentElement.dataset.theme = record.theme;
    if (key === "recording_panel_enabled") recordingPanelSwitched(record.recording_panel_enabled);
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
  // Drawn at once with the entry's shape (the program's place still
  // unknown), so the panels below keep their place when it arrives.
  const body = h("div", { class: "connector-config", "data-testid": "mcp-connector" }, connectorDetails(null));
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
    googleAccountsPanel(),
    notionPanel(),
    notionDocumentsPanel(),
    linearPanel(),
    hubspotPanel(),
    salesforcePanel(),
    slackMailPanel(),
    gdrivePanel(),
  );
}

// config null: not known yet; the same lines, with the place left open.
function connectorDetails(config) {
  const waiting = config === null;
  const path = waiting ? "読み込み中…" : config.binary_path;
  const text = waiting ? JSON.stringify({ mcpServers: { quil: { command: "…" } } }, null, 2) : config.config_json;
  const copy = h("button", {
    class: "btn",
    disabled: waiting,
    "data-testid": "mcp-copy",
    onclick: async () => {
      try {
        await copyText(text);
        showNotice("設定をコピーしました");
      } catch (e) {
        showError("コピーできませんでした", e);
      }
    },
  }, "コピー");
  return [
    h("p", {}, "AI アシスタントの MCP 設定（mcpServers）に次の内容を貼り付けてください。"),
    h("pre", { "data-testid": waiting ? "mcp-config-pending" : "mcp-config" }, text),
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
    { class: "panel settings-group", id: "api-keys", "data-testid": "api-keys" },
    h("h2", {}, "API キー"),
    h("p", { class: "muted" }, "録音を文字起こしするには ElevenLabs のキーが、ノートを作るには OpenAI のキー（予備に Gemini のキー）が必要です。保存したキーは再起動しなくてもすぐに使われます。Google の OAuth クライアントは 連携 > Google アカウント で設定します。"),
    keyStorageNote(),
    API_KEYS.map(([name, label, use]) => apiKeyRow(name, label, use)),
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

function apiKeyRow(name, label, use) {
  const status = h("span", { class: "key-status muted", "data-testid": `key-status-${name}` }, "確認中…");
  const input = h("input", { type: "password", autocomplete: "off", placeholder: "新しいキー", "aria-label": `${label} の API キー`, "data-testid": `key-input-${name}` });
  const result = h("span", { class: "key-check muted", "data-testid": `key-check-${name}`, role: "status" });
  // The button keeps its room while unset, so no save ever moves what is
  // beside or below it.
  const remove = h("button", { class: "btn danger subtle key-delete", "data-testid": `key-delete-${name}`, hidden: true }, "削除");
  const show = (isSet) => {
    status.textContent = isSet ? "設定済み" : "未設定";
    status.classList.toggle("ok", isSet);
    remove.hidden = !isSet;
  };
  const refresh = () =>
    invoke("get_api_key_status", { name })
      .then(show)
      .catch((e) => {
        status.textContent = "不明";
        showError(`${label} のキーの状態を確認できませんでした`, e);
      });
  refresh();
  // The row's own service, whatever else saves meanwhile.
  const saveKey = async () => {
    const value = input.value.trim();
    if (!value) {
      showError("キーを入力してください");
      return;
    }
    save.disabled = true;
    try {
      await invoke("set_api_key", { name, value });
      // What was typed meanwhile is the next key, not this one.
      if (input.value.trim() === value) input.value = "";
      result.textContent = "";
      show(true);
      showNotice(`${label} のキーを保存しました`);
    } catch (e) {
      showError(`${label} のキーを保存できませんでした`, e);
    } finally {
      save.disabled = false;
    }
  };
  const save = h("button", { class: "btn", "data-testid": `key-save-${name}`, onclick: saveKey }, "保存");
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing && !save.disabled) {
      e.preventDefault();
      saveKey();
    }
  });
  remove.addEventListener("click", async () => {
    if (!(await confirmDialog(`${label} のキーを削除しますか？`, "削除", true))) return;
    remove.disabled = true;
    try {
      await invoke("delete_api_key", { name });
      result.textContent = "";
      await refresh();
      // A key the environment supplies is read again after the removal.
      showNotice(status.textContent === "設定済み" ? `${label} のキーを削除しましたが、環境変数のキーが使われます` : `${label} のキーを削除しました`);
    } catch (e) {
      showError(`${label} のキーを削除できませんでした`, e);
    } finally {
      remove.disabled = false;
    }
  });
  const test = h("button", {
    class: "btn",
    "data-testid": `key-test-${name}`,
    onclick: async () => {
      test.disabled = true;
      result.className = "key-check muted";
      result.textContent = "確認中…";
      try {
        const answer = await invoke("test_api_key", { name });
        result.className = `key-check ${answer.ok ? "ok" : "bad"}`;
        result.textContent = answer.message;
      } catch (e) {
        result.className = "key-check bad";
        result.textContent = "確認できませんでした";
        showError(`${label} のキーを確認できませんでした`, e);
      } finally {
        test.disabled = false;
      }
    },
  }, "接続テスト");
  return h(
    "div",
    { class: "setting-row key-row", "data-testid": `key-row-${name}` },
    h("label", {}, label, " ", status, h("span", { class: "muted key-use" }, ` ${use}`)),
    h("div", { class: "key-edit" }, input, save, test, remove, result),
  );
}

// ---- weekly digest to Slack ------------------------------------------------------
// The incoming webhook the weekly digest is posted to. Its address is a
// secret (anyone holding it can post), so it is kept like the API keys and
// never shown again.
function slackDigestPanel() {
  const name = "slack_webhook_url";
  const status = h("span", { class: "key-status muted", "data-testid": "slack-webhook-status" }, "確認中…");
  const input = h("input", { type: "password", autocomplete: "off", placeholder: "https://hooks.slack.com/services/…", "aria-label": "Slack の Incoming Webhook URL", "data-testid": "slack-webhook-input" });
  const remove = h("button", { class: "btn danger subtle", "data-testid": "slack-webhook-delete", hidden: true }, "削除");
  const show = (isSet) => {
    status.textContent = isSet ? "設定済み" : "未設定";
    status.classList.toggle("ok", isSet);
    remove.hidden = !isSet;
  };
  const refresh = () => invoke("get_api_key_status", { name }).then(show).catch(() => (status.textContent = "不明"));
  refresh();
  const save = h("button", {
    class: "btn",
    "data-testid": "slack-webhook-save",
    onclick: async () => {
      const value = input.value.trim();
      if (!value.startsWith("https://")) {
        showError("https:// で始まる Webhook URL を入力してください");
        return;
      }
      try {
        await invoke("set_api_key", { name, value });
        input.value = "";
        show(true);
        showNotice("Slack の送り先を保存しました");
      } catch (e) {
        showError("Slack の送り先を保存できませんでした", e);
      }
    },
  }, "保存");
  remove.addEventListener("click", async () => {
    try {
      await invoke("delete_api_key", { name });
      await refresh();
    } catch (e) {
      showError("Slack の送り先を削除できませんでした", e);
    }
  });
  return h(
    "section",
    { class: "panel settings-group", id: "slack-digest", "data-testid": "slack-digest" },
    h("h2", {}, "週次まとめ（Slack）"),
    h("p", { class: "muted" }, "「週次まとめを Slack に送る」がオンのとき、金曜 17 時以降に今週の会議と未完了のタスクをこの Webhook に送ります。"),
    h("div", { class: "setting-row key-row" },
      h("label", {}, "Incoming Webhook URL ", status),
      h("div", { class: "key-edit" }, input, save, remove)),
  );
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

// Settings > 音声入力: how dictation recognises, finishes and pastes what
// the user says, the user's voice enrolment, and a test of the connection
// to the recognition service. The backend keeps these choices for this run
// only (the noise-cancelling switch is also stored); the page shows what
// the backend holds now. The backend forgets them at exit, so the page keeps
// each choice in local storage and hands it back at the next start
// (reapplyVoiceTypingSettings). Beside it, 音声入力の履歴と辞書: the dictations
// with their statistics, and the words the formatter rewrites.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";
import { saveSetting } from "../lib/preferences.js";

// [getter, setter, argument name, label, options [value, text]]
const CHOICES = [
  ["get_asr_mode", "set_asr_mode", "mode", "認識エンジン", [["auto", "自動（接続できればクラウド）"], ["cloud", "クラウド"], ["scribe", "ElevenLabs Scribe"]]],
  ["get_voice_typing_mode", "set_voice_typing_mode", "mode", "仕上げ", [["speed", "速さ優先"], ["balance", "バランス"], ["quality", "品質優先"]]],
  ["get_type_mode_style", "set_type_mode_style", "style", "操作", [["HoldToTalk", "キーを押している間だけ"], ["HandsFree", "押すたびに開始・終了"]]],
  ["get_output_style", "set_output_style", "style", "文体", [["natural", "自然な話し言葉"], ["keigo", "敬語"], ["formal_keigo", "改まった敬語"]]],
  ["get_voice_output_language", "set_voice_output_language", "language", "出力する言語", [["off", "話した言語のまま"], ["ja", "日本語"], ["en", "英語"], ["zh", "中国語"], ["ko", "韓国語"]]],
  ["get_asr_language", "set_asr_language", "languageCode", "話す言語", [["ja", "日本語"], ["en", "英語"]]],
];

// [getter, setter, label]; each setter takes {enabled}.
const SWITCHES = [
  ["get_type_mode_polish", "set_type_mode_polish", "AI で文章を整える"],
  ["get_screen_context", "set_screen_context", "画面の内容を参考にする（画面はファイルに保存しません）"],
  ["get_markdown_enabled", "set_markdown_enabled", "Markdown で出力する"],
  ["get_nc_enabled", "set_nc_enabled", "ノイズキャンセリング"],
  ["get_voice_isolation", "set_voice_isolation", "登録した自分の声だけを拾う"],
  ["get_whisper_mode", "set_whisper_mode", "ささやき声モード（小さな声を大きくする）"],
  ["get_virtual_mic_enabled", "set_virtual_mic_enabled", "仮想マイクに流す"],
];

const ENROLL_SECONDS = 10;

function testid(command) {
  return `voice-${command.replace(/^set_/, "")}`;
}

// What the user chose, by setter: {set_voice_typing_mode: {mode: "quality"}, ...}.
const STORAGE_KEY = "quil.voice-typing";
// The backend stores the noise-cancelling switch itself.
const KEPT_BY_PAGE = new Set([...CHOICES.map((c) => c[1]), ...SWITCHES.map((s) => s[1])].filter((s) => s !== "set_nc_enabled"));

function storedChoices() {
  try {
    const stored = JSON.parse(localStorage.getItem(STORAGE_KEY) || "{}");
    return stored && typeof stored === "object" && !Array.isArray(stored) ? stored : {};
  } catch {
    return {};
  }
}

function remember(command, args) {
  if (!KEPT_BY_PAGE.has(command)) return;
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ ...storedChoices(), [command]: args }));
  } catch {
    // Without storage the choice lasts until the application ends.
  }
}

// Settled once the kept choices are back in the backend; the panel reads
// the backend only then.
let reapplied = Promise.resolve();

// Hands the kept choices back to the backend (at the start of the main
// page). A choice the backend refuses now is forgotten.
export function reapplyVoiceTypingSettings() {
  reapplied = (async () => {
    const stored = storedChoices();
    for (const [command, args] of Object.entries(stored)) {
      if (!KEPT_BY_PAGE.has(command)) continue;
      try {
        await invoke(command, args);
      } catch {
        delete stored[command];
        localStorage.setItem(STORAGE_KEY, JSON.stringify(stored));
      }
    }
  })();
  return reapplied;
}

async function saveVoiceSetting(command, args, control) {
  const saved = await saveSetting(command, args, control);
  if (saved) remember(command, args);
  return saved;
}

function choiceRow([getter, setter, key, label, options]) {
  const id = testid(setter);
  const select = h("select", { id, "data-testid": id, disabled: true },
    options.map(([value, text]) => h("option", { value }, text)));
  let last = "";
  reapplied.then(() => invoke(getter)).then((value) => {
    // A value the list does not offer (set elsewhere) is shown as it is.
    if (![...select.options].some((o) => o.value === value)) select.append(h("option", { value }, value));
    select.value = value;
    last = value;
    select.disabled = false;
  }, (e) => showError(`${label}を読み込めませんでした`, e));
  select.addEventListener("change", async () => {
    if (await saveVoiceSetting(setter, { [key]: select.value }, select)) last = select.value;
    else select.value = last;
  });
  return h("div", { class: "setting-row kind-select" }, h("label", { for: id }, label), select);
}

function switchRow([getter, setter, label]) {
  const id = testid(setter);
  const box = h("input", { type: "checkbox", class: "switch", id, "data-testid": id, disabled: true });
  reapplied.then(() => invoke(getter)).then((on) => {
    box.checked = Boolean(on);
    box.disabled = false;
  }, (e) => showError(`${label}を読み込めませんでした`, e));
  box.addEventListener("change", async () => {
    const wanted = box.checked;
    if (!(await saveVoiceSetting(setter, { enabled: wanted }, box))) {
      box.checked = !wanted;
    } else if (setter === "set_nc_enabled") {
      // The same stored switch as 録音 > ノイズキャンセリング.
      const twin = document.getElementById("pref-noise_cancellation");
      if (twin) twin.checked = wanted;
    }
  });
  return h("div", { class: "setting-row kind-bool" }, h("label", { for: id }, label), box);
}

function enrolmentRow() {
  const status = h("span", { "data-testid": "voice-enrollment-status" }, "確認中…");
  const enrol = h("button", { type: "button", "data-testid": "voice-enroll" }, "声を登録");
  const remove = h("button", { type: "button", class: "danger", "data-testid": "voice-enrollment-delete" }, "登録を削除");
  const refresh = async () => {
    try {
      const enrolled = await invoke("get_voice_enrolled");
      status.textContent = enrolled ? "登録済み" : "未登録";
      remove.disabled = !enrolled;
    } catch (e) {
      status.textContent = "確認できませんでした";
      showError("声の登録を確認できませんでした", e);
    }
  };
  enrol.addEventListener("click", async () => {
    enrol.disabled = true;
    remove.disabled = true;
    status.textContent = `${ENROLL_SECONDS} 秒間、ふだんの声で話してください…`;
    try {
      await invoke("enroll_voice", { seconds: ENROLL_SECONDS });
      showNotice("声を登録しました");
    } catch (e) {
      showError("声を登録できませんでした", e);
    } finally {
      enrol.disabled = false;
      await refresh();
    }
  });
  remove.addEventListener("click", async () => {
    if (!(await confirmDialog("登録した声を削除しますか？ 自分の声だけを拾う設定もオフになります。", "削除", true))) return;
    try {
      await invoke("delete_voice_enrollment");
      showNotice("削除しました");
      const isolation = document.querySelector('[data-testid="voice-voice_isolation"]');
      if (isolation) isolation.checked = false;
    } catch (e) {
      showError("登録を削除できませんでした", e);
    }
    await refresh();
  });
  refresh();
  return h("div", { class: "setting-row" }, h("span", {}, "自分の声の登録"),
    h("span", { class: "voice-actions" }, status, " ", enrol, " ", remove));
}

// The five connect times: their mean over the attempts that connected.
export function describeLatency(samples) {
  const ok = samples.filter((ms) => ms >= 0);
  if (!ok.length) return "接続できませんでした（ネットワークを確認してください）";
  const mean = ok.reduce((a, b) => a + b, 0) / ok.length;
  const verdict = mean < 150 ? "良好" : mean < 400 ? "やや遅い" : "遅い";
  return `平均 ${Math.round(mean)} ms（${samples.length} 回中 ${ok.length} 回成功）：${verdict}`;
}

function latencyRow() {
  const result = h("span", { "data-testid": "voice-latency-result", class: "muted" }, "");
  const run = h("button", { type: "button", "data-testid": "voice-latency-test" }, "接続をテスト");
  run.addEventListener("click", async () => {
    run.disabled = true;
    result.textContent = "測定中…";
    try {
      result.textContent = describeLatency(await invoke("test_network_latency"));
    } catch (e) {
      result.textContent = "";
      showError("接続をテストできませんでした", e);
    } finally {
      run.disabled = false;
    }
  });
  return h("div", { class: "setting-row" }, h("span", {}, "音声認識サービスへの接続"),
    h("span", { class: "voice-actions" }, result, " ", run));
}

export function voiceTypingPanel() {
  return h("section", { class: "panel settings-group", id: "voice-typing", "data-testid": "voice-typing-settings" },
    h("h2", {}, "音声入力"),
    h("p", { class: "muted" }, "ショートカットキーで話した内容を、前面のアプリのカーソル位置に入力します。"),
    CHOICES.map(choiceRow),
    SWITCHES.map(switchRow),
    enrolmentRow(),
    latencyRow());
}

// ---- history and dictionary -------------------------------------------------

const HISTORY_SHOWN = 20;
const SOURCES = { manual: "手動", "auto-suggest": "提案", "auto-correction": "自動学習", calendar: "カレンダー", meeting: "会議" };

function statsLine(stats) {
  return `今日 ${stats.sessions_today} 回・今週 ${stats.sessions_this_week} 回・合計 ${stats.total_sessions} 回（${stats.total_words} 語、平均 ${Math.round(stats.avg_wpm)} 語/分）`;
}

async function loadHistory(slot) {
  let rows;
  let stats;
  try {
    [rows, stats] = await Promise.all([invoke("get_dictation_history", { limit: HISTORY_SHOWN }), invoke("get_dictation_stats")]);
  } catch (e) {
    fill(slot, h("p", { class: "empty" }, "読み込めませんでした。"));
    showError("音声入力の履歴を読み込めませんでした", e);
    return;
  }
  const clear = h("button", { type: "button", class: "danger", "data-testid": "dictation-clear", disabled: !rows.length }, "履歴をすべて削除");
  clear.addEventListener("click", async () => {
    if (!(await confirmDialog("音声入力の履歴をすべて削除しますか？", "削除", true))) return;
    try {
      await invoke("clear_dictation_history");
      showNotice("削除しました");
    } catch (e) {
      showError("履歴を削除できませんでした", e);
    }
    loadHistory(slot);
  });
  const items = rows.map((row) => {
    const remove = h("button", { type: "button", class: "danger", "data-testid": `dictation-delete-${row.id}` }, "削除");
    remove.addEventListener("click", async () => {
      try {
        await invoke("delete_dictation", { id: row.id });
      } catch (e) {
        showError("履歴を削除できませんでした", e);
      }
      loadHistory(slot);
    });
    return h("li", { class: "setting-row", "data-testid": "dictation-row" },
      h("span", {}, row.text), h("span", { class: "voice-actions" }, h("span", { class: "muted" }, formatDate(row.created_at)), " ", remove));
  });
  fill(slot,
    h("p", { class: "muted", "data-testid": "dictation-stats" }, statsLine(stats)),
    rows.length ? h("ul", { class: "voice-list" }, items) : h("p", { class: "empty" }, "まだ音声入力の履歴はありません。"),
    h("div", { class: "voice-actions" }, clear));
}

async function loadDictionary(slot) {
  let entries;
  try {
    entries = await invoke("list_dictionary_entries");
  } catch (e) {
    fill(slot, h("p", { class: "empty" }, "読み込めませんでした。"));
    showError("辞書を読み込めませんでした", e);
    return;
  }
  const items = entries.map(([reading, term, source]) => {
    const remove = h("button", { type: "button", class: "danger", "data-testid": "dictionary-delete" }, "削除");
    remove.addEventListener("click", async () => {
      try {
        await invoke("delete_dictionary_entry", { reading });
        showNotice("削除しました");
      } catch (e) {
        showError("辞書から削除できませんでした", e);
      }
      loadDictionary(slot);
    });
    return h("li", { class: "setting-row", "data-testid": "dictionary-row" },
      h("span", {}, `${reading} → ${term}`),
      h("span", { class: "voice-actions" }, h("span", { class: "muted" }, SOURCES[source] || source || ""), " ", remove));
  });
  fill(slot, entries.length ? h("ul", { class: "voice-list" }, items) : h("p", { class: "empty" }, "辞書は空です。"));
}

function dictionaryForm(list) {
  const reading = h("input", { type: "text", placeholder: "聞き取られる言葉（例: くいる）", "data-testid": "dictionary-reading" });
  const term = h("input", { type: "text", placeholder: "入力する言葉（例: Quil）", "data-testid": "dictionary-term" });
  const add = h("button", { type: "button", "data-testid": "dictionary-add" }, "追加");
  add.addEventListener("click", async () => {
    const r = reading.value.trim();
    const t = term.value.trim();
    if (!r || !t) {
      showError("辞書に追加できませんでした", "聞き取られる言葉と入力する言葉を両方入れてください");
      return;
    }
    add.disabled = true;
    try {
      await invoke("add_dictionary_entry", { reading: r, term: t });
      reading.value = "";
      term.value = "";
      showNotice("追加しました");
      await loadDictionary(list);
    } catch (e) {
      showError("辞書に追加できませんでした", e);
    } finally {
      add.disabled = false;
    }
  });
  return h("div", { class: "setting-row" }, reading, term, add);
}

export function voiceHistoryPanel() {
  const history = h("div", { "data-testid": "dictation-history" }, h("p", { class: "muted" }, "読み込み中…"));
  const dictionary = h("div", { "data-testid": "dictionary-entries" }, h("p", { class: "muted" }, "読み込み中…"));
  loadHistory(history);
  loadDictionary(dictionary);
  return h("section", { class: "panel settings-group", id: "voice-typing-history", "data-testid": "voice-typing-history" },
    h("h2", {}, "音声入力の履歴と辞書"),
    h("h3", {}, "最近の音声入力"),
    history,
    h("h3", {}, "辞書"),
    h("p", { class: "muted" }, "聞き取られた言葉を、決まった書き方に置き換えます。"),
    dictionaryForm(dictionary),
    dictionary);
}

// Live two-way translation: the user's voice goes out translated through
// Quil's virtual microphone, the other side's voice is translated and
// played here. The three commands turn a run on and off; while it runs,
// "translation://source" and "translation://target" bring what each side
// said and its translation, piece by piece, shown live side by side.
//
// Below it, the one-way subtitles: the microphone is recognised and
// translated, "rt-translate://source" brings what was heard so far and
// "rt-translate://target" each finished translation; nothing is played.
// "rt-translate://error" says the service ended a session, or could not
// be reached at the start. A two-way start the service refuses is turned
// down with the reason ("translation://error" says it too): the panel shows
// it where the state is, and stays stopped.
import { errorKind, invoke, listen } from "../quil-api.js";
import { fill, h } from "../lib/dom.js";
import { KIND_SENTENCES, explainError, failureError, kindError } from "../lib/errors.js";

const LANGUAGES = [
  ["ja", "日本語"],
  ["en", "英語"],
  ["zh", "中国語"],
  ["ko", "韓国語"],
  ["es", "スペイン語"],
  ["fr", "フランス語"],
  ["de", "ドイツ語"],
];

// What one box keeps: the latest characters, enough for a few sentences.
const LIVE_TEXT_LIMIT = 600;

// One side of the call: what was said and its translation.
function liveSide(direction, title, sourceLabel, targetLabel) {
  const source = h("p", { class: "live-text", "data-testid": `translation-${direction}-source` });
  const target = h("p", { class: "live-text target", "data-testid": `translation-${direction}-target` });
  const box = h(
    "div",
    { class: "live-side", "data-testid": `translation-${direction}` },
    h("h2", {}, title),
    h("span", { class: "muted" }, sourceLabel),
    source,
    h("span", { class: "muted" }, targetLabel),
    target,
  );
  return { box, source, target };
}

function appendPiece(el, piece) {
  const text = el.textContent + piece;
  el.textContent = text.length > LIVE_TEXT_LIMIT ? text.slice(text.length - LIVE_TEXT_LIMIT) : text;
}

function languageSelect(testid, chosen) {
  return h(
    "select",
    { "data-testid": testid },
    ...LANGUAGES.map(([code, name]) => h("option", { value: code, selected: code === chosen }, name)),
  );
}

// The subtitle commands' rejections by kind: the mic held by voice typing
// is a conflict.
const SUBTITLE_KINDS = {
  busy: "字幕はすでに表示中です。",
  conflict: "音声入力がマイクを使っているため、字幕を開始できません。音声入力を終えてからもう一度お試しください。",
  not_configured: "Soniox の API キーが設定されていません。設定 > API キー で登録してください。",
  network: "翻訳サービスに接続できませんでした。ネットワーク接続と API キーを確認してください。",
};
// "rt-translate://error" is sent for a start that could not connect (whose
// rejection says why by its kind) and for a session the service ended: the
// page tells the two apart by what it was doing, never by the event's text.
const SUBTITLES_ENDED = "翻訳サービスとの接続が切れたため、字幕を停止しました。";

function subtitleError(problem) {
  const raw = String(problem ?? "");
  const byKind = kindError(problem, SUBTITLE_KINDS);
  if (byKind) return byKind;
  return `字幕でエラーが発生しました: ${explainError(raw)}`;
}

// The two-way commands' own texts. A start that could not reach the
// service says why by its kind: the service's refusal of the socket (a key
// it does not take, its rate limit) or no answer at all (network).
const TRANSLATION_KINDS = {
  busy: "翻訳はすでに実行中です。",
  not_found: "実行中の翻訳はありません。",
};
const UNREACHED_KINDS = new Set(["key_refused", "payment_required", "rate_limited", "service_down", "service_failed", "network"]);

// problem: a command's rejection or the error event's connect failure,
// each with its kind.
function translationError(problem) {
  const kind = errorKind(problem);
  if (UNREACHED_KINDS.has(kind)) return KIND_SENTENCES[kind];
  return explainError(problem, TRANSLATION_KINDS);
}

// How many finished translations stay on screen.
const SUBTITLE_LINES = 6;

// The subtitles mode: its own languages, switch, state and live text. Its
// listeners let go once the view is gone.
async function subtitlesSection(root) {
  const sourceLang = languageSelect("subtitles-source-lang", "ja");
  const targetLang = languageSelect("subtitles-target-lang", "en");
  const toggle = h("button", { class: "btn primary", "data-testid": "subtitles-toggle", onclick: onToggle });
  const state = h("p", { class: "muted", "data-testid": "subtitles-state", "aria-live": "polite" });
  const error = h("p", { class: "live-error", role: "alert", "data-testid": "subtitles-error", hidden: true });
  const heard = h("p", { class: "live-text", "data-testid": "subtitles-source" });
  const translated = h("p", { class: "live-text target", "data-testid": "subtitles-target" });
  const box = h(
    "section",
    { class: "subtitles-mode", "data-testid": "subtitles" },
    h("h2", {}, "字幕モード"),
    h("p", { class: "muted" }, "マイクで話した言葉を翻訳し、元の言葉と翻訳を字幕で表示します。翻訳の音声は流れません。"),
    h("label", { class: "field" }, h("span", {}, "話す言語"), sourceLang),
    h("label", { class: "field" }, h("span", {}, "翻訳先の言語"), targetLang),
    h("div", { class: "header-actions" }, toggle),
    state,
    error,
    h(
      "div",
      { class: "live-side" },
      h("span", { class: "muted" }, "話した言葉"),
      heard,
      h("span", { class: "muted" }, "翻訳"),
      translated,
    ),
  );
  let active = false;
  let lines = [];
  // While this page starts a session: whether the error event came meanwhile.
  let starting = false;
  let heardError = false;
  // Whether a session has run since the page last heard it end: its end is
  // then the service's, not a start that failed.
  let ran = false;

  function show(status) {
    active = Boolean(status && status.active);
    if (active) ran = true;
    // A page opened mid-session shows the languages in use.
    if (active && status.source) sourceLang.value = status.source;
    if (active && status.target) targetLang.value = status.target;
    toggle.textContent = active ? "字幕を停止" : "字幕を開始";
    state.textContent = active ? "字幕を表示中です" : "停止中";
    sourceLang.disabled = active;
    targetLang.disabled = active;
  }
  function say(problem) {
    tell(problem ? subtitleError(problem) : "");
  }
  function tell(sentence) {
    error.textContent = sentence;
    error.hidden = !sentence;
  }
  async function refresh() {
    show(await invoke("rt_translate_status", {}).catch(() => ({ active: false })));
  }

  async function onToggle() {
    toggle.disabled = true;
    say(null);
    const starts = !active;
    let failed = null;
    if (starts) {
      starting = true;
      heardError = false;
    }
    try {
      if (!starts) {
        await invoke("rt_translate_stop", {});
        ran = false;
      } else {
        heard.textContent = "";
        translated.textContent = "";
        lines = [];
        await invoke("rt_translate_start", { source: sourceLang.value, target: targetLang.value });
        ran = true;
      }
    } catch (e) {
      failed = e;
      say(e);
    } finally {
      toggle.disabled = false;
      await refresh();
      if (starts) {
        starting = false;
        // The start went through and the service ended the session at once.
        if (!failed && heardError) {
          ran = false;
          tell(SUBTITLES_ENDED);
        }
      }
    }
  }

  const stops = [];
  const whileShown = (handler) => (payload) => {
    if (!root.isConnected) {
      for (const stop of stops) stop();
      return;
    }
    handler(payload);
  };
  stops.push(
    await listen("rt-translate://source", whileShown((text) => {
      if (typeof text === "string") heard.textContent = text;
    })),
  );
  stops.push(
    await listen("rt-translate://target", whileShown((text) => {
      if (typeof text !== "string" || !text) return;
      lines = [...lines, text].slice(-SUBTITLE_LINES);
      translated.textContent = lines.join("\n");
    })),
  );
  stops.push(
    await listen("rt-translate://error", whileShown(async () => {
      // This page's own start answers for itself once it is done.
      if (starting) {
        heardError = true;
        return;
      }
      // A session that ran ended; else a start elsewhere could not connect.
      tell(ran ? SUBTITLES_ENDED : SUBTITLE_KINDS.network);
      ran = false;
      await refresh();
    })),
  );
  await refresh();
  return box;
}

export async function renderTranslation(root) {
  const userLang = languageSelect("translation-user-lang", "ja");
  const counterpartLang = languageSelect("translation-counterpart-lang", "en");
  const source = h(
    "select",
    { "data-testid": "translation-source" },
    h("option", { value: "system" }, "パソコンの音声"),
    h("option", { value: "quil_speaker" }, "Quil の仮想スピーカー"),
  );
  const state = h("p", { class: "muted", "data-testid": "translation-state", "aria-live": "polite" });
  const error = h("p", { class: "live-error", role: "alert", "data-testid": "translation-error", hidden: true });
  const toggle = h("button", { class: "btn primary", "data-testid": "translation-toggle", onclick: onToggle });
  const sides = {
    speaker: liveSide("speaker", "あなた", "話した言葉", "相手に届く翻訳"),
    listener: liveSide("listener", "相手", "相手の言葉", "あなたに届く翻訳"),
  };
  let active = false;

  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "リアルタイム翻訳")),
    h(
      "p",
      { class: "muted" },
      "あなたの声は相手の言語に翻訳され、Quil の仮想マイク（quil_virtual_mic）から会議アプリに届きます。相手の声はあなたの言語に翻訳され、このパソコンで再生されます。会議アプリのマイクに「quil_virtual_mic」を選んでください。",
    ),
    h("label", { class: "field" }, h("span", {}, "あなたの言語"), userLang),
    h("label", { class: "field" }, h("span", {}, "相手の言語"), counterpartLang),
    h("label", { class: "field" }, h("span", {}, "相手の声"), source),
    h("div", { class: "header-actions" }, toggle),
    state,
    error,
    h("div", { class: "live-sides" }, sides.speaker.box, sides.listener.box),
    await subtitlesSection(root),
  );

  // The view may be left while a run goes on: a listener whose view is
  // gone lets go at the next event.
  const stops = [];
  const onText = (part) => (payload) => {
    if (!root.isConnected) {
      for (const stop of stops) stop();
      return;
    }
    const side = payload && sides[payload.direction];
    if (side && typeof payload.text === "string") appendPiece(side[part], payload.text);
  };
  stops.push(await listen("translation://source", onText("source")));
  stops.push(await listen("translation://target", onText("target")));
  stops.push(
    await listen("translation://error", (payload) => {
      if (!root.isConnected) {
        for (const stop of stops) stop();
        return;
      }
      // Sent only for a start that could not connect: {message, kind}.
      if (payload && typeof payload.message === "string" && payload.message) {
        say("翻訳を開始できませんでした", failureError(payload));
      }
    }),
  );

  function say(what, problem) {
    error.textContent = problem ? `${what}: ${translationError(problem)}` : "";
    error.hidden = !problem;
  }

  function show(status) {
    active = status.active;
    toggle.textContent = active ? "翻訳を停止" : "翻訳を開始";
    state.textContent = active ? "翻訳中です" : "停止中";
    for (const control of [userLang, counterpartLang, source]) control.disabled = active;
  }

  async function onToggle() {
    toggle.disabled = true;
    say(null);
    try {
      if (active) {
        await invoke("translation_stop_bidirectional", {});
      } else {
        for (const side of Object.values(sides)) {
          side.source.textContent = "";
          side.target.textContent = "";
        }
        const session = await invoke("get_session", {}).catch(() => null);
        await invoke("translation_start_bidirectional", {
          userId: (session && session.user_id) || "local",
          userLang: userLang.value,
          counterpartLang: counterpartLang.value,
          listenerSource: source.value,
        });
      }
    } catch (e) {
      say(active ? "翻訳を停止できませんでした" : "翻訳を開始できませんでした", e);
    } finally {
      toggle.disabled = false;
      show(await invoke("translation_bidirectional_status", {}).catch(() => ({ active: false })));
    }
  }

  show(await invoke("translation_bidirectional_status", {}));
}

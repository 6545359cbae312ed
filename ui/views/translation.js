// Live two-way translation: the user's voice goes out translated through
// Quil's virtual microphone, the other side's voice is translated and
// played here. The three commands turn a run on and off; while it runs,
// "translation://source" and "translation://target" bring what each side
// said and its translation, piece by piece, shown live side by side.
import { invoke, listen } from "../quil-api.js";
import { fill, h, showError } from "../lib/dom.js";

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
    h("div", { class: "live-sides" }, sides.speaker.box, sides.listener.box),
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

  function show(status) {
    active = status.active;
    toggle.textContent = active ? "翻訳を停止" : "翻訳を開始";
    state.textContent = active ? "翻訳中です" : "停止中";
    for (const control of [userLang, counterpartLang, source]) control.disabled = active;
  }

  async function onToggle() {
    toggle.disabled = true;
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
      showError(active ? "翻訳を停止できませんでした" : "翻訳を開始できませんでした", e);
    } finally {
      toggle.disabled = false;
      show(await invoke("translation_bidirectional_status", {}));
    }
  }

  show(await invoke("translation_bidirectional_status", {}));
}

// Live two-way translation: the user's voice goes out translated through
// Quil's virtual microphone, the other side's voice is translated and
// played here. The page learns about a run only from the three commands.
import { invoke } from "../quil-api.js";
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
  );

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

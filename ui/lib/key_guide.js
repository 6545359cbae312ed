// The first start: until the keys of the default path are saved, the
// meeting list says which ones are needed and where they are set. Speech
// needs ElevenLabs; notes need OpenAI, with Gemini taking over when OpenAI
// fails (either one makes notes). Each key's line says which features use
// it; the analyst tools (Sentinel, benchmark import, health score) need none.
import { invoke } from "../quil-api.js";
import { h } from "./dom.js";

// What each language service's key serves, one short line each; the
// settings page's key rows say the same.
export const KEY_USES = {
  elevenlabs_api_key: "録音の文字起こし（必須）",
  openai_api_key: "ノートの作成・ライブ翻訳",
  gemini_api_key: "ノートの作成（OpenAI が使えないときの予備）・議事録の意味検索と質問・音声入力・分析パック",
  anthropic_api_key: "ノートの作成（Claude を選んだとき）・Notion のマッピング・ベンチマークの要約と提案・タスクの優先順位",
  soniox_api_key: "文字起こしと字幕（Soniox を選んだとき）",
};

const NEEDED = ["elevenlabs_api_key", "openai_api_key", "gemini_api_key", "anthropic_api_key"];

// Resolves to the guide's element, or null when nothing is missing (or the
// keys cannot be read: the settings page says why).
export async function keyGuide(openSettings) {
  let set;
  try {
    set = Object.fromEntries(await Promise.all(NEEDED.map(async (name) => [name, await invoke("get_api_key_status", { name })])));
  } catch {
    return null;
  }
  const speech = set.elevenlabs_api_key;
  const notes = set.openai_api_key || set.gemini_api_key;
  if (speech && notes) return null;
  const state = (ok) => h("span", { class: ok ? "key-state ok" : "key-state missing" }, ok ? "設定済み" : "未設定");
  return h(
    "section",
    { class: "panel key-guide", "data-testid": "key-guide" },
    h("h2", {}, "はじめに: API キーを設定してください"),
    h("p", {}, "録音を文字起こしし、ノートを作るには、次のサービスの API キーが必要です。"),
    h(
      "ul",
      {},
      h("li", { "data-testid": "key-guide-speech" }, "ElevenLabs のキー ", state(speech), `: ${KEY_USES.elevenlabs_api_key}`),
      h(
        "li",
        { "data-testid": "key-guide-notes" },
        "OpenAI のキー ",
        state(set.openai_api_key),
        `: ${KEY_USES.openai_api_key}（OpenAI が使えないときは Gemini で作ります）`,
      ),
      h("li", { "data-testid": "key-guide-gemini" }, "Gemini のキー ", state(set.gemini_api_key), `: ${KEY_USES.gemini_api_key}`),
      h("li", { "data-testid": "key-guide-anthropic" }, "Anthropic のキー ", state(set.anthropic_api_key), `: ${KEY_USES.anthropic_api_key}`),
    ),
    h("p", { class: "muted", "data-testid": "key-guide-no-key" }, "Sentinel の監視・ベンチマークの取り込み・IP の健全性スコアはキーなしで使えます。"),
    h("p", {}, "キーは 設定 > API キー で保存します。保存したら「接続テスト」で使えることを確かめられます。"),
    h("button", { class: "btn primary", "data-testid": "key-guide-open", onclick: openSettings }, "設定 > API キー を開く"),
  );
}

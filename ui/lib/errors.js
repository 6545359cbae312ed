// The backend's errors, said to the user in Japanese. A command's rejection
// carries its kind (quil-api.js, CommandError); the kinds with something to
// do about them get a sentence of their own (KIND_SENTENCES). A text
// already in Japanese is the system's own sentence and is shown as it came.
// Errors without a kind (stored failure messages, texts passed on by hand)
// still get a sentence when their text names a common failure (COMMON). Any
// other English text is never shown: the page says a Japanese sentence for
// its kind, or the general 「処理に失敗しました。」 (fallbackError).
import { errorKind } from "../quil-api.js";

const UUID = /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi;

const KEYS_HINT = "設定 > API キー";

// kind -> sentence. not_found, invalid_input and other keep the command's
// own text, which says what was wrong. A page that knows which service
// failed passes its own table to explainError (see the ask page's).
export const KIND_SENTENCES = {
  busy: "このミーティングはすでに処理中です。終わるまでお待ちください。",
  conflict: "ほかのアプリか設定がすでに使っているため、変更できませんでした。",
  not_configured: `API キーが設定されていません。${KEYS_HINT} で登録してください。`,
  not_permitted: "この操作は許可されていません。サインインの状態を確認してください。",
  key_refused: `API キーが正しくありません。${KEYS_HINT} でキーを確認してください。`,
  payment_required: "サービスの利用残高が不足しています。プランを確認してください。",
  rate_limited: "サービスの利用上限に達しました。時間をおいて再試行してください。",
  service_down: "サービスが一時的に利用できません。時間をおいて再試行してください。",
  network: "サービスに接続できませんでした。ネットワーク接続を確認してください。",
  service_failed: "サービスがエラーを返しました。時間をおいて再試行してください。",
};

const JAPANESE_TEXT = /[\u3040-\u30ff\u4e00-\u9fff]/u;

// The sentence for an error's kind (sentences: a page's own table first,
// then KIND_SENTENCES), or null for an error without a kind, or whose text
// is already Japanese.
export function kindError(error, sentences = {}) {
  const kind = errorKind(error);
  if (kind === "other" || JAPANESE_TEXT.test(String(error ?? ""))) return null;
  return sentences[kind] ?? KIND_SENTENCES[kind] ?? null;
}

// First match wins: a text that names a missing key and a 401 is about the key.
const COMMON = [
  [/already (being )?(processed|processing|running)|すでに処理中/i, "このミーティングはすでに処理中です。終わるまでお待ちください。"],
  // Gemini is asked only after OpenAI failed: both are worth a look.
  [/GEMINI_API_KEY (not set|is empty)/,
    `OpenAI でノートを作成できず、予備の Gemini の API キーも設定されていません。${KEYS_HINT} で OpenAI のキーを確認するか、Gemini のキーを登録してください。`],
  [/missing_api_key|no api key|api[ _-]?key[^.]*(not set|not configured|not found|missing)|_KEY (not set|is empty|not configured)|キーが設定されていません/i,
    `API キーが設定されていません。${KEYS_HINT} で登録してください。`],
  [/HTTP\s*40[13]\b|\(40[13]\)|unauthori[sz]ed|invalid[ _-]?(api[ _-]?)?key|incorrect api key|キーが無効/i,
    `API キーが正しくありません。${KEYS_HINT} でキーを確認してください。`],
  [/HTTP\s*402\b|\(402\)|payment[ _]required|クレジットが不足/i, "サービスの利用残高が不足しています。プランを確認してください。"],
  [/HTTP\s*429\b|\(429\)|rate[ _-]?limit|too many requests|利用上限/i, "サービスの利用上限に達しました。時間をおいて再試行してください。"],
  [/HTTP\s*5\d\d\b|\(5\d\d\)|internal server error|overloaded|サーバーエラー/i, "サービスが一時的に利用できません。時間をおいて再試行してください。"],
  [/\bnetwork\b|couldn'?t connect to server|failed to connect to|connection (refused|reset|timed out)|timed out|timeout was reached|could not resolve host|接続できませんでした/i,
    "サービスに接続できませんでした。ネットワーク接続を確認してください。"],
];

// The sentence for a common failure: by the error's kind, else by its text;
// null when neither names one.
export function commonError(text, sentences = {}) {
  const byKind = kindError(text, sentences);
  if (byKind) return byKind;
  const raw = String(text ?? "");
  for (const [pattern, sentence] of COMMON) if (pattern.test(raw)) return sentence;
  return null;
}

// What a page says for an error no sentence above fits: a text already in
// Japanese as it came (without ids), else a Japanese sentence by kind, never
// the English text.
const FALLBACK_SENTENCES = {
  not_found: "対象が見つかりませんでした。",
  invalid_input: "入力内容が正しくありません。確認してもう一度お試しください。",
};
export const FALLBACK_SENTENCE = "処理に失敗しました。";

export function fallbackError(error) {
  const raw = String(error ?? "");
  if (JAPANESE_TEXT.test(raw)) return withoutIds(raw);
  return FALLBACK_SENTENCES[errorKind(error)] ?? FALLBACK_SENTENCE;
}

// The text with meeting ids left out.
export function withoutIds(text) {
  return String(text ?? "").replace(UUID, "…");
}

// A sentence of the backend's own about an API key, with where keys are set
// when it does not say so.
export function withKeysPlace(text) {
  const said = String(text ?? "");
  return /API ?キー/.test(said) && !said.includes(KEYS_HINT) ? `${said} キーは ${KEYS_HINT} で設定できます。` : said;
}

// What to show for a backend error: the sentence for a common failure (a
// page's own sentences by kind first), else a Japanese text as it came
// (without ids), else the fallback sentence for its kind.
export function explainError(text, sentences = {}) {
  return commonError(text, sentences) ?? fallbackError(text);
}

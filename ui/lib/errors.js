// The backend's error texts, said to the user in Japanese: the common
// failures of outside services and of processing get a sentence with what to
// do; any other text is shown as it came, without meeting ids, which mean
// nothing to a person.

const UUID = /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi;

const KEYS_HINT = "設定 > API キー";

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

// The sentence for a common failure, or null.
export function commonError(text) {
  const raw = String(text ?? "");
  for (const [pattern, sentence] of COMMON) if (pattern.test(raw)) return sentence;
  return null;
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

// What to show for a backend text: the sentence for a common failure, else
// the text itself with ids left out.
export function explainError(text) {
  return commonError(text) ?? withoutIds(text);
}

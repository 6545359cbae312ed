// The backend's errors, said to the user in Japanese. A command's rejection
// carries its kind (quil-api.js, CommandError), and so does every failure
// the backend keeps (a meeting's processing, its notes, its follow-up
// steps: failureError below); the kinds with something to do about them get
// a sentence of their own (KIND_SENTENCES). A text already in Japanese is
// the system's own sentence and is shown as it came. An error is never
// told by its English text: one without a kind says the general
// 「処理に失敗しました。」 (fallbackError).
import { CommandError, errorCode, errorKind } from "../quil-api.js";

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
  storage: "この端末のデータを読み書きできませんでした。アプリを再起動してからもう一度お試しください。",
};

// code -> sentence, for the codes every page says alike (before the
// kind's sentence): a part of the program this one was started without.
const CODE_SENTENCES = {
  unavailable: "この環境ではこの機能を使えません。",
};

const JAPANESE_TEXT = /[\u3040-\u30ff\u4e00-\u9fff]/u;

// The sentence for an error's kind (a code every page says alike first,
// then sentences: a page's own table, then KIND_SENTENCES), or null for an
// error without a kind, or whose text is already Japanese.
export function kindError(error, sentences = {}) {
  const kind = errorKind(error);
  if (kind === "other" || JAPANESE_TEXT.test(String(error ?? ""))) return null;
  return CODE_SENTENCES[errorCode(error)] ?? sentences[kind] ?? KIND_SENTENCES[kind] ?? null;
}

// The sentence for a common failure, by the error's kind; null when its
// kind names none.
export function commonError(error, sentences = {}) {
  return kindError(error, sentences);
}

// A failure the backend kept ({message, kind, code}) as the error it was:
// kept rows from before failures had kinds have none, and say the fallback.
export function failureError(failure) {
  return new CommandError(String(failure?.message ?? ""), typeof failure?.kind === "string" ? failure.kind : "other",
    typeof failure?.code === "string" ? failure.code : "");
}

// What a page says for an error no sentence above fits: a text already in
// Japanese as it came (without ids), else a Japanese sentence by kind, never
// the English text.
const FALLBACK_SENTENCES = {
  not_found: "対象が見つかりませんでした。",
  unknown_command: "この操作はこのバージョンのアプリでは使えません。",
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

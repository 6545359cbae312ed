// Notion on a meeting's page: why a page in Notion was not made, in
// Japanese (never Notion's raw answer), and the button that sends the
// meeting's tracked action items as rows of the chosen database.
import { errorCode, errorKind, invoke } from "../quil-api.js";
import { h, showError, showNotice } from "../lib/dom.js";
import { failureError } from "../lib/errors.js";

const NOTION_PLACE = "設定 >「連携」";

// kind -> what went wrong with Notion. key_refused keeps the follow-up
// list's own sentence, so a refusal reads the same however it came.
const NOTION_KIND_REASONS = {
  key_refused: `接続先に拒否されました。${NOTION_PLACE}で接続を確認してください`,
  not_configured: `Notion に接続されていません。${NOTION_PLACE}で接続してデータベースを選んでください`,
  rate_limited: "Notion の利用上限に達しました。時間をおいて再試行してください",
  service_down: "Notion が一時的に利用できませんでした。時間をおいて再試行してください",
  network: "Notion に接続できませんでした。ネットワーク接続を確認してください",
  not_found: "このミーティングが見つかりませんでした",
};

// Notion's refusals that are neither the key nor the service being down, by
// the status Notion answered (the error's code "http_<status>").
const NOTION_STATUS_REASONS = {
  http_400: "Notion のデータベースがページを受け付けませんでした。データベースの列（名前と種類）を確認してください",
  http_404: `Notion のデータベースが見つかりませんでした。データベースをインテグレーションと共有しているか、${NOTION_PLACE}で選んだデータベースを確認してください`,
  http_409: "Notion で同時に更新が行われました。再試行してください",
  http_413: "ページが大きすぎるため Notion に受け付けられませんでした",
};

// The command's own refusals before anything reached Notion, by code.
const NOTION_CODE_REASONS = {
  no_notes: "このミーティングにはまだ AI ノートがありません",
  notes_unreadable: "ノートを読み取れませんでした。ノートを作り直してから再試行してください",
  no_transcript: "文字起こしを読み込めませんでした",
};

// Why Notion did not take the meeting, in Japanese, by the error's code and
// kind (a command's rejection, the export-failed event, a kept failure:
// failureError), never by its English text. A failure kept before failures
// had kinds says the general sentence.
export function notionFailureReason(error) {
  const code = errorCode(error);
  const reason = NOTION_CODE_REASONS[code] ?? NOTION_STATUS_REASONS[code] ?? NOTION_KIND_REASONS[errorKind(error)];
  if (reason) return reason;
  const text = String(error ?? "");
  if (/[\u3040-\u30ff\u4e00-\u9fff]/u.test(text) && !text.includes("{")) return text;
  return "Notion がエラーを返しました。時間をおいて再試行してください";
}

// A row the database refused: {title, error, kind, code}.
const rowError = (row) => failureError({ message: row?.error, kind: row?.kind, code: row?.code });

// 「Notion に登録」 beside the meeting's action items: one row each in the
// chosen database; what went and what did not is said in Japanese.
export function notionRowsButton(meetingId) {
  const button = h("button", { class: "btn subtle", "data-testid": "notion-post-action-items", onclick: post }, "Notion に登録");
  async function post() {
    button.disabled = true;
    try {
      const result = await invoke("notion_post_action_items", { meetingId });
      const failed = Array.isArray(result?.failed) ? result.failed : [];
      if (!failed.length) {
        showNotice(`アクションアイテム ${result.posted} 件を Notion に登録しました`);
      } else if (!result.posted) {
        showError("アクションアイテムを Notion に登録できませんでした", notionFailureReason(rowError(failed[0])));
      } else {
        showError(`アクションアイテム ${result.posted} 件を Notion に登録し、${failed.length} 件は登録できませんでした`,
          notionFailureReason(rowError(failed[0])));
      }
    } catch (e) {
      showError("アクションアイテムを Notion に登録できませんでした", notionFailureReason(e));
    } finally {
      button.disabled = false;
    }
  }
  return h("div", { class: "panel-actions" }, button);
}

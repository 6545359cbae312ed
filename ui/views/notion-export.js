// Notion on a meeting's page: why a page in Notion was not made, in
// Japanese (never Notion's raw answer), and the button that sends the
// meeting's tracked action items as rows of the chosen database.
import { errorKind, invoke } from "../quil-api.js";
import { h, showError, showNotice } from "../lib/dom.js";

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
// the status its error names.
const NOTION_STATUS_REASONS = {
  400: "Notion のデータベースがページを受け付けませんでした。データベースの列（名前と種類）を確認してください",
  404: `Notion のデータベースが見つかりませんでした。データベースをインテグレーションと共有しているか、${NOTION_PLACE}で選んだデータベースを確認してください`,
  409: "Notion で同時に更新が行われました。再試行してください",
  413: "ページが大きすぎるため Notion に受け付けられませんでした",
};

// The command's own refusals before anything reached Notion.
const NOTION_TEXT_REASONS = [
  [/^No AI notes found|^Notes not found/, "このミーティングにはまだ AI ノートがありません"],
  [/^Failed to parse notes JSON/, "ノートを読み取れませんでした。ノートを作り直してから再試行してください"],
  [/^Segments not found/, "文字起こしを読み込めませんでした"],
];

// The kind a stored failure (kept as text) stands for: the status of the
// client's fixed error forms.
function kindOfText(text) {
  const status = /^Notion API error \((\d{3})/.exec(text);
  if (status) {
    const code = Number(status[1]);
    if (code === 401 || code === 403) return "key_refused";
    if (code === 429) return "rate_limited";
    if (code >= 500) return "service_down";
    return "service_failed";
  }
  if (/^Notion (GET|POST|PATCH) failed: /.test(text)) return "network";
  if (/^Notion is not configured|^Notion integration token not configured|^Notion database ID not configured/.test(text)) {
    return "not_configured";
  }
  return "other";
}

// Why Notion did not take the meeting, in Japanese. kind: the error's kind
// when it came with one (a command's rejection, the export-failed event);
// else it is read from the text.
export function notionFailureReason(message, kind = "other") {
  const text = String(message ?? "");
  const known = kind && kind !== "other" ? kind : kindOfText(text);
  if (NOTION_KIND_REASONS[known]) return NOTION_KIND_REASONS[known];
  const status = /^Notion API error \((\d{3})/.exec(text);
  if (status && NOTION_STATUS_REASONS[status[1]]) return NOTION_STATUS_REASONS[status[1]];
  for (const [pattern, sentence] of NOTION_TEXT_REASONS) if (pattern.test(text)) return sentence;
  if (/[\u3040-\u30ff\u4e00-\u9fff]/u.test(text) && !text.includes("{")) return text;
  return "Notion がエラーを返しました。時間をおいて再試行してください";
}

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
        showError("アクションアイテムを Notion に登録できませんでした", notionFailureReason(failed[0].error));
      } else {
        showError(`アクションアイテム ${result.posted} 件を Notion に登録し、${failed.length} 件は登録できませんでした`,
          notionFailureReason(failed[0].error));
      }
    } catch (e) {
      showError("アクションアイテムを Notion に登録できませんでした", notionFailureReason(e, errorKind(e)));
    } finally {
      button.disabled = false;
    }
  }
  return h("div", { class: "panel-actions" }, button);
}

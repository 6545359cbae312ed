// Settings > 連携 > Notion: paste an integration token and connect, choose
// the database that meeting pages, action items and drafts go to, test the
// connection, disconnect, and the switch that sends a finished meeting's
// action items on its own.
import { errorCode, invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { fallbackError, kindError } from "../lib/errors.js";

// Notion's failures by kind: the generic sentences point at the API key
// settings, which do not hold the Notion token.
const NOTION_SENTENCES = {
  key_refused: "Notion がこのトークンを受け付けませんでした。インテグレーションのトークンを確認してください。",
  not_configured: "Notion に接続されていません。トークンを貼り付けて「接続」を押してください。",
  rate_limited: "Notion の利用上限に達しました。時間をおいて再試行してください。",
  service_down: "Notion が一時的に利用できません。時間をおいて再試行してください。",
  network: "Notion につながりませんでした。ネットワークを確認してください。",
  service_failed: "Notion が予期しない応答を返しました。時間をおいて再試行してください。",
};

// The refusals of the page's own input, by the error's code.
const INPUT_SENTENCES = {
  empty_token: "トークンを入力してください。",
  empty_database: "データベースを選んでください。",
  invalid_database_id: "データベースの ID が正しくありません。",
};

export function notionError(error) {
  return kindError(error, NOTION_SENTENCES) ?? INPUT_SENTENCES[errorCode(error)] ?? fallbackError(error);
}

export function notionPanel() {
  const body = h("div", { "data-testid": "notion-body" });
  draw(body, null, false, null);
  const section = h(
    "div",
    { class: "notion-settings", id: "notion", "data-testid": "notion" },
    h("h3", {}, "Notion"),
    h("p", { class: "muted" }, "会議のページ・アクションアイテム・フォローアップメールの下書きを、選んだ Notion のデータベースに書き込みます。Notion でインテグレーションを作成し、そのトークンを貼り付けてください。データベースはインテグレーションと共有しておく必要があります。"),
    body,
  );
  refresh(body, null);
  return section;
}

// databases: the list the last connect returned (kept only while the page
// is open; connecting again lists them afresh).
async function refresh(body, databases) {
  let status;
  let autoPost;
  try {
    [status, autoPost] = await Promise.all([invoke("notion_status"), invoke("notion_auto_post_action_items_get")]);
  } catch (e) {
    fill(body, h("p", { class: "empty" }, "Notion の接続状態を取得できませんでした。"));
    showError("Notion の接続状態を取得できませんでした", notionError(e));
    return;
  }
  draw(body, status, autoPost, databases);
}

// The panel at its full height whatever the status says, and before it is
// known (status null: the fields wait, disabled): the connected panel's
// buttons keep their row, held empty while not connected, so nothing below
// moves under the pointer when the status arrives.
function draw(body, status, autoPost, databases) {
  const known = status ?? { connected: false };
  const buttons = connectedButtons(body, known);
  if (!known.connected) {
    buttons.classList.add("reserved");
    buttons.inert = true;
    buttons.setAttribute("aria-hidden", "true");
  }
  fill(
    body,
    statusLine(status),
    tokenForm(body, known, status === null),
    databases ? databaseChoice(body, databases, known) : null,
    buttons,
    autoPostSwitch(autoPost, status === null),
  );
}

function statusLine(status) {
  if (status === null) return h("p", { class: "state", "data-testid": "notion-status-pending" }, "読み込み中…");
  let text = "未接続";
  if (status.connected && status.database_id) text = `接続済み（データベース: ${status.database_name || "名前なし"}）`;
  else if (status.connected) text = "接続済み（データベースが選ばれていません）";
  return h("p", { class: `state ${status.connected ? "ok" : ""}`, "data-testid": "notion-status" }, text);
}

function tokenForm(body, status, waiting) {
  const input = h("input", {
    type: "password",
    disabled: waiting,
    autocomplete: "off",
    placeholder: "secret_… または ntn_…",
    "aria-label": "Notion のインテグレーショントークン",
    "data-testid": "notion-token",
  });
  const button = h("button", {
    class: "btn primary",
    disabled: waiting,
    "data-testid": "notion-connect",
    onclick: async () => {
      button.disabled = true;
      try {
        const result = await invoke("notion_connect", { token: input.value });
        input.value = "";
        showNotice(`Notion に接続しました（データベース ${result.databases.length} 件）`);
        await refresh(body, result.databases);
      } catch (e) {
        showError("Notion に接続できませんでした", notionError(e));
      } finally {
        button.disabled = false;
      }
    },
  }, status.connected ? "接続し直す" : "接続");
  return h("div", { class: "button-row" }, input, button);
}

function databaseChoice(body, databases, status) {
  if (!databases.length) {
    return h("p", { class: "empty", "data-testid": "notion-no-database" }, "このトークンで使えるデータベースがありません。Notion でデータベースをインテグレーションと共有してから、もう一度接続してください。");
  }
  const select = h(
    "select",
    { "data-testid": "notion-database", "aria-label": "書き込み先のデータベース" },
    databases.map((d) => h("option", { value: d.id, selected: d.id === status.database_id }, d.title || "名前なし")),
  );
  const save = h("button", {
    class: "btn",
    "data-testid": "notion-save-database",
    onclick: async () => {
      const chosen = databases.find((d) => d.id === select.value);
      save.disabled = true;
      try {
        await invoke("notion_save_database", { databaseId: select.value, databaseName: chosen?.title ?? "" });
        showNotice("書き込み先のデータベースを保存しました");
        await refresh(body, databases);
      } catch (e) {
        showError("データベースを保存できませんでした", notionError(e));
      } finally {
        save.disabled = false;
      }
    },
  }, "このデータベースを使う");
  return h("div", { class: "button-row" }, h("label", {}, "書き込み先: ", select), save);
}

function connectedButtons(body, status) {
  const test = h("button", {
    class: "btn",
    "data-testid": "notion-test",
    onclick: async () => {
      test.disabled = true;
      try {
        await invoke("notion_test_connection");
        showNotice("Notion に接続できました");
      } catch (e) {
        showError("接続テストに失敗しました", notionError(e));
      } finally {
        test.disabled = false;
      }
    },
  }, "接続テスト");
  const disconnect = h("button", {
    class: "btn danger",
    "data-testid": "notion-disconnect",
    onclick: async () => {
      const yes = await confirmDialog("Notion との接続を切断しますか？保存したトークンと書き込み先のデータベースの設定が削除されます。", "切断", true);
      if (!yes) return;
      try {
        await invoke("notion_disconnect");
        showNotice("Notion との接続を切断しました");
      } catch (e) {
        showError("切断できませんでした", notionError(e));
      }
      refresh(body, null);
    },
  }, "切断");
  return h("div", { class: "button-row" }, test, disconnect);
}

function autoPostSwitch(on, waiting) {
  const box = h("input", {
    type: "checkbox",
    checked: on,
    disabled: waiting,
    "data-testid": "notion-auto-post",
    onchange: async () => {
      box.disabled = true;
      try {
        await invoke("notion_auto_post_action_items_set", { value: box.checked });
        showNotice("保存しました");
      } catch (e) {
        box.checked = !box.checked;
        showError("設定を保存できませんでした", notionError(e));
      } finally {
        box.disabled = false;
      }
    },
  });
  return h("label", { class: "switch-row" }, box, " 会議のノートができたら、アクションアイテムを Notion のデータベースに自動で追加する");
}

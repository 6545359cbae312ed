// Settings > 連携 > Google Drive: sign in with Google in the browser, choose
// the folder that every finished meeting is saved to as a Google document,
// and disconnect.
import { errorCode, invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { fallbackError } from "../lib/errors.js";

// Drive's own refusals by their code; the rest by kind (or the fallback).
const GDRIVE_SENTENCES = {
  no_client_id: "Google の OAuth クライアント ID が設定されていません。このページの「Google の OAuth クライアント」で入力してください。",
  no_client_secret: "Google の OAuth クライアント シークレットが設定されていません。このページの「Google の OAuth クライアント」で入力してください。",
  not_connected: "Google Drive に接続されていません。",
  no_sign_in: "先に「Google でログイン」を押してください。",
};

export function gdriveError(error) {
  return GDRIVE_SENTENCES[errorCode(error)] ?? fallbackError(error);
}

export function gdrivePanel() {
  // Drawn at once as a panel not connected, its button waiting, so what is
  // below keeps its place when the status says so.
  const body = h("div", { "data-testid": "gdrive-body" });
  fill(body, h("p", { class: "state", "data-testid": "gdrive-status-pending" }, "読み込み中…"), connectRow(body, true));
  const section = h(
    "div",
    { class: "gdrive-settings", id: "gdrive", "data-testid": "gdrive" },
    h("h3", {}, "Google Drive"),
    h("p", { class: "muted" }, "会議が終わるたびに、議事録と文字起こしを Google ドキュメントとして選んだフォルダに保存します。"),
    body,
  );
  refresh(body);
  return section;
}

async function refresh(body) {
  let status;
  try {
    status = await invoke("gdrive_status");
  } catch (e) {
    fill(body, h("p", { class: "empty" }, "Google Drive の接続状態を取得できませんでした。"));
    showError("Google Drive の接続状態を取得できませんでした", gdriveError(e));
    return;
  }
  if (!status.connected) {
    fill(body, statusLine(status), connectRow(body));
    return;
  }
  const folders = h("div", { "data-testid": "gdrive-folders" }, h("p", { class: "muted" }, "フォルダを読み込み中…"));
  fill(body, statusLine(status), folders, disconnectRow(body));
  loadFolders(body, folders, status);
}

function statusLine(status) {
  let text = "未接続";
  if (status.connected) text = `接続済み（保存先: ${status.folder_id ? status.folder_name || "名前なし" : "マイドライブ"}）`;
  return h("p", { class: `state ${status.connected ? "ok" : ""}`, "data-testid": "gdrive-status" }, text);
}

function connectRow(body, waiting = false) {
  const pending = h("div", { "data-testid": "gdrive-pending" });
  const button = h("button", {
    class: "btn primary",
    disabled: waiting,
    "data-testid": "gdrive-connect",
    onclick: async () => {
      button.disabled = true;
      try {
        const url = await invoke("gdrive_connect");
        fill(pending, pendingSteps(body, url));
      } catch (e) {
        showError("Google Drive に接続できませんでした", gdriveError(e));
      } finally {
        button.disabled = false;
      }
    },
  }, "Google でログイン");
  return h("div", {}, h("div", { class: "button-row" }, button), pending);
}

// After the browser opened: confirm, or paste the code by hand.
function pendingSteps(body, url) {
  const code = h("input", {
    type: "text",
    autocomplete: "off",
    placeholder: "4/…",
    "aria-label": "認証コード",
    "data-testid": "gdrive-code",
  });
  const done = h("button", {
    class: "btn",
    "data-testid": "gdrive-check",
    onclick: async () => {
      const value = code.value.trim();
      try {
        if (value) await invoke("gdrive_exchange_code", { code: value });
        const status = await invoke("gdrive_status");
        if (!status.connected) {
          showError("まだ接続されていません", "ブラウザでログインを終えてから、もう一度押してください。");
          return;
        }
        showNotice("Google Drive に接続しました");
        refresh(body);
      } catch (e) {
        showError("Google Drive に接続できませんでした", gdriveError(e));
      }
    },
  }, "接続を確認");
  return h(
    "div",
    { class: "gdrive-pending" },
    h("p", { class: "muted" }, "ブラウザで Google にログインし、アクセスを許可してから「接続を確認」を押してください。ブラウザが開かない場合は次のアドレスを開いてください。"),
    h("p", { class: "consent-url", "data-testid": "gdrive-url" }, url),
    h("div", { class: "button-row" }, code, done),
  );
}

async function loadFolders(body, holder, status) {
  let folders;
  try {
    folders = await invoke("gdrive_list_folders");
  } catch (e) {
    fill(holder, h("p", { class: "empty" }, "フォルダの一覧を取得できませんでした。"));
    showError("フォルダの一覧を取得できませんでした", gdriveError(e));
    return;
  }
  if (!folders.length) {
    fill(holder, h("p", { class: "empty", "data-testid": "gdrive-no-folder" }, "フォルダがありません。保存先はマイドライブです。"));
    return;
  }
  const select = h(
    "select",
    { "data-testid": "gdrive-folder", "aria-label": "保存先のフォルダ" },
    folders.map((f) => h("option", { value: f.id, selected: f.id === status.folder_id }, f.name || "名前なし")),
  );
  const save = h("button", {
    class: "btn",
    "data-testid": "gdrive-save-folder",
    onclick: async () => {
      const chosen = folders.find((f) => f.id === select.value);
      save.disabled = true;
      try {
        await invoke("gdrive_save_folder", { folderId: select.value, folderName: chosen?.name ?? "" });
        showNotice("保存先のフォルダを保存しました");
        refresh(body);
      } catch (e) {
        showError("フォルダを保存できませんでした", gdriveError(e));
      } finally {
        save.disabled = false;
      }
    },
  }, "このフォルダに保存");
  fill(holder, h("div", { class: "button-row" }, h("label", {}, "保存先: ", select), save));
}

function disconnectRow(body) {
  const button = h("button", {
    class: "btn danger",
    "data-testid": "gdrive-disconnect",
    onclick: async () => {
      const yes = await confirmDialog("Google Drive との接続を切断しますか？保存先のフォルダの設定も削除されます。", "切断", true);
      if (!yes) return;
      try {
        await invoke("gdrive_disconnect");
        showNotice("Google Drive との接続を切断しました");
      } catch (e) {
        showError("切断できませんでした", gdriveError(e));
      }
      refresh(body);
    },
  }, "切断");
  return h("div", { class: "button-row" }, button);
}
